// The pinned release table, the runtime name rules, the receipt's exact
// encoding and entry rules, and the verification of a runtime folder
// against its receipt (changed, grown, extra, missing, linked and widened
// files; a changed or unbounded receipt).
#include "internal/installer/ollama_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/core/crypto.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/ollama_extract.h"
#include "tests/installer/tar_zst_writer.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;

// Gives each of the four platforms one "os/arch=digest" pin in both lists. The tests take copies
// of these settings and spoil one field at a time, so every value here has to pass validation.
BuildSettings releaseSettings() {
  BuildSettings s;
  s.AllowedDownloadHosts = {"releases.test", "assets.test"};
  for (const char* p : {"windows/amd64", "linux/amd64", "darwin/arm64", "darwin/amd64"}) {
    s.PinnedArchiveDigests.push_back(std::string(p) + "=" + std::string(64, 'a'));
    // The archive digest is the same for all platforms, but the receipt digest is the hash of the
    // platform string itself. The table test can therefore recompute it for each row and notice
    // when one platform is given another's receipt pin.
    s.PinnedReceiptDigests.push_back(std::string(p) + "=" + core::SHA256Hex(p));
  }
  return s;
}

// Looks up each supported platform and compares the whole asset with literals, so a change to the
// table has to be repeated here on purpose.
TEST(PinnedOllamaAsset, TheTablePinsEveryRow) {
  const BuildSettings s = releaseSettings();
  struct row {
    std::string goos, goarch, name;
    int64_t bytes;
    std::string kind, folder, exe;
  };
  // The two darwin rows share one universal archive, folder and executable. Only GOARCH and the
  // receipt digest tell them apart.
  for (const row& r : std::vector<row>{
           {"windows", "amd64", "ollama-windows-amd64.zip", 1503047573, "zip", "ollama-v0.32.0-windows-amd64", "ollama.exe"},
           {"linux", "amd64", "ollama-linux-amd64.tar.zst", 1436128693, "tar.zst", "ollama-v0.32.0-linux-amd64",
            "bin/ollama"},
           {"darwin", "arm64", "Ollama-darwin.zip", 179662580, "zip", "ollama-v0.32.0-darwin-universal",
            "Ollama.app/Contents/Resources/ollama"},
           {"darwin", "amd64", "Ollama-darwin.zip", 179662580, "zip", "ollama-v0.32.0-darwin-universal",
            "Ollama.app/Contents/Resources/ollama"},
       }) {
    SCOPED_TRACE(r.goos + "/" + r.goarch);
    auto a = pinnedOllamaAssetFor(s, r.goos, r.goarch);
    ASSERT_OK(a);
    EXPECT_EQ(a->GOOS, r.goos);
    EXPECT_EQ(a->GOARCH, r.goarch);
    EXPECT_EQ(a->ArchiveName, r.name);
    EXPECT_EQ(a->ArchiveBytes, r.bytes);
    EXPECT_EQ(a->Kind, r.kind);
    EXPECT_EQ(a->InstallDirectory, r.folder);
    EXPECT_EQ(a->Executable, r.exe);
    // The expected host is the first entry of AllowedDownloadHosts, not the second.
    EXPECT_EQ(a->URL, "https://releases.test/ollama/ollama/releases/download/v0.32.0/" + r.name);
    EXPECT_EQ(a->ReceiptSHA256, core::SHA256Hex(r.goos + "/" + r.goarch));
    EXPECT_OK(validatePinnedOllamaAsset(s, *a));
  }
  // A platform without a row fails in the lookup itself, so there is no asset left to validate.
  auto none = pinnedOllamaAssetFor(s, "windows", "arm64");
  ASSERT_ERR(none);
  EXPECT_EQ(none.error().message(), "no pinned Ollama 0.32.0 asset for windows/arm64");
}

