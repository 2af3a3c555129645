/*
 * Tests the configuration code from four sides: defaults, JSON loading, saving, and the rules that
 * accept or refuse values. The file tests share a scratch-folder fixture that writes raw text and
 * collects warnings through a callback, while the crash tests run the save on a simulated file
 * system with injectable failures and power loss. Loading never applies the validation rules, so
 * some values here load or save cleanly although Validate refuses them. Many expectations are
 * exact texts, so rewording a message or reordering the written keys breaks them.
 */
#include "internal/config/config.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/persist/scratch_dir.h"
#include "tests/support/assertions.h"
#include "tests/support/sim_fs.h"

namespace vemo::config {
namespace {

// The file Save writes for Default(): all twenty keys in order.
const std::string kDefaultFile =
    "{\n"
    "  \"listen_addr\": \"127.0.0.1:8080\",\n"
    "  \"ollama_url\": \"http://127.0.0.1:11434\",\n"
    "  \"qdrant_url\": \"http://127.0.0.1:6333\",\n"
    "  \"embed_model\": \"bge-m3\",\n"
    "  \"gen_model\": \"qwen2.5:3b\",\n"
    "  \"collection\": \"vemo\",\n"
    "  \"vector_dim\": 1024,\n"
    "  \"chunk_tokens\": 500,\n"
    "  \"chunk_overlap\": 75,\n"
    "  \"data_dir\": \"data\",\n"
    "  \"policy_path\": \"policy.json\",\n"
    "  \"crawl_delay_ms\": 500,\n"
    "  \"crawl_max_pages\": 500,\n"
    "  \"plumbing_model\": \"\",\n"
    "  \"gen_ctx\": 8192,\n"
    "  \"gen_threads\": 0,\n"
    "  \"import_mode\": \"auto\",\n"
    "  \"model_catalog_url\": \"https://models.ve-mo.app/models.json\",\n"
    "  \"import_pace_factor\": 0,\n"
    "  \"embed_threads\": 0\n"
    "}";

// Gives each test one config path inside its own scratch folder. No config file exists until a
// test writes or saves one, which the tests for absent files and for failing saves rely on.
class Folder : public persist::testing::ScratchDirTest {
 protected:
  void write(const std::string& data) { ASSERT_OK(persist::WriteBytes(path_, data, 0644)); }
  // load() over data, with the warning lines collected.
  Config loadText(const std::string& data, std::vector<std::string>& warnings) {
    write(data);
    // The callback receives a string_view, so each line is copied into a std::string before the
    // callback returns; the collected warnings can then be compared after the load has ended.
    return load(path_, [&](std::string_view line) { warnings.emplace_back(line); });
  }
  // Builds the complete expected line, including the em dash and the final newline, around a
  // decoder message. Tests compare the whole line, so its fixed wording is pinned here in one
  // place.
  std::string warningFor(const std::string& decodeError) {
    return "WARNING: " + path_ + " is corrupt (" + decodeError +
           ") \u2014 running on defaults; fix or delete the file\n";
  }

