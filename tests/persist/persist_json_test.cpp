/*
 * Writes values as JSON files in a scratch folder and checks the exact bytes, the file mode and
 * the error text. A local record type passes through WriteJSON and is decoded again;
 * CreateJSONExclusive gets the same encoding checks and must also refuse a file that exists. The
 * failure tests tell the two stages apart: a value that cannot be encoded fails before any folder
 * is made, while a file-layer error keeps its own message.
 */
#include "internal/persist/persist_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "internal/core/json.h"
#include "internal/platform/file.h"
#include "tests/persist/scratch_dir.h"
#include "tests/support/assertions.h"

namespace vemo::persist {
namespace {

// Holds a string, a number, a list and a map, so one value covers the layout of each.
struct Entry {
  std::string Name;
  double Score = 0;
  std::vector<int64_t> Parts;
  std::map<std::string, std::string> Tags;
};

}  // namespace
}  // namespace vemo::persist

// A specialization has to stand outside the unnamed namespace and before the first use of the
// type, which is why the namespaces are closed and opened again around it.
template <>
struct vemo::core::json::Record<vemo::persist::Entry> {
  static constexpr std::string_view Name = "Entry";
  static auto Fields() {
    using vemo::persist::Entry;
    // The order here is the order of the keys in the written file.
    return std::tuple{Field("name", &Entry::Name), Field("score", &Entry::Score), Field("parts", &Entry::Parts),
                      Field("tags", &Entry::Tags)};
  }
};

namespace vemo::persist {
namespace {

class JSONOnDisk : public testing::ScratchDirTest {};

TEST_F(JSONOnDisk, WriteJSONRoundTripsIndentedWithoutTrailingNewline) {
  const std::string path = dir_ + "/a/b/state.json";
  Entry in{"x<y>&\"z\"", 0.35, {1, -2}, {{"b", "2"}, {"a", "1"}}};
  ASSERT_OK(WriteJSON(path, in, 0644));
  EXPECT_EQ(read(path),
            "{\n"
            "  \"name\": \"x\\u003cy\\u003e\\u0026\\\"z\\\"\",\n"
            "  \"score\": 0.35,\n"
            "  \"parts\": [\n"
            "    1,\n"
            "    -2\n"
            "  ],\n"
            "  \"tags\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode(path), 0644u);

  Entry out;
  ASSERT_OK(core::json::Unmarshal(read(path), out));
  EXPECT_EQ(out.Name, in.Name);
  EXPECT_EQ(out.Score, in.Score);
  EXPECT_EQ(out.Parts, in.Parts);
  EXPECT_EQ(out.Tags, in.Tags);

  // Empty containers stay compact; replacing keeps one file in the folder.
  ASSERT_OK(WriteJSON(path, Entry{}, 0600));
  EXPECT_EQ(read(path), "{\n  \"name\": \"\",\n  \"score\": 0,\n  \"parts\": [],\n  \"tags\": {}\n}");
  // The replaced file had 0644; the mode of the new call wins.
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/a/b"), std::filesystem::directory_iterator()),
            1);
}

TEST_F(JSONOnDisk, UnencodableValueFailsWithTheBaseNameAndCreatesNothing) {
  // JSON has no form for NaN or the infinities, so the encoder must refuse them.
  const std::pair<double, const char*> bad[] = {{std::nan(""), "NaN"},
                                                {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (auto [score, text] : bad) {
    Entry e;
    e.Score = score;
    const std::string path = dir_ + "/missing/sub/manifest.json";
    for (int exclusive = 0; exclusive < 2; ++exclusive) {
      // Both calls share the encoding step and must give the same message, with the base name and
      // not the full path.
      core::Error err = exclusive ? CreateJSONExclusive(path, e, 0600) : WriteJSON(path, e, 0644);
      ASSERT_ERR(err) << score;
      EXPECT_EQ(err.message(), std::string("marshal manifest.json: json: unsupported value: ") + text);
      EXPECT_FALSE(IsCommitted(err));
      // The encoder's error stays reachable as the cause.
      ASSERT_EQ(err.causes().size(), 1u);
      EXPECT_EQ("marshal manifest.json: " + err.causes()[0].message(), err.message());
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
    }
  }
}

TEST_F(JSONOnDisk, CreateJSONExclusiveWritesOnceAndRefusesAnExistingMarker) {
  const std::string path = dir_ + "/m/manifest.json.unhealthy";
  // The record keeps the order given, so "op" is written before "doc".
  core::json::Value marker = core::json::Value::NewRecord({{"op", "replace"}, {"doc", "abc"}});
  ASSERT_OK(CreateJSONExclusive(path, marker, 0600));
  EXPECT_EQ(read(path), "{\n  \"op\": \"replace\",\n  \"doc\": \"abc\"\n}");
  EXPECT_EQ(mode(path), 0600u);

  core::Error err = CreateJSONExclusive(path, core::json::Value("other"), 0600);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "create exclusive state marker: open " + path + ": file exists");
  EXPECT_ERR_IS(err, core::ErrExist);
  EXPECT_FALSE(IsCommitted(err));
  // The refused call must not have touched the first marker.
  EXPECT_EQ(read(path), "{\n  \"op\": \"replace\",\n  \"doc\": \"abc\"\n}");
}

TEST_F(JSONOnDisk, FailuresOfTheFileLayerKeepTheirMessages) {
  // A file where the folder should be: the folder step fails and the
  // encoding succeeded, so the message is the file layer's.
  ASSERT_OK(WriteBytes(dir_ + "/blocker", "x", 0644));
  core::Error err = WriteJSON(dir_ + "/blocker/state.json", Entry{}, 0644);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "create state directory: mkdir " + dir_ + "/blocker: not a directory");
}

}  // namespace
}  // namespace vemo::persist
