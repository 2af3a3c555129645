// The launcher's strict reading of config.json and its address rules.
#include "internal/launcher/config_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

using testing::TempDir;

// A config.json holding the seven required keys, with one member replaced
// or added by the caller.
std::string configWith(std::string_view extra, std::string_view without = "") {
  std::string s = "{";
  // The values are raw JSON text with their own quotes, so they are pasted in as they stand. The
  // order matters to the tests: listen_addr comes first, and it is the key named when a document
  // lacks them all.
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"listen_addr", R"("127.0.0.1:8080")"}, {"ollama_url", R"("http://127.0.0.1:11434")"},
      {"qdrant_url", R"("http://127.0.0.1:6333")"}, {"embed_model", R"("bge-m3")"},
      {"gen_model", R"("qwen2.5:3b")"},        {"data_dir", R"("data")"},
      {"policy_path", R"("policy.json")"}};
  bool first = true;
  for (const auto& [k, v] : keys) {
    // Replacing a member takes both arguments: its name in without and the new member in extra.
    // With extra alone, a repeated name stays in the text twice, which the duplicate-key cases
    // rely on.
    if (k == without) continue;
    // The comma depends on what has been written, not on the position in the list: without
    // listen_addr, ollama_url opens the object and must have no comma before it.
    if (!first) s += ",";
    first = false;
    s += "\"" + std::string(k) + "\":" + std::string(v);
  }
  // No check for an empty object is needed before this comma, since at most one of the seven keys
  // is left out. extra may hold several members, joined by commas of its own but with none at
  // either end.
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// Each row loads one file and compares the whole message, so the table fixes the wording as well
// as which rule speaks first when several are broken. An empty object lacks every key, yet only
// listen_addr is named.
TEST(LoadLauncherConfig, EveryMessageInRuleOrder) {
  struct Case {
    std::string name;
    std::string file;  // "<none>": no file at all
    std::string want;  // "" = accepted
  };
  // Two rows depend on how their text is built. For "a later good value wins", substr(1) drops the
  // opening brace so that the blank gen_model stands before the good one. In the last row
  // policy_path occurs twice and its later value "../p" counts, so both paths escape and data_dir
  // must be the one reported.
  const Case cases[] = {
      {"accepted", configWith(""), ""},
      {"missing file", "<none>", "the file is missing or unreadable"},
      {"syntax", "{", "the file is not valid JSON"},
      {"top-level array", "[]", "the file is not valid JSON"},
      {"top-level string", R"("x")", "the file is not valid JSON"},
      {"wrong type for a field", configWith(R"("vector_dim":"1024")"), "the file is not valid JSON"},
      // A number where the record wants text fails the decoding, before any key rule.
      {"listen_addr as number", R"({"listen_addr":8080})", "the file is not valid JSON"},
      {"null document", "null", "listen_addr is missing"},
      {"empty object", "{}", "listen_addr is missing"},
      {"policy_path absent though it has a default", configWith("", "policy_path"), "policy_path is missing"},
      {"key in other letter case counts as missing", configWith(R"("LISTEN_ADDR":"127.0.0.1:1")", "listen_addr"),
       "listen_addr is missing"},
      {"blank text", configWith(R"("gen_model":"  ")", "gen_model"), "gen_model must be a non-empty string"},
      {"null counts as empty", configWith(R"("embed_model":null)", "embed_model"),
       "embed_model must be a non-empty string"},
      {"duplicate keys: the last wins", configWith(R"("gen_model":"")"), "gen_model must be a non-empty string"},
      {"duplicate keys: a later good value wins", R"({"gen_model":"",)" + configWith("").substr(1), ""},
      {"data_dir escapes", configWith(R"("data_dir":"../data")", "data_dir"), "data_dir must stay inside the VE MO folder"},
      {"data_dir backslash escape", configWith(R"("data_dir":"..\\data")", "data_dir"),
       "data_dir must stay inside the VE MO folder"},
      {"data_dir drive", configWith(R"("data_dir":"C:\\data")", "data_dir"), "data_dir must stay inside the VE MO folder"},
      {"policy_path absolute", configWith(R"("policy_path":"/etc/passwd")", "policy_path"),
       "policy_path must stay inside the VE MO folder"},
      {"data_dir checked before policy_path",
       configWith(R"("data_dir":"../d","policy_path":"../p")", "data_dir"), "data_dir must stay inside the VE MO folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row: the missing-file row follows one that wrote config.json and must
    // not find it.
    TempDir dir;
    if (c.file != "<none>") dir.Write("config.json", c.file);
    auto got = loadLauncherConfig(dir.path());
    if (c.want.empty()) {
      EXPECT_OK(got);
    } else {
      // This has to stop the test on failure, because the next line reads error(), which has
      // meaning only when loading failed.
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(LoadLauncherConfig, DecodesOverDefaultsAndKeepsValuesUntrimmed) {
  TempDir dir;
  // gen_model is left out and added again with spaces around it. Blank text is refused in the
  // table above, but text with content keeps its spaces. The unknown member must not make the load
  // fail.
  dir.Write("config.json", configWith(R"("gen_model":" writer ","vector_dim":768,"unknown":1)", "gen_model"));
  auto got = loadLauncherConfig(dir.path());
  ASSERT_OK(got);
  EXPECT_EQ(got->GenModel, " writer ");
  EXPECT_EQ(got->VectorDim, 768);
  EXPECT_EQ(got->Collection, "vemo");  // absent: the default stays
  // A folder named config.json is unreadable as a file.
  TempDir other;
  ASSERT_EQ(::mkdir((other / "config.json").c_str(), 0755), 0);
  auto folder = loadLauncherConfig(other.path());
  ASSERT_ERR(folder);
  EXPECT_EQ(folder.error().message(), "the file is missing or unreadable");
}

// Checks on the text come before the look at the disk. "a/../b" stays inside as "b", while
// "a/../../b" comes to "../b" and escapes; backslashes separate parts too, although Linux allows
// them in names.
TEST(ValidateLauncherRelativePath, ReasonsInRuleOrder) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "inside").c_str(), 0755), 0);
  // The target of "escape" really exists, so the refusal comes from where the link leads and not
  // from a failure to resolve it.
  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "escape").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "inside").c_str(), (dir / "toinside").c_str()), 0);
  // Used after the table, where only a failure is required and no message is fixed.
  ASSERT_EQ(::symlink("/nonexistent-vemo-target", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"data", ""},
      {"  data  ", ""},
      {"a/../b", ""},
      {"./x/./y", ""},
      {"new/deeper/folders", ""},  // nothing exists yet below the folder
      {"inside/new", ""},
      {"toinside/new", ""},        // a link that stays inside
      {"", "path is not relative"},
      {"   ", "path is not relative"},
      {"/abs", "path is not relative"},
      {R"(C:\data)", "path is not relative"},
      {R"(c:data)", "path is not relative"},
      {R"(\\server\share\x)", "path is not relative"},
      {R"(\data)", "path is absolute"},
      {"..", "path escapes its folder"},
      {"../data", "path escapes its folder"},
      {R"(..\data)", "path escapes its folder"},
      {"a/../../b", "path escapes its folder"},
      {R"(a\..\..\b)", "path escapes its folder"},
      {"escape", "path resolves outside its folder"},
      {"escape/new/sub", "path resolves outside its folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    core::Error err = validateLauncherRelativePath(dir.path(), c.value);
    if (c.want.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_ERR(err);
      EXPECT_EQ(err.message(), c.want);
    }
  }
  // A dangling link is resolved, not walked past: its target does not exist.
  EXPECT_ERR(validateLauncherRelativePath(dir.path(), "dangling/x"));
  // A missing base folder cannot be resolved.
  EXPECT_ERR_IS(validateLauncherRelativePath(dir / "missing", "data"), core::ErrNotExist);
}

