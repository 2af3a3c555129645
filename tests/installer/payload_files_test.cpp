// Staging, publication and verification of payload files, the payload's
// folders and its access modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>
#include <functional>
#include <string>

#include "internal/core/crypto.h"
#include "internal/installer/payload_files.h"
#include "tests/installer/acl_fixture.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using testing_placement::listing;
using testing_placement::modeOf;
using testing_placement::osHooks;
using testing_placement::testManifest;

// The result refers into m, so the manifest must outlive it. A path that is not listed gives a
// shared empty record instead of a failure, and shows up only later as a mismatch.
const payloadformat::File& recordOf(const payloadformat::Manifest& m, std::string_view path) {
  for (const auto& f : m.Files) {
    if (f.Path == path) return f;
  }
  static payloadformat::File none;
  return none;
}


// Each call opens the folder anew and hands the tree to the caller. Tests that need an altered
// source pass the folder of their own copy, which leaves the shared fixture alone.
rootPayloadTree source(const std::string& folder = testing_placement::kPayloadFolder) {
  auto t = rootPayloadTree::Open(folder);
  EXPECT_OK(t);
  return std::move(*t);
}

// An empty target with the payload's folders made.
std::string preparedTarget(const std::string& base, const payloadformat::Manifest& m) {
  std::string target = base + "/VE MO";
  fs::create_directory(target);
  // create_directory makes one level at a time, so this loop relies on payloadDirectories naming
  // parents first: runtime has to exist before runtime/pdftext-linux-amd64.
  for (const auto& rel : payloadDirectories(m)) fs::create_directory(target + "/" + rel);
  return target;
}

// A later run can find the stage of an interrupted one only if it works out the same name from the
// record alone, so the exact recipe is pinned here.
TEST(PayloadFiles, StageNameDependsOnPathAndDigestOnly) {
  payloadformat::File f{"bin/qdrant", 10, std::string(64, 'a'), true};
  std::string input = "bin/qdrant";
  // The zero byte separates path and digest in the hashed input. It is pushed as a character
  // because appending the literal "\0" would add nothing.
  input.push_back('\0');
  input += std::string(64, 'a');
  EXPECT_EQ(payloadFileStageName(f), ".vemo-installer-b2-file-stage-" + core::SHA256Hex(input));
  payloadformat::File other = f;
  // Size and the executable flag do not enter the name, so the same name says nothing about a
  // stage's length; that has to be checked on the file.
  other.Size = 11;
  other.Executable = false;
  EXPECT_EQ(payloadFileStageName(other), payloadFileStageName(f));
  other.SHA256 = std::string(64, 'b');
  EXPECT_NE(payloadFileStageName(other), payloadFileStageName(f));
}

TEST(PayloadFiles, DirectoriesShallowFirstThenByteOrder) {
  payloadformat::Manifest m = testManifest();
  // Depth decides before spelling, so third_party comes ahead of runtime/pdftext-linux-amd64.
  // Within one depth the order is by byte value, which puts the capitals of INFO before bin.
  EXPECT_EQ(payloadDirectories(m),
            (std::vector<std::string>{"INFO", "bin", "runtime", "third_party", "runtime/pdftext-linux-amd64",
                                      "third_party/cxx", "third_party/pdftext", "third_party/qdrant"}));
  // Files at the top level need no folder of their own, so the list is empty.
  payloadformat::Manifest flat;
  flat.Files = {{"a", 0, "", false}, {"b", 0, "", false}};
  EXPECT_TRUE(payloadDirectories(flat).empty());
  // Folders come first and files after them: 8 folders take indexes 0 to 7, so index 8 is the
  // first file, and 28 entries leave 20 files.
  auto rel = payloadRelativePaths(m);
  ASSERT_EQ(rel.size(), 28u);
  EXPECT_EQ(rel[8], "INFO/BUILD-INFO.txt");
}