// Validation compares the asset with the settings again, so an asset altered after the lookup is
// caught. Each block below breaks exactly one thing and expects the message belonging to it.
TEST(PinnedOllamaAsset, ValidationRefusesAnyDepartureFromTheTable) {
  const BuildSettings s = releaseSettings();
  auto good = pinnedOllamaAssetFor(s, "linux", "amd64");
  ASSERT_OK(good);
  auto changed = *good;
  // One byte more than the table, 1436128694 instead of 1436128693, with both digests still well
  // formed, so only the comparison with the table can object.
  changed.ArchiveBytes += 1;
  EXPECT_EQ(validatePinnedOllamaAsset(s, changed).message(),
            "pinned Ollama asset metadata does not match the reviewed release manifest");

  // A build without its digests: every row fails, the build grades its
  // local AI step down instead of downloading anything.
  BuildSettings empty = s;
  empty.PinnedArchiveDigests.clear();
  // The lookup still succeeds when the digest is absent. The refusal comes from validation, so
  // callers need both steps.
  auto row = pinnedOllamaAssetFor(empty, "linux", "amd64");
  ASSERT_OK(row);
  EXPECT_EQ(validatePinnedOllamaAsset(empty, *row).message(), "pinned Ollama SHA-256 has the wrong length");

  BuildSettings bad = s;
  // 63 hex digits and a "g" make the right length of 64, which gets past the length check and
  // reaches the decoder. Only the prefix is compared because the rest is the decoder's own text.
  bad.PinnedArchiveDigests = {"linux/amd64=" + std::string(63, 'a') + "g"};
  row = pinnedOllamaAssetFor(bad, "linux", "amd64");
  EXPECT_THAT(validatePinnedOllamaAsset(bad, *row).message(), ::testing::StartsWith("decode pinned Ollama SHA-256: "));
  bad = s;
  // The archive digest stays valid here, so the short receipt digest is what gets reported.
  bad.PinnedReceiptDigests = {"linux/amd64=" + std::string(63, 'a')};
  row = pinnedOllamaAssetFor(bad, "linux", "amd64");
  EXPECT_EQ(validatePinnedOllamaAsset(bad, *row).message(), "pinned Ollama receipt SHA-256 has the wrong length");
  bad = s;
  // The override replaces the size from the table, and the lookup passes the zero through.
  // Validation is what insists on a positive size.
  bad.PinnedArchiveSizeOverrides = {"linux/amd64=0"};
  row = pinnedOllamaAssetFor(bad, "linux", "amd64");
  EXPECT_EQ(validatePinnedOllamaAsset(bad, *row).message(), "pinned Ollama archive size must be positive");
}

// Checks archive paths first, then symlink targets, which are resolved against the folder of the
// link and held to the same component rules.
TEST(OllamaRuntimeRules, PathsAndComponents) {
  struct row {
    std::string path;
    std::string want;  // canonical result, or the error text
    bool ok;
  };
  // One trailing slash is dropped, two are refused. Reserved device names match without regard to
  // case and up to the dot, so "Lpt3.dll" and "con.txt" fail while "COM0", "CONSOLE" and "con_x"
  // pass. The NUL row passes an explicit length of 3, since the literal would otherwise end after
  // "a" and be accepted. In the long row the replace call discards all 64 d's and leaves a nested
  // path. A control file name is refused at the root, but one below "sub/" is an ordinary path.
  for (const row& r : std::vector<row>{
           {"lib/", "lib", true},
           {"a/b/c", "a/b/c", true},
           {"COM0", "COM0", true},
           {"CONSOLE", "CONSOLE", true},
           {"con_x", "con_x", true},
           {"sub/.vemo-ollama-runtime.json", "sub/.vemo-ollama-runtime.json", true},
           {"", "path is empty, absolute, oversized, or contains a backslash", false},
           {"/a", "path is empty, absolute, oversized, or contains a backslash", false},
           {std::string(2049, 'a'), "path is empty, absolute, oversized, or contains a backslash", false},
           {std::string("a\0b", 3), "path is empty, absolute, oversized, or contains a backslash", false},
           {"a/./b", "path is not in canonical relative form", false},
           {"a/", "a", true},
           {"a//", "path is not in canonical relative form", false},
           {"..", "unsafe archive path component \"..\"", false},
           {"../a", "path is not in canonical relative form", false},
           {".", "path is not in canonical relative form", false},
           {"a ", "unsafe archive path component \"a \"", false},
           {"a|b", "unsafe archive path component \"a|b\"", false},
           {"Lpt3.dll", "archive path uses reserved component \"Lpt3.dll\"", false},
           {"x/con.txt", "archive path uses reserved component \"con.txt\"", false},
           {std::string(64, 'd').replace(0, 64, "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a"), "", true},
           {".vemo-ollama-extracting.json", "path collides with an installer control file", false},
       }) {
    SCOPED_TRACE(r.path);
    auto got = validateOllamaArchivePath(r.path);
    if (r.ok) {
      ASSERT_OK(got);
      // An accepted row with an empty want checks acceptance only. The nested path row is the one
      // that uses this.
      if (!r.want.empty()) {
        EXPECT_EQ(*got, r.want);
      }
    } else {
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), r.want);
    }
  }
  std::string deep;
  // Builds 65 components, "d/d/.../d", 129 characters in all, so the depth bound is hit long
  // before the length bound. Dropping the first two characters below leaves 64 components, the
  // deepest path allowed.
  for (int i = 0; i < 65; ++i) deep += (i ? "/d" : "d");
  EXPECT_EQ(validateOllamaArchivePath(deep).error().message(), "path exceeds the directory-depth bound");
  EXPECT_OK(validateOllamaArchivePath(deep.substr(2)));

  // The target is joined to the parent of the link: "a/l" pointing to "b" gives "a/b", and
  // pointing to "." gives the folder "a".
  EXPECT_EQ(*resolveOllamaArchiveLink("a/l", "b"), "a/b");
  EXPECT_EQ(*resolveOllamaArchiveLink("a/l", "."), "a");
  // From "a/l" the target ".." lands exactly on the extraction root, and that already counts as an
  // escape.
  EXPECT_EQ(resolveOllamaArchiveLink("a/l", "..").error().message(), "Ollama symlink a/l escapes the extraction root");
  EXPECT_EQ(resolveOllamaArchiveLink("l", "a:b").error().message(), "Ollama symlink l has an unsafe target");
  // The two bytes are the UTF-8 form of one accented letter; any target outside ASCII is refused
  // before it is resolved to a path.
  EXPECT_EQ(resolveOllamaArchiveLink("l", "\xc3\xa9").error().message(), "Ollama symlink l has a non-ASCII target");
  // The resolved path goes through the archive path rules, whose error text is wrapped in the
  // message.
  EXPECT_EQ(resolveOllamaArchiveLink("l", "x/nul").error().message(),
            "Ollama symlink l resolves unsafely: archive path uses reserved component \"nul\"");
}

