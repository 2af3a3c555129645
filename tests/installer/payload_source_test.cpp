// Payload sources: the embedded manifest's checks, the app folder beside the
// installer and its byte-exact check, the embedded tree. The payload folder
// and its manifest are the ones tests/payloadformat has vemo-payload write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "internal/installer/payload_source.h"
#include "internal/payloadformat/payloadformat_json.h"
#include "internal/platform/file.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;

// Both come from the build folder, so the fixture must have been written before these tests run.
// Tests that alter the payload work on a copy, because the others read the same folder.
const std::string kFixture = std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux";
const std::string kFixtureManifest = std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux.manifest.json";

// A failed read is recorded as a test failure and then gives an empty string, so a failed result
// is not dereferenced.
std::string manifestBytes() {
  auto bytes = platform::ReadFile(kFixtureManifest);
  EXPECT_OK(bytes);
  return bytes ? *bytes : std::string();
}

// Gives a source with a manifest but no tree folder: enough for checking the manifest, while the
// app files have to come from elsewhere.
payloadSource sourceWith(std::string manifest) {
  payloadSource s;
  s.available = true;
  s.manifest = std::move(manifest);
  return s;
}

// These values have to agree with the fixture's manifest, since a different commit alone is enough
// for refusal. Rows that test a mismatch spell out their own set.
const compiledPayloadMetadata kCompiled{"linux", "amd64", "0123456789ab", "0.13.0", "b2-technical-preview"};
const hostPlatform kHost{"linux", "amd64"};
// Start of the messages that wrap errPayloadUnavailable. Standing alone, it is the whole message
// for a source with no file set.
const std::string kLead = "the app files for this installer are not the ones it was built for";

using testing_placement::listing;

