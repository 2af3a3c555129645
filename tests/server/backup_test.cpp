#include "internal/server/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/scoped_env.h"

namespace vemo::server {
namespace {

namespace fs = std::filesystem;

// One entry of an archive the test writes.
struct Entry {
  // Handed to libarchive as given, so a test can use "../x", a leading "./" or a trailing slash.
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  // May carry bits above 0777, as the set-id 06755 and the sticky 01777 do below.
  mode_t perm = 0644;
  std::string link;      // symbolic link target
  std::string hardlink;  // hard link target
};

// The initializer is positional and must follow the order of Entry's fields.
Entry file(std::string name, std::string data, mode_t perm = 0644) {
  return Entry{std::move(name), AE_IFREG, std::move(data), perm, "", ""};
}
Entry folder(std::string name, mode_t perm) { return Entry{std::move(name), AE_IFDIR, "", perm, "", ""}; }
// Carries no data, so its size is written as 0. A hard link is given as AE_IFREG plus a hardlink
// target, because libarchive marks hard links by that field and not by a file type.
Entry special(std::string name, mode_t type, std::string link = "", std::string hardlink = "") {
  return Entry{std::move(name), type, "", 0644, std::move(link), std::move(hardlink)};
}

// Writes the entries in the order given, duplicates included, and replaces an earlier archive at
// the same path. The ASSERT macros need a void function and return from this one alone, so the
// calling test goes on after a failure here.
void writeTarGz(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  // Filter and format have to be chosen before the archive is opened.
  ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    // The size belongs to the header and must be known before the data is written. Folders, links
    // and devices declare 0.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream, so an error can still
  // appear here. The result is therefore checked before the handle is freed.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Reads the bytes without newline translation. A file that cannot be opened also comes back as an
// empty string.
std::string backupReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the set-id
// and sticky bits, without which the tests could not see that they were dropped.
mode_t backupPermOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every name below dir, relative to it.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no fixed order, so the names are sorted to compare with literal lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a private folder holding the archive and, beside it, the destination. An entry
// that climbs one level, such as "../x", would land in that private folder, where
// expectNothingOutside counts it.
class UntarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MkdirTemp("", "vemo-untar-*");
    ASSERT_OK(made);
    top_ = *made;
    archive_ = top_ / "in.tar.gz";
    dest_ = top_ / "dest";
    fs::create_directory(dest_);
  }
  void TearDown() override { fs::remove_all(top_); }

  // Rewrites the archive and unpacks it into dest_ without emptying dest_ first. A test that calls
  // this repeatedly has to reset the folder itself if it wants a clean start.
  core::Error unpack(const std::vector<Entry>& entries, UnpackLimits limits = {}) {
    writeTarGz(archive_, entries);
    return UntarGz(archive_, dest_, limits);
  }

  // Nothing but the archive and the destination folder in the test's folder.
  void expectNothingOutside() { EXPECT_EQ(listing(top_).size(), listing(dest_).size() + 2) << "written outside dest"; }