// The defaults let a row name only the fields its type uses. The link target comes before the
// mode, so file and directory rows pass an empty target to reach it. Symlinks keep mode 0, the
// only mode the entry rules accept for them.
ollamaRuntimeEntry runtimeEntry(std::string path, std::string type, int64_t size = 0, std::string digest = "",
                         std::string target = "", uint32_t mode = 0) {
  ollamaRuntimeEntry e;
  e.Path = std::move(path);
  e.Type = std::move(type);
  e.Size = size;
  e.SHA256 = std::move(digest);
  e.LinkTarget = std::move(target);
  e.Mode = mode;
  return e;
}

// A small valid asset for the receipt tests, not a row of the pinned table. The URL holds "<", ">"
// and "&" so that the encoding test can see how they are escaped. The receipt digest stays unset,
// because it can only be computed once the receipt bytes exist.
pinnedOllamaAsset testAsset() {
  pinnedOllamaAsset a;
  a.GOOS = "linux";
  a.GOARCH = "amd64";
  a.URL = "https://releases.test/x?a=<b>&c";
  a.ArchiveName = "ollama-linux-amd64.tar.zst";
  a.ArchiveBytes = 5;
  a.ArchiveSHA256 = std::string(64, 'b');
  a.Kind = "tar.zst";
  a.InstallDirectory = "ollama-v0.32.0-linux-amd64";
  a.Executable = "bin/ollama";
  return a;
}

