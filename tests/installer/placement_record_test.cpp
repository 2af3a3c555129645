// Placement records: the written form, validation, matching and the safe
// read of a record file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/installer/placement_record.h"
#include "internal/installer/placement_record_json.h"
#include "tests/installer/acl_fixture.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using testing_placement::osHooks;
using testing_placement::testManifest;

// Builds placement records from the test payload's manifest and follows them through writing,
// decoding, validation, matching and reading from disk. A record is made by newPlacementRecord,
// turned into bytes by marshalPlacementRecord and taken back by decodePlacementRecord, and the
// same field rules hold in both directions. Reading a file adds checks on its kind, mode, ACL and
// size before the bytes are decoded; whether the record belongs to this target and build is a
// separate question, put to requireMatchingPlacementRecord. The manifest of the test payload must
// be on disk before these tests run.
TEST(PlacementRecord, WrittenFormIsStableAndReadsBack) {
  payloadformat::Manifest m = testManifest();
  // The root is cleaned when the record is made: the double slash collapses, vemo/.. cancels out
  // and the last slash goes, while the blank inside the name stays.
  placementRecord r = newPlacementRecord("/home/u/.local/share//vemo/../VE MO/", "incomplete", m);
  EXPECT_EQ(r.InstallRoot, "/home/u/.local/share/VE MO");
  auto a = marshalPlacementRecord(r);
  auto b = marshalPlacementRecord(newPlacementRecord("/home/u/.local/share/VE MO", "incomplete", m));
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Byte equality matters beyond this test: the target tests compare record files on disk with
  // freshly marshalled bytes.
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->starts_with("{\n  \"schema\": 1,\n  \"kind\": \"vemo-b2-placement\",\n  \"state\": \"incomplete\",\n"
                             "  \"install_root\": \"/home/u/.local/share/VE MO\",\n  \"goos\": \"linux\",\n"));
  EXPECT_TRUE(a->ends_with("  \"total_size\": " + std::to_string(m.TotalSize) + "\n}\n"));
  auto back = decodePlacementRecord(*a);
  ASSERT_OK(back);
  EXPECT_EQ(*back, r);
  // Blanks after the value are accepted, so the refusals of trailing content below come from what
  // follows the record and not from its mere presence.
  EXPECT_OK(decodePlacementRecord(*a + " \n\t"));
}