  // Initialised from dir_, so the base class must have set dir_ in its constructor; a value
  // assigned later in SetUp would come too late.
  const std::string path_ = dir_ + "/config.json";
};

// Pins each default and requires the set as a whole to pass Validate. This matters because a
// failed load falls back to exactly these values.
TEST(Defaults, MatchTheDocumentedValues) {
  Config d = Default();
  EXPECT_EQ(d.ListenAddr, "127.0.0.1:8080");
  EXPECT_EQ(d.OllamaURL, "http://127.0.0.1:11434");
  EXPECT_EQ(d.QdrantURL, "http://127.0.0.1:6333");
  EXPECT_EQ(d.EmbedModel, "bge-m3");
  EXPECT_EQ(d.GenModel, "qwen2.5:3b");
  EXPECT_EQ(d.Collection, "vemo");
  EXPECT_EQ(d.VectorDim, 1024);
  EXPECT_EQ(d.ChunkTokens, 500);
  EXPECT_EQ(d.ChunkOverlap, 75);
  EXPECT_EQ(d.DataDir, "data");
  EXPECT_EQ(d.PolicyPath, "policy.json");
  EXPECT_EQ(d.CrawlDelayMs, 500);
  EXPECT_EQ(d.CrawlMaxPages, 500);
  EXPECT_EQ(d.PlumbingModel, "");
  EXPECT_EQ(d.GenCtx, 8192);
  EXPECT_EQ(d.GenThreads, 0);
  EXPECT_EQ(d.ImportMode, "auto");
  // Only the scheme and the file name are checked here; the full address is pinned by kDefaultFile
  // in the save test.
  EXPECT_TRUE(d.ModelCatalogURL.starts_with("https://"));
  EXPECT_TRUE(d.ModelCatalogURL.ends_with("/models.json"));
  EXPECT_EQ(d.ImportPaceFactor, 0);
  EXPECT_EQ(d.EmbedThreads, 0);
  EXPECT_OK(Validate(d));
}

TEST_F(Folder, MissingOrUnreadableFileGivesDefaultsSilently) {
  std::vector<std::string> warnings;
  auto collect = [&](std::string_view line) { warnings.emplace_back(line); };
  // Both loads use the same collector, so the single emptiness check below covers the absent file
  // and the folder alike. Silence here contrasts with a file that can be read but not decoded,
  // which gives one warning.
  EXPECT_EQ(load(dir_ + "/none.json", collect), Default());
  // A folder opens but cannot be read.
  EXPECT_EQ(load(dir_, collect), Default());
  EXPECT_TRUE(warnings.empty());
}

// Starts from Default() for each expected value and changes only what the JSON names, so a key
// that wrongly disturbs another field makes the whole-struct comparison fail.
TEST_F(Folder, PresentKeysReplaceTheirDefaultsOnly) {
  struct Case {
    const char* name;
    const char* json;
    Config want;
  };
  Config writer = Default();
  writer.GenModel = "llama3";
  // Expected result of keys that differ only in case: gen_model sets "a", then Gen_Model replaces
  // it with "b". The bytes C5 BF in the last key are U+017F, the long s, which folds to a plain s,
  // so crawl_max_pages becomes 9.
  Config mixedCase = Default();
  mixedCase.GenModel = "b";
  mixedCase.ChunkTokens = 700;
  mixedCase.CrawlMaxPages = 9;
  // The reverse order of the same pair: GEN_MODEL gives "b" first and gen_model gives "a"
  // afterwards, so "a" stays. Together with the case above, this shows that position decides, not
  // the exact spelling.
  Config exactWins = Default();
  exactWins.GenModel = "a";
  // Loading neither trims nor range-checks. The blanks around the model name survive, and so does
  // a vector_dim of -3, which Validate would refuse as not positive.
  Config untrimmed = Default();
  untrimmed.EmbedModel = "  spaced  ";
  untrimmed.ImportPaceFactor = 2.5;
  untrimmed.VectorDim = -3;
  // The single invalid byte FF in the input turns into the three bytes EF BF BD, the UTF-8 form of
  // U+FFFD, and the x after it is kept.
  Config replacement = Default();
  replacement.Collection =
      "\xEF\xBF\xBD"
      "x";
  const Case cases[] = {
      {"empty object", "{}", Default()},
      {"top-level null", "null", Default()},
      {"space around", " \t\r\n{}\n ", Default()},
      {"only the writer", R"({"gen_model":"llama3"})", writer},
      {"null keeps the default", R"({"gen_model":null,"vector_dim":null,"import_pace_factor":null})", Default()},
      {"unknown keys ignored", R"({"x":1,"nested":{"a":[1,{"b":null}]},"gen_model":"llama3"})", writer},
      {"case-insensitive keys, last wins",
       "{\"gen_model\":\"a\",\"Gen_Model\":\"b\",\"CHUNK_TOKENS\":700,\"crawl_max_page\xC5\xBF\":9}", mixedCase},
      {"exact match read last wins", R"({"GEN_MODEL":"b","gen_model":"a"})", exactWins},
      {"texts and numbers taken unchanged", R"({"embed_model":"  spaced  ","import_pace_factor":2.5,"vector_dim":-3})",
       untrimmed},
      {"invalid UTF-8 becomes U+FFFD", "{\"collection\":\"\xFFx\"}", replacement},
  };
  std::vector<std::string> warnings;
  // The outer object plus 9999 arrays makes 10000 open levels, which must still be accepted. The
  // gen_model key comes after the nest to prove that decoding carries on correctly once the
  // unknown value has been skipped.
  const std::string deep = "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"gen_model\":\"llama3\"}";
  EXPECT_EQ(loadText(deep, warnings), writer) << "nesting at the limit";
  EXPECT_TRUE(warnings.empty());
  for (const Case& c : cases) {
    // A fresh list for each case, hiding the outer one, so a warning is reported against the case
    // that caused it.
    std::vector<std::string> warnings;
    EXPECT_EQ(loadText(c.json, warnings), c.want) << c.name;
    EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings[0]);
  }
}

// A decoding failure is all or nothing: in the case with "kept?" and "also?", the valid keys
// around the bad vector_dim are dropped too, and the result equals Default().
TEST_F(Folder, AnyDecodingFailureGivesPureDefaultsAndOneWarning) {
  struct Case {
    const char* name;
    std::string json;
    std::string decodeError;
  };
  // Integers are judged by how they are written, so 1024.0 and 1e3 fail although their values are
  // whole. 9223372036854775808 is one more than an int64_t can hold. For the byte-order mark, the
  // first byte EF is reported as the character U+00EF, hence C3 AF in the message. The last case
  // opens 10002 levels, the object and 10001 arrays.
  const Case cases[] = {
      {"empty file", "", "unexpected end of JSON input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"trailing data", R"({"gen_model":"x"} {})", "invalid character '{' after top-level value"},
      {"cut off", R"({"gen_model":"x")", "unexpected end of JSON input"},
      {"raw control byte", "{\"gen_model\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"number as text, with valid keys before and after",
       R"({"gen_model":"kept?","vector_dim":"1024","collection":"also?"})",
       "json: cannot unmarshal string into Go struct field Config.vector_dim of type int64"},
      {"fraction for an integer", R"({"vector_dim":1024.0})",
       "json: cannot unmarshal number 1024.0 into Go struct field Config.vector_dim of type int64"},
      {"exponent for an integer", R"({"crawl_delay_ms":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Config.crawl_delay_ms of type int64"},
      {"integer overflow", R"({"gen_ctx":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Config.gen_ctx of type int64"},
      {"float overflow", R"({"import_pace_factor":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Config.import_pace_factor of type float64"},
      {"bool for text", R"({"gen_model":true})",
       "json: cannot unmarshal bool into Go struct field Config.gen_model of type string"},
      {"first type error reported", R"({"collection":{},"vector_dim":"x"})",
       "json: cannot unmarshal object into Go struct field Config.collection of type string"},
      {"not an object", "[1,2]", "json: cannot unmarshal array into Go value of type Config"},
      {"nesting past the limit", "{\"x\":" + std::string(10001, '[') + std::string(10001, ']') + "}",
       "invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_EQ(loadText(c.json, warnings), Default()) << c.name;
    // Must stop the test on a wrong count, because the next check reads warnings[0].
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0], warningFor(c.decodeError)) << c.name;
    EXPECT_EQ(read(path_), c.json) << c.name << ": the file must stay as it was";
  }
}

// Load is the variant without a callback: the same warning text goes to standard error instead.
TEST_F(Folder, LoadPrintsTheWarningOnStandardError) {
  write(R"({"vector_dim":"1024"})");
  ::testing::internal::CaptureStderr();
  Config got = Load(path_);
  // Fetching the text also ends the capture. It has to happen before the second capture starts,
  // since GoogleTest allows only one capture of a stream at a time.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, Default());
  EXPECT_EQ(err, warningFor("json: cannot unmarshal string into Go struct field Config.vector_dim of type int64"));

  write(R"({"gen_model":"llama3"})");
  ::testing::internal::CaptureStderr();
  got = Load(path_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got.GenModel, "llama3");
}

// Checks the exact bytes for the defaults first, then a round trip with every field changed, so a
// key that is dropped or tied to the wrong field cannot hide behind a default.
TEST_F(Folder, SaveWritesAllKeysInOrderAndLoadReadsThemBack) {
  ASSERT_OK(Save(path_, Default()));
  EXPECT_EQ(read(path_), kDefaultFile);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  Config c;  // every field away from its default
  c.ListenAddr = "[::1]:9090";
  c.OllamaURL = "http://localhost:1";
  c.QdrantURL = "https://127.0.0.2:65535";
  c.EmbedModel = "nomic-embed-text";
  c.GenModel = "llama3:8b <&>";
  // A line separator and double quotes must be escaped on writing and restored on reading for the
  // comparison below to hold.
  c.Collection = "k\u2028\"q\"";
  c.VectorDim = 768;
  // The largest int64_t shows that integers do not pass through a double, which would round this
  // value up to 9223372036854775808.
  c.ChunkTokens = std::numeric_limits<int64_t>::max();
  c.ChunkOverlap = 1;
  c.DataDir = "/abs/data";
  c.PolicyPath = "p.json";
  c.CrawlDelayMs = 0;
  c.CrawlMaxPages = 1;
  c.PlumbingModel = "qwen2.5:0.5b";
  c.GenCtx = 0;
  c.GenThreads = 4;
  c.ImportMode = "fast";
  c.ModelCatalogURL = "";
  c.ImportPaceFactor = 0.35;
  // Validate refuses a negative embed_threads, yet the save succeeds: Save writes what it is
  // given, and checking beforehand is left to the caller.
  c.EmbedThreads = -1;
  ASSERT_OK(Save(path_, c));
  std::vector<std::string> warnings;
  EXPECT_EQ(load(path_, [&](std::string_view l) { warnings.emplace_back(l); }), c);
  EXPECT_TRUE(warnings.empty());
  const std::string text = read(path_);
  EXPECT_NE(text.find("\"gen_model\": \"llama3:8b \\u003c\\u0026\\u003e\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"chunk_tokens\": 9223372036854775807,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"import_pace_factor\": 0.35,"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST_F(Folder, SaveFailuresComeUnchangedAndCreateNoFolder) {
  Config bad = Default();
  // JSON has no form for NaN, so encoding fails. The missing .tmp file afterwards shows that
  // nothing is left on disk in that case.
  bad.ImportPaceFactor = std::numeric_limits<double>::quiet_NaN();
  core::Error err = Save(path_, bad);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "json: unsupported value: NaN");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  const std::string missing = dir_ + "/missing/config.json";
  err = Save(missing, Default());
  ASSERT_ERR(err);
  // The message names the .tmp path because that is the file opened first. The error also has to
  // match core::ErrNotExist, so callers can test the kind without reading the text.
  EXPECT_EQ(err.message(), "open " + missing + ".tmp: no such file or directory");
  EXPECT_ERR_IS(err, core::ErrNotExist);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));

  // A folder in the way fails the rename; the .tmp file stays with the new
  // contents.
  ASSERT_OK(platform::MkdirAll(path_ + "/inner", 0755));
  err = Save(path_, Default());
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "rename " + path_ + ".tmp " + path_ + ": is a directory");
  EXPECT_EQ(read(path_ + ".tmp"), kDefaultFile);
}

