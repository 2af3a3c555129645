// The scan of a payload tree against its manifest: an in-memory tree for the
// walk's rules, real folders (through the installer's Root-based tree) for
// links, FIFOs and files that change, and the manifest vemo-payload writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "internal/core/crypto.h"
#include "internal/installer/payload_tree.h"
#include "internal/payloadformat/payloadformat.h"
#include "internal/payloadformat/payloadformat_json.h"
#include "internal/platform/file.h"
#include "tests/payloadformat/fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::payloadformat {
namespace {

namespace fs = std::filesystem;

// An in-memory tree: files with contents, folders, and names of other kinds.
// grow adds bytes to a file between its Lstat and its read.
class memTree : public PayloadTree {
 public:
  std::map<std::string, std::string> files;
  // The root is present from the start, so Lstat(".") succeeds unless a case takes it out or sets
  // rootMissing.
  std::set<std::string> dirs{"."};
  std::map<std::string, TreeEntry::Kind> others;
  std::map<std::string, std::string> grow;
  std::set<std::string> listedAsDir;  // entries the listing calls folders whatever they are
  // Lstat tests this before it looks in dirs, so "." may stay listed there.
  bool rootMissing = false;

  // Adds each ancestor folder too, since the listing finds a folder through its own entry and not
  // through the files below it. "a/b/c.txt" inserts "a" and "a/b"; a name without a slash inserts
  // none. Erasing a file later leaves its folders behind.
  void addFile(const std::string& path, std::string content) {
    files[path] = std::move(content);
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      dirs.insert(path.substr(0, slash));
    }
  }

  // Looks in dirs, then files, then others, and the first hit wins, so a name must leave the
  // earlier collection before a later one can answer for it. The size is that of the stored
  // content, without the bytes in grow.
  core::Result<TreeEntry> Lstat(std::string_view path) const override {
    std::string p(path);
    if (p == "." && rootMissing) return std::unexpected(core::NewPathError("lstat", "payload", ENOENT));
    if (dirs.contains(p)) return TreeEntry{TreeEntry::Kind::Dir, 0};
    if (auto f = files.find(p); f != files.end()) return TreeEntry{TreeEntry::Kind::Regular, static_cast<int64_t>(f->second.size())};
    if (auto o = others.find(p); o != others.end()) return TreeEntry{o->second, 0};
    return std::unexpected(core::NewPathError("lstat", p, ENOENT));
  }

  // Lists direct children by cutting the folder's prefix off each known path. For "runtime" the
  // prefix is "runtime/": "runtime/empty" yields "empty", while "runtime/a/b" leaves "a/b" and is
  // skipped because of the slash. The root has an empty prefix that matches every path, so "."
  // itself must be left out by name. An unknown folder gives an empty list, not an error.
  core::Result<std::vector<TreeDirEntry>> ReadDir(std::string_view path) const override {
    std::string prefix = path == "." ? "" : std::string(path) + "/";
    // A set, so a name held in two collections is listed once.
    std::set<std::string> names;
    auto take = [&](const std::string& p) {
      if (p == "." || !p.starts_with(prefix)) return;
      std::string rest = p.substr(prefix.size());
      if (rest.empty() || rest.find('/') != std::string::npos) return;
      names.insert(rest);
    };
    for (const auto& d : dirs) take(d);
    for (const auto& [p, c] : files) take(p);
    for (const auto& [p, k] : others) take(p);
    std::vector<TreeDirEntry> out;
    // Reverse order: the walk must sort.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      std::string full = prefix + *it;
      // The flag can disagree with Lstat: listedAsDir changes the listing alone, which is how a
      // case produces inconsistent metadata.
      out.push_back({*it, dirs.contains(full) || listedAsDir.contains(full)});
    }
    return out;
  }

  // The reader gets its own copy of the content, with the bytes from grow appended here and
  // nowhere else. A file in grow therefore reads longer than Lstat said.
  core::Result<std::unique_ptr<TreeFile>> Open(std::string_view path) const override {
    std::string p(path);
    auto f = files.find(p);
    if (f == files.end()) return std::unexpected(core::NewPathError("open", p, ENOENT));
    std::string content = f->second;
    if (auto g = grow.find(p); g != grow.end()) content += g->second;
    struct reader : TreeFile {
      std::string data;
      size_t at = 0;
      core::Result<size_t> Read(std::span<char> out) override {
        // At the end of the data this is 0, which tells the caller that the file is finished. The
        // subtraction cannot wrap, because at moves forward by no more than what is left.
        size_t n = std::min(out.size(), data.size() - at);
        std::copy_n(data.data() + at, n, out.data());
        at += n;
        return n;
      }
      core::Error Close() override { return {}; }
    };
    auto r = std::make_unique<reader>();
    r->data = std::move(content);
    return std::unique_ptr<TreeFile>(std::move(r));
  }
};

