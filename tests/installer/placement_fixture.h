// Shared pieces of the placement tests: hooks over the real file system
// (interception points empty of effect), the test payload that
// tests/payloadformat has vemo-payload write, and a listing of a folder
// tree (names, kinds, sizes, modes, times) to prove that a refusal changed
// nothing. Single-threaded test use.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/installer/file_safety.h"
#include "internal/installer/payload_tree.h"
#include "internal/installer/placement_hooks.h"
#include "internal/payloadformat/payloadformat_json.h"
#include "internal/platform/file.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer::testing_placement {

inline const std::string kPayloadFolder = std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux";
inline const std::string kPayloadManifest =
    std::string(VEMO_BINARY_DIR) + "/tests/payloadformat/payload-linux.manifest.json";

inline payloadformat::Manifest testManifest() {
  auto bytes = platform::ReadFile(kPayloadManifest);
  if (!bytes) return {};
  auto m = payloadformat::DecodeManifest(*bytes);
  return m ? *m : payloadformat::Manifest{};
}

inline placementHooks osHooks() {
  placementHooks h;
  h.Lstat = [](const std::string& p) { return platform::Lstat(p); };
  h.ReadFile = [](const std::string& p) { return platform::ReadFile(p); };
  h.Mkdir = [](const std::string& p, mode_t m) { return platform::Mkdir(p, m); };
  h.Remove = [](const std::string& p) { return platform::Remove(p); };
  h.Link = [](const std::string& a, const std::string& b) { return platform::Link(a, b); };
  h.SyncDir = [](const std::string& p) { return platform::SyncDir(p); };
  h.RejectReparse = [](const std::string& p) { return rejectPlatformReparsePoint(p); };
  h.PreflightQdrant = [](const validatedPayload&) { return core::Error(); };
  h.ClearQuarantine = [](const std::string&, const quarantinePathSet&) { return core::Error(); };
  h.VerifyQuarantine = [](const std::string&, const quarantinePathSet&) { return core::Error(); };
  h.VerifyQdrantIntegrity = [](const std::string&, const std::string&, const std::string&) { return core::Error(); };
  h.VerifyQdrantVersion = [](const std::string&) { return core::Error(); };
  h.ValidateAnchor = [](const std::string&) { return core::Error(); };
  h.VerifyIdentity = [] { return core::Error(); };
  h.CrashBoundary = [](std::string_view) {};
  h.BeforeMarker = [](const std::string&) { return core::Error(); };
  h.AfterPayloadDirectory = [](const std::string&, const std::string&) { return core::Error(); };
  h.BeforePayloadFile = [](const std::string&, const std::string&) { return core::Error(); };
  h.BeforeReceiptPublication = [](const std::string&) { return core::Error(); };
  return h;
}

// The permission bits of path, a link described itself.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below dir (dir itself included), links not followed:
// "mode/size/mtime".
inline std::map<std::string, std::string> listing(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  auto add = [&out](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    out[p.string()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  add(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    add(it->path());
  }
  return out;
}

}  // namespace vemo::installer::testing_placement