TEST_F(Folder, SaveReplacesALeftoverTemporaryFile) {
  write("old");
  // The leftover is much longer than the new contents. If Save opened it without truncating, the
  // remaining x characters would follow the closing brace in the renamed file.
  ASSERT_OK(persist::WriteBytes(path_ + ".tmp", std::string(10000, 'x'), 0600));
  ASSERT_OK(Save(path_, Default()));
  EXPECT_EQ(read(path_), kDefaultFile);
}

// Save on a file system that keeps only what was flushed: whatever step
// fails, and whether or not the folder's names reach the disk before the
// power goes, config.json afterwards holds the old or the new file whole.
TEST(SaveCrash, TheFileIsOldOrNewNeverEmpty) {
  const std::string dir = "/app";
  const std::string path = dir + "/config.json";
  Config oldCfg = Default();
  oldCfg.GenModel = "old-writer";
  Config newCfg = Default();
  newCfg.GenModel = "new-writer";

  // Bytes of each version, from a save that nothing disturbs.
  auto bytesOf = [&](const Config& c) {
    // Each version is saved on its own empty file system, so neither result depends on the other.
    testsupport::SimFS fs;
    persist::fileOps ops = fs.Ops();
    EXPECT_OK(save(path, c, ops));
    return *fs.Read(path);
  };
  const std::string oldBytes = bytesOf(oldCfg);
  const std::string newBytes = bytesOf(newCfg);
  // If both versions had the same bytes, the old-or-new checks below could not tell them apart.
  ASSERT_NE(oldBytes, newBytes);

  // The empty string means that no step fails. The other names serve both as the step to fail and
  // as the start of the expected message, for example "sync /app/config.json.tmp: input/output
  // error".
  const char* steps[] = {"", "createTrunc", "write", "sync", "close", "rename"};
  for (const char* failOp : steps) {
    for (bool flushed : {false, true}) {
      SCOPED_TRACE(std::string("fail ") + (*failOp ? failOp : "nothing") + (flushed ? ", folder flushed" : ""));
      testsupport::SimFS fs;
      fs.Seed(path, oldBytes);
      // A stale .tmp file is present in every run, so its contents must not end up in config.json
      // either.
      fs.Seed(path + ".tmp", "leftover from an earlier crash");
      fs.failOp = failOp;
      persist::fileOps ops = fs.Ops();
      core::Error err = save(path, newCfg, ops);
      EXPECT_EQ(static_cast<bool>(err), *failOp != '\0');
      if (err) {
        EXPECT_EQ(err.message(), std::string(failOp) + " " + path + ".tmp: input/output error");
      }
      if (flushed) fs.FlushDir(dir);
      fs.PowerLoss();
      std::optional<std::string> got = fs.Read(path);
      ASSERT_TRUE(got.has_value());
      // Both versions are accepted, since without a folder flush even a completed save may lose
      // its rename in the power cut. The stricter check below applies only when the save succeeded
      // and the folder was flushed.
      EXPECT_TRUE(*got == oldBytes || *got == newBytes) << "config.json holds: " << *got;
      // A save that completed and whose rename reached the disk is the new file.
      if (!err && flushed) {
        EXPECT_EQ(*got, newBytes);
      }
    }
  }
}

