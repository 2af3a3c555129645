// Extraction of the pinned runtime's tar.zst archive into a stage: a good
// archive gives the recorded, private tree; hostile archives written here
// (forged names, types, sizes, links, entry counts and zstd windows) are
// refused with their messages, and nothing outside the stage changes (a
// sentinel and a sibling folder beside it are compared after every case).
#include "internal/installer/ollama_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/core/crypto.h"
#include "internal/platform/file.h"
#include "tests/installer/tar_zst_writer.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using testing::TarWriter;

std::string ollamaExtractReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every path below folder with its kind and contents (files) or target (links).
std::map<std::string, std::string> snapshot(const std::string& folder) {
  // A sorted map makes two snapshots comparable whatever order the file system lists entries in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    // This test must come first: is_regular_file follows links, so a link to a file would
    // otherwise be recorded as a file. The iterator does not descend into linked folders by
    // default, so a link loop cannot trap it.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = "file:" + ollamaExtractReadAll(it->path().string());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

// The stage lies inside runtime, with a sentinel beside it and a separate outside folder one level
// higher, so an entry that climbs one or two levels out of the stage would land somewhere that is
// compared.
class OllamaExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp.Err());
    runtime = tmp / "runtime";
    stage = runtime + "/ollama.extracting";
    fs::create_directories(stage);
    ::chmod(stage.c_str(), 0700);
    fs::create_directories(tmp / "outside/keep");
    writeAll(tmp / "outside/keep/sentinel", "sentinel");
    writeAll(runtime + "/sentinel", "beside the stage");
    // Taken last, once the sentinel exists; later comparisons expect exactly this state.
    before = snapshot(tmp / "outside");
  }

  // The asset a test archive of these bytes stands for.
  pinnedOllamaAsset assetFor(const std::string& archive, std::string kind = "tar.zst") {
    // Size and digest come from the given bytes, so an archive made for a test passes the check
    // against its asset and any refusal is caused by what is inside it.
    pinnedOllamaAsset a;
    a.GOOS = "linux";
    a.GOARCH = "amd64";
    a.URL = "https://releases.test/ollama/ollama/releases/download/v0.32.0/ollama-linux-amd64.tar.zst";
    a.ArchiveName = "ollama-linux-amd64.tar.zst";
    a.ArchiveBytes = static_cast<int64_t>(archive.size());
    a.ArchiveSHA256 = core::SHA256Hex(archive);
    a.ReceiptSHA256 = std::string(64, '0');
    a.Kind = std::move(kind);
    a.InstallDirectory = "ollama-v0.32.0-linux-amd64";
    a.Executable = "bin/ollama";
    return a;
  }

  // Writes the bytes as the archive file, replacing the previous one, and unpacks them into the
  // stage. The stage is not emptied here, so a test that extracts twice recreates it in between.
  core::Result<std::vector<ollamaRuntimeEntry>> extract(const std::string& compressed,
                                                        const ollamaExtractionLimits& limits = {}) {
    const std::string archive = runtime + "/archive.tar.zst";
    writeAll(archive, compressed);
    return extractPinnedOllamaArchive(archive, stage, assetFor(compressed), limits);
  }
  core::Result<std::vector<ollamaRuntimeEntry>> extractTar(const TarWriter& w,
                                                           const ollamaExtractionLimits& limits = {}) {
    return extract(testing::ZstdCompress(w.Finish()), limits);
  }

  // Nothing outside the stage changed.
  void expectOutsideUntouched() {
    EXPECT_EQ(snapshot(tmp / "outside"), before);
    EXPECT_EQ(ollamaExtractReadAll(runtime + "/sentinel"), "beside the stage");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(runtime)) names.insert(e.path().filename().string());
    // The exact list also catches a temporary file left beside the stage. It includes the archive,
    // so this check is valid only after extract() has written one.
    EXPECT_EQ(names, (std::set<std::string>{"archive.tar.zst", "ollama.extracting", "sentinel"}));
  }

  testing::TempDir tmp;
  std::string runtime;
  std::string stage;
  std::map<std::string, std::string> before;
};

// The good archive: bin/ollama beside a library, its versioned link and a folder.
TarWriter goodArchive() {
  // No entry is written for lib or lib/ollama, so the extractor has to create and record these
  // parents itself. The control name lies below the top folder, where it is allowed.
  TarWriter w;
  w.Dir("bin/");
  w.File("bin/ollama", "#!/bin/sh\necho ollama\n", 0755);
  w.File("lib/ollama/libggml.so", std::string(300000, 'g'));
  w.Link("lib/ollama/libggml.so.1", "libggml.so");
  w.File("lib/ollama/.vemo-ollama-runtime.json", "a control name is fine below the top");
  w.File("empty", "");
  return w;
}