TEST(ValidateLocalServiceURL, FirstRuleBrokenDecides) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434", ""},
      {"https://localhost:6333", ""},
      {"http://LocalHost:1", ""},
      {"HTTP://127.0.0.2:65535", ""},
      {"http://[::1]:11434", ""},
      {" http://127.0.0.1:11434", "address must not contain leading or trailing whitespace"},
      {"http://127.0.0.1:11434\n", "address must not contain leading or trailing whitespace"},
      {"ftp://127.0.0.1:21", "use a complete http:// or https:// local address"},
      {"127.0.0.1:6333", "use a complete http:// or https:// local address"},
      {"localhost:6333", "use a complete http:// or https:// local address"},
      {"http://:6333", "use a complete http:// or https:// local address"},
      {"http://%zz:1", "use a complete http:// or https:// local address"},
      {"http://127.0.0.1:11434/", "use a plain local service origin without credentials, path, query, or fragment"},
      {"http://u:p@127.0.0.1:1", "use a plain local service origin without credentials, path, query, or fragment"},
      {"http://@127.0.0.1:1", "use a plain local service origin without credentials, path, query, or fragment"},
      {"http://127.0.0.1:1?", "use a plain local service origin without credentials, path, query, or fragment"},
      {"http://127.0.0.1:1?a=b", "use a plain local service origin without credentials, path, query, or fragment"},
      {"http://127.0.0.1:1#", "use a plain local service origin without credentials, path, query, or fragment"},
      {"http://127.0.0.1:1#f", "use a plain local service origin without credentials, path, query, or fragment"},
      {"http://192.168.1.5:6333", "host must be 127.0.0.1, ::1, or localhost"},
      {"http://example.com:80", "host must be 127.0.0.1, ::1, or localhost"},
      {"http://127.0.0.1", "port must be a number from 1 to 65535"},
      {"http://127.0.0.1:", "port must be a number from 1 to 65535"},
      {"http://127.0.0.1:0", "port must be a number from 1 to 65535"},
      {"http://127.0.0.1:65536", "port must be a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    core::Error err = validateLocalServiceURL(c.url);
    if (c.want.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_ERR(err);
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(NormalizeLauncherServiceURL, CanonicalForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"}, {"http://localhost:11434", "http://127.0.0.1:11434"},
      {"http://[::1]:11434", "http://127.0.0.1:11434"},     {"http://127.0.0.2:6333", "http://127.0.0.1:6333"},
      {"HTTPS://LOCALHOST:443", "https://127.0.0.1:443"},   {"http://[::ffff:127.0.0.1]:9", "http://127.0.0.1:9"},
  };
  for (const auto& [in, want] : cases) {
    auto got = normalizeLauncherServiceURL(in);
    // The input is added to the message here because this loop sets no trace.
    ASSERT_OK(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // A trailing slash is refused with the validator's own message, not quietly removed.
  auto bad = normalizeLauncherServiceURL("http://127.0.0.1:11434/");
  ASSERT_ERR(bad);
  EXPECT_EQ(bad.error().message(), "use a plain local service origin without credentials, path, query, or fragment");
}

// Only the scheme is dropped. Unlike the normalised form, the host stays as written, so ::1 does
// not turn into 127.0.0.1.
TEST(ServiceHost, HostAndPortForTheModelServer) {
  auto a = serviceHost("http://127.0.0.1:11500");
  ASSERT_OK(a);
  EXPECT_EQ(*a, "127.0.0.1:11500");
  auto b = serviceHost("http://[::1]:11434");
  ASSERT_OK(b);
  // The brackets must stay, or the port could not be told from the last group of the IPv6 address.
  EXPECT_EQ(*b, "[::1]:11434");
  // No default such as 80 is filled in for a missing port; the call fails instead.
  auto c = serviceHost("http://127.0.0.1");
  ASSERT_ERR(c);
  EXPECT_EQ(c.error().message(), "port must be a number from 1 to 65535");
}

}  // namespace
}  // namespace vemo::launcher