TEST(PayloadFiles, PlacesEveryFilePrivateAndASecondRunChangesNothing) {
  vemo::testing::TempDir tmp;
  payloadformat::Manifest m = testManifest();
  std::string target = preparedTarget(tmp.path(), m);
  rootPayloadTree src = source();
  for (const auto& f : m.Files) ASSERT_OK(placeOnePayloadFile(target, src, f, osHooks())) << f.Path;
  EXPECT_OK(verifyPayloadFileSet(target, m.Files, osHooks()));
  for (const auto& f : m.Files) EXPECT_EQ(modeOf(target + "/" + f.Path), 0600u) << f.Path;
  // Once a file stands at its final name, its stage name must be gone from every folder, not just
  // from the top one.
  for (const auto& [path, info] : listing(target)) {
    EXPECT_EQ(fs::path(path).filename().string().find(".vemo-installer-b2-file-stage-"), std::string::npos) << path;
  }
  // Files that are already complete must be recognised and left alone, so repeating the whole
  // placement gives the same listing.
  auto before = listing(target);
  for (const auto& f : m.Files) ASSERT_OK(placeOnePayloadFile(target, src, f, osHooks()));
  EXPECT_EQ(listing(target), before);
}

// Placement of one file starts here from different leftovers at its two names, the final one and
// the stage. It either finishes the job or refuses with an exact message and leaves what it found
// untouched.
TEST(PayloadFiles, EachStateOfOneFile) {
  payloadformat::Manifest m = testManifest();
  const payloadformat::File& vemo = recordOf(m, "VEMO");
  const std::string original = testing_placement::kPayloadFolder + "/VEMO";
  struct Case {
    std::string name;
    // Receives both paths and builds the starting state before placement runs.
    std::function<void(const std::string& final, const std::string& stage)> setup;
    // Empty: placed, no stage left. Else the refusal, and nothing changed.
    std::function<std::string(const std::string& final, const std::string& stage)> want;
    bool stageStays = false;
  } cases[] = {
      {"absent", [](const std::string&, const std::string&) {}, nullptr},
      {"complete stage from an interrupted run",
       [&](const std::string&, const std::string& stage) { fs::copy_file(original, stage); }, nullptr},
      {"final and a byte-exact stage",
       [&](const std::string& fin, const std::string& stage) {
         // The stage is a separate copy and not a second link to the final file, so its bytes are
         // what allow it to be removed.
         fs::copy_file(original, fin);
         fs::copy_file(original, stage);
       },
       nullptr},
      {"empty stage",
       [](const std::string&, const std::string& stage) { std::ofstream(stage).flush(); },
       [&](const std::string&, const std::string& stage) {
         // A stage is taken over only when it is complete. A short one is neither continued nor
         // replaced, and the message names both sizes.
         return "existing payload stage for VEMO is not resumable: " + stage + " size is 0, expected " +
                std::to_string(vemo.Size) + "; refusing to overwrite";
       }},
      {"stage is a link",
       [&](const std::string&, const std::string& stage) { fs::create_symlink(original, stage); },
       [](const std::string&, const std::string&) { return std::string("payload stage for VEMO is not a regular file"); }},
      {"final one byte short",
       [&](const std::string& fin, const std::string&) {
         // Losing one byte makes the length differ from the record, so the refusal speaks of size
         // and not of content.
         fs::copy_file(original, fin);
         fs::resize_file(fin, static_cast<uintmax_t>(vemo.Size - 1));
       },
       [&](const std::string& fin, const std::string&) {
         return fin + " size is " + std::to_string(vemo.Size - 1) + ", expected " + std::to_string(vemo.Size) +
                "; refusing to overwrite";
       }},
      {"final one byte changed",
       [&](const std::string& fin, const std::string&) {
         fs::copy_file(original, fin);
         // Opening for both reading and writing keeps the existing content, and put replaces just
         // the first byte. The length still matches, so only a comparison of the content can find
         // the change.
         std::fstream(fin, std::ios::in | std::ios::out | std::ios::binary).put('#');
       },
       [](const std::string& fin, const std::string&) {
         return fin + " bytes differ from the embedded payload; refusing to overwrite";
       }},
      {"folder at the final name", [](const std::string& fin, const std::string&) { fs::create_directory(fin); },
       [](const std::string& fin, const std::string&) { return fin + " must be a regular file"; }},
      {"link at the final name",
       [&](const std::string& fin, const std::string&) { fs::create_symlink(original, fin); },
       [](const std::string& fin, const std::string&) { return fin + " must be a regular file"; }},
      {"final and a damaged stage",
       [&](const std::string& fin, const std::string& stage) {
         fs::copy_file(original, fin);
         // The word written is 7 bytes long, which is the size the message below reports. A good
         // final file does not excuse a stage that cannot be recognised: the run still refuses and
         // keeps both.
         std::ofstream(stage) << "partial";
       },
       [&](const std::string&, const std::string& stage) {
         return "completed payload has an unrecognized stage file: " + stage + " size is 7, expected " +
                std::to_string(vemo.Size) + "; refusing to overwrite";
       }},
  };
  for (const Case& c : cases) {
    vemo::testing::TempDir tmp;
    std::string target = preparedTarget(tmp.path(), m);
    const std::string fin = target + "/VEMO";
    const std::string stage = target + "/" + payloadFileStageName(vemo);
    c.setup(fin, stage);
    // Taken after the setup, so a refusal is measured against the prepared state and not against
    // an empty target.
    auto before = listing(target);
    core::Error err = placeOnePayloadFile(target, source(), vemo, osHooks());
    // An empty function in the table stands for success, so it must be tested before it is called.
    if (!c.want) {
      EXPECT_OK(err) << c.name;
      EXPECT_OK(verifyPlacedRegularFile(fin, vemo, osHooks())) << c.name;
      // symlink_status does not follow links, so even a dangling link left at the stage name would
      // count as existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(stage))) << c.name;
      continue;
    }
    ASSERT_ERR(err) << c.name;
    EXPECT_EQ(err.message(), c.want(fin, stage)) << c.name;
    EXPECT_EQ(listing(target), before) << c.name;
  }
}