// A new config.json.tmp is private (0600): config.json names the person's
// folders and services; an existing one keeps its own mode.
TEST(SaveCrash, NewTemporaryFileIsCreatedPrivately) {
  testsupport::SimFS fs;
  persist::fileOps ops = fs.Ops();
  ASSERT_OK(save("/app/config.json", Default(), ops));
  // The mode is read from the final name: the rename carries over the 0600 given to the temporary
  // file.
  EXPECT_EQ(fs.Mode("/app/config.json"), 0600u);
}

// The result is tokens * 10 / 13 rounded down, and 0 for zero or negative input: 500 gives 5000 /
// 13 = 384.6, so 384. For the largest int64_t the direct product would overflow; splitting it
// gives 709490156681136600 * 10 plus 7 * 10 / 13 = 5, which is the expected number.
TEST(ChunkWords, TenWordsForThirteenTokensWithoutOverflow) {
  const std::pair<int64_t, int64_t> cases[] = {
      {std::numeric_limits<int64_t>::min(), 0},
      {-1, 0},
      {0, 0},
      {1, 0},
      {2, 1},
      {13, 10},
      {10, 7},
      {65, 50},
      {66, 50},
      {500, 384},
      {499, 383},
      {std::numeric_limits<int64_t>::max(), 7094901566811366005},
  };
  for (auto [tokens, words] : cases) EXPECT_EQ(approximateChunkWords(tokens), words) << tokens;
}