TEST(PayloadSource, EmbeddedManifestChecksInOrder) {
  const std::string good = manifestBytes();
  // Relies on the manifest opening with a brace and one white-space character, so offset 2 lies
  // before the first key. The comma at the end of the inserted text joins it to that key.
  auto withKey = [&good] {
    std::string s = good;
    s.insert(2, "\"extra\": true,");
    return s;
  };
  // Decodes the good manifest, changes it and encodes it again. With reidentify the identity is
  // recalculated after the change, so the row is not refused for a stale identity and reaches the
  // check it is about.
  auto reencoded = [&good](const std::function<void(payloadformat::Manifest&)>& change, bool reidentify) {
    payloadformat::Manifest m = *payloadformat::DecodeManifest(good);
    change(m);
    if (reidentify) m.PayloadIdentity = payloadformat::ComputeIdentity(m);
    return *payloadformat::MarshalManifest(m);
  };
  struct Case {
    std::string name;
    payloadSource source;
    compiledPayloadMetadata compiled = kCompiled;
    hostPlatform host = kHost;
    std::string want;  // empty: accepted
    // False just for the row with another host: the payload is there and only the machine is
    // wrong, so that error must not count as an unavailable payload.
    bool wrapsUnavailable = true;
  };
  // Holds good manifest bytes as well as a read error, so the row shows that the error wins.
  payloadSource readFails = sourceWith(good);
  readFails.manifestReadError = core::NewError("disk on fire");
  // Available but without manifest bytes, which is a different state from a default source and has
  // its own message.
  payloadSource absent;
  absent.available = true;
  // A row often breaks more than one rule, so its message also fixes which check runs first. After
  // the JSON value only white space may follow: a further {} is named a second value, while a lone
  // } is reported as a broken trailer.
  std::vector<Case> cases = {
      {"accepted", sourceWith(good), kCompiled, kHost, ""},
      {"white space after the value", sourceWith(good + "\n \t\n"), kCompiled, kHost, ""},
      {"no file set", payloadSource{}, kCompiled, kHost, kLead},
      {"commit not injected", sourceWith(good), {"linux", "amd64", "", "0.13.0", "b2-technical-preview"}, kHost,
       kLead + ": target/commit/version/build metadata was not injected by build.sh -installer-b2"},
      {"target not supported", sourceWith(good), {"linux", "arm64", "0123456789ab", "0.13.0", "b"}, kHost,
       kLead + ": target/commit/version/build metadata was not injected by build.sh -installer-b2"},
      {"other host", sourceWith(good), kCompiled, {"linux", "arm64"},
       "installer target linux/amd64 cannot run placement on host linux/arm64", false},
      {"manifest absent", absent, kCompiled, kHost, kLead + ": embedded manifest is absent"},
      {"manifest unreadable", readFails, kCompiled, kHost, kLead + ": read embedded manifest: disk on fire"},
      {"extra key", sourceWith(withKey()), kCompiled, kHost,
       kLead + ": decode embedded payload manifest: json: unknown field \"extra\""},
      {"second value", sourceWith(good + "{}"), kCompiled, kHost,
       kLead + ": embedded payload manifest contains a second JSON value"},
      {"broken trailer", sourceWith(good + "}"), kCompiled, kHost,
       kLead + ": decode embedded payload manifest trailer: invalid character '}' looking for beginning of value"},
      {"another commit", sourceWith(good), {"linux", "amd64", "ffffffffffff", "0.13.0", "b2-technical-preview"}, kHost,
       kLead + ": embedded manifest metadata does not match the installer binary"},
      {"wrong identity",
       sourceWith(reencoded([](payloadformat::Manifest& m) { m.PayloadIdentity = std::string(64, '0'); }, false)),
       kCompiled, kHost, ""},
      {"records out of order",
       sourceWith(reencoded([](payloadformat::Manifest& m) { std::swap(m.Files[0], m.Files[1]); }, true)), kCompiled,
       kHost, kLead + ": payload file records must be in strictly increasing path order"},
      {"case collision",
       sourceWith(reencoded([](payloadformat::Manifest& m) { m.Files[0].Path = "CONFIG.json"; }, true)), kCompiled,
       kHost, kLead + ": payload paths \"CONFIG.json\" and \"config.json\" collide on a case-insensitive platform"},
      {"129 records",
       sourceWith(reencoded(
           [](payloadformat::Manifest& m) {
             while (m.Files.size() < 129) m.Files.push_back(m.Files.back());
             // The count is raised together with the records, so the two agree. The repeated
             // records also break the strictly increasing order, yet the message speaks of 129
             // files against 20, so the package shape is checked before the order.
             m.FileCount = 129;
           },
           true)),
       kCompiled, kHost, kLead + ": payload has 129 files, exact linux package shape requires 20"},
  };
  {
    payloadformat::Manifest m = *payloadformat::DecodeManifest(good);
    // The calculated identity depends on the fixture, so this text cannot be written in the table.
    // Index 12 is the wrong identity row; adding a row above it means changing the index, or the
    // row would keep its empty text and be taken as accepted.
    cases[12].want = kLead + ": payload identity mismatch: got " + std::string(64, '0') + ", calculated " + m.PayloadIdentity;
  }
  for (const Case& c : cases) {
    auto got = compiledPayloadManifest(c.source, c.compiled, c.host);
    if (c.want.empty()) {
      EXPECT_OK(got) << c.name;
      continue;
    }
    ASSERT_ERR(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // Callers tell the kinds of failure apart by this match and not by the text, so the wrapping
    // is checked for each refused row.
    EXPECT_EQ(got.error().Is(errPayloadUnavailable), c.wrapsUnavailable) << c.name;
  }
  // With no file set the error is errPayloadUnavailable itself, with nothing wrapped around it.
  EXPECT_EQ(compiledPayloadManifest(payloadSource{}, kCompiled, kHost).error(), errPayloadUnavailable);
}

TEST(PayloadSource, AppFolderBesideTheExecutable) {
  // Lets each check below state only what the executable lookup reports, whether a path or an
  // error.
  auto at = [](core::Result<std::string> reported) {
    return appFolderBesideInstaller("linux", [reported] { return reported; });
  };
  EXPECT_EQ(*at(std::string("/opt/vemo/vemo-installer")), "/opt/vemo/VE MO");
  // The reported path is trimmed and cleaned first, giving /opt/vemo/vemo-installer; its last part
  // is then replaced by VE MO.
  EXPECT_EQ(*at(std::string("  /opt//vemo/./bin/../vemo-installer\n")), "/opt/vemo/VE MO");
  // At the root the folder is / itself, and joining must not produce a double slash.
  EXPECT_EQ(*at(std::string("/vemo-installer")), "/VE MO");
  // A relative location is refused and not completed from the working folder, which need not be
  // where the installer lies.
  EXPECT_EQ(at(std::string("vemo-installer")).error().message(),
            "this installer reported a location that is not absolute: \"vemo-installer\"");
  EXPECT_EQ(at(std::string("  ")).error().message(), "this installer reported a location that is not absolute: \"\"");
  EXPECT_EQ(at(std::unexpected(core::NewError("no proc"))).error().message(), "locate this installer: no proc");
  // A missing lookup function is answered with an error of its own and is not called.
  EXPECT_EQ(appFolderBesideInstaller("linux", {}).error().message(), "this installer cannot locate itself");
}

TEST(PayloadSource, AppFolderAcceptedWithExtraFiles) {
  vemo::testing::TempDir tmp;
  std::string folder = tmp.path() + "/VE MO";
  fs::copy(kFixture, folder, fs::copy_options::recursive);
  // Only the paths in the manifest are checked, so unlisted files and folders beside them do no
  // harm. The embedded tree is stricter and counts its files.
  std::ofstream(folder + "/extra.txt") << "not listed";
  fs::create_directory(folder + "/extra-folder");
  auto got = loadPayloadFromDirectory(sourceWith(manifestBytes()), kCompiled, kHost, folder);
  ASSERT_OK(got);
  EXPECT_EQ(got->Manifest.FileCount, 20);
  // The result carries the opened tree along with the manifest, so the files can be read through
  // it afterwards.
  ASSERT_NE(got->Files, nullptr);
  EXPECT_TRUE(got->Files->Lstat("VEMO").has_value());
}

TEST(PayloadSource, BadAppFoldersAreRefusedAndLeftAsTheyWere) {
  // Errors about the app folder follow the lead after a dash, while those about the manifest
  // follow it after a colon.
  const std::string one = kLead + " — ";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    // A function and not a fixed string, because the text contains the temporary folder and, in
    // one row, a file size.
    std::function<std::string(const std::string&)> want;
  } cases[] = {
      {"one byte short",
       [](const std::string& d) { fs::resize_file(d + "/bin/qdrant", fs::file_size(d + "/bin/qdrant") - 1); },
       [&](const std::string& d) {
         // This runs after the change, so n is the shortened size and n + 1 the size in the
         // manifest.
         auto n = fs::file_size(d + "/bin/qdrant");
         return one + "the app file bin/qdrant beside this installer is " + std::to_string(n) +
                " bytes, this installer expects " + std::to_string(n + 1);
       }},
      {"one byte changed",
       [](const std::string& d) {
         // Opening for reading and writing keeps the length, so the size check passes and only the
         // content gives the change away.
         std::fstream f(d + "/config.json", std::ios::in | std::ios::out | std::ios::binary);
         f.put('X');
       },
       [&](const std::string&) {
         return one + "the app file config.json beside this installer does not match the copy this installer was built for";
       }},
      {"FIFO at a file's name",
       [](const std::string& d) {
         fs::remove(d + "/INFO/VERSION");
         // A plain blocking open of a FIFO for reading waits for a writer, so the check must find
         // out the kind of file without hanging.
         ASSERT_EQ(::mkfifo((d + "/INFO/VERSION").c_str(), 0600), 0);
       },
       [&](const std::string& d) {
         return one + "read the app file INFO/VERSION beside this installer: open " + d + "/INFO/VERSION: not a regular file";
       }},
      {"link at a file's name",
       [](const std::string& d) {
         fs::remove(d + "/INFO/EULA.txt");
         // The link leads to a regular file inside the same folder, so it is refused for being a
         // link and not for where it points.
         fs::create_symlink(d + "/INFO/NOTICES", d + "/INFO/EULA.txt");
       },
       [&](const std::string& d) {
         return one + "read the app file INFO/EULA.txt beside this installer: open " + d + "/INFO/EULA.txt: not a regular file";
       }},
      {"missing file",
       [](const std::string& d) { fs::remove(d + "/VEMO"); },
       [&](const std::string& d) {
         return one + "read the app file VEMO beside this installer: open " + d + "/VEMO: no such file or directory";
       }},
      {"linked folder",
       [](const std::string& d) {
         // The real folder is complete and merely moved aside, so nothing but the link at the
         // expected name can cause the refusal.
         fs::rename(d, d + "-real");
         fs::create_directory_symlink(d + "-real", d);
       },
       [&](const std::string& d) {
         return one + "this installer expects the VE MO folder beside it at " + d + ": " + d +
                " must not be a symbolic link";
       }},
      {"missing folder", [](const std::string& d) { fs::remove_all(d); },
       [&](const std::string& d) {
         return one + "this installer expects the VE MO folder beside it at " + d + ": open no-follow " + d + ": open " + d +
                ": no such file or directory";
       }},
      {"folder is a file",
       [](const std::string& d) {
         fs::remove_all(d);
         std::ofstream(d) << "x";
       },
       [&](const std::string& d) { return one + d + " is not a folder"; }},
  };
  for (const Case& c : cases) {
    vemo::testing::TempDir tmp;
    std::string folder = tmp.path() + "/VE MO";
    // Each row starts from a fresh copy, so changes do not add up.
    fs::copy(kFixture, folder, fs::copy_options::recursive);
    c.change(folder);
    // Lists the parent and not just the app folder, which also covers the link, the folder moved
    // aside and the case where the folder is missing.
    auto before = listing(tmp.path());
    auto got = loadPayloadFromDirectory(sourceWith(manifestBytes()), kCompiled, kHost, folder);
    ASSERT_ERR(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want(folder)) << c.name;
    EXPECT_TRUE(got.error().Is(errPayloadUnavailable)) << c.name;
    EXPECT_EQ(listing(tmp.path()), before) << c.name;
  }
  // The location is judged before anything is opened, so an empty manifest is enough here.
  EXPECT_EQ(verifyAppFolderAgainstManifest("VE MO", payloadformat::Manifest{}).message(),
            "the VE MO folder location \"VE MO\" is not absolute");
}