// The path is part of the content, so files with different paths have different contents and
// hashes.
std::string contentOf(const std::string& path) { return "contents of " + path + "\n"; }

// A Linux manifest and a matching in-memory tree.
struct memPayload {
  Manifest manifest;
  memTree tree;
};

// Replaces the sizes and hashes of the fixture manifest with those of generated contents and puts
// the same contents in the tree, so the pair agrees until a case changes one side. TotalSize
// starts at 0 because the loop adds it up again.
memPayload linuxPayload() {
  memPayload p;
  p.manifest = testfixture::validLinuxManifest();
  p.manifest.TotalSize = 0;
  for (File& f : p.manifest.Files) {
    std::string c = contentOf(f.Path);
    f.Size = static_cast<int64_t>(c.size());
    f.SHA256 = core::SHA256Hex(c);
    p.manifest.TotalSize += f.Size;
    p.tree.addFile(f.Path, c);
  }
  // Computed last, when the sizes, hashes and total have their final values. A later change to the
  // manifest would need a new identity.
  p.manifest.PayloadIdentity = ComputeIdentity(p.manifest);
  return p;
}

// The cases change the tree and leave the manifest alone. Whole messages are compared, so the
// table also fixes which check wins: "bad name" adds a 21st file, yet the name is reported and not
// the count.
TEST(PayloadTreeScan, WalkRulesInMemory) {
  struct Case {
    std::string name;
    std::function<void(memPayload&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"matching tree", [](memPayload&) {}, ""},
      {"extra empty folder", [](memPayload& p) { p.tree.dirs.insert("runtime/empty"); }, ""},
      {"extra file", [](memPayload& p) { p.tree.addFile("INFO/extra.txt", "x"); },
       "payload tree has 21 files, manifest has 20"},
      {"missing file", [](memPayload& p) { p.tree.files.erase("INFO/VERSION"); },
       "payload tree has 19 files, manifest has 20"},
      {"one byte changed", [](memPayload& p) { p.tree.files["config.json"][0] ^= 1; },
       "payload tree file \"config.json\" does not match its manifest record"},
      {"one byte short", [](memPayload& p) { p.tree.files["bin/qdrant"].pop_back(); },
       "payload tree file \"bin/qdrant\" does not match its manifest record"},
      {"root missing", [](memPayload& p) { p.tree.rootMissing = true; },
       "walk payload path \".\": lstat payload: no such file or directory"},
      {"root is a file",
       [](memPayload& p) {
         // Lstat asks dirs first, so the root has to be erased there before its entry in others is
         // seen.
         p.tree.dirs.erase(".");
         p.tree.others["."] = TreeEntry::Kind::Regular;
       },
       "payload root is not a directory"},
      {"bad name", [](memPayload& p) { p.tree.addFile("INFO/aux.txt", "x"); },
       "payload path component \"aux.txt\" is a reserved Windows device name"},
      {"link", [](memPayload& p) { p.tree.others["INFO/link"] = TreeEntry::Kind::Symlink; },
       "payload path \"INFO/link\" is a symbolic link"},
      {"fifo", [](memPayload& p) { p.tree.others["INFO/fifo"] = TreeEntry::Kind::Other; },
       "payload path \"INFO/fifo\" is not a regular file"},
      {"listed as folder, is a file", [](memPayload& p) { p.tree.listedAsDir.insert("config.json"); },
       "payload path \"config.json\" has inconsistent directory metadata"},
      {"grows while read", [](memPayload& p) { p.tree.grow["VEMO"] = "more"; },
       "payload file \"VEMO\" changed while hashing: read " + std::to_string(contentOf("VEMO").size() + 4) +
           ", expected " + std::to_string(contentOf("VEMO").size())},
      {"65 folders",
       [](memPayload& p) {
         // 57 new folders and the 8 of the Linux shape make 65, one over the bound. The root is
         // not counted.
         for (int i = 0; i < 57; ++i) p.tree.dirs.insert("x" + std::to_string(100 + i));
       },
       "payload directory count exceeds 64"},
      {"64 folders",
       [](memPayload& p) {
         // 56 and 8 make exactly 64, which is still accepted. Extra folders without files do not
         // count as a difference from the manifest.
         for (int i = 0; i < 56; ++i) p.tree.dirs.insert("x" + std::to_string(100 + i));
       },
       ""},
      {"129 files",
       [](memPayload& p) {
         // 109 new files and the 20 of the manifest make 129. The bound is reported, not the
         // mismatch with the manifest's 20, so it is checked before the counts are compared.
         for (int i = 0; i < 109; ++i) p.tree.addFile("y" + std::to_string(100 + i), "");
       },
       "payload file count exceeds 128"},
  };
  // The Linux shape has 8 folders: INFO, bin, runtime, runtime/pdftext-linux-amd64,
  // third_party and its three.
  for (const Case& c : cases) {
    // Built anew for each case, so no change carries over to the next one.
    memPayload p = linuxPayload();
    c.change(p);
    core::Error err = ValidatePayloadFS(&p.tree, p.manifest);
    if (c.want.empty()) {
      EXPECT_OK(err) << c.name;
    } else {
      ASSERT_ERR(err) << c.name;
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
  }
}

// Both calls pass no tree. With a valid manifest the missing tree is reported; with a bad schema
// the manifest error comes out instead, so the manifest is checked before the tree pointer.
TEST(PayloadTreeScan, ManifestErrorsComeFirstAndNoTreeIsRefused) {
  memPayload p = linuxPayload();
  EXPECT_EQ(ValidatePayloadFS(nullptr, p.manifest).message(), "payload filesystem is unavailable");
  p.manifest.Schema = 0;
  EXPECT_EQ(ValidatePayloadFS(nullptr, p.manifest).message(), "payload schema must be 1, got 0");
}

TEST(PayloadTreeScan, FileSizeBoundsFromTheTree) {
  // A tree that reports a size above the bound never opens the file.
  struct bigTree : memTree {
    // Reports one byte more than MaxFileBytes, 134217728 + 1, for one file and leaves the rest to
    // the base. The size also differs from the manifest record, yet the bound is the error
    // expected.
    core::Result<TreeEntry> Lstat(std::string_view path) const override {
      if (path == "VEMO") return TreeEntry{TreeEntry::Kind::Regular, MaxFileBytes + 1};
      return memTree::Lstat(path);
    }
  } tree;
  memPayload p = linuxPayload();
  // Assigns through the base type, which copies the collections and keeps the Lstat override of
  // this tree in force.
  static_cast<memTree&>(tree) = p.tree;
  EXPECT_EQ(ValidatePayloadFS(&tree, p.manifest).message(),
            "payload file \"VEMO\" size 134217729 is outside the configured bound");
}

// A copy of the configure-time payload folder, so that tests may change it.
std::string copyTestPayload(const std::string& into) {
  // The folder name holds a space, so the disk tests also cover paths with one.
  std::string dest = into + "/VE MO";
  fs::copy(std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux", dest, fs::copy_options::recursive);
  return dest;
}

// Uses EXPECT because a function that returns a value cannot contain gtest's fatal assertions.
// After a failure it returns an empty Manifest, and the test goes on with that.
Manifest toolManifest() {
  auto bytes = platform::ReadFile(std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux.manifest.json");
  EXPECT_OK(bytes);
  auto m = DecodeManifest(bytes ? *bytes : std::string());
  EXPECT_OK(m);
  return m ? *m : Manifest{};
}

TEST(PayloadTreeDisk, ToolManifestValidatesAndReadsBackAsWritten) {
  Manifest m = toolManifest();
  ASSERT_OK(ValidateManifest(m));
  EXPECT_EQ(m.GOOS, "linux");
  EXPECT_EQ(m.InstallerBuild, "b2-technical-preview");
  EXPECT_EQ(m.FileCount, 20);
  // Opened in place and not copied, since this test changes nothing in the folder.
  auto tree = installer::rootPayloadTree::Open(std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux");
  ASSERT_OK(tree);
  EXPECT_OK(ValidatePayloadFS(&*tree, m));
  // The tool's bytes are the canonical written form.
  auto bytes = platform::ReadFile(std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux.manifest.json");
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, *MarshalManifest(m));
}

TEST(PayloadTreeDisk, BuildManifestRefusesWhatValidationRefuses) {
  vemo::testing::TempDir tmp;
  std::string dir = copyTestPayload(tmp.path());
  auto tree = installer::rootPayloadTree::Open(dir);
  ASSERT_OK(tree);
  // These values must match the ones in the tool's manifest, or the comparison of the two
  // manifests below fails.
  BuildIdentity id{"linux", "amd64", "0123456789ab", "0.13.0", "b2-technical-preview"};
  auto built = BuildManifest(*tree, id);
  ASSERT_OK(built);
  EXPECT_EQ(*built, toolManifest());

  std::ofstream(dir + "/INFO/extra.txt") << "x";
  // The tree opened before the change is used again, so the folder is read at each build and not
  // once at Open.
  EXPECT_EQ(BuildManifest(*tree, id).error().message(), "payload has 21 files, exact linux package shape requires 20");
  // Restores the 20 files, so that the short commit is the one thing wrong in the next build.
  fs::remove(dir + "/INFO/extra.txt");
  id.AppCommit = "0123";
  EXPECT_EQ(BuildManifest(*tree, id).error().message(),
            "payload app_commit must be exactly 12 lowercase hexadecimal characters");
}

TEST(PayloadTreeDisk, LinksFifosAndChangedFiles) {
  Manifest m = toolManifest();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string want;
  } cases[] = {
      {"extra file",
       [](const std::string& d) { std::ofstream(d + "/bin/extra") << "x"; },
       "payload tree has 21 files, manifest has 20"},
      {"link at a file's name",
       [](const std::string& d) {
         // The link is relative to its own folder and leads to a regular file inside the payload.
         // It is refused for being a link, wherever it points.
         fs::remove(d + "/config.json");
         fs::create_symlink("INFO/VERSION", d + "/config.json");
       },
       "payload path \"config.json\" is a symbolic link"},
      {"linked folder",
       [](const std::string& d) {
         // Moves the folder next to the payload and links back to it. The files stay reachable
         // with the right contents, so a walk that followed links would accept this tree.
         fs::rename(d + "/third_party", d + "/../elsewhere");
         fs::create_directory_symlink(d + "/../elsewhere", d + "/third_party");
       },
       "payload path \"third_party\" is a symbolic link"},
      {"fifo at a file's name",
       [](const std::string& d) {
         fs::remove(d + "/INFO/VERSION");
         // A failed assertion in a lambda leaves the lambda alone, and the case would then run on.
         // Opening a FIFO to read can block until a writer comes, so the scan has to judge the
         // kind before it opens the name.
         ASSERT_EQ(::mkfifo((d + "/INFO/VERSION").c_str(), 0600), 0);
       },
       "payload path \"INFO/VERSION\" is not a regular file"},
      {"one byte changed",
       [](const std::string& d) {
         // Opening for input and output does not truncate, so put overwrites the first byte and
         // the size stays the same. The hash has to find the change, which requires a file that
         // does not already start with X.
         std::fstream f(d + "/VEMO", std::ios::in | std::ios::out | std::ios::binary);
         f.put('X');
       },
       "payload tree file \"VEMO\" does not match its manifest record"},
      {"one byte short", [](const std::string& d) { fs::resize_file(d + "/bin/qdrant", fs::file_size(d + "/bin/qdrant") - 1); },
       "payload tree file \"bin/qdrant\" does not match its manifest record"},
  };
  for (const Case& c : cases) {
    vemo::testing::TempDir tmp;
    std::string dir = copyTestPayload(tmp.path());
    c.change(dir);
    auto tree = installer::rootPayloadTree::Open(dir);
    ASSERT_OK(tree) << c.name;
    core::Error err = ValidatePayloadFS(&*tree, m);
    ASSERT_ERR(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(PayloadTreeDisk, TheTreeFolderItselfMayNotBeALink) {
  vemo::testing::TempDir tmp;
  std::string dir = copyTestPayload(tmp.path());
  // The link leads to a complete payload, so the link itself is the reason for the refusal. It
  // already fails at Open, before there is a tree to validate.
  fs::create_directory_symlink(dir, tmp.path() + "/linked");
  auto tree = installer::rootPayloadTree::Open(tmp.path() + "/linked");
  ASSERT_ERR(tree);
  EXPECT_EQ(tree.error().message(), tmp.path() + "/linked must not be a symbolic link");
}

// A file that grows between its lstat and its read: the hook appends while
// the scan holds the file open.
TEST(PayloadTreeDisk, FileGrowingWhileRead) {
  vemo::testing::TempDir tmp;
  std::string dir = copyTestPayload(tmp.path());
  auto root = installer::rootPayloadTree::Open(dir);
  ASSERT_OK(root);
  // Passes all calls on to the real tree, which it borrows; root is declared earlier and so
  // outlives it.
  struct growingTree : PayloadTree {
    const installer::rootPayloadTree* inner;
    std::string dir;
    core::Result<TreeEntry> Lstat(std::string_view p) const override { return inner->Lstat(p); }
    core::Result<std::vector<TreeDirEntry>> ReadDir(std::string_view p) const override { return inner->ReadDir(p); }
    core::Result<std::unique_ptr<TreeFile>> Open(std::string_view p) const override {
      auto f = inner->Open(p);
      // Appends after the inner open has succeeded, when the scan already has the old size from
      // Lstat. The temporary stream is closed at the end of the statement, so the five bytes are
      // in the file before the first read.
      if (f && p == "INFO/README.md") std::ofstream(dir + "/INFO/README.md", std::ios::app) << "grown";
      return f;
    }
  } tree;
  tree.inner = &*root;
  tree.dir = dir;
  // Measured before the scan, since the hook changes the file. The scan should then read this size
  // plus 5, the length of "grown".
  const auto size = static_cast<int64_t>(fs::file_size(dir + "/INFO/README.md"));
  EXPECT_EQ(ValidatePayloadFS(&tree, toolManifest()).message(),
            "payload file \"INFO/README.md\" changed while hashing: read " + std::to_string(size + 5) + ", expected " +
                std::to_string(size));
}

}  // namespace
}  // namespace vemo::payloadformat