// Most rows keep a valid "bin" and "bin/ollama" and add one faulty entry, so the expected message
// can only come from that entry.
TEST(OllamaRuntimeReceipt, EntryRules) {
  const std::string d(64, 'c');
  const auto exe = runtimeEntry("bin/ollama", "file", 3, d, "", 0700);
  const auto bin = runtimeEntry("bin", "directory", 0, "", "", 0700);
  struct row {
    std::string name;
    std::vector<ollamaRuntimeEntry> entries;
    std::string error;
  };
  // "A" and "a" are sorted correctly but collide once case is ignored, as they would on a
  // case-insensitive disk. The "z" digest has the right length but is not hex. Mode 0600 is fine
  // for an ordinary file yet not for the executable, which needs 0700. In "exe-link" the target
  // ".." fails the link rules first, whereas "exe-as-link" points to a real entry, "bin/x", and so
  // reaches the rule that the executable must be a file.
  for (const row& r : std::vector<row>{
           {"good", {bin, exe, runtimeEntry("l", "symlink", 0, "", "bin/ollama")}, ""},
           {"case", {runtimeEntry("A", "directory", 0, "", "", 0700), runtimeEntry("a", "directory", 0, "", "", 0700), bin, exe},
            "duplicate Ollama runtime receipt path \"a\""},
           {"unsorted", {exe, bin}, "Ollama runtime receipt entries are not strictly sorted"},
           {"file-mode", {bin, exe, runtimeEntry("f", "file", 1, d, "", 0644)}, "invalid file receipt for f"},
           {"file-digest", {bin, exe, runtimeEntry("f", "file", 1, std::string(64, 'z'), "", 0600)}, "invalid file digest for f"},
           {"dir-mode", {bin, exe, runtimeEntry("g", "directory", 0, "", "", 0600)}, "invalid directory receipt for g"},
           {"link-mode", {bin, exe, runtimeEntry("l", "symlink", 0, "", "bin", 0700)}, "invalid symlink receipt for l"},
           {"type", {bin, exe, runtimeEntry("p", "fifo")}, "invalid Ollama runtime entry type \"fifo\""},
           {"exe-link", {bin, runtimeEntry("bin/ollama", "symlink", 0, "", "..")}, "Ollama symlink bin/ollama escapes the extraction root"},
           {"exe-as-link", {bin, runtimeEntry("bin/ollama", "symlink", 0, "", "x"), runtimeEntry("bin/x", "file", 1, d, "", 0700)},
            "pinned Ollama executable has an unsafe runtime receipt"},
           {"exe-0600", {bin, runtimeEntry("bin/ollama", "file", 3, d, "", 0600)},
            "pinned Ollama executable has an unsafe runtime receipt"},
           {"no-exe", {bin}, "verified archive is missing expected executable bin/ollama"},
           {"empty", {}, "Ollama runtime entry count 0 is outside the safety bound"},
       }) {
    SCOPED_TRACE(r.name);
    auto err = validateOllamaRuntimeEntries(r.entries, testAsset());
    if (r.error.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.message(), r.error);
    }
  }
}

// The pinned receipt digest covers the exact bytes, so any change in field order, indentation,
// escaping or the final newline would invalidate every pin. That is why the whole text is spelled
// out.
TEST(OllamaRuntimeReceipt, TheEncodingIsFixedByteForByte) {
  auto a = testAsset();
  const std::string empty = core::SHA256Hex("");
  // The entries are given out of order, "bin/ollama" before "bin", and the expected text lists
  // "bin" first. The encoder sorts them itself, while validateOllamaRuntimeEntries refuses an
  // unsorted list.
  std::vector<ollamaRuntimeEntry> entries = {runtimeEntry("bin/ollama", "file", 3, std::string(64, 'c'), "", 0700),
                                             runtimeEntry("bin", "directory", 0, "", "", 0700),
                                             runtimeEntry("empty", "file", 0, empty, "", 0600),
                                             runtimeEntry("l", "symlink", 0, "", "bin/ollama")};
  // With no digest set, the encoder returns the bytes without comparing them, which is how a
  // digest is first obtained.
  a.ReceiptSHA256.clear();
  auto bytes = ollamaRuntimeReceiptBytes(entries, a);
  ASSERT_OK(bytes);
  const std::string want = std::string("{\n") +
                           "  \"schema\": 1,\n"
                           "  \"version\": \"0.32.0\",\n"
                           "  \"goos\": \"linux\",\n"
                           "  \"goarch\": \"amd64\",\n"
                           "  \"source_url\": \"https://releases.test/x?a=\\u003cb\\u003e\\u0026c\",\n"
                           "  \"archive_bytes\": 5,\n"
                           "  \"archive_sha256\": \"" + std::string(64, 'b') + "\",\n"
                           "  \"executable\": \"bin/ollama\",\n"
                           "  \"entries\": [\n"
                           "    {\n      \"path\": \"bin\",\n      \"type\": \"directory\",\n      \"mode\": 448\n    },\n"
                           "    {\n      \"path\": \"bin/ollama\",\n      \"type\": \"file\",\n      \"size\": 3,\n"
                           "      \"sha256\": \"" + std::string(64, 'c') + "\",\n      \"mode\": 448\n    },\n"
                           "    {\n      \"path\": \"empty\",\n      \"type\": \"file\",\n      \"sha256\": \"" + empty +
                           "\",\n      \"mode\": 384\n    },\n"
                           "    {\n      \"path\": \"l\",\n      \"type\": \"symlink\",\n      \"link_target\": \"bin/ollama\"\n    }\n"
                           "  ]\n"
                           "}\n";
  EXPECT_EQ(*bytes, want);
  a.ReceiptSHA256 = core::SHA256Hex(want);
  EXPECT_OK(ollamaRuntimeReceiptBytes(entries, a));
  // A single extra space in the hashed text gives another digest, and the encoder then returns an
  // error instead of the bytes.
  a.ReceiptSHA256 = core::SHA256Hex(want + " ");
  EXPECT_EQ(ollamaRuntimeReceiptBytes(entries, a).error().message(),
            "Ollama runtime receipt does not match the installer-embedded release manifest");
}