TEST_F(OllamaExtract, AGoodArchiveBecomesThePrivateRecordedTree) {
  auto entries = extractTar(goodArchive());
  ASSERT_OK(entries);
  std::vector<std::string> paths;
  for (const auto& e : *entries) paths.push_back(e.Path + ":" + e.Type);
  // The result is sorted by path, not kept in archive order: "empty" was written last but comes
  // before "lib". The two implied folders are listed like the explicit one.
  EXPECT_EQ(paths, (std::vector<std::string>{"bin:directory", "bin/ollama:file", "empty:file", "lib:directory",
                                             "lib/ollama:directory", "lib/ollama/.vemo-ollama-runtime.json:file",
                                             "lib/ollama/libggml.so:file", "lib/ollama/libggml.so.1:symlink"}));
  // The result of the search is used without a check for a miss, so ask only for paths in the list
  // above.
  auto find = [&](std::string_view p) {
    return *std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.Path == p; });
  };
  // Recorded modes are reduced to the owner's: 0755 becomes 0700, and a file that is not
  // executable gets 0600.
  EXPECT_EQ(find("bin/ollama").Mode, 0700u);
  EXPECT_EQ(find("lib/ollama/libggml.so").Mode, 0600u);
  EXPECT_EQ(find("lib/ollama/libggml.so").SHA256, core::SHA256Hex(std::string(300000, 'g')));
  EXPECT_EQ(find("lib/ollama/libggml.so").Size, 300000);
  EXPECT_EQ(find("lib").Mode, 0700u);
  EXPECT_EQ(find("lib/ollama/libggml.so.1").LinkTarget, "libggml.so");
  struct stat st {};
  // The recorded mode was checked above; this reads the mode really set on disk.
  ASSERT_EQ(::stat((stage + "/bin/ollama").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((stage + "/lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(fs::read_symlink(stage + "/lib/ollama/libggml.so.1"), "libggml.so");
  expectOutsideUntouched();
}

struct hostileCase {
  std::string name;
  std::function<void(TarWriter&)> build;
  std::string message;  // the whole error text
};

TEST_F(OllamaExtract, HostileArchivesAreRefusedAndNothingOutsideChanges) {
  // The name is captured by value because the returned function runs later, after this call's
  // parameter is gone.
  auto file = [](std::string name) {
    return [name](TarWriter& w) { w.File(name, "x"); };
  };
  // Builds an entry of the given type beside a valid executable, with a link target that exists,
  // so nothing but the type is wrong. Messages print the type byte as a decimal number: '1' is 49
  // and 'S' is 83.
  auto typed = [](char type) {
    return [type](TarWriter& w) {
      TarWriter::Entry e;
      e.name = "bin/thing";
      e.type = type;
      e.link = "bin/ollama";
      w.File("bin/ollama", "x", 0755);
      w.Add(e);
    };
  };
  // Messages are compared whole, so a case also fixes which check answers first. "a/l" pointing to
  // ".." leads to the stage root itself, and that counts as escaping just like a target above it.
  const std::vector<hostileCase> cases = {
      {"dot-dot", file("../x"), "unsafe Ollama tar entry \"../x\": path is not in canonical relative form"},
      {"dot-slash", file("./x"), "unsafe Ollama tar entry \"./x\": path is not in canonical relative form"},
      {"double-slash", file("a//x"), "unsafe Ollama tar entry \"a//x\": path is not in canonical relative form"},
      {"absolute", file("/abs"), "unsafe Ollama tar entry \"/abs\": path is empty, absolute, oversized, or contains a backslash"},
      {"colon", file("a:b"), "unsafe Ollama tar entry \"a:b\": unsafe archive path component \"a:b\""},
      {"backslash", file("a\\b"),
       "unsafe Ollama tar entry \"a\\\\b\": path is empty, absolute, oversized, or contains a backslash"},
      {"device-name", file("lib/nul.txt"),
       "unsafe Ollama tar entry \"lib/nul.txt\": archive path uses reserved component \"nul.txt\""},
      {"control-byte", file("a\x01z"), "unsafe Ollama tar entry \"a\\x01z\": unsafe archive path component \"a\\x01z\""},
      {"trailing-dot", file("a."), "unsafe Ollama tar entry \"a.\": unsafe archive path component \"a.\""},
      {"long-name",
       [](TarWriter& w) {
         // The name field of a tar header holds 100 bytes, so a name of 2049 bytes has to travel
         // in a GNU long-name record. The path rules must apply to the name after it is put
         // together.
         TarWriter::Entry e;
         e.name = std::string(2049, 'n');
         e.gnuLongName = true;
         w.Add(e);
       },
       "unsafe Ollama tar entry \"" + std::string(2049, 'n') +
           "\": path is empty, absolute, oversized, or contains a backslash"},
      {"top-receipt", file(".vemo-ollama-runtime.json"),
       "unsafe Ollama tar entry \".vemo-ollama-runtime.json\": path collides with an installer control file"},
      {"case-collision",
       [](TarWriter& w) {
         // Neither folder has an entry of its own; the collision is between parents implied by two
         // files with different names. On a file system that ignores case they would be one
         // folder.
         w.File("bin/a.dll", "a");
         w.File("BIN/b.dll", "b");
       },
       "Ollama archive contains case-colliding paths bin and BIN"},
      {"duplicate",
       [](TarWriter& w) {
         // Paths are compared without case here too, but two entries for the same path are
         // reported as a duplicate, not as a collision of folders.
         w.File("a.txt", "a");
         w.File("A.TXT", "b");
       },
       "Ollama archive contains duplicate path A.TXT"},
      {"file-over-folder",
       [](TarWriter& w) {
         // The first file makes lib a folder by implication, and the second then claims the same
         // path as a file.
         w.File("lib/x.dll", "a");
         w.File("lib", "b");
       },
       "Ollama archive path lib has conflicting types"},
      {"escaping-link", [](TarWriter& w) { w.Link("a/l", "../../etc"); }, "Ollama symlink a/l escapes the extraction root"},
      {"link-to-stage", [](TarWriter& w) { w.Link("a/l", ".."); }, "Ollama symlink a/l escapes the extraction root"},
      {"absolute-link", [](TarWriter& w) { w.Link("l", "/etc/passwd"); }, "Ollama symlink l has an unsafe target"},
      {"cycle",
       [](TarWriter& w) {
         // Both targets exist as entries and stay inside the root, so only following the chain
         // reveals the loop.
         w.Link("x", "y");
         w.Link("y", "x");
       },
       "Ollama archive contains a symlink cycle at y"},
      {"dangling-link", [](TarWriter& w) { w.Link("l", "missing"); }, "Ollama symlink resolves to missing archive path missing"},
      {"through-link",
       [](TarWriter& w) {
         // The link is fine by itself. The file l/x then needs l as a folder, and writing it would
         // go through the link into d, so one path may not be both.
         w.Dir("d/");
         w.Link("l", "d");
         w.File("l/x", "x");
       },
       "Ollama archive path l is both a directory and another type"},
      {"hard-link", typed('1'), "Ollama tar entry bin/thing has forbidden type 49"},
      {"char-device", typed('3'), "Ollama tar entry bin/thing has forbidden type 51"},
      {"block-device", typed('4'), "Ollama tar entry bin/thing has forbidden type 52"},
      {"fifo", typed('6'), "Ollama tar entry bin/thing has forbidden type 54"},
      {"gnu-sparse", typed('S'), "Ollama tar entry bin/thing has forbidden type 83"},
      {"pax-sparse",
       [](TarWriter& w) {
         // The entry's type is not a sparse one; only the pax keys say that its contents are, so
         // the type check alone would let it pass.
         TarWriter::Entry e;
         e.name = "bin/ollama";
         e.data = "x";
         e.pax = {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}};
         w.Add(e);
       },
       "Ollama tar entry bin/ollama uses unsupported sparse metadata"},
      {"over-8-GiB",
       [](TarWriter& w) {
         // The size is only claimed in the header and no contents follow, so the refusal must come
         // from the header, before any data is read. The claim is 8589934593 bytes, one above 8
         // GiB.
         TarWriter::Entry e;
         e.name = "bin/ollama";
         e.forgeSize = true;
         e.size = (uint64_t{8} << 30) + 1;
         w.Add(e);
       },
       "Ollama tar entry bin/ollama exceeds the unpacked-size bound"},
      {"pax-size",
       [](TarWriter& w) {
         // A pax size record takes the place of the header's own field, so the bound must be
         // applied to the record's value: 9000000000 is more than the 8589934592 bytes of 8 GiB.
         TarWriter::Entry e;
         e.name = "bin/ollama";
         e.pax = {{"size", "9000000000"}};
         w.Add(e);
       },
       "Ollama tar entry bin/ollama exceeds the unpacked-size bound"},
      {"negative-size",
       [](TarWriter& w) {
         // A negative number would pass a plain "greater than the bound" comparison, so it has to
         // be refused explicitly. It shares the message for sizes that are too large.
         TarWriter::Entry e;
         e.name = "bin/ollama";
         e.negativeSize = true;
         w.Add(e);
       },
       "Ollama tar entry bin/ollama exceeds the unpacked-size bound"},
      {"short-contents",
       [](TarWriter& w) {
         // The claimed 100000 bytes are within the bound, so the file is opened and written until
         // the stream ends early. This is the case whose partial file is looked for below.
         TarWriter::Entry e;
         e.name = "bin/ollama";
         e.data = "abc";
         e.forgeSize = true;
         e.size = 100000;
         w.Add(e);
       },
       "extract Ollama file bin/ollama: unexpected EOF"},
      {"link-with-size",
       [](TarWriter& w) {
         // The target x does not exist either, but the size is reported, so an entry's metadata is
         // checked before links are resolved.
         TarWriter::Entry e;
         e.name = "l";
         e.type = '2';
         e.link = "x";
         e.forgeSize = true;
         e.size = 1;
         w.Add(e);
       },
       "Ollama tar symlink l has unsafe metadata"},
      {"folder-with-size",
       [](TarWriter& w) {
         // The message names the folder as "d": the trailing slash is dropped before the path is
         // reported.
         TarWriter::Entry e;
         e.name = "d/";
         e.type = '5';
         e.forgeSize = true;
         e.size = 1;
         w.Add(e);
       },
       "Ollama tar directory d has nonzero contents"},
      {"no-executable", [](TarWriter& w) { w.File("bin/other", "x", 0755); },
       "verified archive is missing expected executable bin/ollama"},
      {"executable-not-executable", [](TarWriter& w) { w.File("bin/ollama", "x", 0644); },
       "pinned Ollama executable has an unsafe runtime receipt"},
      {"empty", [](TarWriter&) {}, "verified Ollama tar archive is empty"},
  };
  for (const hostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused archive may leave files or folders in the stage, so every case starts with a new,
    // empty one of mode 0700.
    fs::remove_all(stage);
    fs::create_directories(stage);
    ::chmod(stage.c_str(), 0700);
    TarWriter w;
    c.build(w);
    auto got = extractTar(w);
    ASSERT_ERR(got);
    EXPECT_EQ(got.error().message(), c.message);
    expectOutsideUntouched();
    // A file refused while it was written is not left behind half-written.
    if (c.name == "short-contents") {
      EXPECT_FALSE(fs::exists(stage + "/bin/ollama"));
    }
  }
}

TEST_F(OllamaExtract, LinkChainsUpToTheDepthBoundPass) {
  // Builds one chain that ends at the executable. With 3 links: l0 points to l1, l1 to l2, and l2
  // to bin/ollama.
  auto chain = [](int links) {
    TarWriter w;
    w.File("bin/ollama", "x", 0755);
    for (int i = 0; i < links; ++i) {
      w.Link("l" + std::to_string(i), i + 1 < links ? "l" + std::to_string(i + 1) : "bin/ollama");
    }
    return w;
  };
  ASSERT_OK(extractTar(chain(65)));
  fs::remove_all(stage);
  fs::create_directories(stage);
  ::chmod(stage.c_str(), 0700);
  auto refused = extractTar(chain(66));
  ASSERT_ERR(refused);
  // Following l0 through 66 links exceeds the bound only at the last step, so the message names
  // the end of the chain and not its first link.
  EXPECT_EQ(refused.error().message(), "Ollama symlink chain at bin/ollama exceeds its depth bound");
  // No link of the refused archive was created: links come only after every check.
  EXPECT_FALSE(fs::is_symlink(stage + "/l0"));
  expectOutsideUntouched();
}

TEST_F(OllamaExtract, LinksToAFolderAndToTheirOwnFolderAreAccepted) {
  TarWriter w;
  w.File("bin/ollama", "x", 0755);
  w.File("a/b", "b");
  w.Link("a/self", ".");
  w.Link("a/sib", "b");
  // Resolving this target passes through another link in the middle: a/self is a itself, so
  // a/self/sib is a/sib, which leads to a/b. Reading top therefore gives "b".
  w.Link("top", "a/self/sib");
  ASSERT_OK(extractTar(w));
  EXPECT_EQ(fs::read_symlink(stage + "/a/self"), ".");
  EXPECT_EQ(ollamaExtractReadAll(stage + "/top"), "b");
}

TEST_F(OllamaExtract, TheUnpackedTotalMayReachItsBoundExactly) {
  ollamaExtractionLimits limits;
  // 5 + 5 = 10 bytes reach the bound and pass. In the second archive 5 + 6 = 11, and the entry
  // that crosses the bound, b, is named.
  limits.TotalBytes = 10;
  TarWriter w;
  w.File("bin/ollama", "12345", 0755);
  w.File("b", "67890");
  ASSERT_OK(extractTar(w, limits));
  fs::remove_all(stage);
  fs::create_directories(stage);
  ::chmod(stage.c_str(), 0700);
  TarWriter over;
  over.File("bin/ollama", "12345", 0755);
  over.File("b", "678901");
  auto refused = extractTar(over, limits);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "Ollama tar entry b exceeds the unpacked-size bound");
}

// The bound is shortened: 32,768 real entries cost 10 to 40 s of file
// system work here, and the count is the same code whatever the bound.
TEST_F(OllamaExtract, TheHeaderAfterTheEntryBoundIsRefused) {
  // The shortened bound below says nothing about the real default, so the default is pinned
  // separately.
  EXPECT_EQ(ollamaExtractionLimits{}.Entries, 32768u);
  ollamaExtractionLimits limits;
  limits.Entries = 8;
  TarWriter w;
  w.File("bin/ollama", "x", 0755);
  // bin/ollama and f1 to f7 make eight entries, exactly the bound.
  for (int i = 1; i < 8; ++i) w.File("f" + std::to_string(i), "");
  ASSERT_OK(extractTar(w, limits));
  fs::remove_all(stage);
  fs::create_directories(stage);
  ::chmod(stage.c_str(), 0700);
  // The ninth entry goes into the same writer, so the second archive repeats the accepted one with
  // a single header added. That entry must be refused before its file is created.
  w.File("g", "");
  auto refused = extractTar(w, limits);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "Ollama tar exceeds its entry-count bound");
  EXPECT_FALSE(fs::exists(stage + "/g"));
  expectOutsideUntouched();
}

