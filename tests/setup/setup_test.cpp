/*
 * Tests the setup code that works out which Ollama models a configuration needs, which of them are
 * missing, where the Ollama executable lies and which models a running Ollama lists. The name
 * tests are tables over plain functions. The search tests pass LocateOllama lookup, environment
 * and stat callbacks, mostly from a FakeHost whose recorded calls show which places were tried and
 * in what order. The model list tests talk to a scripted HTTP server that the fixture starts for
 * each test, and compare error texts as well as results.
 */
#include "internal/setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/process.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace vemo::setup {
namespace {

using Names = std::vector<std::string>;

// Blanks are trimmed first, then a single lower-case ":latest" is cut from the end: "
// llama3:latest\t" gives "llama3", but "llama3:latest:latest" keeps one. A bare ":latest" ends up
// empty, the same as a blank name.
TEST(ModelNames, NormaliseTrimsAndDropsOneExactLatest) {
  const std::pair<const char*, const char*> cases[] = {
      {"llama3", "llama3"},
      {" llama3:latest\t", "llama3"},
      {"llama3:latest:latest", "llama3:latest"},
      {"llama3:LATEST", "llama3:LATEST"},
      {"qwen2.5:3b", "qwen2.5:3b"},
      {":latest", ""},
      {"  ", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeModelName(in), want) << in;
}

// Names are compared in normalised form but returned in the first spelling met, only trimmed. With
// " x:latest ", "x" and "x", the first gives "x:latest"; the other two also normalise to "x" and
// are dropped. The order is embedding model, writer, plumbing model.
TEST(ModelNames, ConfiguredModelsInOrderOncePerNormalisedName) {
  struct Case {
    const char* name;
    const char* embed;
    const char* gen;
    const char* plumbing;
    Names want;
  };
  const Case cases[] = {
      {"defaults", "bge-m3", "qwen2.5:3b", "", {"bge-m3", "qwen2.5:3b"}},
      {"plumbing equal to the writer after :latest", "bge-m3", "llama3", "llama3:latest", {"bge-m3", "llama3"}},
      {"blank plumbing adds nothing", "bge-m3", "llama3", " \t", {"bge-m3", "llama3"}},
      {"embedding model named like the writer", "llama3", "llama3", "", {"llama3"}},
      {"first spelling wins, trimmed not normalised", " x:latest ", "x", "x", {"x:latest"}},
      {"capital LATEST is another name", "bge-m3", "m", "m:LATEST", {"bge-m3", "m", "m:LATEST"}},
      {"all blank", "", " ", "", {}},
      {"three distinct", "e", "g", "p", {"e", "g", "p"}},
  };
  for (const Case& c : cases) {
    // The three model fields are overwritten in every case, so the default model names can't slip
    // into a result.
    config::Config cfg = config::Default();
    cfg.EmbedModel = c.embed;
    cfg.GenModel = c.gen;
    cfg.PlumbingModel = c.plumbing;
    EXPECT_EQ(ConfiguredModels(cfg), c.want) << c.name;
  }
}

// Both sides are normalised for the comparison, so "bge-m3" is satisfied by "bge-m3:latest". What
// is missing comes back exactly as configured, even " m " with its blanks. A tag other than latest
// must match: neither "qwen2.5" nor "qwen2.5:7b" stands in for "qwen2.5:3b".
TEST(ModelNames, MissingModelsCompareNormalisedAndReturnAsConfigured) {
  struct Case {
    const char* name;
    Names configured;
    Names installed;
    Names want;
  };
  const Case cases[] = {
      {"defaults all installed", {"bge-m3", "qwen2.5:3b"}, {"bge-m3:latest", "qwen2.5:3b"}, {}},
      {"writer missing", {"bge-m3", "qwen2.5:3b"}, {"bge-m3"}, {"qwen2.5:3b"}},
      {"nothing installed keeps spelling", {"llama3:latest", " m "}, {}, {"llama3:latest", " m "}},
      {"installed names are trimmed", {"m"}, {"  m:latest  "}, {}},
      {"other tags do not count", {"qwen2.5:3b"}, {"qwen2.5:7b", "qwen2.5"}, {"qwen2.5:3b"}},
      {"order of configured kept", {"c", "a", "b"}, {"a"}, {"c", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MissingModels(c.configured, c.installed), c.want) << c.name;
}

// A machine as LocateOllama sees it: environment, PATH hits and files.
struct FakeHost {
  // The transparent comparator lets the environment callback search with a string_view without
  // building a string first.
  std::map<std::string, std::string, std::less<>> env;
  std::map<std::string, std::string> onPath;  // name -> path
  std::map<std::string, bool> files;          // path -> is a folder
  std::vector<std::string> looked;            // lookPath calls
  std::vector<std::string> statted;           // stat calls

  // Runs LocateOllama against this host. Each lookup and stat is recorded before it is answered,
  // so misses appear in the lists too. The lists grow over repeated calls, and a test that reuses
  // a host must clear them or expect the sum.
  core::Result<std::string> locate(std::string_view goos) {
    return LocateOllama(
        goos,
        [this](const std::string& name) -> core::Result<std::string> {
          looked.push_back(name);
          auto it = onPath.find(name);
          if (it == onPath.end()) {
            return std::unexpected(core::Errorf("exec: \"{}\": {}", name, platform::ErrNotFound));
          }
          return it->second;
        },
        [this](std::string_view key) {
          auto it = env.find(key);
          // An unset variable reads as an empty string, so the code under test can't tell the two
          // apart and must treat both alike.
          return it == env.end() ? std::string() : it->second;
        },
        [this](const std::string& path) -> core::Result<FileInfo> {
          statted.push_back(path);
          auto it = files.find(path);
          if (it == files.end()) return std::unexpected(core::NewPathError("stat", path, ENOENT));
          // The flag says whether the path is a folder. A folder is found by stat yet must not be
          // accepted as the executable.
          return FileInfo{it->second};
        });
  }
};

// Requires the error to equal core::ErrNotExist as well as match it by kind, whatever lookup or
// stat error came before. A failed ASSERT here leaves only this helper; the calling test goes on.
void expectNotFound(const core::Result<std::string>& got, const char* name) {
  ASSERT_ERR(got) << name << ": " << *got;
  EXPECT_TRUE(got.error() == core::ErrNotExist) << name << ": " << got.error().message();
  EXPECT_ERR_IS(got, core::ErrNotExist) << name;
}

TEST(LocateOllama, ExplicitPathAloneDecides) {
  FakeHost h;
  h.onPath["ollama"] = "/usr/bin/ollama";
  // A PATH hit and a standard place both exist as well, so a search that fell back from a bad
  // explicit path would succeed and be noticed.
  h.files = {{"/opt/o/ollama", false}, {"/opt/o", true}, {"/usr/local/bin/ollama", false}};

  h.env["VEMO_OLLAMA_PATH"] = "  /opt/o/ollama\t";
  auto got = h.locate("linux");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "/opt/o/ollama");
  // The explicit path is good once its blanks are trimmed, so the PATH must not have been
  // consulted at all.
  EXPECT_TRUE(h.looked.empty());

  // The first value exists but is a folder, the second doesn't exist. Both end the search with an
  // error instead of moving on to the PATH.
  for (const char* bad : {"/opt/o", "/opt/o/missing"}) {
    h.env["VEMO_OLLAMA_PATH"] = bad;
    h.looked.clear();
    expectNotFound(h.locate("linux"), bad);
    EXPECT_TRUE(h.looked.empty()) << bad << ": the PATH must not be searched";
  }

  // A blank value counts as unset.
  h.env["VEMO_OLLAMA_PATH"] = "  ";
  got = h.locate("linux");
  ASSERT_OK(got);
  // Both the PATH entry and /usr/local/bin/ollama would do here; the result shows that the PATH
  // comes before the standard places.
  EXPECT_EQ(*got, "/usr/bin/ollama");
}

// Windows searches for "ollama.exe", the others for "ollama". The hit is handed back without
// tidying, "bin/../bin/ollama" included, and without a stat, as the empty list at the end shows.
TEST(LocateOllama, PathHitIsReturnedAsGiven) {
  FakeHost h;
  h.onPath["ollama.exe"] = "C:\\Tools\\ollama.exe";
  h.onPath["ollama"] = "bin/../bin/ollama";
  auto win = h.locate("windows");
  ASSERT_OK(win);
  EXPECT_EQ(*win, "C:\\Tools\\ollama.exe");
  auto mac = h.locate("darwin");
  ASSERT_OK(mac);
  EXPECT_EQ(*mac, "bin/../bin/ollama");
  EXPECT_EQ(h.looked, (Names{"ollama.exe", "ollama"}));
  EXPECT_TRUE(h.statted.empty());
}

TEST(LocateOllama, PathOnlyStopsAfterThePathForExactlyOne) {
  // The value is trimmed and then has to be exactly "1". A usable file waits in a standard place,
  // so only the switch can explain the failure, and the empty stat list shows the places weren't
  // even tried.
  for (const char* value : {"1", " 1 ", "\t1\n"}) {
    FakeHost h;
    h.env["VEMO_LAUNCHER_PATH_ONLY"] = value;
    h.files["/usr/local/bin/ollama"] = false;
    expectNotFound(h.locate("darwin"), value);
    EXPECT_TRUE(h.statted.empty()) << value;
  }
  // None of these counts as the switch, not even "01" or "true", so the search goes on to the
  // standard places and finds the file.
  for (const char* value : {"true", "yes", "01", "1 1", ""}) {
    FakeHost h;
    h.env["VEMO_LAUNCHER_PATH_ONLY"] = value;
    h.files["/usr/local/bin/ollama"] = false;
    auto got = h.locate("darwin");
    ASSERT_OK(got) << value;
    EXPECT_EQ(*got, "/usr/local/bin/ollama") << value;
  }
}

// The expected stat list pins the order of the places and the point where the search stops. On
// linux with a folder at /usr/local/bin/ollama, that path is looked at and passed over, then
// /usr/bin/ollama is taken. When the first place holds a file, the second is never looked at.
TEST(LocateOllama, StandardPlacesPerSystemInOrder) {
  struct Case {
    const char* name;
    const char* goos;
    std::map<std::string, std::string, std::less<>> env;
    std::map<std::string, bool> files;
    std::optional<std::string> want;
    Names statted;
  };
  // Built from LOCALAPPDATA plus \Programs\Ollama\ollama.exe. One row gives the variable with
  // blanks around it and a trailing backslash and still expects this very path. A root that is
  // unset or blank adds no place to try.
  const std::string winLocal = "C:\\Users\\a\\AppData\\Local\\Programs\\Ollama\\ollama.exe";
  const std::string winPF = "C:\\Program Files\\Ollama\\ollama.exe";
  const Case cases[] = {
      {"windows, both roots, first exists",
       "windows",
       {{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}, {"ProgramFiles", "C:\\Program Files"}},
       {{winLocal, false}, {winPF, false}},
       winLocal,
       {winLocal}},
      {"windows, first is a folder",
       "windows",
       {{"LOCALAPPDATA", " C:\\Users\\a\\AppData\\Local\\ "}, {"ProgramFiles", "C:\\Program Files"}},
       {{winLocal, true}, {winPF, false}},
       winPF,
       {winLocal, winPF}},
      {"windows, LOCALAPPDATA unset", "windows", {{"ProgramFiles", "C:\\Program Files"}}, {}, std::nullopt, {winPF}},
      {"windows, nothing set", "windows", {{"LOCALAPPDATA", "  "}}, {}, std::nullopt, {}},
      {"darwin, app bundle last",
       "darwin",
       {},
       {{"/Applications/Ollama.app/Contents/Resources/ollama", false}},
       "/Applications/Ollama.app/Contents/Resources/ollama",
       {"/usr/local/bin/ollama", "/opt/homebrew/bin/ollama", "/Applications/Ollama.app/Contents/Resources/ollama"}},
      {"linux, distribution package",
       "linux",
       {},
       {{"/usr/local/bin/ollama", true}, {"/usr/bin/ollama", false}},
       "/usr/bin/ollama",
       {"/usr/local/bin/ollama", "/usr/bin/ollama"}},
      {"linux, install script place first",
       "linux",
       {},
       {{"/usr/local/bin/ollama", false}, {"/usr/bin/ollama", false}},
       "/usr/local/bin/ollama",
       {"/usr/local/bin/ollama"}},
      {"other systems have no places", "freebsd", {}, {{"/usr/local/bin/ollama", false}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // A new host for each case keeps the recorded calls of one row out of the next.
    FakeHost h;
    h.env = c.env;
    h.files = c.files;
    auto got = h.locate(c.goos);
    if (c.want) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      expectNotFound(got, c.name);
    }
    // The message shows only the first path looked at, and the test for an empty list keeps it
    // from reading an element that isn't there.
    EXPECT_EQ(h.statted, c.statted) << c.name << ": " << (h.statted.empty() ? "" : h.statted[0]);
  }
}

TEST(LocateOllama, WorksWithTheHostFunctions) {
  vemo::testing::TempDir tmp;
  ASSERT_OK(tmp.Err());
  const std::string dir = tmp.path();
  // Mode 0755 sets the execute bit that a PATH search on a Unix system asks for.
  const std::string exe = tmp.Write("ollama", "#!/bin/sh\n", 0755);
  // The search is limited to the temporary folder, so an Ollama installed on the test machine
  // can't change the result.
  auto lookPath = [&](const std::string& name) { return platform::LookPathIn(name, dir); };
  auto stat = [](const std::string& path) -> core::Result<FileInfo> {
    std::error_code ec;
    // status follows symbolic links, so a link to a file counts as a file. A failed query and a
    // missing path both become ENOENT, the error the fake host gives as well.
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return std::unexpected(core::NewPathError("stat", path, ENOENT));
    return FileInfo{std::filesystem::is_directory(st)};
  };
  auto noEnv = [](std::string_view) { return std::string(); };
  auto got = LocateOllama("linux", lookPath, noEnv, stat);
  ASSERT_OK(got);
  EXPECT_EQ(*got, exe);
  // The variable names the folder itself. The PATH lookup would still find the file inside, so the
  // error shows that the explicit value alone decides here too.
  auto viaEnv = LocateOllama(
      "linux", lookPath, [&](std::string_view k) { return k == "VEMO_OLLAMA_PATH" ? dir : std::string(); }, stat);
  EXPECT_ERR(viaEnv) << "a folder is not the executable";
}

// All slashes at the end of the base go, not just one, so the path's own slash is the only one at
// the join. An empty base leaves the path as it is.
TEST(ProbeURL, TrailingSlashesAreDropped) {
  EXPECT_EQ(OllamaProbeURL("http://127.0.0.1:11434", "/api/tags"), "http://127.0.0.1:11434/api/tags");
  EXPECT_EQ(OllamaProbeURL("http://127.0.0.1:11434/", "/api/tags"), "http://127.0.0.1:11434/api/tags");
  EXPECT_EQ(OllamaProbeURL("http://127.0.0.1:11434///", "/api/version"), "http://127.0.0.1:11434/api/version");
  EXPECT_EQ(OllamaProbeURL("", "/x"), "/x");
}

TEST(LocalClient, NoProxyNoSharedConnectionsAndTheTimeout) {
  auto c = NewLocalHTTPClient(OllamaProbeTimeout);
  EXPECT_EQ(c->options().Proxy, httpclient::ProxyMode::None);
  EXPECT_FALSE(c->options().KeepAlive);
  EXPECT_EQ(c->options().Timeout, std::chrono::milliseconds(2000));
  // The client itself is given no figure for the reply size; the limit that the model list tests
  // exercise is ollamaModelsBodyLimit.
  EXPECT_EQ(c->options().MaxResponseBytes, 0u);
  // Zero and negative durations both become 0, while the smallest positive one becomes 1 ms. A
  // very short time-out therefore never turns into the zero setting.
  EXPECT_EQ(NewLocalHTTPClient(core::Duration(0))->options().Timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(NewLocalHTTPClient(core::Duration(-5))->options().Timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(NewLocalHTTPClient(core::Duration(1))->options().Timeout, std::chrono::milliseconds(1));
}

class ModelList : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may use server_ without
  // checking it.
  void SetUp() override {
    auto s = demo::ScriptedServer::Start();
    ASSERT_OK(s);
    server_ = std::move(*s);
  }
  core::Result<Names> read(std::string url, core::Duration timeout = 5 * core::Second) {
    return ReadOllamaModelsWithTimeout(core::Context::Background(), url, timeout);
  }
  // Held by pointer so that a test can stop the server half way by resetting it. After that
  // server_ is null and its URL has to have been copied.
  std::unique_ptr<demo::ScriptedServer> server_;
};

TEST_F(ModelList, NamesInReplyOrderUnchanged) {
  // Five entries go in and five names come out: blanks, the empty name and the duplicate are kept,
  // and an entry without a name counts as an empty one. Unknown fields are passed over.
  ASSERT_OK(server_->Route("GET /api/tags",
                           demo::Reply::JSON(R"({"models":[{"name":"bge-m3:latest","size":1,"details":{}},)"
                                                    R"({"name":" qwen2.5:3b "},{"name":""},{"name":"bge-m3:latest"},)"
                                                    R"({"model":"no-name"}],"other":true})")));
  for (std::string url : {server_->URL(), server_->URL() + "/"}) {
    auto got = read(url);
    ASSERT_OK(got) << url;
    EXPECT_EQ(*got, (Names{"bge-m3:latest", " qwen2.5:3b ", "", "bge-m3:latest", ""})) << url;
  }
  auto reqs = server_->Requests("GET /api/tags");
  // One request for each form of the address; the trailing slash must not lead to another path.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Path, "/api/tags");
    EXPECT_EQ(r.Method, "GET");
  }
}

TEST_F(ModelList, RepliesThatAreNotAModelList) {
  struct Case {
    const char* name;
    demo::Reply reply;
    std::string err;  // empty: success with no names
  };
  // The JSON is well formed, but the name alone is as long as the limit. The cut therefore falls
  // inside the string, and the reader reports an unexpected end.
  const std::string big = R"({"models":[{"name":")" + std::string(ollamaModelsBodyLimit, 'x') + R"("}]})";
  // The value takes 13 bytes and the padding fills the whole limit, so the junk lies beyond what
  // may be read. Reading stops after the first complete value, so neither the padding nor the cut
  // matters.
  const std::string justFits = R"({"models":[]})" + std::string(ollamaModelsBodyLimit, ' ') + "junk";
  const Case cases[] = {
      {"service unavailable", demo::Reply::Text("busy", 503), "Ollama returned HTTP 503"},
      {"not found", demo::Reply::Text("404 page not found", 404), "Ollama returned HTTP 404"},
      {"other non-2xx status", demo::Reply{304, {}, "", {}, ""}, "Ollama returned HTTP 304"},
      {"empty body", demo::Reply::Text("", 200), "EOF"},
      {"null models", demo::Reply::JSON(R"({"models":null})"), ""},
      {"no models key", demo::Reply::JSON(R"({})"), ""},
      {"value read, the rest left", demo::Reply::JSON(R"({"models":[]} trailing words)"), ""},
      {"cut inside the value", demo::Reply::JSON(R"({"models":[{"name":"a"})"), "unexpected EOF"},
      {"wrong type", demo::Reply::JSON(R"({"models":"bge-m3"})"),
       "json: cannot unmarshal string into Go struct field ollamaTags.models of type []ollamaModel"},
      {"syntax error", demo::Reply::Text("<html>", 200), "invalid character '<' looking for beginning of value"},
      {"longer than the limit", demo::Reply::JSON(big), "unexpected EOF"},
      {"value within the limit, tail beyond it", demo::Reply::JSON(justFits), ""},
  };
  // The route is set once and answers with whatever this points to. It is moved before each
  // request and points into the table, which outlives the loop.
  const demo::Reply* current = nullptr;
  ASSERT_OK(server_->Route("GET /api/tags", [&](const demo::RecordedRequest&) { return *current; }));
  for (const Case& c : cases) {
    current = &c.reply;
    auto got = read(server_->URL());
    // An empty err means the read must succeed with no names. Null models and a missing key both
    // count as an empty list, unlike an empty body, which is an "EOF" error.
    if (c.err.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_TRUE(got->empty()) << c.name;
    } else {
      ASSERT_ERR(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST_F(ModelList, TransportFailuresComeBackUnchanged) {
  // Time-out of the local client.
  ASSERT_OK(server_->Route("GET /api/tags", demo::Reply::JSON(R"({"models":[]})")));
  // The route has a good reply, so with the stall on it only the client's time-out can end the
  // call.
  demo::Fault stall;
  stall.Stall = true;
  server_->SetFault("GET /api/tags", stall);
  auto start = std::chrono::steady_clock::now();
  auto got = read(server_->URL(), 150 * core::Millisecond);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_ERR(got);
  EXPECT_ERR_IS(got, core::ErrDeadlineExceeded);
  EXPECT_TRUE(got.error().message().starts_with("Get \"" + server_->URL() + "/api/tags\": ")) << got.error().message();
  // The bound is far above the 150 ms asked for, so a slow machine doesn't fail the test but a
  // hang does.
  EXPECT_LT(took, std::chrono::seconds(20));  // the stall itself never ends

  // The caller's context ends first.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call, with the stall still set. The result must be ErrCanceled; a call
  // that ignored the context would run into its 5 second time-out and report a passed deadline.
  cancel();
  got = ReadOllamaModelsWithTimeout(ctx, server_->URL(), 5 * core::Second);
  ASSERT_ERR(got);
  EXPECT_ERR_IS(got, core::ErrCanceled);

  // Nothing listens any more.
  const std::string url = server_->URL();
  // Stopping the server frees its port, so the next connection is refused. The steps above need
  // the server, which is why this comes after them.
  server_.reset();
  got = read(url);
  ASSERT_ERR(got);
  EXPECT_TRUE(got.error().message().starts_with("Get \"" + url + "/api/tags\": dial tcp ")) << got.error().message();
  EXPECT_NE(got.error().message().find("connection refused"), std::string::npos) << got.error().message();

  // An address that does not parse fails before any request.
  got = read("http://127.0.0.1:bad");
  ASSERT_ERR(got);
  // The message quotes the address with /api/tags already added, so the two are joined before the
  // result is parsed.
  EXPECT_EQ(got.error().message(), "parse \"http://127.0.0.1:bad/api/tags\": invalid port \":bad\" after host");
}

}  // namespace
}  // namespace vemo::setup
