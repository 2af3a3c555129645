// The placed config.json reader, the loopback origin and model rules, the
// version rule, the Ollama search and its --version run.
#include "internal/installer/ollama_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;

// Builds a three-key config.json body. The values are pasted in without JSON escaping, so a quote
// or backslash in an argument would change the document itself; rows that need odd JSON write it
// out as a raw string instead.
std::string config(std::string_view url, std::string_view embed = "nomic-embed-text", std::string_view gen = "llama3") {
  return std::string(R"({"ollama_url": ")") + std::string(url) + R"(", "embed_model": ")" + std::string(embed) +
         R"(", "gen_model": ")" + std::string(gen) + R"("})";
}

// Runs each body through decodeOllamaSetupConfig and compares either the accepted host and models
// or the error text. Error rows break one rule at a time where they can: the model rows, for
// example, use a valid origin so that the origin check cannot be what rejects them.
TEST(OllamaConfig, DecodeTable) {
  // One byte past the longest accepted name; the 200-byte row below pins the other side of the
  // limit.
  const std::string longModel(201, 'm');
  // The defaults on host and models let error rows stop after want.
  struct Case {
    std::string name;
    std::string contents;
    std::string want;  // error text, or "prefix:" + its start; empty: accepted
    std::string host = {};
    std::vector<std::string> models = {};
  };
  // Key names match by exact case: "Gen_Model": 1 is ignored although it is a number, while
  // "OLLAMA_URL" alone leaves ollama_url missing. Repeated keys are refused even when both values
  // agree or the key is otherwise unused. A model and its ":latest" form count as one, so "qwen3"
  // with "qwen3:latest" gives just {"qwen3"}; the trimmed row shows that spaces are removed before
  // that comparison, as " e " and "e:latest" give {"e"}.
  std::vector<Case> cases = {
      {"localhost origin", config("http://localhost:11434"), "", "localhost:11434", {"nomic-embed-text", "llama3"}},
      {"IPv6 loopback with a slash", config("http://[::1]:11434/"), "", "[::1]:11434"},
      {"upper-case scheme", config("HTTP://127.0.0.1:11434"), "", "127.0.0.1:11434"},
      {"other keys of any kind", R"({"x": [1, {"y": null}], "n": 2.5, "ollama_url": "http://127.0.0.2:1", "embed_model": "e",
         "Gen_Model": 1, "gen_model": "g"})", "",
       "127.0.0.2:1"},
      {"null reads as empty", R"({"ollama_url": null})", "config.json ollama_url is required"},
      {"OLLAMA_URL is another key", R"({"OLLAMA_URL": "http://localhost:11434"})",
       "config.json ollama_url is required"},
      {"duplicate ollama_url", R"({"ollama_url": "http://localhost:1", "ollama_url": "http://localhost:1"})",
       "config.json contains duplicate key \"ollama_url\""},
      {"duplicate other key", R"({"x": 1, "ollama_url": "http://localhost:1", "x": 2})",
       "config.json contains duplicate key \"x\""},
      {"a number", R"({"ollama_url": 11434})",
       "decode config.json ollama_url: json: cannot unmarshal number into Go value of type string"},
      {"two objects", config("http://localhost:11434") + " {}", "config.json contains a second JSON value"},
      {"white space after", config("http://localhost:11434") + " \n\t", "", "localhost:11434"},
      {"malformed trailer", config("http://localhost:11434") + " x", "prefix:decode config.json trailer: "},
      {"malformed object", R"({"ollama_url": )", "prefix:decode config.json: "},
      {"a list", R"([{"ollama_url": "http://localhost:11434"}])", "config.json must contain one JSON object"},
      {"https", config("https://localhost:11434"), "config.json ollama_url must be a plain loopback HTTP origin"},
      {"a path", config("http://localhost:11434/api"), "config.json ollama_url must be a plain loopback HTTP origin"},
      {"a query", config("http://localhost:11434?x"), "config.json ollama_url must be a plain loopback HTTP origin"},
      {"user information", config("http://u@localhost:11434"),
       "config.json ollama_url must be a plain loopback HTTP origin"},
      {"another host", config("http://192.168.1.2:11434"), "config.json ollama_url must use localhost or a loopback IP"},
      {"a name that folds to localhost", config("http://localhoſt:11434"), "prefix:config.json ollama_url "},
      {"no port", config("http://localhost"), "config.json ollama_url must include an explicit port"},
      {"port 0", config("http://localhost:0"), "config.json ollama_url has an invalid port"},
      {"port 65536", config("http://localhost:65536"), "config.json ollama_url has an invalid port"},
      {"model with ..", config("http://localhost:1", "a..b"),
       "config.json embed_model: model name \"a..b\" is not in the supported safe form"},
      {"model with //", config("http://localhost:1", "e", "a//b"),
       "config.json gen_model: model name \"a//b\" is not in the supported safe form"},
      {"model of 201 bytes", config("http://localhost:1", longModel),
       "config.json embed_model: model name \"" + longModel + "\" is not in the supported safe form"},
      {"model of 200 bytes", config("http://localhost:1", std::string(200, 'm')), "", "localhost:1"},
      {"model beginning with a hyphen", config("http://localhost:1", "-x"),
       "config.json embed_model: model name \"-x\" is not in the supported safe form"},
      {"model beginning with a colon", config("http://localhost:1", ":x"),
       "config.json embed_model: model name \":x\" is not in the supported safe form"},
      {"no model", R"({"ollama_url": "http://localhost:1"})", "config.json embed_model: model name is required"},
      {":latest twins", config("http://localhost:1", "qwen3", "qwen3:latest"), "", "localhost:1", {"qwen3"}},
      {"trimmed values", config(" http://localhost:1 ", " e ", "e:latest"), "", "localhost:1", {"e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeOllamaSetupConfig(c.contents);
    if (c.want.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->Host, c.host);
      // An empty models list means the row does not check the models, not that none are expected.
      // The 200-byte row, for instance, only checks the host.
      if (!c.models.empty()) {
        EXPECT_EQ(got->Models, c.models);
      }
      continue;
    }
    ASSERT_ERR(got);
    if (c.want.starts_with("prefix:")) {
      // substr(7) drops the seven characters of "prefix:". What follows the expected start is left
      // open, because it carries detail from the parser.
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(7))) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// The rule answers with a plain bool, so text that cannot be read as a version, on either side,
// has to come out as false rather than as an error.
TEST(OllamaConfig, VersionRule) {
  struct Case {
    std::string value, minimum;
    bool want;
  };
  // A pre-release ranks below its release, so 0.32.0-rc1 fails a minimum of 0.32.0, yet rc2 passes
  // a minimum of rc1. Build text after "+" does not lower the rank, and a leading "v" is accepted.
  // Two or four number parts are refused. 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds, so the result is false although the number is far above the minimum.
  for (const Case& c : std::vector<Case>{
           {"0.32.0", "0.32.0", true},
           {"0.32.0-rc1", "0.32.0", false},
           {"0.32.0+build", "0.32.0", true},
           {"v0.32.1", "0.32.0", true},
           {"0.31.9", "0.32.0", false},
           {"1.0.0", "0.32.0", true},
           {"0.32", "0.32.0", false},
           {"0.32.0.1", "0.32.0", false},
           {"0.32.0-rc2", "0.32.0-rc1", true},
           {"0.32.0", "x", false},
           {"18446744073709551616.0.0", "0.32.0", false},
       }) {
    EXPECT_EQ(ollamaVersionAtLeast(c.value, c.minimum), c.want) << c.value << " vs " << c.minimum;
  }
}

TEST(OllamaConfig, CLIVersionOutput) {
  // The version sits on a line that itself starts with "Warning:", so the parser cannot simply
  // discard warning lines.
  EXPECT_EQ(*parseOllamaCLIVersion("Warning: could not connect to a running Ollama instance\n"
                                   "Warning: client version is 0.32.0\n"),
            "0.32.0");
  EXPECT_EQ(*parseOllamaCLIVersion("ollama version is 0.32.0\n"), "0.32.0");
  // The leading "v" is dropped but the pre-release suffix stays, since the version rule needs it
  // for ordering.
  EXPECT_EQ(*parseOllamaCLIVersion("Version: v0.33.1-rc2\n"), "0.33.1-rc2");
  // The line break in the output turns into a space, which keeps the error on one line.
  EXPECT_EQ(parseOllamaCLIVersion("no idea\nat all").error().message(),
            "unrecognized ollama --version output: no idea at all");
}

// A fake ollama script in dir: prints text on both streams and exits with
// status.
std::string fakeOllama(const testing::TempDir& dir, std::string_view name, std::string_view body) {
  // The shebang lets the file be executed directly, and 0700 gives the owner the execute bit while
  // keeping group and others out. The last command in body decides the exit status.
  return dir.Write(name, "#!/bin/sh\n" + std::string(body) + "\n", 0700);
}

TEST(OllamaConfig, ReadsTheVersionOfTheExecutable) {
  testing::TempDir dir;
  // A warning on stderr next to the version on stdout must not spoil the result.
  EXPECT_EQ(*readOllamaCLIVersion(fakeOllama(dir, "good", "echo 'Warning: x' >&2; echo 'ollama version is 0.32.0'")),
            "0.32.0");
  // A valid version line does not count when the process exits with a failure.
  auto failed = readOllamaCLIVersion(fakeOllama(dir, "fails", "echo 'ollama version is 0.32.0'; exit 1"));
  EXPECT_EQ(failed.error().message(), "ollama --version failed: exit status 1");
  // The script writes 70,000 bytes and also exits with 1; the expected message shows that the size
  // bound is reported ahead of the exit status.
  auto large = readOllamaCLIVersion(fakeOllama(dir, "large", "head -c 70000 /dev/zero | tr '\\0' x; exit 1"));
  EXPECT_EQ(large.error().message(), "ollama --version output exceeded the safety bound");
  // exec replaces the shell with sleep, so the kill at the 200 ms deadline hits the sleeping
  // process itself. Without it the shell could die and leave a child holding the output open for
  // up to 60 seconds.
  auto hangs = readOllamaCLIVersionWithTimeout(fakeOllama(dir, "hangs", "exec sleep 60"), std::chrono::milliseconds(200));
  ASSERT_ERR(hangs);
  EXPECT_EQ(hangs.error().message(), "ollama --version failed: signal: killed (context deadline exceeded)");
  // Nothing exists at this path, so the failure comes from starting the process, not from its exit
  // status.
  auto missing = readOllamaCLIVersion(dir / "missing");
  EXPECT_TRUE(missing.error().message().starts_with("ollama --version failed: fork/exec ")) << missing.error().message();
}

// Walks the search order with injected lookups, changing one permission or path at a time. The
// steps share the same two scripts, so a mode changed for one check must be put back before a
// later check relies on that script.
TEST(OllamaConfig, LocatesTheFirstSafeExecutable) {
  // The not-found checks further down can only hold on a machine without a real ollama in these
  // places.
  if (fs::exists("/usr/local/bin/ollama") || fs::exists("/usr/bin/ollama")) GTEST_SKIP() << "ollama is installed";
  testing::TempDir dir;
  // Folder permissions count as well as file permissions, so the folders are set to 0700
  // explicitly instead of depending on the umask.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  const std::string onPath = fakeOllama(dir, "path/ollama", "true");
  ::chmod((dir / "path").c_str(), 0700);
  const std::string home = dir / "home";
  const std::string inHome = fakeOllama(dir, "home/.local/bin/ollama", "true");
  for (const char* d : {"home", "home/.local", "home/.local/bin"}) ::chmod((dir / d).c_str(), 0700);
  // The lambda captures envValue by reference, so each later assignment changes what the next
  // search reads. While it is empty, the variable counts as not set.
  std::string envValue;
  auto getenv = [&envValue](std::string_view name) { return name == "VEMO_OLLAMA_PATH" ? envValue : std::string(); };
  auto homeDir = [&home]() -> core::Result<std::string> { return home; };
  auto lookPath = [&onPath](const std::string& name) -> core::Result<std::string> {
    EXPECT_EQ(name, "ollama");
    return onPath;
  };
  // Stands for a PATH search without a hit, which makes the search move on to the home folder.
  auto notOnPath = [](const std::string& name) -> core::Result<std::string> {
    return std::unexpected(core::Errorf("exec: \"{}\": {}", name, platform::ErrNotFound));
  };

  // Both scripts are acceptable here, so this result shows that PATH comes before the home folder.
  EXPECT_EQ(*locateOllama("linux", getenv, homeDir, lookPath), onPath);
  EXPECT_EQ(*locateOllama("linux", getenv, homeDir, notOnPath), inHome);

  // A group-writable ollama first on PATH is passed over for the next one.
  ASSERT_EQ(::chmod(onPath.c_str(), 0770), 0);
  EXPECT_EQ(*locateOllama("linux", getenv, homeDir, lookPath), inHome);
  // Restored so that the next check fails on the folder's mode alone, with the file itself
  // acceptable again.
  ASSERT_EQ(::chmod(onPath.c_str(), 0700), 0);
  // So is one whose folder others can write to.
  ASSERT_EQ(::chmod((dir / "path").c_str(), 0777), 0);
  EXPECT_EQ(*locateOllama("linux", getenv, homeDir, lookPath), inHome);
  ASSERT_EQ(::chmod((dir / "path").c_str(), 0700), 0);
  // A relative home contributes nothing.
  auto relativeHome = []() -> core::Result<std::string> { return std::string("home"); };
  // With PATH empty-handed and the home unusable no candidate remains, and the error must still be
  // recognisable as ErrNotFound.
  auto none = locateOllama("linux", getenv, relativeHome, notOnPath);
  ASSERT_ERR(none);
  EXPECT_TRUE(none.error().Is(platform::ErrNotFound));
  // Not executable, not regular: skipped too.
  ASSERT_EQ(::chmod(inHome.c_str(), 0600), 0);
  // Mode 0600 removes the execute bit from the only remaining candidate.
  EXPECT_TRUE(locateOllama("linux", getenv, homeDir, notOnPath).error().Is(platform::ErrNotFound));
  ASSERT_EQ(::chmod(inHome.c_str(), 0700), 0);

  // VEMO_OLLAMA_PATH alone, when set: no fallback.
  envValue = " " + inHome + " ";
  // The spaces around the value are trimmed. lookPath still offers onPath, so getting inHome
  // proves that the variable wins over PATH.
  EXPECT_EQ(*locateOllama("linux", getenv, homeDir, lookPath), inHome);
  // onPath is usable at this point, so an error here shows that a bad value ends the search.
  envValue = dir / "nothing-here";
  auto missing = locateOllama("linux", getenv, homeDir, lookPath);
  ASSERT_ERR(missing);
  EXPECT_TRUE(missing.error().message().starts_with("VEMO_OLLAMA_PATH is not a verified executable: "));
  // The added message text must keep the underlying cause, so callers can still test for a file
  // that does not exist.
  EXPECT_TRUE(missing.error().Is(core::ErrNotExist));
  envValue = onPath;
  // 0722 keeps the owner's execute bit, which leaves the write bits for group and others as the
  // reason for refusal. The mode is not restored, as the remaining checks do not use onPath.
  ASSERT_EQ(::chmod(onPath.c_str(), 0722), 0);
  EXPECT_EQ(locateOllama("linux", getenv, homeDir, lookPath).error().message(),
            "VEMO_OLLAMA_PATH is not a verified executable: Ollama path " + onPath +
                " can be changed by other accounts");
  // A folder with mode 0700 has the execute bit too, so this needs the check for a regular file,
  // not just the mode.
  envValue = dir / "home";
  EXPECT_EQ(locateOllama("linux", getenv, homeDir, lookPath).error().message(),
            "VEMO_OLLAMA_PATH is not a verified executable: Ollama path is not a regular executable");
  // A link is resolved to its file.
  envValue = dir / "link";
  fs::create_symlink(inHome, envValue);
  // The returned path is that of the target, not of the link.
  EXPECT_EQ(*locateOllama("linux", getenv, homeDir, lookPath), inHome);
}

// Loads config.json from a real folder and compares its mode, modification time and bytes before
// and after, for refused files as well as accepted ones.
TEST(OllamaConfig, ReadsThePlacedFileWithoutChangingIt) {
  testing::TempDir dir;
  // The space in the folder name checks that the path is used as one piece.
  const std::string target = dir / "VE MO";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const std::string path = target + "/config.json";
  const std::string good = config("http://127.0.0.1:11434") + "\n";

  // arrange is a function so that the file is created inside the loop, after the previous row's
  // file has been removed.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // empty: accepted; "prefix:" + start
  };
  // Each refused file differs from the good one in one respect. The link points to a valid 0600
  // file, so only the link can be at fault, and the 16,385-byte file is padded with spaces, which
  // the decoder accepts after the object, so only its size can be.
  std::vector<Case> cases = {
      {"private file", [&] { dir.Write("VE MO/config.json", good, 0600); }, ""},
      {"missing", [] {}, "prefix:inspect config.json: lstat " + path + ": no such file or directory"},
      {"readable by others", [&] { dir.Write("VE MO/config.json", good, 0644); },
       path + " mode is 0644, expected exactly 0600"},
      {"a link",
       [&] {
         dir.Write("elsewhere.json", good, 0600);
         fs::create_symlink(dir / "elsewhere.json", path);
       },
       "placed config.json must be a regular no-follow file"},
      {"16,385 bytes",
       [&] { dir.Write("VE MO/config.json", good + std::string(16385 - good.size(), ' '), 0600); },
       "expected size 16385 is outside the placement-record bound"},
      {"a second object", [&] { dir.Write("VE MO/config.json", good + "{}", 0600); },
       "config.json contains a second JSON value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not the file it points to, and does nothing when the path is
    // absent, as on the first pass.
    fs::remove(path);
    c.arrange();
    // Lstat describes the link rather than its target, so a replaced link would show up as well.
    auto before = platform::Lstat(path);
    auto bytesBefore = platform::ReadFile(path);
    auto got = loadPlacedOllamaConfig(target);
    if (c.want.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->URL, "http://127.0.0.1:11434");
    } else {
      ASSERT_ERR(got);
      if (c.want.starts_with("prefix:")) {
        EXPECT_TRUE(got.error().message().starts_with(c.want.substr(7))) << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.want);
      }
    }
    // The missing row has no earlier state to compare; this also guards the use of bytesBefore
    // below.
    if (before) {
      auto after = platform::Lstat(path);
      ASSERT_OK(after);
      EXPECT_EQ(after->ModTime, before->ModTime);
      EXPECT_EQ(after->Mode, before->Mode);
      EXPECT_EQ(*platform::ReadFile(path), *bytesBefore);
    }
  }
  // The first 21 characters are exactly "hold install target: ", so an absent folder is reported
  // as a failure on the folder, unlike the missing config.json above.
  EXPECT_EQ(loadPlacedOllamaConfig(dir / "absent").error().message().substr(0, 21), "hold install target: ");
}

}  // namespace
}  // namespace vemo::installer