TEST(PlacementRecord, DecodingAndValidationInOrder) {
  payloadformat::Manifest m = testManifest();
  const std::string good = *marshalPlacementRecord(newPlacementRecord("/t/VE MO", "payload_placed", m));
  // Each case starts from a valid record and alters one field, so the message can only come from
  // the rule for that field.
  auto changed = [&m](const std::function<void(placementRecord&)>& change) {
    placementRecord r = newPlacementRecord("/t/VE MO", "payload_placed", m);
    change(r);
    return r;
  };
  std::string extra = good;
  // Offset 2 is just behind the opening brace and its line break, so the result is still valid
  // JSON and only the unknown key can be refused.
  extra.insert(2, "\"extra\": 1,");
  // The oversized input is a good record padded with blanks, which decoding otherwise allows, so
  // its length of 16,385 bytes is the only thing wrong with it. A second value and a stray bracket
  // get different messages because the first parses as JSON and the second does not.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } decoded[] = {
      {"16,385 bytes", good + std::string(16385 - good.size(), ' '), "placement record is too large"},
      {"empty", "", "decode placement record: EOF"},
      {"extra key", extra, "decode placement record: json: unknown field \"extra\""},
      {"second value", good + "{}", "placement record contains a second JSON value"},
      {"broken trailer", good + "]", "decode placement record trailer: invalid character ']' looking for beginning of value"},
  };
  for (const Case& c : decoded) {
    auto got = decodePlacementRecord(c.bytes);
    ASSERT_ERR(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // The limits are probed from just outside or with near misses: a build text of 65 characters,
  // 129 files, one byte over MaxTotalBytes. The commit has twelve hex digits in upper case, while
  // twelve lower-case ones are written without complaint in ReadingARecordFile.
  struct VCase {
    std::string name;
    placementRecord record;
    std::string want;
  } validated[] = {
      {"kind", changed([](placementRecord& r) { r.Kind = "other"; }), "placement record schema or kind is not recognized"},
      {"schema", changed([](placementRecord& r) { r.Schema = 2; }), "placement record schema or kind is not recognized"},
      {"state", changed([](placementRecord& r) { r.State = "done"; }), "placement record state \"done\" is not recognized"},
      {"trailing slash", changed([](placementRecord& r) { r.InstallRoot = "/t/VE MO/"; }),
       "placement record install_root must be a clean absolute path"},
      {"dot-dot", changed([](placementRecord& r) { r.InstallRoot = "/t/../VE MO"; }),
       "placement record install_root must be a clean absolute path"},
      {"relative", changed([](placementRecord& r) { r.InstallRoot = "VE MO"; }),
       "placement record install_root must be a clean absolute path"},
      {"blank", changed([](placementRecord& r) { r.InstallRoot = " "; }),
       "placement record install_root must be a clean absolute path"},
      {"target", changed([](placementRecord& r) { r.GOARCH = "arm64"; }),
       "placement record has unsupported target linux/arm64"},
      {"commit", changed([](placementRecord& r) { r.AppCommit = "ABCDEF012345"; }), "placement record app_commit is invalid"},
      {"build", changed([](placementRecord& r) { r.InstallerBuild = std::string(65, 'b'); }),
       "placement record installer metadata is invalid"},
      {"identity", changed([](placementRecord& r) { r.PayloadIdentity = "x"; }),
       "placement record payload_identity is invalid"},
      {"count", changed([](placementRecord& r) { r.FileCount = 129; }), "placement record file_count is invalid"},
      {"size", changed([](placementRecord& r) { r.TotalSize = payloadformat::MaxTotalBytes + 1; }),
       "placement record total_size is invalid"},
  };
  for (const VCase& c : validated) {
    EXPECT_EQ(validatePlacementRecord(c.record).message(), c.want) << c.name;
    // Never written, never accepted when read.
    EXPECT_EQ(marshalPlacementRecord(c.record).error().message(), c.want) << c.name;
    // The plain JSON writer applies no placement rules, which is the way to get bytes of an
    // invalid record here, as marshalPlacementRecord has just refused to produce them.
    std::string bytes = *core::json::MarshalIndent(c.record);
    EXPECT_EQ(decodePlacementRecord(bytes).error().message(), c.want) << c.name;
  }
}

TEST(PlacementRecord, MatchingNeedsEveryFieldExactly) {
  payloadformat::Manifest m = testManifest();
  placementRecord r = newPlacementRecord("/t/VE MO", "incomplete", m);
  EXPECT_OK(requireMatchingPlacementRecord(r, "/t/VE MO", "incomplete", m));
  // The target is cleaned before the comparison, so another spelling of the same path still
  // matches.
  EXPECT_OK(requireMatchingPlacementRecord(r, "/t//VE MO/", "incomplete", m));
  const std::string mismatch = "existing installer record does not match this target, commit, build, or payload identity";
  // One message serves every kind of mismatch; each check below changes a single input to show
  // that it alone is enough.
  payloadformat::Manifest other = m;
  other.AppCommit = "ffffffffffff";
  EXPECT_EQ(requireMatchingPlacementRecord(r, "/t/VE MO", "incomplete", other).message(), mismatch);
  other = m;
  other.PayloadIdentity = std::string(64, '0');
  EXPECT_EQ(requireMatchingPlacementRecord(r, "/t/VE MO", "incomplete", other).message(), mismatch);
  // Letter case counts in the path: "ve mo" is another target.
  EXPECT_EQ(requireMatchingPlacementRecord(r, "/t/ve mo", "incomplete", m).message(), mismatch);
  EXPECT_EQ(requireMatchingPlacementRecord(r, "/t/VE MO", "payload_placed", m).message(), mismatch);
}

// Walks readPlacementRecord through a missing file, a good one and a row of refusals. A missing
// file is a success without a value, which callers must tell apart from an error.
TEST(PlacementRecord, ReadingARecordFile) {
  vemo::testing::TempDir tmp;
  payloadformat::Manifest m = testManifest();
  const std::string good = *marshalPlacementRecord(newPlacementRecord("/t/VE MO", "incomplete", m));
  const std::string path = tmp.path() + "/.vemo-installer-b2-incomplete.json";
  // The old entry is removed first because a case may have left a folder or a link at this path;
  // writing through the link would reach /etc/hostname. The mode is set explicitly since a new
  // file's mode depends on the umask.
  auto write = [&path](const std::string& bytes, mode_t mode) {
    fs::remove_all(path);
    std::ofstream(path) << bytes;
    fs::permissions(path, fs::perms(mode));
  };

  auto missing = readPlacementRecord(path, osHooks());
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  write(good, 0600);
  auto read = readPlacementRecord(path, osHooks());
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  // The first star opens the result, the second the optional record inside it.
  EXPECT_EQ(**read, newPlacementRecord("/t/VE MO", "incomplete", m));

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string wantPrefix;
  } cases[] = {
      {"folder", [&] { fs::remove_all(path); fs::create_directory(path); },
       "installer record " + path + " is not a regular file"},
      {"link", [&] { fs::remove_all(path); fs::create_symlink("/etc/hostname", path); },
       "installer record " + path + " is not a regular file"},
      {"readable by others", [&] { write(good, 0644); }, path + " mode is 0644, expected exactly 0600"},
      {"ACL entry",
       [&] {
         write(good, 0600);
         using platform::ACLTag;
         using testing_acl::entry;
         // A mask of 0 keeps the group bits at 0, so the mode still reads 0600 and the mode check
         // has nothing to object to. Only a look at the ACL itself finds the extra entry for user
         // 65534.
         ASSERT_OK(platform::WriteACL(path, platform::ACLKind::Access,
                                      {entry(ACLTag::UserObj, 6), entry(ACLTag::User, 4, 65534),
                                       entry(ACLTag::GroupObj, 0), entry(ACLTag::Mask, 0), entry(ACLTag::Other, 0)}));
       },
       path + " has "},
      {"16,385 bytes", [&] { write(std::string(16385, ' '), 0600); }, "installer record " + path + " has an invalid size"},
      {"empty", [&] { write("", 0600); }, "validate installer record " + path + ": decode placement record: EOF"},
      {"extra key",
       [&] {
         std::string extra = good;
         extra.insert(2, "\"x\": 1,");
         write(extra, 0600);
       },
       "validate installer record " + path + ": decode placement record: json: unknown field \"x\""},
  };
  // The prefixes tell which stage refused: 16,385 blanks stop at the file's size, whereas an empty
  // file gets past that and fails in decoding with EOF.
  for (const Case& c : cases) {
    c.setup();
    auto got = readPlacementRecord(path, osHooks());
    ASSERT_ERR(got) << c.name;
    // Only the start is compared, since the ACL case fixes no more than the path and the words
    // that follow it.
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << c.name << ": " << got.error().message();
  }
  // A record of another build reads fine and fails only the match.
  payloadformat::Manifest other = m;
  other.AppCommit = "ffffffffffff";
  write(*marshalPlacementRecord(newPlacementRecord("/t/VE MO", "incomplete", other)), 0600);
  auto foreign = readPlacementRecord(path, osHooks());
  ASSERT_OK(foreign);
  EXPECT_ERR(requireMatchingPlacementRecord(**foreign, "/t/VE MO", "incomplete", m));
}

}  // namespace
}  // namespace vemo::installer