  // The archive and dest_ both lie in top_, which explains the + 2 in expectNothingOutside: with
  // two files in dest_, listing(top_) gives the archive, dest and those two, four names in all.
  fs::path top_, archive_, dest_;
};

// Files keep their permission bits but lose the special ones, while folders end up 0700 whatever
// the archive asked for.
TEST_F(UntarTest, UnpacksFilesAndFoldersWithSafeModes) {
  const std::vector<Entry> entries{
      file("config.json", "{\"a\":1}", 0600),
      folder("data/", 0777),
      file("./data/policy_versions/v1.json", "v1", 0644),
      file("setid", "x", 06755),
      folder("sticky/", 01777),
      file("dup", "first", 0644),
      file("dup", "second, longer", 0600),
      file("empty", "", 0640),
  };
  ASSERT_OK(unpack(entries));
  EXPECT_EQ(backupReadFile(dest_ / "config.json"), "{\"a\":1}");
  // The leading "./" is accepted, and policy_versions has no entry of its own, so the unpacker has
  // to create it as a parent.
  EXPECT_EQ(backupReadFile(dest_ / "data/policy_versions/v1.json"), "v1");
  EXPECT_EQ(backupReadFile(dest_ / "dup"), "second, longer");  // the later entry wins
  EXPECT_EQ(backupReadFile(dest_ / "empty"), "");
  EXPECT_EQ(backupPermOf(dest_ / "config.json"), 0600u);
  EXPECT_EQ(backupPermOf(dest_ / "data/policy_versions/v1.json"), 0644u);
  EXPECT_EQ(backupPermOf(dest_ / "setid"), 0755u);  // set-id bits dropped
  // The later entry decides the mode as well as the content: 0644 from the first gives way to
  // 0600.
  EXPECT_EQ(backupPermOf(dest_ / "dup"), 0600u);
  EXPECT_EQ(backupPermOf(dest_ / "data"), 0700u);
  // A parent folder made along the way gets the same 0700 as one listed in the archive.
  EXPECT_EQ(backupPermOf(dest_ / "data/policy_versions"), 0700u);
  EXPECT_EQ(backupPermOf(dest_ / "sticky"), 0700u);
}

// Covers absolute paths, the bare parent, and paths that climb out only after a harmless start:
// "a/../../x" goes down one level and up two, ending beside dest_.
TEST_F(UntarTest, RefusesPathsLeavingTheFolder) {
  for (std::string name : {"../x", "/abs", "a/../../x", "..", "/", "./../x"}) {
    SCOPED_TRACE(name);
    // unpack leaves earlier results in place, so each name starts with an empty folder.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    core::Error err = unpack({file("ok", "fine"), file(name, "evil")});
    ASSERT_ERR(err);
    // The message quotes the name as the archive spells it, not a normalized form.
    EXPECT_EQ(err.message(), "unsafe archive path \"" + name + "\"");
    expectNothingOutside();
  }
}

// Links, devices and FIFOs are refused whatever they point to. The hard link names "ok", which the
// entry before it has just unpacked, so a missing target cannot be the reason for the refusal.
TEST_F(UntarTest, RefusesEntriesThatAreNotFilesOrFolders) {
  const std::vector<Entry> cases{
      special("sym", AE_IFLNK, "/etc/passwd"),
      special("sym2", AE_IFLNK, "../.."),
      special("hard", AE_IFREG, "", "ok"),
      special("chr", AE_IFCHR),
      special("blk", AE_IFBLK),
      special("fifo", AE_IFIFO),
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    core::Error err = unpack({file("ok", "fine"), bad});
    ASSERT_ERR(err);
    EXPECT_EQ(err.message(), "unsafe archive entry \"" + bad.name + "\"");
    // Entries unpacked before the bad one stay: a failed unpack does not clean the destination.
    EXPECT_EQ(listing(dest_), std::vector<std::string>{"ok"});
    expectNothingOutside();
  }
}

// Here the links are in dest_ before the unpack and the archive holds just plain files. One link
// stands in for a parent folder, the other for the file itself.
TEST_F(UntarTest, NeverWritesThroughALinkAlreadyInTheFolder) {
  fs::create_directory(top_ / "outside");
  fs::create_directory_symlink(top_ / "outside", dest_ / "evil");
  fs::create_symlink(top_ / "outside" / "target", dest_ / "file");
  for (std::string name : {"evil/x", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_ERR(unpack({file(name, "evil")}));
    // The second link points to a file that does not exist, so writing through it would create
    // "target" here. The folder being empty rules out both routes.
    EXPECT_TRUE(fs::is_empty(top_ / "outside"));
  }
}

TEST_F(UntarTest, StopsBeforeTheDiskFills) {
  const std::string mib(1 << 20, '\0');
  // A reported 3 MiB free less the 1 MiB margin leaves 2 MiB to write. The figure stays constant
  // however much is written, so the unpacker has to count its own output.
  UnpackLimits small{.freeSpace = [](const std::string&) -> core::Result<uint64_t> { return 3ull << 20; },
                     .margin = 1ull << 20};
  // One huge entry (a gzip bomb: 64 MiB of zeros compress to little) is
  // refused on its declared size, before its file exists.
  std::string big(64 << 20, '\0');
  core::Error err = unpack({file("bomb", big)}, small);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "not enough free space to unpack the backup");
  EXPECT_FALSE(fs::exists(dest_ / "bomb"));
  // The running total counts: the third MiB passes the 2 MiB left.
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  // a and b use up the 2 MiB exactly; c would bring the total to 3 MiB and is refused.
  err = unpack({file("a", mib), file("b", mib), file("c", mib)}, small);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "not enough free space to unpack the backup");
  // The refused entry leaves no partial file, while the two that fitted remain.
  EXPECT_EQ(listing(dest_), (std::vector<std::string>{"a", "b"}));
  // Exactly the room left is enough.
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  EXPECT_OK(unpack({file("a", mib), file("b", mib)}, small));
  // A free-space figure that cannot be read ends the unpack at once.
  UnpackLimits broken{.freeSpace = [](const std::string&) -> core::Result<uint64_t> {
                        return std::unexpected(core::NewError("statvfs failed"));
                      },
                      .margin = 0};
  // The error from the callback comes through with its text unchanged, even for a one-byte file.
  err = unpack({file("a", "x")}, broken);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "statvfs failed");
}

