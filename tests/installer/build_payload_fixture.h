// A payload made for this very build: the test payload of tests/payloadformat
// copied (optionally with vemo-standins as bin/qdrant, which then answers
// --version and serves the smoke test), a manifest written with this
// build's identity, and a test-flavour settings file naming both and
// approving the tree's bin/qdrant digest. With VEMO_INSTALLER_TEST_SETTINGS
// set to settings, the test flavour's embedded payload is this tree.
// Single-threaded test use.
#pragma once

#include <filesystem>
#include <string>

#include "internal/installer/payload_source.h"
#include "internal/installer/payload_tree.h"
#include "internal/payloadformat/payloadformat.h"
#include "internal/payloadformat/payloadformat_json.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer::testing_placement {

struct buildPayload {
  testing::TempDir dir;
  std::string tree, manifestPath, settings, qdrantDigest;
  payloadformat::Manifest manifest;
  bool ok = false;

  // from: a prepared tree to copy instead of the test payload.
  explicit buildPayload(bool standinQdrant = false, const std::string& from = kPayloadFolder) : tree(dir / "tree") {
    namespace fs = std::filesystem;
    const compiledPayloadMetadata compiled = CompiledPayloadMetadata();
    if (compiled.AppCommit.empty()) return;
    fs::copy(from, tree, fs::copy_options::recursive);
#ifdef VEMO_STANDINS_BIN
    if (standinQdrant && from == kPayloadFolder) {
      fs::remove(tree + "/bin/qdrant");
      fs::copy_file(VEMO_STANDINS_BIN, tree + "/bin/qdrant");
    }
#endif
    auto opened = rootPayloadTree::Open(tree);
    if (!opened) return;
    auto m = payloadformat::BuildManifest(*opened, {compiled.GOOS, compiled.GOARCH, compiled.AppCommit,
                                                    compiled.InstallerVersion, compiled.InstallerBuild});
    if (!m) return;
    manifest = *m;
    for (const auto& f : manifest.Files)
      if (f.Path == "bin/qdrant") qdrantDigest = f.SHA256;
    manifestPath = dir.Write("manifest.json", *payloadformat::MarshalManifest(manifest));
    settings = dir.Write("settings.json", R"({"manifest": "manifest.json", "tree": "tree",
      "approved_qdrant_digests": {"linux/amd64": ")" + qdrantDigest + R"("}})");
    ok = true;
  }
  validatedPayload payload() const {
    auto opened = rootPayloadTree::Open(tree);
    return {manifest, std::make_shared<const rootPayloadTree>(std::move(*opened))};
  }
};

}  // namespace vemo::installer::testing_placement
