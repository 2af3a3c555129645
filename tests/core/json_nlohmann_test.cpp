/*
 * Checks the bridge between nlohmann documents and this library's JSON rules in both directions.
 * Marshalling must give the encoder's escapes and number text, and parsing must apply the
 * decoder's handling of duplicates, invalid bytes and depth.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/core/json.h"
#include "internal/core/json_nlohmann.h"
#include "tests/support/assertions.h"

namespace vemo::core::json {
namespace {

TEST(JSONNlohmann, OrderedDocumentsAreRecordsPlainOnesAreMaps) {
  const char* text = R"({"b":1,"a":[1.0,2.5,"x<",-0.0],"c":{"z":null,"y":true}})";
  auto ordered = nlohmann::ordered_json::parse(text);
  // The ordered type keeps b before a; the plain one below sorts its keys.
  EXPECT_EQ(MarshalNlohmann(ordered).value(), R"({"b":1,"a":[1,2.5,"x\u003c",-0],"c":{"z":null,"y":true}})");
  auto sorted = nlohmann::json::parse(text);
  EXPECT_EQ(MarshalNlohmann(sorted).value(), R"({"a":[1,2.5,"x\u003c",-0],"b":1,"c":{"y":true,"z":null}})");

  nlohmann::ordered_json big;
  big["max"] = std::numeric_limits<uint64_t>::max();
  big["min"] = std::numeric_limits<int64_t>::min();
  big["bad"] = "\xff";  // dump() would throw here
  big["nan"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(MarshalNlohmann(big).error().message(), "json: unsupported value: NaN");
  big.erase("nan");
  EXPECT_EQ(MarshalNlohmann(big).value(), R"({"max":18446744073709551615,"min":-9223372036854775808,"bad":"\ufffd"})");
  EXPECT_EQ(MarshalNlohmann(nlohmann::json("s")).value(), R"("s")");
}

TEST(JSONNlohmann, UnmarshalAppliesGoRules) {
  nlohmann::ordered_json doc;
  ASSERT_OK(UnmarshalNlohmann("{\"b\":[1,\"\xff\",{}],\"a\":null,\"b\":[2]}", doc));
  // Equality of ordered_json depends on member order, so this also shows that keys arrive sorted,
  // with the last b kept.
  EXPECT_EQ(doc, nlohmann::ordered_json::parse(R"({"a":null,"b":[2.0]})"));
  // Checked separately because nlohmann treats 2 and 2.0 as equal.
  EXPECT_TRUE(doc["b"][0].is_number_float());
  ASSERT_OK(UnmarshalNlohmann("[\"\xff\"]", doc));
  EXPECT_EQ(doc[0].get<std::string>(), "\xEF\xBF\xBD");
  // The message shows the first byte, 0xEF, as the character U+00EF, which is C3 AF in UTF-8.
  EXPECT_EQ(UnmarshalNlohmann("\xEF\xBB\xBF[]", doc).message(),
            "invalid character '\xC3\xAF' looking for beginning of value");
  // 1e400 is beyond the range of a double.
  EXPECT_ERR(UnmarshalNlohmann("[1e400]", doc));
  EXPECT_EQ(UnmarshalNlohmann(std::string(20000, '['), doc).message(), "invalid character '[' exceeded max depth");
  // The deepest accepted document converts both ways without recursion.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  ASSERT_OK(UnmarshalNlohmann(deep, doc));
  EXPECT_EQ(MarshalNlohmann(doc).value(), deep);
}

}  // namespace
}  // namespace vemo::core::json