TEST_F(UntarTest, FailsOnAnArchiveThatIsNotTarGz) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before UntarGz opens it.
  std::ofstream(archive_, std::ios::binary) << "not a gzip stream at all";
  EXPECT_ERR(UntarGz(archive_, dest_));
  // A truncated archive fails too.
  std::string data(200000, 'x');
  // Fills the data with a varying pattern: 0, 138, 25 and so on, repeating every 251 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  writeTarGz(archive_, {file("a", data)});
  // Half the compressed file keeps its gzip start, so the stream is recognized but ends early.
  fs::resize_file(archive_, fs::file_size(archive_) / 2);
  EXPECT_ERR(UntarGz(archive_, dest_));
}

// Also covers the writer's own rules: a private file mode, no overwriting, and no partial file
// after a failure.
TEST_F(UntarTest, WriterRoundTripsThroughTheUnpacker) {
  fs::create_directories(top_ / "staging/data/policy_versions");
  std::string bulk(3 << 20, '\0');
  // The pattern repeats every 253 bytes, which does not divide a power-of-two block size, so a
  // lost or repeated block would shift it and fail the final comparison.
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>((i * 131) % 253);
  std::ofstream(top_ / "staging/config.json") << "{}";
  std::ofstream(top_ / "staging/data/policy_versions/v2.json") << "v2";
  std::ofstream(top_ / "staging/snapshot", std::ios::binary) << bulk;
  fs::permissions(top_ / "staging/config.json", fs::perms(0600));
  // Archive names are independent of the source paths: staging/snapshot is stored as
  // qdrant/snapshot.
  const std::vector<ArchiveItem> items{
      {"config.json", top_ / "staging/config.json"},
      {"data/policy_versions/v2.json", top_ / "staging/data/policy_versions/v2.json"},
      {"qdrant/snapshot", top_ / "staging/snapshot"},
  };
  const std::string tmp = top_ / "out.tar.gz.tmp";
  ::umask(0);  // the archive's mode must not depend on the umask
  core::Error err = WriteBackupArchive(tmp, items);
  ::umask(022);
  // Checked after the umask is back at 022, because a fatal failure returns at once and would
  // leave the whole process at 0.
  ASSERT_OK(err);
  // With the umask at 0 nothing is masked off, so 0600 has to come from the writer itself.
  EXPECT_EQ(backupPermOf(tmp), 0600u);
  ASSERT_OK(UntarGz(tmp, dest_));
  // The items name files only; the folders data, data/policy_versions and qdrant come into being
  // on unpacking.
  EXPECT_EQ(listing(dest_), (std::vector<std::string>{"config.json", "data", "data/policy_versions",
                                                      "data/policy_versions/v2.json", "qdrant", "qdrant/snapshot"}));
  EXPECT_EQ(backupReadFile(dest_ / "config.json"), "{}");
  EXPECT_EQ(backupPermOf(dest_ / "config.json"), 0600u);
  EXPECT_EQ(backupReadFile(dest_ / "qdrant/snapshot"), bulk);

  // An existing temporary name is refused and left alone.
  err = WriteBackupArchive(tmp, items);
  ASSERT_ERR_IS(err, core::ErrExist);
  EXPECT_TRUE(fs::exists(tmp));

  // A source that is missing or a link fails, and the temporary file is gone.
  fs::create_symlink(top_ / "staging/config.json", top_ / "staging/link");
  for (const char* bad : {"missing", "link"}) {
    SCOPED_TRACE(bad);
    const std::string tmp2 = top_ / "second.tmp";
    // The bad source comes after a valid item, so failure on a later item is covered too.
    EXPECT_ERR(WriteBackupArchive(tmp2, {items[0], {"x", top_ / "staging" / bad}}));
    // Both rounds use this same name, so a file left by the first would make the second fail for
    // another reason.
    EXPECT_FALSE(fs::exists(tmp2));
  }
}