TEST(PayloadFiles, ASourceLongerThanItsRecordLeavesNoStage) {
  vemo::testing::TempDir tmp;
  payloadformat::Manifest m = testManifest();
  std::string changed = tmp.path() + "/source";
  fs::copy(testing_placement::kPayloadFolder, changed, fs::copy_options::recursive);
  // The record still carries the size from the manifest, while the source file is now 4 bytes
  // longer. The tree opens normally, and the difference comes to light while the file is being
  // staged.
  std::ofstream(changed + "/config.json", std::ios::app) << "more";
  std::string target = preparedTarget(tmp.path(), m);
  auto before = listing(target);
  core::Error err = placeOnePayloadFile(target, source(changed), recordOf(m, "config.json"), osHooks());
  EXPECT_EQ(err.message(), "stage payload file config.json: embedded file changed after payload validation");
  // The failure comes during staging, so whatever had been written by then must be cleared away
  // again.
  EXPECT_EQ(listing(target), before);
}

TEST(PayloadFiles, WithoutHardLinksTheCompleteStageStays) {
  vemo::testing::TempDir tmp;
  payloadformat::Manifest m = testManifest();
  std::string target = preparedTarget(tmp.path(), m);
  placementHooks hooks = osHooks();
  // EPERM is what link reports on a file system without hard links. Only this hook is replaced, so
  // staging runs as usual and the failure falls on publication alone.
  hooks.Link = [](const std::string& a, const std::string& b) { return core::NewLinkError("link", a, b, EPERM); };
  const payloadformat::File& rec = recordOf(m, "bin/qdrant");
  core::Error err = placeOnePayloadFile(target, source(), rec, hooks);
  ASSERT_ERR(err);
  // Only the start is compared, because the rest holds temporary paths and the system's own error
  // text.
  EXPECT_TRUE(err.message().starts_with(
      "publish payload file bin/qdrant without overwrite (hard-link publication is required): link "))
      << err.message();
  const std::string stage = target + "/bin/" + payloadFileStageName(rec);
  // The stage must be whole and private although publication failed, since that is what lets the
  // next run use it without copying again.
  EXPECT_OK(verifyPlacedRegularFile(stage, rec, osHooks()));
  EXPECT_EQ(modeOf(stage), 0600u);
  // The next run links the stage it finds.
  ASSERT_OK(placeOnePayloadFile(target, source(), rec, osHooks()));
  EXPECT_FALSE(fs::exists(stage));
}

