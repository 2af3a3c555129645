/*
 * Exercises the JSON decoder from several sides and holds its results and error texts to what Go's
 * encoding/json gives. Most tests decode into a Config that starts from its defaults, so a case
 * states only what the input should change. Two rules run through them: a syntax error leaves the
 * target untouched, while a type error skips the bad value, lets later ones be stored and is
 * reported at the end, the first one winning. Seeded random edits of a valid document extend the
 * fixed tables. The last part builds the same dynamic trees by two routes, the one-pass ParseTree
 * and Validate followed by Reader, and requires equal results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "tests/core/json_test_types.h"
#include "tests/support/assertions.h"

namespace vemo::core::json {
namespace {

using testing::Config;
using testing::LLM;

// One row of a decode table: the JSON text, the expected error message and the expected difference
// from a default Config. A row may have both an error and changes, because a type error does not
// undo or prevent the other fields.
struct DecodeCase {
  const char* name;
  std::string in;
  std::string wantErr;                   // empty: success
  std::function<void(Config&)> changes;  // applied to the defaults
  // Left out by most rows, which then run with the default options, where unknown keys are
  // ignored.
  DecodeOptions options = {};
};

// Decodes each row into a fresh Config and compares it with a second fresh Config that the row's
// changes were applied to. Rows therefore never see each other's values, and a null changes
// function means the decode must leave the defaults as they are.
void runDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config got;
    Error err = Unmarshal(c.in, got, c.options);
    // message() of a successful result reads "<nil>", so the empty wantErr of a success row is
    // mapped to that text before comparing.
    EXPECT_EQ(err.message(), c.wantErr.empty() ? "<nil>" : c.wantErr);
    Config want;
    // Calling an empty std::function would throw, and rows without changes pass nullptr, hence the
    // test.
    if (c.changes) c.changes(want);
    EXPECT_TRUE(got == want) << "decoded: " << Marshal(got).value_or("?");
  }
}

// Covers how a decode lands on top of existing values. Null, unknown keys and a value of the wrong
// kind leave a scalar or record field at its default, and decoding goes on after a type error: in
// the "later fields" row vector_dim fails, gen_model is still set, and the second failure at
// chunk_tokens is not reported.
TEST(JSONDecode, OverDefaults) {
  // In the messages the record that directly holds the field comes first, then the path from the
  // top: "LLM.llm.model" is the record LLM and the path llm.model. Two rows show a container
  // changed before its value fails: labels gains the key "b" with an empty string, and limit ends
  // up engaged with 0 instead of staying empty.
  runDecodeCases({
      {"string into int64", R"({"vector_dim":"1024"})",
       "json: cannot unmarshal string into Go struct field Config.vector_dim of type int64", nullptr},
      {"float literal into int64", R"({"vector_dim":1024.0})",
       "json: cannot unmarshal number 1024.0 into Go struct field Config.vector_dim of type int64", nullptr},
      {"null keeps default", R"({"chunk_tokens":null,"gen_model":null,"debug":null,"llm":null})", "", nullptr},
      {"unknown key ignored", R"({"x":1,"y":{"z":[1,2,{"w":null}]}})", "", nullptr},
      {"top-level null", "null", "", nullptr},
      {"space around", " \t\r\n{\"gen_model\":\"q\"}\n ", "", [](Config& c) { c.GenModel = "q"; }},
      {"empty object", "{}", "", nullptr},
      {"set scalars",
       R"({"gen_model":"g","vector_dim":-5,"chunk_tokens":7,"max_bytes":18446744073709551615,)"
       R"("temperature":1.25e2,"scale":0.5,"debug":true})",
       "",
       [](Config& c) {
         c.GenModel = "g";
         c.VectorDim = -5;
         c.ChunkTokens = 7;
         // The largest uint64, 2^64 - 1. It has no exact double, so this row would fail if
         // integers were decoded by way of floating point.
         c.MaxBytes = 18446744073709551615u;
         // 1.25e2 is 125. An exponent is accepted here because the field is floating point; the
         // integer fields refuse one.
         c.Temperature = 125;
         c.Scale = 0.5f;
         c.Debug = true;
       }},
      {"type error, later fields still set", R"({"vector_dim":"x","gen_model":"after","chunk_tokens":true})",
       "json: cannot unmarshal string into Go struct field Config.vector_dim of type int64",
       [](Config& c) { c.GenModel = "after"; }},
      {"nested type error names inner record and path", R"({"llm":{"model":5,"ctx":1}})",
       "json: cannot unmarshal number into Go struct field LLM.llm.model of type string",
       [](Config& c) { c.Llm.Ctx = 1; }},
      {"array into record field", R"({"llm":[]})",
       "json: cannot unmarshal array into Go struct field Config.llm of type LLM", nullptr},
      {"array into top-level record", "[1]", "json: cannot unmarshal array into Go value of type Config", nullptr},
      {"string into top-level record", R"("x")", "json: cannot unmarshal string into Go value of type Config", nullptr},
      {"bool into string", R"({"gen_model":false})",
       "json: cannot unmarshal bool into Go struct field Config.gen_model of type string", nullptr},
      {"object into slice", R"({"tags":{}})",
       "json: cannot unmarshal object into Go struct field Config.tags of type []string", nullptr},
      {"string into slice", R"({"tags":"a"})",
       "json: cannot unmarshal string into Go struct field Config.tags of type []string", nullptr},
      {"number into slice element", R"({"tags":["a",1,"c"]})",
       "json: cannot unmarshal number into Go struct field Config.tags of type string",
       [](Config& c) {
         // Only the middle element fails. Index 1 keeps the default "y", and "c" after it is still
         // decoded.
         c.Tags = {"a", "y", "c"};
       }},  // the failed element keeps the old one
      {"array into map", R"({"labels":[1]})",
       "json: cannot unmarshal array into Go struct field Config.labels of type map[string]string", nullptr},
      {"number into map value", R"({"labels":{"b":1}})",
       "json: cannot unmarshal number into Go struct field Config.labels of type string",
       [](Config& c) { c.Labels["b"] = ""; }},
      {"string into optional int", R"({"limit":"5"})",
       "json: cannot unmarshal string into Go struct field Config.limit of type int64", [](Config& c) { c.Limit = 0; }},
  });
}

// Integer fields judge the literal as written, so 1.0 and 1e3 are refused although their values
// are whole. Beyond the range is an error for integers and floats alike, but a float too small to
// represent quietly becomes zero. The literal is quoted in the message when a number does not fit
// a numeric field; a number sent to a string field is reported without it.
TEST(JSONDecode, NumbersIntoIntegerAndFloatFields) {
  // The two mantissa rows need mantissa and exponent weighed together. 0.000000001e318 is 1e309,
  // above the largest double of about 1.8e308, and 100000e-345 is 1e-340, below the smallest
  // subnormal of about 4.9e-324. 4e-320 still lies above that limit and must survive as a
  // subnormal.
  runDecodeCases({
      {"1.0", R"({"vector_dim":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Config.vector_dim of type int64", nullptr},
      {"1e3", R"({"vector_dim":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Config.vector_dim of type int64", nullptr},
      {"1.5", R"({"vector_dim":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Config.vector_dim of type int64", nullptr},
      {"int64 overflow", R"({"vector_dim":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Config.vector_dim of type int64",
       nullptr},
      {"int64 min", R"({"vector_dim":-9223372036854775808})", "", [](Config& c) { c.VectorDim = INT64_MIN; }},
      {"minus zero into int", R"({"vector_dim":-0})", "", [](Config& c) { c.VectorDim = 0; }},
      {"int overflow", R"({"chunk_tokens":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Config.chunk_tokens of type int32", nullptr},
      {"negative into unsigned", R"({"max_bytes":-1})",
       "json: cannot unmarshal number -1 into Go struct field Config.max_bytes of type uint64", nullptr},
      {"uint64 overflow", R"({"max_bytes":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct field Config.max_bytes of type uint64",
       nullptr},
      {"float64 overflow", R"({"temperature":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Config.temperature of type float64", nullptr},
      {"float64 negative overflow", R"({"temperature":-1.5e309})",
       "json: cannot unmarshal number -1.5e309 into Go struct field Config.temperature of type float64", nullptr},
      {"float64 underflow is zero", R"({"temperature":1e-400})", "", [](Config& c) { c.Temperature = 0; }},
      {"float64 long mantissa overflow", R"({"temperature":0.000000001e318})",
       "json: cannot unmarshal number 0.000000001e318 into Go struct field Config.temperature of type float64",
       nullptr},
      {"float64 large mantissa underflow", R"({"temperature":100000e-345})", "", [](Config& c) { c.Temperature = 0; }},
      {"float64 subnormal", R"({"temperature":4e-320})", "", [](Config& c) { c.Temperature = 4e-320; }},
      {"float32 overflow", R"({"scale":1e39})",
       "json: cannot unmarshal number 1e39 into Go struct field Config.scale of type float32", nullptr},
      {"float32 integer literal", R"({"scale":3})", "", [](Config& c) { c.Scale = 3; }},
      {"number into string", R"({"gen_model":12})",
       "json: cannot unmarshal number into Go struct field Config.gen_model of type string", nullptr},
  });
}

// A key matches whatever its case, including two non-ASCII characters that fold to ASCII letters:
// U+017F to s and the Kelvin sign U+212A to k. An exact match has no priority over a folded one
// that comes later; the last matching key in the text decides. The sharp s does not fold to "ss",
// since folding maps one character to one character.
TEST(JSONDecode, KeysMatchExactlyThenByCaseFolding) {
  // With DisallowUnknownFields an unknown key is recorded like a type error: decoding continues,
  // so GEN_MODEL after "x" is still stored, and whichever error came first is returned. The quoted
  // key in the message shows an invalid byte as U+FFFD, escapes the unprintable U+00A0 and leaves
  // a printable letter such as U+00E9 as it is.
  runDecodeCases({
      {"mixed case", R"({"Gen_Model":"b"})", "", [](Config& c) { c.GenModel = "b"; }},
      {"upper case", R"({"GEN_MODEL":"c"})", "", [](Config& c) { c.GenModel = "c"; }},
      {"long s folds to s", "{\"\xC5\xBFystem\":\"s\"}", "", [](Config& c) { c.System = "s"; }},
      {"Kelvin sign escaped", R"({"\u212aey":"k"})", "", [](Config& c) { c.Key = "k"; }},
      {"Kelvin sign raw",
       "{\"\xE2\x84\xAA"
       "EY\":\"k\"}",
       "", [](Config& c) { c.Key = "k"; }},
      {"last key wins", R"({"gen_model":"a","Gen_Model":"b"})", "", [](Config& c) { c.GenModel = "b"; }},
      {"last key wins, exact last", R"({"Gen_Model":"b","gen_model":"a"})", "", [](Config& c) { c.GenModel = "a"; }},
      {"no fold to ss", "{\"\xC3\x9F\":1}", "", nullptr},
      {"prefix is not a match", R"({"gen_mode":"z","gen_model_":"z"})", "", nullptr},
      {"nested keys fold too", R"({"LLM":{"MODEL":"q"}})", "", [](Config& c) { c.Llm.Model = "q"; }},
      {"unknown refused", R"({"x":1,"GEN_MODEL":"z"})", R"(json: unknown field "x")",
       [](Config& c) { c.GenModel = "z"; }, DecodeOptions{.DisallowUnknownFields = true}},
      {"unknown key quoted as Go does", "{\"a\\\"\\n\xff\\u00a0\xC3\xA9\":1}",
       "json: unknown field \"a\\\"\\n\xEF\xBF\xBD\\u00a0\xC3\xA9\"", nullptr,
       DecodeOptions{.DisallowUnknownFields = true}},
      {"type error before unknown field wins", R"({"vector_dim":"1","zz":1})",
       "json: cannot unmarshal string into Go struct field Config.vector_dim of type int64", nullptr,
       DecodeOptions{.DisallowUnknownFields = true}},
  });
}

// Records and maps are merged into what is there, slices take the length of the input, and null
// depends on the target: it clears maps, slices and optionals, skips a slice element, and is
// stored as the text "null" in a raw field.
TEST(JSONDecode, NullMergeAndReplace) {
  // The raw field receives the exact bytes of its value, inner spaces and invalid UTF-8 included,
  // but without the spaces around it. An empty array engages the optional Paths with an empty
  // vector, which is distinct from the disengaged state that null gives.
  runDecodeCases({
      {"record merged", R"({"llm":{"ctx":1}})", "", [](Config& c) { c.Llm.Ctx = 1; }},
      {"map merged", R"({"labels":{"b":"2"}})", "", [](Config& c) { c.Labels["b"] = "2"; }},
      {"map key replaced, last duplicate wins", R"({"labels":{"a":"x","a":"y"}})", "",
       [](Config& c) { c.Labels["a"] = "y"; }},
      {"map null clears", R"({"labels":null})", "", [](Config& c) { c.Labels.clear(); }},
      {"slice replaced", R"({"tags":["z"]})", "", [](Config& c) { c.Tags = {"z"}; }},
      {"slice grown", R"({"tags":["p","q","r"]})", "",
       [](Config& c) {
         c.Tags = {"p", "q", "r"};
       }},
      {"null element keeps the old element", R"({"tags":[null,"q"]})", "",
       [](Config& c) {
         // Index 0 of the default Tags is "x". Null leaves that element alone, and only index 1 is
         // overwritten.
         c.Tags = {"x", "q"};
       }},
      {"slice emptied", R"({"tags":[]})", "", [](Config& c) { c.Tags.clear(); }},
      {"slice null clears", R"({"tags":null})", "", [](Config& c) { c.Tags.clear(); }},
      {"optional set", R"({"limit":5})", "", [](Config& c) { c.Limit = 5; }},
      {"nil-able slice empty", R"({"paths":[]})", "", [](Config& c) { c.Paths.emplace(); }},
      {"nil-able slice values", R"({"paths":["/a"]})", "", [](Config& c) { c.Paths = std::vector<std::string>{"/a"}; }},
      {"nil-able slice null", R"({"paths":null})", "", nullptr},
      {"raw keeps bytes", R"({"raw": {"a" : [1, 2]} })", "", [](Config& c) { c.Raw.Bytes = R"({"a" : [1, 2]})"; }},
      {"raw keeps null", R"({"raw":null})", "", [](Config& c) { c.Raw.Bytes = "null"; }},
      {"raw keeps invalid UTF-8 as is", "{\"raw\":\"\xff\"}", "", [](Config& c) { c.Raw.Bytes = "\"\xff\""; }},
      {"any value", R"({"extra":{"n":3,"s":"x","l":[true,null,-2.5]}})", "",
       [](Config& c) {
         // The input says 3, but numbers in a dynamic value are held as double, so the expected
         // tree is written with 3.0.
         c.Extra = Value::NewMap({{"n", 3.0}, {"s", "x"}, {"l", Value::NewArray({true, nullptr, -2.5})}});
       }},
  });
  // Optional reset by null needs a non-default start.
  Config c;
  c.Limit = 3;
  c.Paths = std::vector<std::string>{"p"};
  ASSERT_OK(Unmarshal(R"({"limit":null,"paths":null})", c));
  EXPECT_FALSE(c.Limit.has_value());
  EXPECT_FALSE(c.Paths.has_value());
  // Elements of a slice of records merge into the existing ones, as in Go.
  std::vector<LLM> llms{{"a", 1}, {"b", 2}};
  // The vector shrinks from two elements to one, and the one left is the old first element updated
  // in place: Model "a" stays, Ctx goes from 1 to 5.
  ASSERT_OK(Unmarshal(R"([{"ctx":5}])", llms));
  EXPECT_EQ(llms, (std::vector<LLM>{{"a", 5}}));
  // An optional record decodes into the existing value.
  std::optional<LLM> o = LLM{"keep", 1};
  ASSERT_OK(Unmarshal(R"({"ctx":2})", o));
  // Had the optional been given a fresh record before decoding, Model would be empty here.
  EXPECT_EQ(o->Model, "keep");
  EXPECT_EQ(o->Ctx, 2);
}

// Each row is decoded as a value, as a map key and inside a dynamic tree, which must all agree.
// Invalid text is never an error within a string; it turns into U+FFFD (EF BF BD).
TEST(JSONDecode, StringsFollowGo) {
  struct Case {
    const char* name;
    // Complete JSON text with its own quotes, which lets the loop below splice it in as a value or
    // as an object key.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u0000x")", std::string("\xC3\xA9\0x", 4)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800")", "\xEF\xBF\xBD"},
      {"lone low surrogate", R"("\udc00x")", "\xEF\xBF\xBDx"},
      {"high then non-surrogate escape", R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"low then pair", R"("\udc00\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"two highs", R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut sequence", "\"\xE2\x82X\"", "\xEF\xBF\xBD\xEF\xBF\xBDX"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid byte after escape", "\"\\n\xC0\"", "\n\xEF\xBF\xBD"},
      {"valid multibyte kept", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"DEL raw", "\"\x7f\"", "\x7f"},
      {"two-byte lead before ASCII", "\"\xC3(\"", "\xEF\xBF\xBD("},
      {"two-byte lead before the quote", "\"\xDF\"", "\xEF\xBF\xBD"},
      {"overlong two-byte", "\"\xC1\xBF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two-byte bounds", "\"\xC2\x80\xDF\xBF\"", "\xC2\x80\xDF\xBF"},
      {"multibyte across blocks",
       "\"" + std::string(15, 'a') + "\xC3\xA9" + std::string(14, 'b') + "\xE2\x82\xAC\\t\xF0\x9F\x98\x80\xC3\"",
       std::string(15, 'a') + "\xC3\xA9" + std::string(14, 'b') + "\xE2\x82\xAC\t\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A starting value that no row expects, so a decode that wrote nothing would be noticed.
    std::string got = "unset";
    EXPECT_OK(Unmarshal(c.in, got));
    EXPECT_EQ(got, c.want);
    // Keys are unquoted the same way.
    std::map<std::string, int> m;
    EXPECT_OK(Unmarshal("{" + c.in + ":1}", m));
    EXPECT_EQ(m.count(c.want), 1u);
    // So are strings and keys of a tree.
    Value tree;
    EXPECT_OK(Unmarshal("[" + c.in + ",{" + c.in + ":1}]", tree));
    // Stops the test on a wrong size, because the next lines index elements 0 and 1.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.Items()[0].String(), c.want);
    EXPECT_NE(tree.Items()[1].Find(c.want), nullptr);
  }
}

// The text is checked in full before anything is stored, so a document that goes wrong in its last
// byte changes no field. Unmarshal and Validate must give the same message for each input.
TEST(JSONDecode, SyntaxErrorsReadLikeGoAndChangeNothing) {
  struct Case {
    std::string in;
    std::string want;
  };
  // At the end of the input the scanner is given one space. If a space is not allowed there, the
  // message names it, as for "-" or "1."; if it is allowed, as inside the string "abc or after a
  // colon, the result is "unexpected end of JSON input". An offending byte is shown as the code
  // point of the same number: EF, the first byte of a byte order mark, prints as U+00EF, which is
  // C3 AF in UTF-8.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"gen_model":"a"} junk)", "invalid character 'j' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},  // Go feeds a space at the end
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"fa1se", "invalid character '1' in literal false (expecting 'l')"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[\"\\", "invalid character ' ' in string escape code"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"abc", "unexpected end of JSON input"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\xA0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xE9", "invalid character '\xC3\xA9' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"[\"a\",\"b\"", "unexpected end of JSON input"},
      {"{\"gen_model\":\"changed\",\"vector_dim\":}", "invalid character '}' looking for beginning of value"},
      {"{\"gen_model\":\"changed\"}}", "invalid character '}' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Config got;
    Error err = Unmarshal(c.in, got);
    EXPECT_EQ(err.message(), c.want);
    ASSERT_NE(err.As<SyntaxError>(), nullptr);
    // The rows that set gen_model to "changed" before the bad byte are the ones that would show a
    // partial store.
    EXPECT_TRUE(got == Config{});
    EXPECT_EQ(Validate(c.in).message(), c.want);
    EXPECT_FALSE(Valid(c.in));
  }
  // The offset counts the bytes read up to and including the offending one: the second brace is at
  // index 3, so the offset is 4.
  EXPECT_EQ(Validate("{} {").As<SyntaxError>()->Offset, 4);
}

// 10000 open containers are accepted and the next one is refused. The limit has to hold for a
// dynamic value, for a field inside a record and for a bare validity check.
TEST(JSONDecode, NestingDepthIsLimitedWithoutCrashing) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Value v;
  EXPECT_OK(Unmarshal(nested(10000), v));
  // The deepest value decodes and encodes back; destroying it must not
  // exhaust the stack either.
  EXPECT_EQ(Marshal(v).value(), nested(10000));

  for (size_t depth : {10001u, 100000u}) {
    SCOPED_TRACE(depth);
    Value any;
    EXPECT_EQ(Unmarshal(nested(depth), any).message(), "invalid character '[' exceeded max depth");
    Config c;
    // The brackets are never closed, yet the message is about depth: scanning stops at the bracket
    // that goes too deep, long before the missing ends could matter.
    EXPECT_EQ(Unmarshal("{\"extra\":" + std::string(depth, '['), c).message(),
              "invalid character '[' exceeded max depth");
    EXPECT_FALSE(Valid(std::string(depth, '[')));
  }
  // Depth is counted across arrays and objects alike.
  std::string mixed;
  // Each round opens an object and an array, so 5000 rounds give exactly 10000 levels, the most
  // allowed. The extra brackets around the text in the last check make it 10001.
  for (int i = 0; i < 5000; ++i) mixed += "{\"a\":[";
  mixed += "1";
  for (int i = 0; i < 5000; ++i) mixed += "]}";
  EXPECT_TRUE(Valid(mixed));
  EXPECT_FALSE(Valid("[" + mixed + "]"));
}

// Feeds in large, out-of-range and cut-off input, and expects an error or a correct value each
// time.
TEST(JSONDecode, HostileInputReturnsErrors) {
  // A 10 MB string, with escapes and invalid bytes spread through it.
  std::string big(10 << 20, 'a');
  // Every 4096th byte is replaced, by a backslash at even steps and by FF at odd ones. The next
  // loop puts an n after each backslash to complete the escape; both stay in range because the
  // length is a multiple of 4096.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = (i / 4096) % 2 ? '\xff' : '\\';
  for (size_t i = 0; i < big.size(); i += 4096)
    if (big[i] == '\\') big[i + 1] = 'n';
  Config c;
  ASSERT_OK(Unmarshal("{\"gen_model\":\"" + big + "\"}", c));
  // The size shifts only a little: 2560 places are edited, half of them escapes that shrink by one
  // byte and half invalid bytes that grow from one to three, a net gain of 1280 bytes.
  EXPECT_GT(c.GenModel.size(), big.size() - 10000);
  EXPECT_EQ(c.GenModel.substr(0, 3), "\naa");
  // And a string that never ends.
  EXPECT_EQ(Unmarshal("\"" + big, c).message(), "unexpected end of JSON input");

  // 1e400 into interface{} numbers.
  Value v;
  EXPECT_EQ(Unmarshal("[1e400]", v).message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // The number that did not fit leaves a null element in its place, and the array around it is
  // still built.
  EXPECT_EQ(v, Value::NewArray({nullptr}));

  // Every truncation of a valid document is an error and changes nothing.
  const std::string doc = R"({"gen_model":"x\u00e9\ud83d\ude00","vector_dim":12,"tags":["a","b"],"labels":{"k":"v"},)"
                          R"("extra":{"n":[1.5e3,true,false,null]},"raw":[{}],"llm":{"model":"q"}})";
  // Takes every proper prefix, the empty one included. The document is an object, so it is
  // incomplete until its last brace, and some cuts fall inside an escape or between the two halves
  // of a surrogate pair.
  for (size_t n = 0; n < doc.size(); ++n) {
    Config t;
    Error err = Unmarshal(doc.substr(0, n), t);
    ASSERT_ERR(err) << n;
    EXPECT_TRUE(err.As<SyntaxError>()) << n;
    EXPECT_TRUE(t == Config{}) << n;
  }
  Config full;
  // The uncut document decodes, which shows that the errors above came from the cutting alone.
  EXPECT_OK(Unmarshal(doc, full));
}

// doc with one to three random edits (a byte replaced, deleted, or inserted
// from alphabet), drawn from state.
std::string mutate(std::string s, std::string_view alphabet, uint64_t& state) {
  // A linear congruential step. The top 31 bits are returned because the low bits of such a
  // generator repeat after short periods. The state belongs to the caller and carries on from call
  // to call, so a fixed seed replays the same sequence of edits.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  int edits = 1 + static_cast<int>(next() % 3);
  for (int e = 0; e < edits; ++e) {
    // The remainder needs a non-empty string. With up to three edits that may each delete a byte,
    // s must start with at least three. The position is always below the size, so an insertion
    // goes before an existing byte and never at the very end.
    size_t pos = next() % s.size();
    switch (next() % 3) {
      case 0:
        // The drawn byte may equal the old one, so a round can hand back the text unchanged.
        s[pos] = alphabet[next() % alphabet.size()];
        break;
      case 1:
        s.erase(pos, 1);
        break;
      default:
        s.insert(pos, 1, alphabet[next() % alphabet.size()]);
    }
  }
  return s;
}

TEST(JSONDecode, RandomBytesNeverThrow) {
  // Mutations of a document: every outcome must be a value or an error, and
  // whatever Validate accepts must decode into a dynamic value and encode back
  // to input that decodes to the same value.
  const std::string doc =
      R"({"gen_model":"x\u00e9","vector_dim":12,"tags":["a","b"],"labels":{"k":"v"},"extra":{"n":[1.5e3,true,null]},)"
      R"("raw":[{}],"llm":{"model":"q","ctx":-1}})";
  // Favours bytes that matter to the grammar: brackets, quotes, the letters of true, false and
  // null, and number characters. FF and C3 produce invalid UTF-8, and 01 is a control character
  // that a string may not contain.
  const std::string_view alphabet = "{}[]\":,\\ nultrefas0123456789.eE+-\xff\xc3\x01";
  uint64_t state = 12345;
  int valid = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s = mutate(doc, alphabet, state);
    Config c;
    Error err = Unmarshal(s, c);
    Value v;
    Error verr = Unmarshal(s, v);
    // For valid text the Config error is not examined, since an edit may well have put a wrong
    // type into a field. For invalid text both the kind of error and the untouched Config are
    // required.
    if (!Valid(s)) {
      EXPECT_TRUE(err.As<SyntaxError>()) << s;
      EXPECT_TRUE(c == Config{}) << s;
      continue;
    }
    ++valid;
    if (verr) {
      // Only a number beyond float64 can fail here.
      EXPECT_TRUE(verr.As<UnmarshalTypeError>()) << s;
      continue;
    }
    Result<std::string> out = Marshal(v);
    ASSERT_OK(out) << s;
    Value back;
    ASSERT_OK(Unmarshal(*out, back)) << *out;
    EXPECT_EQ(back, v) << s;
  }
  // Guards against an empty success: if nearly all edits broke the syntax, the round trip above
  // would hardly run.
  EXPECT_GT(valid, 50);
}

}  // namespace
}  // namespace vemo::core::json

// Go's own decode tests nest an int32 field two records deep.
namespace vemo::core::json {
namespace {
// The inner record of the pair. It has the optional F4 so that a test can enter and leave another
// record before the failing field F2.
struct V {
  Value F1;
  int32_t F2 = 0;
  std::optional<LLM> F4;  // a record pointer (a *VOuter in Go's table)
};
// The outer record. Its member Inner is bound to the JSON key "V" below, which is why the error
// path starts with V.
struct VOuter {
  V Inner;
};
// One field of each integer width.
struct Widths {
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  // Checks both type names of a slice: a bad element is reported as int32, and a value that is no
  // array as []int32.
  std::vector<int32_t> List;
};
}  // namespace
}  // namespace vemo::core::json

// Describes V to the decoder. Specializations like this one must stand in a namespace that
// encloses the template, and so outside the unnamed one, and must be declared before the first
// decode that would instantiate them.
template <>
struct vemo::core::json::Record<vemo::core::json::V> {
  using T = vemo::core::json::V;
  // The record name that error messages print; it is a separate string and does not follow the C++
  // type name by itself.
  static constexpr std::string_view Name = "V";
  // Binds each JSON key to a member pointer. A member left out of this tuple would not be
  // reachable from JSON.
  static auto Fields() { return std::tuple{Field("F1", &T::F1), Field("F2", &T::F2), Field("F4", &T::F4)}; }
};
template <>
struct vemo::core::json::Record<vemo::core::json::VOuter> {
  using T = vemo::core::json::VOuter;
  static constexpr std::string_view Name = "VOuter";
  // The key differs from the member name: "V" in the text fills Inner.
  static auto Fields() { return std::tuple{Field("V", &T::Inner)}; }
};
template <>
struct vemo::core::json::Record<vemo::core::json::Widths> {
  using T = vemo::core::json::Widths;
  static constexpr std::string_view Name = "Widths";
  static auto Fields() {
    return std::tuple{Field("i16", &T::I16), Field("i32", &T::I32), Field("i64", &T::I64),  Field("u16", &T::U16),
                      Field("u32", &T::U32), Field("u64", &T::U64), Field("list", &T::List)};
  }
};

namespace vemo::core::json {
namespace {

// The type named in an error follows the width of the C++ target, for example int16 for an
// int16_t, and the error object carries the same parts as its message.
TEST(JSONDecode, TypeErrorsNameGoIntegerWidths) {
  // Go's table: the innermost record, the path from the top, and the offset
  // after the value.
  const struct {
    const char* in;
    // Bytes from the start of the text to just past the failing value. In the first row {"V":
    // takes 5 bytes and a space, {"F2": takes 6 and a space, and "hello" with its quotes 7, which
    // makes 20; the F4 part of the second row adds 10.
    int64_t offset;
  } nested[] = {
      {R"({"V": {"F2": "hello"}})", 20},
      {R"({"V": {"F4": {}, "F2": "hello"}})", 30},
  };
  for (const auto& c : nested) {
    SCOPED_TRACE(c.in);
    VOuter v;
    Error err = Unmarshal(c.in, v);
    // The first V is the record type and V.F2 the path. In the second row the decoder has just
    // been inside F4, so this also shows that record and path are restored on leaving a nested
    // record.
    EXPECT_EQ(err.message(), "json: cannot unmarshal string into Go struct field V.V.F2 of type int32");
    const UnmarshalTypeError* e = err.As<UnmarshalTypeError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Struct, "V");
    EXPECT_EQ(e->Field, "V.F2");
    EXPECT_EQ(e->Type, "int32");
    EXPECT_EQ(e->Offset, c.offset);
  }

  // Out-of-range rows sit one step past a limit, such as 32768 and -32769 for int16 or 65536 for
  // uint16, so a bound that is off by one would show.
  const struct {
    const char* in;
    const char* err;
  } widths[] = {
      {R"({"i16":32768})", "json: cannot unmarshal number 32768 into Go struct field Widths.i16 of type int16"},
      {R"({"i16":-32769})", "json: cannot unmarshal number -32769 into Go struct field Widths.i16 of type int16"},
      {R"({"i32":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Widths.i32 of type int32"},
      {R"({"i64":"1"})", "json: cannot unmarshal string into Go struct field Widths.i64 of type int64"},
      {R"({"u16":65536})", "json: cannot unmarshal number 65536 into Go struct field Widths.u16 of type uint16"},
      {R"({"u32":-1})", "json: cannot unmarshal number -1 into Go struct field Widths.u32 of type uint32"},
      {R"({"u64":true})", "json: cannot unmarshal bool into Go struct field Widths.u64 of type uint64"},
      {R"({"list":[1,"x"]})", "json: cannot unmarshal string into Go struct field Widths.list of type int32"},
      {R"({"list":{}})", "json: cannot unmarshal object into Go struct field Widths.list of type []int32"},
  };
  for (const auto& c : widths) {
    SCOPED_TRACE(c.in);
    Widths w;
    EXPECT_EQ(Unmarshal(c.in, w).message(), c.err);
  }
  // Without a record around it there is no field to name, and the message says "Go value of type"
  // instead.
  int32_t top = 0;
  EXPECT_EQ(Unmarshal(R"("x")", top).message(), "json: cannot unmarshal string into Go value of type int32");
  uint16_t topU = 0;
  EXPECT_EQ(Unmarshal("70000", topU).message(), "json: cannot unmarshal number 70000 into Go value of type uint16");
}

}  // namespace
}  // namespace vemo::core::json

namespace vemo::core::json {
namespace {

// The tree the checked path builds: Validate, then the Reader over the
// checked text.
Value checkedTree(std::string_view in) {
  Value v;
  // Comes first because the Reader expects text whose syntax has already been checked. A failure
  // is recorded here but does not end the function.
  EXPECT_OK(Validate(in)) << in;
  Reader r(in, {});
  r.ReadAny(v);
  // ReadAny returns no error itself; the reader keeps it until Result is asked.
  EXPECT_OK(r.Result()) << in;
  return v;
}

// ParseTree either builds the tree that the checked path would build or refuses and writes
// nothing. The accepted inputs stress rounding, escapes, invalid bytes, duplicate keys and the
// full depth of 10000.
TEST(JSONDecode, TreeParserBuildsWhatTheCheckedPathBuilds) {
  std::string wide = "{";  // more members than the small-object sort takes
  // 37 and 50 share no factor, so the first 50 keys are all different and out of order, and
  // members 50 to 79 repeat the first 30: member 50 is k0 again, like member 0. Both paths must
  // sort the keys and settle the duplicates alike.
  for (int i = 0; i < 80; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string((i * 37) % 50) + "\":" + std::to_string(i);
  wide += "}";
  // 9007199254740993 is 2^53 + 1, which lies halfway between two doubles, so it shows whether both
  // paths round ties the same way. The neighbouring numbers probe the largest double, the smallest
  // subnormal and values that underflow.
  const std::string cases[] = {
      "0",
      " \t\r\n-0 \n",
      "[-0.0,1e-400,-1e-400,0.1,1.7976931348623157e308,4.9e-324,123456789012345678901234567890,1E+2,2e-3]",
      "[9007199254740993,9007199254740992.5,0.30000000000000004,1e22,1e23]",
      R"({"b":1,"a":2,"b":3,"a":{"x":[]},"c":{}})",
      R"({"z":null,"y":true,"x":false,"w":"","v":[null,[],{},[[{}]]]})",
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u0000x","\ud83d\ude00","\ud800","\udc00\ud83d\ude00","\ud800\u0041"])",
      "[\"a\xff"
      "b\",\"\xE2\x82X\",\"\xED\xA0\x80\",\"\\n\xC0\",\"\xC3\xA9\xF0\x9F\x98\x80\",\"\x7f\"]",
      "{\"\xff\":1,\"\xef\xbf\xbd\":2}",  // an invalid key byte and U+FFFD are the same key
      "\"" + std::string(100, 'a') + "\\u0041" + std::string(40, 'b') + "\xC3\xA9" + std::string(17, 'c') + "\"",
      wide,
      std::string(10000, '[') + std::string(10000, ']'),
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in.substr(0, 120));
    // Starts from a non-empty value, so a successful parse must replace it and not merely fill an
    // empty one.
    Value fast = Value("earlier value");
    ASSERT_TRUE(detail::ParseTree(in, fast));
    Value want = checkedTree(in);
    EXPECT_EQ(fast, want);
    EXPECT_EQ(Marshal(fast).value(), Marshal(want).value());  // -0 and key order too
    EXPECT_TRUE(detail::CheckSyntax(in));
  }

  // Everything else is refused and leaves the value as it was: Unmarshal then
  // gives Go's error from the checked path.
  const std::string refused[] = {
      "",           " ",         "\xEF\xBB\xBF{}", "{} x",       "[1 2]",       "[1,]",        "{\"a\":1,}",
      "{\"a\" 1}",  "{1:2}",     "tru",            "truex",      "nul",         "01",          "-",
      "1.",         "1.e5",      "1e+",            "+1",         ".5",          "[\"\\x\"]",   "\"\\u12G4\"",
      "\"a\nb\"",   "\"abc",     "\"\\",           "[\"a\"",     "{\"a\":}",    "{\"a\"}",     "[}",
      "{]",         "]",         "NaN",            "[1e400]",    "-1e400",      "{\"a\":[1]]}", "\"\\ud800\\u",
      std::string(10001, '[') + std::string(10001, ']'),
  };
  for (const std::string& in : refused) {
    SCOPED_TRACE(in.substr(0, 40));
    Value v = Value("earlier value");
    EXPECT_FALSE(detail::ParseTree(in, v));
    // The target may be written only once the whole text has been accepted; a tree built halfway
    // before the error must not show up here.
    EXPECT_EQ(v, Value("earlier value"));
    Value u;
    EXPECT_ERR(Unmarshal(in, u));
    // The one-pass syntax check agrees with Go's scanner (which Compact
    // runs): only the numbers beyond float64 are valid JSON here.
    std::string compact;
    EXPECT_EQ(detail::CheckSyntax(in), Compact(compact, in).ok());
  }
}

// Compares the two paths on edited text, where no expected result can be written down: each serves
// as the reference for the other.
TEST(JSONDecode, TreeParserAgreesWithCheckedPathOnMutations) {
  // Holds the constructs where the paths could most easily part: a lone high surrogate, -0, a
  // repeated key, escaped quotes and empty containers.
  const std::string doc =
      R"({"gen_model":"x\u00e9\ud83d","n":[1.5e3,-0,true,null,{"k":"v","k":"w"}],"s":"a\\b\"c","e":{},"f":[]})";
  // The second u makes damaged or new unicode escapes more likely.
  const std::string_view alphabet = "{}[]\":,\\ nultrefas0123456789.eE+-u\xff\xc3\x01";
  uint64_t state = 99;
  int accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string s = mutate(doc, alphabet, state);
    std::string compact;
    // Runs for every edited text, accepted or not, so the syntax check is compared with Compact in
    // both directions.
    EXPECT_EQ(detail::CheckSyntax(s), Compact(compact, s).ok()) << s;
    Value fast;
    if (!detail::ParseTree(s, fast)) {
      // Refused: either not JSON, or a number beyond float64.
      Value v;
      Error err = Unmarshal(s, v);
      EXPECT_TRUE(err.As<SyntaxError>() || err.As<UnmarshalTypeError>()) << s;
      continue;
    }
    ++accepted;
    Value want = checkedTree(s);
    EXPECT_EQ(fast, want) << s;
    // Encoding the trees shows differences that comparing them may not, such as the sign of a
    // zero.
    EXPECT_EQ(Marshal(fast).value(), Marshal(want).value()) << s;
  }
  // Makes sure that enough edited texts were accepted for the tree comparison to mean something.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace vemo::core::json