// A runtime folder made the way provisioning makes it: extracted into a
// private folder, its receipt written privately beside the tree.
class OllamaRuntimeVerify : public ::testing::Test {
 protected:
  // The order matters: the archive must exist before its size and digest are known, extraction
  // yields the entries, the entries yield the receipt, and the receipt yields the digest that the
  // verifier compares against.
  void SetUp() override {
    ASSERT_OK(tmp.Err());
    folder = tmp / "ollama-v0.32.0-linux-amd64";
    // The folder is created under the process umask, so its mode is then set to 0700 explicitly.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    testing::TarWriter w;
    // These members give six receipt entries: "bin", "bin/ollama", "lib", "lib/empty",
    // "lib/libggml.so" and "lib/libggml.so.1". The "missing" case relies on that count.
    w.File("bin/ollama", "#!/bin/sh\nexit 0\n", 0755);
    w.File("lib/libggml.so", "library");
    w.Link("lib/libggml.so.1", "libggml.so");
    w.File("lib/empty", "");
    const std::string compressed = testing::ZstdCompress(w.Finish());
    {
      // The temporary stream closes at the end of the statement, so the archive is fully written
      // before it is extracted.
      std::ofstream(tmp / "archive", std::ios::binary) << compressed;
    }
    asset = testAsset();
    // Replaces the made-up size and digest from testAsset with those of the archive just written.
    asset.ArchiveBytes = static_cast<int64_t>(compressed.size());
    asset.ArchiveSHA256 = core::SHA256Hex(compressed);
    auto entries = extractPinnedOllamaArchive(tmp / "archive", folder, asset);
    ASSERT_OK(entries);
    asset.ReceiptSHA256.clear();
    auto bytes = ollamaRuntimeReceiptBytes(*entries, asset);
    ASSERT_OK(bytes);
    receipt = *bytes;
    asset.ReceiptSHA256 = core::SHA256Hex(receipt);
    // The receipt goes in after extraction and is not one of its own entries, so it does not add
    // to the six.
    ASSERT_OK(writeExclusiveSynced(folder + "/.vemo-ollama-runtime.json", receipt, 0600));
  }
  // Returns empty text on success, so that one string comparison covers both outcomes.
  std::string verifyError() {
    auto got = verifyPinnedOllamaRuntime(folder, asset);
    return got ? std::string() : got.error().message();
  }

  testing::TempDir tmp;
  std::string folder;
  pinnedOllamaAsset asset;
  // The exact receipt bytes, kept so that a case can restore the file after damaging it.
  std::string receipt;
};

TEST_F(OllamaRuntimeVerify, AnUntouchedRuntimeVerifies) {
  auto exe = verifyPinnedOllamaRuntime(folder, asset);
  ASSERT_OK(exe);
  // The verifier returns the resolved path, so the expected one is resolved too; the temporary
  // directory may itself be reached through a symlink.
  EXPECT_EQ(*exe, fs::canonical(folder + "/bin/ollama").string());
}