TEST(PayloadFiles, DirectoryGuardsStopAtTheFirstMissingFolder) {
  vemo::testing::TempDir tmp;
  payloadformat::Manifest m = testManifest();
  std::string target = tmp.path() + "/VE MO";
  // INFO and bin are the first two folders in payloadDirectories order, so runtime is the first
  // one missing and the one the error has to name.
  fs::create_directories(target + "/INFO");
  fs::create_directories(target + "/bin");
  auto guards = openPayloadDirectoryGuards(target, m);
  ASSERT_ERR(guards);
  EXPECT_TRUE(guards.error().message().starts_with("hold payload directory runtime: ")) << guards.error().message();
  fs::create_directory(tmp.path() + "/2");
  // A second base folder keeps the half-made target above out of this part.
  auto all = openPayloadDirectoryGuards(preparedTarget(tmp.path() + "/2", m), m);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 8u);
  // Guards follow the payloadDirectories order, so index 4 is the first folder of the second
  // level.
  EXPECT_EQ((*all)[4]->path(), tmp.path() + "/2/VE MO/runtime/pdftext-linux-amd64");
}

TEST(PayloadFiles, ModesAppliedAndVerified) {
  vemo::testing::TempDir tmp;
  payloadformat::Manifest m = testManifest();
  std::string target = preparedTarget(tmp.path(), m);
  for (const auto& f : m.Files) ASSERT_OK(placeOnePayloadFile(target, source(), f, osHooks()));
  // Executables are staged 0600 like every file; the modes step makes them 0700.
  EXPECT_ERR(verifyPayloadModes(target, m, osHooks()));
  // Applying the modes also checks them, so success here means the whole target has its final
  // access rights: 0700 for folders and executables, 0600 for other files.
  ASSERT_OK(applyAndVerifyPayloadModes(target, m, osHooks()));
  EXPECT_EQ(modeOf(target + "/VEMO"), 0700u);
  EXPECT_EQ(modeOf(target + "/INFO/README.md"), 0600u);
  EXPECT_EQ(modeOf(target + "/third_party/cxx"), 0700u);

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string contains;
  } cases[] = {
      {"0644 file", [&] { fs::permissions(target + "/config.json", fs::perms(0644)); }, "mode is 0644, expected exactly 0600"},
      {"0755 folder", [&] { fs::permissions(target + "/bin", fs::perms(0755)); }, "mode is 0755, expected exactly 0700"},
      {"ACL entry",
       [&] {
         // A masked-out grant keeps the mode bits at 0600.
         using testing_acl::entry;
         using platform::ACLTag;
         // With a mask present, the group bits of the mode show the mask, here 0, so the file
         // reads as 0600 although user 65534 has an entry. Only reading the ACL itself reveals it.
         // The entry matters because a wider mask would bring the grant into force.
         ASSERT_OK(platform::WriteACL(target + "/INFO/VERSION", platform::ACLKind::Access,
                                      {entry(ACLTag::UserObj, 6), entry(ACLTag::User, 4, 65534),
                                       entry(ACLTag::GroupObj, 0), entry(ACLTag::Mask, 0), entry(ACLTag::Other, 0)}));
       },
       "extended ACL entries, expected none"},
  };
  for (const Case& c : cases) {
    c.spoil();
    core::Error err = verifyPayloadModes(target, m, osHooks());
    ASSERT_ERR(err) << c.name;
    EXPECT_NE(err.message().find(c.contains), std::string::npos) << c.name << ": " << err.message();
    // The rows share one target, so each must be repaired before the next begins. This also shows
    // that applying the modes removes foreign ACL entries and does not merely reset the bits.
    ASSERT_OK(applyAndVerifyPayloadModes(target, m, osHooks())) << c.name;
  }
}