// The extension must be lower-case .json, which drops z.JSON, but the connected.json exclusion
// ignores case, which drops CONNECTED.json. Folders are skipped even when named like a file, and
// subfolders are not searched.
TEST(DataJSONFiles, ListsJSONFilesButNeverTheConnectionSecrets) {
  auto made = platform::MkdirTemp("", "vemo-datajson-*");
  ASSERT_OK(made);
  const fs::path dir = *made;
  for (const char* name : {"manifest.json", "a.json", "connected.json", "Connected.JSON", "CONNECTED.json", "notes.txt",
                           "b.json.tmp", "z.JSON"})
    std::ofstream(dir / name) << "{}";
  fs::create_directory(dir / "policy_versions.json");
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub/inner.json") << "{}";
  EXPECT_EQ(DataJSONFiles(dir), (std::vector<std::string>{dir / "a.json", dir / "manifest.json"}));
  // A missing folder gives an empty list and not an error.
  EXPECT_TRUE(DataJSONFiles(dir / "missing").empty());
  fs::remove_all(dir);
}

// The order is config.json, policy.json, the JSON files of data, policy_versions, then the
// snapshot.
TEST(BackupArchiveItems, ListsTheStagingFolderInArchiveOrder) {
  auto made = platform::MkdirTemp("", "vemo-items-*");
  ASSERT_OK(made);
  const fs::path st = *made;
  fs::create_directories(st / "data/policy_versions/sub");
  for (const char* name : {"config.json", "policy.json", "data/b.json", "data/a.json", "data/connected.json",
                           "data/notes.txt", "data/policy_versions/v1.json", "data/policy_versions/run.LOG",
                           "data/policy_versions/sub/v2.json", "data/policy_versions/z.txt"})
    std::ofstream(st / name) << "x";
  // The snapshot file is not created here: building the list needs its path and name, not its
  // content.
  const QdrantSnapshot snap{(st / "snapfile").string(), "notes-1.snapshot"};
  auto items = BackupArchiveItems(st, snap);
  ASSERT_OK(items);
  std::vector<std::string> names, paths;
  for (const auto& item : *items) {
    names.push_back(item.name);
    paths.push_back(item.path);
  }
  // The JSON filter holds for data itself, so data/notes.txt is missing, but not for
  // policy_versions, where z.txt is kept and run.LOG is dropped. Sorting is by whole path, which
  // puts sub/v2.json before v1.json.
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "policy.json", "data/a.json", "data/b.json",
                                             "data/policy_versions/sub/v2.json", "data/policy_versions/v1.json",
                                             "data/policy_versions/z.txt", "qdrant/notes-1.snapshot"}));
  EXPECT_EQ(paths.front(), st / "config.json");
  EXPECT_EQ(paths[4], st / "data/policy_versions/sub/v2.json");
  EXPECT_EQ(paths.back(), snap.path);

  // Without the optional parts: config.json and the snapshot only.
  fs::remove(st / "policy.json");
  fs::remove_all(st / "data");
  items = BackupArchiveItems(st, snap);
  ASSERT_OK(items);
  // Fatal, so that the two indexed reads below stay in range.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].name, "config.json");
  EXPECT_EQ((*items)[1].name, "qdrant/notes-1.snapshot");
  fs::remove_all(st);
}

class QdrantSnapshotTest : public ::testing::Test {
 protected:
  using Q = demo::QdrantStandIn;
  void SetUp() override {
    auto made = platform::MkdirTemp("", "vemo-snaptmp-*");
    ASSERT_OK(made);
    tmp_ = *made;
    auto q = Q::Start();  // its own snapshot folder stays out of tmp_
    ASSERT_OK(q);
    q_ = std::move(*q);
    env_.emplace("TMPDIR", tmp_.c_str());
    // The space in the name means it has to be escaped in request paths.
    ASSERT_OK(q_->CreateCollection("my notes", 4));
  }
  void TearDown() override {
    q_.reset();
    env_.reset();
    fs::remove_all(tmp_);
  }
  // Snapshot files the stand-in holds for the collection.
  size_t onQdrant() const {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(q_->SnapshotDir()))
      if (e.is_regular_file()) ++n;
    return n;
  }

  fs::path tmp_;
  // Optional so that the override can begin partway through SetUp and end in TearDown.
  std::optional<testsupport::ScopedEnv> env_;
  std::unique_ptr<Q> q_;
};

