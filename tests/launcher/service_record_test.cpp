// The service ownership record's bytes and their parsing.
#include "internal/launcher/service_record.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/launcher/ownership.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

// The round trip is checked both ways, values to bytes and back to the same bytes. Exact bytes
// matter because removeLauncherServiceRecordIfSame deletes a record only when its content equals
// what was verified.
TEST(LauncherServiceRecord, MarshalParsesBackToTheSameValues) {
  const launcherServiceRecord r{4242, "/opt/vemo/bin/qdrant", "linux-start-123456", "qdrant-loopback-telemetry-off-v1"};
  const std::string raw = r.marshal();
  EXPECT_EQ(raw,
            "VEMO_PROCESS_V1\npid=4242\nexecutable=/opt/vemo/bin/qdrant\nstarted=linux-start-123456\n"
            "profile=qdrant-loopback-telemetry-off-v1\n");
  auto back = parseLauncherServiceRecord(raw);
  ASSERT_OK(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->marshal(), raw);
}

TEST(LauncherServiceRecord, ParsingRulesInOrder) {
  // Each fragment carries its own line feed, so a case can reorder, repeat or drop whole lines by
  // joining them differently.
  const std::string pid = "pid=42\n", exe = "executable=/a/b\n", started = "started=linux-start-1\n",
                    profile = "profile=p\n";
  const std::string head = "VEMO_PROCESS_V1\n";
  struct Case {
    // An empty want means the bytes must parse; otherwise it is the exact message expected.
    std::string name, raw, want;
  };
  // Each bad input is built to pass the checks before the one it aims at. The repeated key leaves
  // out the profile, for instance, so the record still has five lines and is refused for its
  // fields, not its line count. One final line feed is optional, but a second makes a sixth, empty
  // line. A value is split from its key at the first '=', so "profile=a=b" gives "a=b". The pid
  // 0x2a would be 42 in hexadecimal and is still refused, and the twenty-digit pid overflows 64
  // bits.
  const Case cases[] = {
      {"fields in another order", head + profile + started + exe + pid, ""},
      {"no final line feed", head + pid + exe + started + "profile=p", ""},
      {"value holding '='", head + pid + exe + started + "profile=a=b\n", ""},
      {"carriage returns", "VEMO_PROCESS_V1\r\npid=42\r\nexecutable=/a/b\r\nstarted=s\r\nprofile=p\r\n",
       "unsupported or malformed service ownership record"},
      {"a second final line feed", head + pid + exe + started + profile + "\n",
       "unsupported or malformed service ownership record"},
      {"other header", "VEMO_PROCESS_V2\n" + pid + exe + started + profile,
       "unsupported or malformed service ownership record"},
      {"legacy form", "4242\n", "unsupported or malformed service ownership record"},
      {"four lines", head + pid + exe + started, "unsupported or malformed service ownership record"},
      {"repeated key", head + pid + pid + exe + started, "malformed service ownership fields"},
      {"unknown key", head + pid + exe + started + "owner=x\n", "malformed service ownership fields"},
      {"no equals sign", head + pid + exe + started + "profile\n", "malformed service ownership fields"},
      {"empty value", head + pid + exe + started + "profile=\n", "malformed service ownership fields"},
      {"pid 1", head + "pid=1\n" + exe + started + profile, "invalid service PID"},
      {"pid with sign", head + "pid=+42\n" + exe + started + profile, "invalid service PID"},
      {"pid not decimal", head + "pid=0x2a\n" + exe + started + profile, "invalid service PID"},
      {"pid too large", head + "pid=99999999999999999999\n" + exe + started + profile, "invalid service PID"},
      {"relative executable", head + pid + "executable=bin/qdrant\n" + started + profile, "invalid service executable"},
      {"trailing separator", head + pid + "executable=/a/b/\n" + started + profile, "invalid service executable"},
      {"carriage return in a value", head + pid + exe + started + "profile=p\r\n", "invalid service ownership fields"},
      {"uncleaned executable", head + pid + "executable=/a/../b\n" + started + profile, "invalid service executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLauncherServiceRecord(c.raw);
    if (c.want.empty()) {
      EXPECT_OK(got);
    } else {
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace vemo::launcher

namespace vemo::launcher {
namespace {

// Lists the temporary and detached names a write or removal can leave beside a record. Only the
// folder itself is searched, not its subfolders, and it must exist, since directory_iterator
// throws otherwise. The order of the names is unspecified.
std::vector<std::string> sideFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find(".detached-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Any failed read gives "<absent>", so a comparison with expected content fails with a readable
// text instead of dereferencing an error.
std::string serviceRecordReadAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "<absent>";
}

TEST(WriteServiceRecordAtomic, PublishesOnceAndNeverReplaces) {
  testing::TempDir dir;
  const std::string path = dir / "data/vemo-qdrant.pid";
  const std::string first = launcherServiceRecord{42, "/a/qdrant", "linux-start-1", "p"}.marshal();
  ASSERT_OK(writeServiceRecordAtomic(path, first));
  EXPECT_EQ(serviceRecordReadAll(path), first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The data folder the record made is private.
  EXPECT_EQ(platform::Lstat(dir / "data")->Perm(), 0700u);
  core::Error again = writeServiceRecordAtomic(path, "other bytes");
  ASSERT_ERR(again);
  // Error 17 is EEXIST on Linux: publishing makes a hard link to the final name, and link fails
  // when that name exists. That is what keeps a second writer from replacing the first record.
  EXPECT_EQ(again.message(), "OWN-RECORD-PUBLISH / OS error 17");
  EXPECT_EQ(launcherOwnershipSupportCode(again), "OWN-RECORD-PUBLISH / OS error 17");
  EXPECT_EQ(serviceRecordReadAll(path), first);
  // Covers both calls: the successful publish and the refused one each clean up their temporary
  // file.
  EXPECT_TRUE(sideFiles(dir / "data").empty());
}

TEST(WriteServiceRecordAtomic, EachFailingStepHasItsCodeAndLeavesNothing) {
  struct Case {
    std::string name, want;
    // Replaces one operation in a set of real ones, so the steps before the failing one do their
    // work on disk.
    std::function<void(persist::fileOps&)> fail;
  };
  // The lambdas hold this by reference, so it has to be declared before the cases and outlive
  // them.
  const core::Error boom = core::NewError("boom");
  const std::vector<Case> cases = {
      {"folder", "OWN-RECORD-DIRECTORY", [&](persist::fileOps& o) { o.mkdirAll = [&](const std::string&, mode_t) { return boom; }; }},
      {"open", "OWN-RECORD-OPEN",
       [&](persist::fileOps& o) {
         o.createExclusive = [&](const std::string&, mode_t) -> core::Result<persist::fileHandlePtr> {
           return std::unexpected(boom);
         };
       }},
      {"publish", "OWN-RECORD-PUBLISH", [&](persist::fileOps& o) { o.link = [&](const std::string&, const std::string&) { return boom; }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a leftover is charged to the step that made it.
    testing::TempDir dir;
    persist::fileOps ops = persist::osFileOps();
    c.fail(ops);
    core::Error err = writeServiceRecordAtomic(dir / "r.pid", "x", ops);
    ASSERT_ERR(err);
    // No "/ OS error" part follows the code here, since boom carries no system error number.
    EXPECT_EQ(err.message(), c.want);
    // The original error stays reachable beneath the support code.
    EXPECT_TRUE(err.Is(boom));
    EXPECT_FALSE(std::filesystem::exists(dir / "r.pid"));
    // This says most for the publish case, where the bytes are already in a temporary file when
    // the link fails.
    EXPECT_TRUE(sideFiles(dir.path()).empty());
  }
}

// The record is set aside under a ".detached-" name, then deleted if its bytes are the verified
// ones or linked back if not. The outcome is judged by the files left in the folder.
TEST(RemoveLauncherServiceRecordIfSame, OnlyTheVerifiedBytesAreDeleted) {
  testing::TempDir dir;
  const std::string path = dir / "vemo-ollama.pid";
  ASSERT_OK(writeServiceRecordAtomic(path, "verified"));
  removeLauncherServiceRecordIfSame(path, "verified");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(sideFiles(dir.path()).empty());
  // Other bytes than those verified: put back under the name, no copy left.
  ASSERT_OK(writeServiceRecordAtomic(path, "newer"));
  removeLauncherServiceRecordIfSame(path, "verified");
  EXPECT_EQ(serviceRecordReadAll(path), "newer");
  EXPECT_TRUE(sideFiles(dir.path()).empty());
  // Nothing there: nothing happens.
  removeLauncherServiceRecordIfSame(dir / "absent.pid", "x");
  EXPECT_TRUE(sideFiles(dir.path()).empty());
  // A copy that cannot be put back stays as evidence, and stops verification.
  persist::fileOps noLink = persist::osFileOps();
  // Putting a record back uses link, which would not overwrite a record published in the meantime.
  // Refusing it leaves the bytes "newer" only in the detached copy.
  noLink.link = [](const std::string&, const std::string&) { return core::NewError("link refused"); };
  removeLauncherServiceRecordIfSame(path, "verified", noLink);
  EXPECT_FALSE(std::filesystem::exists(path));
  // ASSERT rather than EXPECT, because the next line indexes the first element.
  ASSERT_EQ(sideFiles(dir.path()).size(), 1u);
  EXPECT_TRUE(sideFiles(dir.path())[0].starts_with("vemo-ollama.pid.detached-"));
  // Ties the two functions together: what a failed removal leaves behind is what this check finds,
  // and loading a record then stops with OWN-RECORD-SCAN.
  EXPECT_ERR(ensureNoDetachedServiceRecord(path));
}

TEST(EnsureNoDetachedServiceRecord, EvidenceOfThisRecordOnly) {
  testing::TempDir dir;
  // A folder that does not exist yet, as before the first start, holds no evidence and is not an
  // error.
  EXPECT_OK(ensureNoDetachedServiceRecord(dir / "missing/vemo-qdrant.pid"));
  EXPECT_OK(ensureNoDetachedServiceRecord(dir / "vemo-qdrant.pid"));
  // Both services keep their records in one folder, so the match needs the whole record name: a
  // detached ollama copy must not block qdrant.
  dir.Write("vemo-ollama.pid.detached-0123", "x");
  EXPECT_OK(ensureNoDetachedServiceRecord(dir / "vemo-qdrant.pid"));
  dir.Write("vemo-qdrant.pid.detached-abcd", "x");
  core::Error err = ensureNoDetachedServiceRecord(dir / "vemo-qdrant.pid");
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "detached service ownership evidence must be reviewed");
}

}  // namespace
}  // namespace vemo::launcher