// A child that stages a 128 MiB file and is killed after the copy began;
// the next run must place the file and leave no stage.
const bool kStageKillRegistered = testsupport::RegisterKillChild("stage-large", [](std::string_view arg) {
  // The argument is the parent test's folder, holding source, target and record; the last contains
  // the digest as text.
  std::string dir(arg);
  auto tree = rootPayloadTree::Open(dir + "/source");
  // Ending with an exit code is not ending by SIGKILL, so a child that fails in its preparation
  // cannot pass for a killed one. Codes 3 and 4 tell the two steps apart.
  if (!tree) std::_Exit(3);
  auto bytes = platform::ReadFile(dir + "/record");
  if (!bytes) std::_Exit(4);
  // Path and digest must equal those of the parent's record, or the two processes would work out
  // different stage names.
  payloadformat::File rec{"VEMO", payloadformat::MaxFileBytes, *bytes, true};
  (void)writePayloadStageWithHook(*tree, dir + "/target/" + payloadFileStageName(rec), rec,
                                  [](std::string_view step) {
                                    // The hook has to return for the copy to go on, so the wait of
                                    // 30 ms and the kill run in a detached thread.
                                    if (step == "private") {
                                      // Let part of the copy run, then die mid-copy.
                                      std::thread([] {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                        ::kill(::getpid(), SIGKILL);
                                      }).detach();
                                    }
                                  });
  // Finished before the kill: die anyway, as the crash test requires.
  ::kill(::getpid(), SIGKILL);
});

TEST(PayloadFiles, KilledWhileStagingALargeFile) {
  vemo::testing::TempDir tmp;
  const std::string dir = tmp.path();
  fs::create_directories(dir + "/source");
  fs::create_directories(dir + "/target");
  std::string block(1 << 20, '\0');
  core::Sha256Hasher h;
  {
    // The inner block closes the stream, so the whole source is on disk before the child starts.
    std::ofstream out(dir + "/source/VEMO", std::ios::binary);
    for (int i = 0; i < 128; ++i) {
      // Gives the 128 blocks different first bytes, 0 to 127, so a block that was lost, repeated
      // or out of order would change the digest.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      h.Write(block);
    }
  }
  const std::string digest = h.SumHex();
  // The temporary stream closes at the end of the statement, which puts the digest in the file
  // before the child reads it.
  std::ofstream(dir + "/record") << digest;
  pid_t pid = testsupport::StartKillChild("stage-large", dir);
  ASSERT_TRUE(testsupport::EndedBySIGKILL(pid));
  // Whatever the child reached, no name holds a partial stage.
  payloadformat::File rec{"VEMO", payloadformat::MaxFileBytes, digest, true};
  const std::string stage = dir + "/target/" + payloadFileStageName(rec);
  // The kill can fall before or after the stage name appears. A missing stage is fine, but one
  // that exists must be complete.
  if (fs::exists(stage)) {
    EXPECT_OK(verifyPlacedRegularFile(stage, rec, osHooks()));
  }
  auto tree = rootPayloadTree::Open(dir + "/source");
  ASSERT_OK(tree);
  ASSERT_OK(placeOnePayloadFile(dir + "/target", *tree, rec, osHooks()));
  EXPECT_OK(verifyPlacedRegularFile(dir + "/target/VEMO", rec, osHooks()));
  EXPECT_FALSE(fs::exists(stage));
  // Exactly one entry, VEMO, may remain, which also rules out leftovers under names this test does
  // not know.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/target"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vemo::installer