TEST(PayloadSource, FileGrowingBetweenOpenAndRead) {
  vemo::testing::TempDir tmp;
  std::string folder = tmp.path() + "/VE MO";
  fs::copy(kFixture, folder, fs::copy_options::recursive);
  auto m = payloadformat::DecodeManifest(manifestBytes());
  ASSERT_OK(m);
  core::Error err = verifyAppFolderAgainstManifest(folder, *m, [&](std::string_view path) {
    // The file still has its recorded length when it is opened and gains 5 bytes before it is
    // read. The stream closes within the statement, so the bytes are in the file when the hook
    // returns.
    if (path == "INFO/README.md") std::ofstream(folder + "/INFO/README.md", std::ios::app) << "grown";
  });
  EXPECT_EQ(err.message(), "the app file INFO/README.md beside this installer changed while it was being read");
}

TEST(PayloadSource, EmbeddedTree) {
  payloadSource s = sourceWith(manifestBytes());
  // The tree folder goes through three states in this test: not set, set but missing on disk, and
  // filled. Only the last counts as carrying the app files.
  EXPECT_FALSE(installerCarriesAppFiles(s));
  auto none = loadPayloadFromFS(s, kCompiled, kHost);
  ASSERT_ERR(none);
  EXPECT_EQ(none.error().message(), kLead + ": validate embedded payload tree: payload filesystem is unavailable");

  vemo::testing::TempDir tmp;
  s.treeFolder = tmp.path() + "/tree";
  EXPECT_FALSE(installerCarriesAppFiles(s));
  auto missing = loadPayloadFromFS(s, kCompiled, kHost);
  ASSERT_ERR(missing);
  EXPECT_TRUE(missing.error().Is(errPayloadUnavailable));
  // The text after this prefix comes from the system and the temporary path, so only the start is
  // compared.
  EXPECT_TRUE(missing.error().message().starts_with(kLead + ": validate embedded payload tree: walk payload path \".\": "))
      << missing.error().message();

  fs::copy(kFixture, s.treeFolder, fs::copy_options::recursive);
  EXPECT_TRUE(installerCarriesAppFiles(s));
  auto got = loadPayloadFromFS(s, kCompiled, kHost);
  ASSERT_OK(got);
  // One unlisted file makes 21 against the manifest's 20. Unlike the folder beside the installer,
  // the embedded tree must match the manifest exactly.
  std::ofstream(s.treeFolder + "/INFO/extra") << "x";
  EXPECT_EQ(loadPayloadFromFS(s, kCompiled, kHost).error().message(),
            kLead + ": validate embedded payload tree: payload tree has 21 files, manifest has 20");
}