TEST_F(OllamaExtract, AZstdWindowAboveOneGiBIsRefused) {
  TarWriter w;
  w.File("bin/ollama", "x", 0755);
  // The number is the power of two for the window the frame declares: 30 is 1 GiB and is accepted,
  // while 31 is 2 GiB. The contents are tiny both times, so the declared window alone decides.
  ASSERT_OK(extract(testing::ZstdFrameWithWindow(w.Finish(), 30)));
  fs::remove_all(stage);
  fs::create_directories(stage);
  ::chmod(stage.c_str(), 0700);
  auto refused = extract(testing::ZstdFrameWithWindow(w.Finish(), 31));
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "read verified Ollama tar stream: zstd: Frame requires too much memory for decoding");
  expectOutsideUntouched();
}

TEST_F(OllamaExtract, AnArchiveChangedAfterVerificationIsRefusedBeforeAnyEntry) {
  const std::string compressed = testing::ZstdCompress(goodArchive().Finish());
  // The asset is made from the unchanged bytes. extract() cannot be used here because it would
  // compute a matching asset from the altered ones.
  const pinnedOllamaAsset asset = assetFor(compressed);
  std::string changed = compressed;
  // A flipped bit leaves the size right, so only the digest can notice it.
  changed[changed.size() / 2] ^= 1;
  const std::string archive = runtime + "/archive.tar.zst";
  writeAll(archive, changed);
  auto refused = extractPinnedOllamaArchive(archive, stage, asset);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "Ollama archive changed after download verification");
  // An empty stage shows that the whole archive is hashed before the first entry is unpacked.
  EXPECT_TRUE(fs::is_empty(stage));
  // One added byte changes the size, which is reported with its own message instead of the one for
  // the digest.
  writeAll(archive, compressed + "x");
  refused = extractPinnedOllamaArchive(archive, stage, asset);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(),
            "verified Ollama archive size changed to " + std::to_string(compressed.size() + 1) + "; expected " +
                std::to_string(compressed.size()));
  EXPECT_TRUE(fs::is_empty(stage));
}

TEST_F(OllamaExtract, OnlyTheTarZstKindIsUnpackedHere) {
  const std::string compressed = testing::ZstdCompress(goodArchive().Finish());
  const std::string archive = runtime + "/archive.tar.zst";
  writeAll(archive, compressed);
  // The bytes are a good tar.zst archive and match their size and digest, so the refusal can only
  // come from the kind named in the asset.
  auto refused = extractPinnedOllamaArchive(archive, stage, assetFor(compressed, "zip"));
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "unsupported pinned Ollama archive kind \"zip\"");
  EXPECT_TRUE(fs::is_empty(stage));
}

}  // namespace
}  // namespace vemo::installer