// Each case damages the one shared folder, expects a particular refusal and then repairs it.
TEST_F(OllamaRuntimeVerify, EveryChangeIsRefused) {
  struct change {
    std::string name;
    std::function<void()> apply;
    std::function<void()> undo;
    std::string message;  // a prefix of the error text
  };
  const std::string lib = folder + "/lib/libggml.so";
  // "librarY" keeps the length of 7, so only the digest can reveal it, while the appended "x"
  // changes the size and gets a different message. The hard link is made outside the folder, so no
  // extra path appears and only the link count gives it away. The new symlink target, "empty",
  // exists in the tree, so the link still resolves and only its recorded target differs. Rewriting
  // a file with trunc keeps its inode and mode, which lets the undo steps restore it completely.
  const std::vector<change> cases = {
      {"byte", [&] { std::ofstream(lib, std::ios::binary | std::ios::trunc) << "librarY"; },
       [&] { std::ofstream(lib, std::ios::binary | std::ios::trunc) << "library"; },
       "Ollama runtime file lib/libggml.so failed SHA-256 verification"},
      {"grown", [&] { std::ofstream(lib, std::ios::binary | std::ios::app) << "x"; },
       [&] { std::ofstream(lib, std::ios::binary | std::ios::trunc) << "library"; },
       "Ollama runtime path lib/libggml.so is not the recorded file"},
      {"extra", [&] { std::ofstream(folder + "/lib/extra"); }, [&] { fs::remove(folder + "/lib/extra"); },
       "pinned Ollama runtime contains unexpected path lib/extra"},
      {"missing", [&] { fs::rename(folder + "/lib/empty", tmp / "empty"); },
       [&] { fs::rename(tmp / "empty", folder + "/lib/empty"); }, "pinned Ollama runtime has 5 verified entries, expected 6"},
      {"hard-link", [&] { fs::create_hard_link(lib, tmp / "second"); }, [&] { fs::remove(tmp / "second"); },
       lib + " must have exactly one filesystem link"},
      {"widened", [&] { ::chmod(lib.c_str(), 0640); }, [&] { ::chmod(lib.c_str(), 0600); }, lib + " mode is"},
      {"retargeted", [&] { fs::remove(folder + "/lib/libggml.so.1"); fs::create_symlink("empty", folder + "/lib/libggml.so.1"); },
       [&] { fs::remove(folder + "/lib/libggml.so.1"); fs::create_symlink("libggml.so", folder + "/lib/libggml.so.1"); },
       "Ollama runtime symlink lib/libggml.so.1 changed target"},
      {"receipt-space",
       [&] {
         ::chmod((folder + "/.vemo-ollama-runtime.json").c_str(), 0600);
         // A trailing space leaves the JSON meaning the same, so this shows that bytes are
         // compared, not parsed content.
         std::ofstream(folder + "/.vemo-ollama-runtime.json", std::ios::binary | std::ios::app) << " ";
       },
       [&] { std::ofstream(folder + "/.vemo-ollama-runtime.json", std::ios::binary | std::ios::trunc) << receipt; },
       "Ollama runtime receipt does not match the installer-embedded release manifest"},
      {"receipt-empty", [&] { std::ofstream(folder + "/.vemo-ollama-runtime.json", std::ios::trunc); },
       [&] { std::ofstream(folder + "/.vemo-ollama-runtime.json", std::ios::binary | std::ios::trunc) << receipt; },
       "pinned Ollama runtime receipt is not a bounded regular file"},
      {"receipt-link",
       [&] {
         // The link leads to the genuine receipt with identical bytes, and is refused for being a
         // link.
         fs::rename(folder + "/.vemo-ollama-runtime.json", tmp / "receipt");
         fs::create_symlink(tmp / "receipt", folder + "/.vemo-ollama-runtime.json");
       },
       [&] {
         // Removes the link only; the rename then brings the original file back with its mode.
         fs::remove(folder + "/.vemo-ollama-runtime.json");
         fs::rename(tmp / "receipt", folder + "/.vemo-ollama-runtime.json");
       },
       "pinned Ollama runtime receipt is not a bounded regular file"},
      {"stage-marker", [&] { std::ofstream(folder + "/.vemo-ollama-extracting.json"); },
       [&] { fs::remove(folder + "/.vemo-ollama-extracting.json"); },
       "pinned Ollama runtime contains unexpected path .vemo-ollama-extracting.json"},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    c.apply();
    EXPECT_THAT(verifyError(), ::testing::StartsWith(c.message));
    c.undo();
    // An assertion that ends the test, because a failed undo would make every later case report
    // the wrong cause.
    ASSERT_EQ(verifyError(), "");
  }
  // 8388609 spaces, one byte over 8 MiB. The message is the one for an unbounded file, not for a
  // digest mismatch. This comes last because nothing restores the receipt afterwards.
  std::string big(8 * 1024 * 1024 + 1, ' ');
  std::ofstream(folder + "/.vemo-ollama-runtime.json", std::ios::binary | std::ios::trunc) << big;
  EXPECT_EQ(verifyError(), "pinned Ollama runtime receipt is not a bounded regular file");
}

}  // namespace
}  // namespace vemo::installer