TEST(PayloadSource, ThisBuildWithoutAManifestRefusesInstallPayload) {
  // With a manifest compiled in, the outcome would depend on the app folder beside the test
  // program, so the refusal can be expected only without one.
  if (compiledPayloadSource().available) GTEST_SKIP() << "built with VEMO_INSTALLER_MANIFEST";
  auto got = loadInstallPayload();
  ASSERT_ERR(got);
  EXPECT_TRUE(got.error().Is(errPayloadUnavailable));
  // Target and build label are present even when the build has no manifest.
  EXPECT_EQ(CompiledPayloadMetadata().GOOS, "linux");
  EXPECT_EQ(CompiledPayloadMetadata().InstallerBuild, "b2-technical-preview");
}

}  // namespace
}  // namespace vemo::installer

namespace vemo::installer {
namespace {

// Only in a build configured with VEMO_INSTALLER_MANIFEST: the compiled bytes
// are that file's and decode strictly.
TEST(PayloadSource, ACompiledManifestDecodes) {
  payloadSource s = embeddedPayloadSource();
  if (!s.available) GTEST_SKIP() << "built without VEMO_INSTALLER_MANIFEST";
  // The manifest is optional even in an available source, so it must be tested before the next
  // line reads it.
  ASSERT_TRUE(s.manifest.has_value());
  EXPECT_OK(decodePayloadManifest(*s.manifest));
  // Only the manifest is compiled in and not the app files, so no tree folder may be set.
  EXPECT_TRUE(s.treeFolder.empty());
}

}  // namespace
}  // namespace vemo::installer
