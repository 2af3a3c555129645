// A pinned runtime for tests: a small tar.zst archive (bin/ollama, a
// library, its versioned link, an empty file), the asset row that stands
// for it (its size and digests, the receipt digest computed by unpacking it
// once), the settings that make that row the table's, and a download client
// for the HTTPS release stand-in. Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/core/crypto.h"
#include "internal/installer/ollama_asset.h"
#include "internal/installer/ollama_download.h"
#include "internal/installer/ollama_extract.h"
#include "internal/installer/ollama_runtime.h"
#include "internal/platform/file.h"
#include "tests/installer/tar_zst_writer.h"

namespace vemo::installer::testing_ollama {

inline constexpr std::string_view kReleaseHost = "releases.test";
inline constexpr std::string_view kAssetHost = "assets.test";
inline constexpr std::string_view kArchivePath =
    "/ollama/ollama/releases/download/v0.32.0/ollama-linux-amd64.tar.zst";

// The archive; the library is large enough for several progress steps.
inline std::string testArchive() {
  vemo::testing::TarWriter w;
  w.Dir("bin/");
  w.File("bin/ollama", "#!/bin/sh\necho 'ollama version is 0.32.0'\n", 0755);
  // Incompressible, so the archive streams in many pieces.
  const std::string lib = vemo::testing::IncompressibleBytes().Take(2 * 1024 * 1024);
  w.File("lib/ollama/libggml-base.so", lib);
  w.Link("lib/ollama/libggml-base.so.0", "libggml-base.so");
  w.File("lib/ollama/empty", "");
  return vemo::testing::ZstdCompress(w.Finish());
}

inline BuildSettings testSettings(const std::string& archive, const std::string& receiptDigest) {
  BuildSettings s;
  s.AllowedDownloadHosts = {std::string(kReleaseHost), std::string(kAssetHost)};
  s.PinnedArchiveDigests = {"linux/amd64=" + core::SHA256Hex(archive)};
  s.PinnedReceiptDigests = {"linux/amd64=" + receiptDigest};
  s.PinnedArchiveSizeOverrides = {"linux/amd64=" + std::to_string(archive.size())};
  return s;
}

// The receipt digest of archive's tree, found by unpacking it once into a
// scratch folder below scratch.
inline std::string receiptDigestOf(const std::string& archive, const std::string& scratch) {
  namespace fs = std::filesystem;
  const std::string dir = scratch + "/receipt-probe";
  fs::create_directories(dir + "/stage");
  fs::permissions(dir + "/stage", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(dir + "/archive", std::ios::binary) << archive;
  auto asset = pinnedOllamaAssetFor(testSettings(archive, std::string(64, '0')), "linux", "amd64");
  std::string digest;
  if (asset) {
    auto entries = extractPinnedOllamaArchive(dir + "/archive", dir + "/stage", *asset);
    asset->ReceiptSHA256.clear();
    if (entries) {
      if (auto bytes = ollamaRuntimeReceiptBytes(*entries, *asset)) digest = core::SHA256Hex(*bytes);
    }
  }
  fs::remove_all(dir);
  return digest;
}

inline ollamaDownloadPolicy testPolicy() {
  ollamaDownloadPolicy p;
  p.AllowedSchemes = {"https"};
  p.AllowedHosts = {std::string(kReleaseHost), std::string(kAssetHost)};
  return p;
}

}  // namespace vemo::installer::testing_ollama