TEST(ListenAddr, LoopbackHostAndNumericPortOnly) {
  struct Case {
    const char* addr;
    const char* err;  // empty: accepted
  };
  const char* stay = "listen_addr must stay on this computer (127.0.0.1, ::1, or localhost)";
  const char* port = "listen_addr must use a numeric port from 1 to 65535";
  // Blanks around the address are tolerated, unlike in service URLs. Loopback means the whole 127
  // range, ::1 and its IPv4-mapped form, but not the short form 127.1 or an address with a zone.
  // The long s is not folded here, though it is in JSON keys. Leading zeros in a port pass, a plus
  // sign does not.
  const Case cases[] = {
      {"127.0.0.1:8080", ""},
      {"  127.0.0.1:8080\t", ""},
      {"LocalHost:1", ""},
      {"[::1]:65535", ""},
      {"127.255.0.9:80", ""},
      {"[::ffff:127.0.0.1]:80", ""},
      {"0.0.0.0:8080", stay},
      {":8080", stay},
      {"192.168.1.2:8080", stay},
      {"[::]:8080", stay},
      {"example.com:8080", stay},
      {"localhost.:8080", stay},
      {"localho\xC5\xBF"
       "t:8080",
       stay},
      {"[::1%lo]:8080", stay},
      {"127.1:8080", stay},
      {"127.0.0.1:0", port},
      {"127.0.0.1:65536", port},
      {"127.0.0.1:", port},
      {"127.0.0.1:+80", port},
      {"127.0.0.1:http", port},
      {"127.0.0.1:0080", ""},
      {"127.0.0.1", "listen_addr must be a host:port address: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen_addr must be a host:port address: address ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    core::Error err = validateLoopbackListenAddr(c.addr);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.addr;
  }
}

TEST(ServiceURL, OriginOnLoopbackOnly) {
  struct Case {
    const char* url;
    // These messages carry no key name; Validate puts ollama_url or qdrant_url in front of them.
    const char* err;  // empty: accepted
  };
  const char* complete = "must be a complete local http:// or https:// address";
  const char* query = "must not contain a query or fragment";
  const char* path = "must be a service origin without a path";
  const char* host = "host must be 127.0.0.1, ::1, or localhost";
  const char* port = "port must be a number from 1 to 65535";
  // A bare ? or # already counts as a query or fragment, and a lone slash as a path. The port is
  // required even where the scheme has a usual one. A port of x is refused as an incomplete
  // address, while numeric ports out of range, even one too large for 64 bits, get the port
  // message.
  const Case cases[] = {
      {"http://127.0.0.1:11434", ""},
      {"HTTP://LOCALHOST:11434", ""},
      {"https://[::1]:6333", ""},
      {"http://127.0.0.2:6333", ""},
      {"http://[::ffff:127.0.0.1]:6333", ""},
      {" http://127.0.0.1:6333", "must not contain leading or trailing whitespace"},
      {"http://127.0.0.1:6333\n", "must not contain leading or trailing whitespace"},
      {"127.0.0.1:6333", complete},
      {"localhost:6333", complete},
      {"ftp://127.0.0.1:21", complete},
      {"http://:6333", complete},
      {"http:127.0.0.1", complete},
      {"http://127.0.0.1:x", complete},
      {"", complete},
      {"http://user@127.0.0.1:6333", "must not contain a username or password"},
      {"http://u:p@127.0.0.1:6333", "must not contain a username or password"},
      {"http://127.0.0.1:6333?x=1", query},
      {"http://127.0.0.1:6333?", query},
      {"http://127.0.0.1:6333#f", query},
      {"http://127.0.0.1:6333#", query},
      {"http://127.0.0.1:6333/", path},
      {"http://127.0.0.1:6333/api", path},
      {"http://0.0.0.0:6333", host},
      {"http://10.0.0.1:6333", host},
      {"http://example.com:6333", host},
      {"http://[::1%25lo]:6333", host},
      {"http://127.0.0.1", port},
      {"http://127.0.0.1:", port},
      {"http://127.0.0.1:0", port},
      {"http://127.0.0.1:65536", port},
      {"http://127.0.0.1:99999999999999999999", port},
  };
  for (const Case& c : cases) {
    core::Error err = validateLoopbackServiceURL(c.url);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.url;
  }
}

TEST(Validate, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits a
    // configuration that starts as Default().
    void (*change)(Config&);
    const char* err;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"blank listen_addr", [](Config& c) { c.ListenAddr = " \t"; }, "listen_addr must not be empty"},
      {"blank ollama_url", [](Config& c) { c.OllamaURL = ""; }, "ollama_url must not be empty"},
      {"blank qdrant_url", [](Config& c) { c.QdrantURL = "\u3000"; }, "qdrant_url must not be empty"},
      {"blank embed_model", [](Config& c) { c.EmbedModel = ""; }, "embed_model must not be empty"},
      {"blank collection", [](Config& c) { c.Collection = ""; }, "collection must not be empty"},
      {"blank data_dir", [](Config& c) { c.DataDir = ""; }, "data_dir must not be empty"},
      {"blank policy_path", [](Config& c) { c.PolicyPath = " "; }, "policy_path must not be empty"},
      {"empty gen_model before a bad qdrant_url",
       [](Config& c) {
         // Two faults at once pin the order: the empty-text check for gen_model must run before
         // qdrant_url is examined as an address.
         c.GenModel = "";
         c.QdrantURL = "http://10.0.0.1:6333";
       },
       "gen_model must not be empty"},
      {"listen_addr with blanks", [](Config& c) { c.ListenAddr = " 127.0.0.1:8080 "; }, ""},
      {"listen_addr on every interface", [](Config& c) { c.ListenAddr = "0.0.0.0:8080"; },
       "listen_addr must stay on this computer (127.0.0.1, ::1, or localhost)"},
      {"listen_addr before the urls",
       [](Config& c) {
         c.ListenAddr = "127.0.0.1:0";
         c.OllamaURL = "x";
       },
       "listen_addr must use a numeric port from 1 to 65535"},
      {"ollama_url with a trailing slash", [](Config& c) { c.OllamaURL = "http://127.0.0.1:11434/"; },
       "ollama_url must be a service origin without a path"},
      {"qdrant_url without a port", [](Config& c) { c.QdrantURL = "http://127.0.0.1"; },
       "qdrant_url port must be a number from 1 to 65535"},
      {"ollama_url before qdrant_url",
       [](Config& c) {
         c.OllamaURL = "http://u@127.0.0.1:1";
         c.QdrantURL = "http://127.0.0.1";
       },
       "ollama_url must not contain a username or password"},
      {"vector_dim zero", [](Config& c) { c.VectorDim = 0; }, "vector_dim must be positive"},
      {"chunk_tokens negative", [](Config& c) { c.ChunkTokens = -1; }, "chunk_tokens must be positive"},
      {"chunk_overlap negative", [](Config& c) { c.ChunkOverlap = -1; }, "chunk_overlap must not be negative"},
      {"crawl_delay_ms negative before the pace factor",
       [](Config& c) {
         // Both values are out of range, and the expected message shows that the delay is checked
         // first.
         c.CrawlDelayMs = -1;
         c.ImportPaceFactor = 11;
       },
       "crawl_delay_ms must not be negative"},
      {"crawl_max_pages negative", [](Config& c) { c.CrawlMaxPages = -5; }, "crawl_max_pages must not be negative"},
      {"gen_ctx negative", [](Config& c) { c.GenCtx = -1; }, "gen_ctx must not be negative"},
      {"gen_threads negative", [](Config& c) { c.GenThreads = -1; }, "gen_threads must not be negative"},
      {"embed_threads negative", [](Config& c) { c.EmbedThreads = -1; }, "embed_threads must not be negative"},
      {"pace factor 10", [](Config& c) { c.ImportPaceFactor = 10; }, ""},
      {"pace factor 10.5", [](Config& c) { c.ImportPaceFactor = 10.5; },
       "import_pace_factor must be a number from 0 to 10"},
      {"pace factor below 0", [](Config& c) { c.ImportPaceFactor = -0.1; },
       "import_pace_factor must be a number from 0 to 10"},
      {"pace factor NaN", [](Config& c) { c.ImportPaceFactor = std::numeric_limits<double>::quiet_NaN(); },
       "import_pace_factor must be a number from 0 to 10"},
      {"overlap 499 of 500 tokens", [](Config& c) { c.ChunkOverlap = 499; }, ""},
      {"overlap 500 of 500 tokens", [](Config& c) { c.ChunkOverlap = 500; },
       "chunk_overlap must be smaller than the effective chunk width"},
      {"overlap 64 of 10 tokens",
       [](Config& c) {
         // The limit is the effective width, not chunk_tokens itself. With 10 tokens an overlap of
         // 64 passes and 65 fails, so the width used is 65; with 500 tokens it is 500, as the two
         // cases above show.
         c.ChunkTokens = 10;
         c.ChunkOverlap = 64;
       },
       ""},
      {"overlap 65 of 10 tokens",
       [](Config& c) {
         c.ChunkTokens = 10;
         c.ChunkOverlap = 65;
       },
       "chunk_overlap must be smaller than the effective chunk width"},
      {"empty import_mode", [](Config& c) { c.ImportMode = ""; }, ""},
      {"import_mode full", [](Config& c) { c.ImportMode = "full"; }, ""},
      {"import_mode fast", [](Config& c) { c.ImportMode = "fast"; }, ""},
      {"import_mode Auto", [](Config& c) { c.ImportMode = "Auto"; },
       "import_mode must be \"auto\", \"full\" or \"fast\""},
      {"import_mode with a blank", [](Config& c) { c.ImportMode = " auto"; },
       "import_mode must be \"auto\", \"full\" or \"fast\""},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    c.change(cfg);
    core::Error err = Validate(cfg);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.name;
  }
}

// Checks that the wrapped error can still be reached through causes(), so a caller can get the
// underlying reason without the key name in front.
TEST(Validate, ServiceURLFailureStaysReachable) {
  Config cfg = Default();
  cfg.OllamaURL = "http://127.0.0.1:11434/";
  core::Error err = Validate(cfg);
  ASSERT_ERR(err);
  ASSERT_EQ(err.causes().size(), 1u);
  EXPECT_EQ(err.causes()[0].message(), "must be a service origin without a path");

  cfg = Default();
  cfg.ListenAddr = "nocolon";
  err = Validate(cfg);
  ASSERT_ERR(err);
  ASSERT_EQ(err.causes().size(), 1u);
  // For listen_addr the cause is the address-splitting error itself; the words "must be a
  // host:port address" belong to the outer error only.
  EXPECT_EQ(err.causes()[0].message(), "address nocolon: missing port in address");
}

}  // namespace
}  // namespace vemo::config
