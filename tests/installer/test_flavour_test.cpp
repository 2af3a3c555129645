// The test flavour of the payload source and build settings: what the file
// named by VEMO_INSTALLER_TEST_SETTINGS gives, and what the flavour gives
// without it. The release flavour has none of this code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/installer/build_settings.h"
#include "internal/installer/payload_source.h"
#include "internal/installer/payload_tree.h"
#include "internal/payloadformat/payloadformat.h"
#include "internal/payloadformat/payloadformat_json.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

const std::string kTestFlavourFixture = std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux";
const std::string kTestFlavourLead = "the app files for this installer are not the ones it was built for";

TEST(TestFlavour, WithoutTheVariableTheEmbeddedSetIsUsed) {
  ScopedEnv unset("VEMO_INSTALLER_TEST_SETTINGS", nullptr);
  payloadSource got = compiledPayloadSource();
  payloadSource embedded = embeddedPayloadSource();
  EXPECT_EQ(got.available, embedded.available);
  EXPECT_EQ(got.manifest, embedded.manifest);
  EXPECT_TRUE(got.treeFolder.empty());
  BuildSettings s = CompiledBuildSettings();
  EXPECT_EQ(s.ApprovedQdrantDigests, buildSettingsFromCache().ApprovedQdrantDigests);
  // One domain tag, the manifest tool's constant, whatever the flavour.
  EXPECT_EQ(s.PayloadDomainTag, payloadformat::IdentityDomainTag);
}

// A settings file naming a manifest written for this build's identity and a
// tree folder, both relative to the settings file: the embedded payload is
// that tree, proven against that manifest, and the approved digests are the
// file's.
TEST(TestFlavour, SettingsNameTheManifestTreeAndDigests) {
  compiledPayloadMetadata compiled = CompiledPayloadMetadata();
  if (compiled.AppCommit.empty()) GTEST_SKIP() << "this build has no app commit (git could not tell)";
  testing::TempDir dir;
  fs::copy(kTestFlavourFixture, dir / "tree", fs::copy_options::recursive);
  auto tree = rootPayloadTree::Open(dir / "tree");
  ASSERT_OK(tree);
  auto m = payloadformat::BuildManifest(*tree, {compiled.GOOS, compiled.GOARCH, compiled.AppCommit,
                                                compiled.InstallerVersion, compiled.InstallerBuild});
  ASSERT_OK(m);
  dir.Write("manifest.json", *payloadformat::MarshalManifest(*m));
  const std::string digest(64, 'a');
  std::string settings = dir.Write("settings.json", R"({"manifest": "manifest.json", "tree": "tree",
    "approved_qdrant_digests": {"linux/amd64": ")" + digest + R"("}})");
  ScopedEnv set("VEMO_INSTALLER_TEST_SETTINGS", settings.c_str());

  payloadSource s = compiledPayloadSource();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.treeFolder, dir / "tree");
  EXPECT_TRUE(installerCarriesAppFiles(s));
  auto payload = loadInstallPayload();
  ASSERT_OK(payload);
  EXPECT_EQ(payload->Manifest.PayloadIdentity, m->PayloadIdentity);
  EXPECT_EQ(CompiledBuildSettings().ApprovedQdrantDigests, std::vector<std::string>{"linux/amd64=" + digest});

  // A changed file of the tree is refused like any embedded tree.
  dir.Write("tree/INFO/VERSION", "changed\n");
  auto refused = loadInstallPayload();
  ASSERT_ERR(refused);
  EXPECT_TRUE(refused.error().Is(errPayloadUnavailable)) << refused.error().message();
}

TEST(TestFlavour, SettingsThatCannotBeUsedRefuseThePayload) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string settings;  // empty: no file at all
    std::string want;      // what compiledPayloadManifest says
  };
  const std::string path = dir / "settings.json";
  std::vector<Case> cases = {
      {"no settings file", "", kTestFlavourLead + ": read embedded manifest: read installer test settings " + path + ": open " +
                                   path + ": no such file or directory"},
      {"an unknown key", R"({"manifest": "m.json", "extra": 1})",
       kTestFlavourLead + ": read embedded manifest: decode installer test settings: json: unknown field \"extra\""},
      {"a second value", R"({"manifest": "m.json"} {})",
       kTestFlavourLead + ": read embedded manifest: installer test settings contains a second JSON value"},
      {"no manifest named", R"({"tree": "t"})",
       kTestFlavourLead + ": read embedded manifest: installer test settings " + path + " name no manifest"},
      {"the manifest is absent", R"({"manifest": "m.json"})", kTestFlavourLead + ": embedded manifest is absent"},
  };
  ScopedEnv set("VEMO_INSTALLER_TEST_SETTINGS", path.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (!c.settings.empty()) dir.Write("settings.json", c.settings);
    payloadSource s = compiledPayloadSource();
    EXPECT_TRUE(s.available);
    auto got = compiledPayloadManifest(s, CompiledPayloadMetadata(), currentHostPlatform());
    ASSERT_ERR(got);
    if (CompiledPayloadMetadata().AppCommit.empty()) continue;  // refused earlier, for the identity
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vemo::installer