TEST_F(QdrantSnapshotTest, DownloadsAPrivateCopyAndDeletesOnQdrant) {
  // The extra slashes check that a base address with trailing slashes still gives working request
  // paths.
  auto snap = TakeQdrantSnapshot(core::Context::Background(), q_->URL() + "//", "my notes");
  ASSERT_OK(snap);
  EXPECT_FALSE(snap->name.empty());
  EXPECT_EQ(fs::path(snap->path).parent_path(), tmp_);
  EXPECT_TRUE(fs::path(snap->path).filename().string().starts_with("vemo-qdrant-snapshot-"));
  EXPECT_EQ(backupPermOf(snap->path), 0600u);
  // Taking a snapshot leaves the server's copy in place; removing it is a separate call that the
  // caller makes.
  ASSERT_EQ(onQdrant(), 1u);
  // The download is the stand-in's snapshot, byte for byte.
  for (const auto& e : fs::recursive_directory_iterator(q_->SnapshotDir()))
    if (e.is_regular_file()) {
      EXPECT_EQ(backupReadFile(e.path()), backupReadFile(snap->path));
    }
  ASSERT_EQ(q_->Calls(Q::kCreateSnapshot), 1);

  DeleteQdrantSnapshot(q_->URL(), "my notes", snap->name);
  EXPECT_EQ(q_->Calls(Q::kDeleteSnapshot), 1);
  EXPECT_EQ(onQdrant(), 0u);
  DeleteQdrantSnapshot(q_->URL(), "my notes", "");      // nothing to delete: no call
  DeleteQdrantSnapshot(q_->URL(), "my notes", "gone");  // a failure is ignored
  // The count moves from 1 to 2: the empty name sends nothing, the unknown name sends one request.
  EXPECT_EQ(q_->Calls(Q::kDeleteSnapshot), 2);
}

// Each case breaks one step of the exchange and checks the message, the local folder and the
// server's copies.
TEST_F(QdrantSnapshotTest, FailuresLeaveNoLocalFile) {
  struct Case {
    const char* what;
    std::function<void(Q&)> arrange;
    std::string collection;
    // Compared with the start of the message, so the server's own text after it may vary.
    std::string prefix;
    // 0 when creation fails, 1 once the snapshot exists and the download is what fails.
    size_t leftOnQdrant;
  };
  const std::vector<Case> cases{
      {"create fails", [](Q& q) { q.FailWith(Q::kCreateSnapshot, 0, 500, "disk full"); }, "my notes",
       "qdrant snapshot: status 500: ", 0},
      {"no such collection", [](Q&) {}, "missing", "qdrant snapshot: status 404: ", 0},
      {"create dropped", [](Q& q) { q.SetFault(Q::kCreateSnapshot, {.Drop = true}); }, "my notes",
       "The search index closed the connection.", 0},
      {"download fails", [](Q& q) { q.FailWith(Q::kDownloadSnapshot, 0, 500, "lost"); }, "my notes",
       "qdrant snapshot download: status 500: ", 1},
      {"download dropped", [](Q& q) { q.SetFault(Q::kDownloadSnapshot, {.Drop = true}); }, "my notes",
       "The search index closed the connection while a copy of the collection was being received.", 1},
      {"download cut short", [](Q& q) { q.SetFault(Q::kDownloadSnapshot, {.TruncateAfter = 10}); }, "my notes", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases may leave a snapshot on the server, so the count has to start from zero each
    // time.
    for (const auto& e : fs::directory_iterator(q_->SnapshotDir())) fs::remove_all(e.path());
    q_->ClearFaults(Q::kCreateSnapshot);
    q_->ClearFaults(Q::kDownloadSnapshot);
    c.arrange(*q_);
    auto snap = TakeQdrantSnapshot(core::Context::Background(), q_->URL(), c.collection);
    ASSERT_ERR(snap);
    EXPECT_TRUE(snap.error().message().starts_with(c.prefix)) << snap.error().message();
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a temporary file stayed";
    EXPECT_EQ(onQdrant(), c.leftOnQdrant);  // a failed download's snapshot stays on Qdrant
  }
}

}  // namespace
}  // namespace vemo::server
