// The pinned Ollama runtime folder and what proves it: the name rules every
// path and link of an unpacked release must keep to (canonical relative
// names, safe components, links that stay inside), the runtime receipt
// ".vemo-ollama-runtime.json" (every folder, file and link with sizes and
// SHA-256, in one fixed encoding whose digest the build pins), and the
// verification of a whole runtime folder against it through a confined
// platform::Root. Also the bounded, identity-checked readers and hashers
// used for it. Stateless; safe from any thread on distinct folders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/ollama_asset.h"
#include "internal/platform/file.h"
#include "internal/platform/root.h"

namespace vemo::installer {

inline constexpr int64_t ollamaArchivePathLimit = 2048;
inline constexpr int ollamaArchiveDepthLimit = 64;
inline constexpr int64_t ollamaArchiveLinkLimit = 4096;
inline constexpr int64_t ollamaArchiveFileLimit = int64_t{8} << 30;
inline constexpr int64_t ollamaArchiveUnpackLimit = int64_t{16} << 30;
inline constexpr size_t ollamaRuntimeEntryLimit = 32768;
inline constexpr int64_t ollamaRuntimeReceiptLimit = 8 << 20;
inline constexpr int ollamaRuntimeSchema = 1;
inline constexpr std::string_view ollamaRuntimeReceiptName = ".vemo-ollama-runtime.json";
inline constexpr std::string_view ollamaStageMarkerName = ".vemo-ollama-extracting.json";

// One folder, file or link of a runtime. Type is "file", "directory",
// "symlink" (or, inside an extraction only, "pending-symlink").
struct ollamaRuntimeEntry {
  std::string Path;  // canonical, "/"-separated, relative to the runtime folder
  std::string Type;
  int64_t Size = 0;
  std::string SHA256;
  std::string LinkTarget;
  uint32_t Mode = 0;

  bool operator==(const ollamaRuntimeEntry&) const = default;
};

struct ollamaRuntimeReceipt {
  int Schema = 0;
  std::string Version;
  std::string GOOS;
  std::string GOARCH;
  std::string SourceURL;
  int64_t ArchiveBytes = 0;
  std::string ArchiveSHA256;
  std::string Executable;
  std::vector<ollamaRuntimeEntry> Entries;
};

// The path rule: the canonical path without a trailing slash, or
// "path is empty, absolute, oversized, or contains a backslash", "path is
// not in canonical relative form", "path exceeds the directory-depth bound",
// a component error, "path collides with an installer control file".
core::Result<std::string> validateOllamaArchivePath(std::string_view value);
// "unsafe archive path component %q", "archive path uses reserved component %q".
core::Error validateOllamaArchiveComponent(std::string_view value);
// The canonical path a link named name with target text target points at:
// "Ollama symlink %s has an unsafe target", "… has a non-ASCII target",
// "… escapes the extraction root", "… resolves unsafely: %w".
core::Result<std::string> resolveOllamaArchiveLink(std::string_view name, std::string_view target);

// The entry rules, in list order, first failure wins (also the last step of
// an extraction).
core::Error validateOllamaRuntimeEntries(const std::vector<ollamaRuntimeEntry>& entries,
                                         const pinnedOllamaAsset& asset);
// The receipt's exact bytes for entries (sorted here), checked against the
// asset's ReceiptSHA256.
core::Result<std::string> ollamaRuntimeReceiptBytes(std::vector<ollamaRuntimeEntry> entries,
                                                    const pinnedOllamaAsset& asset);
// "Ollama runtime receipt does not match the installer-embedded release manifest".
core::Error verifyOllamaRuntimeReceiptDigest(std::string_view contents, const pinnedOllamaAsset& asset);

// "%s must have exactly one filesystem link" unless f has one link;
// "read Ollama file link count %s: %w" when it cannot be described.
core::Error rejectOllamaHardLinks(const platform::File& f, const std::string& path);

// The bytes of the regular file name below root, at most maximum, read as
// one unchanged file with one link.
core::Result<std::string> readExactRootedOllamaFile(const platform::Root& root, std::string_view name,
                                                    int64_t maximum);
// Lower-case hex SHA-256 of the file name below root, which must stay one
// unchanged file of expectedSize bytes while it is read.
core::Result<std::string> hashRootedOllamaRuntimeFile(const platform::Root& root, std::string_view name,
                                                      int64_t expectedSize);
// The same for a path opened without following a link (the download cache).
core::Result<std::string> hashOllamaRuntimeFile(const std::string& path, int64_t expectedSize);

// The receipt at the top of root, only parsed when its bytes carry the
// pinned digest.
core::Result<ollamaRuntimeReceipt> readOllamaRuntimeReceipt(const platform::Root* root,
                                                            const pinnedOllamaAsset& asset);
// The check of one walked name against its receipt entry.
core::Error verifyOllamaRuntimeEntry(const platform::Root& root, const std::string& rootPath,
                                     std::string_view rootedName, const ollamaRuntimeEntry& entry);
// Proves the folder folder (a published runtime or a finished stage) is
// exactly the tree its receipt describes, and returns its executable
// (requireOllamaExecutable).
core::Result<std::string> verifyPinnedOllamaRuntime(const std::string& folder, const pinnedOllamaAsset& asset);

// Every path below root (the root itself left out) in walk order: a folder
// before its contents, each folder's names in ascending byte order. A link
// is listed, never followed. visit returns an error to stop the walk.
core::Error walkRooted(const platform::Root& root,
                       const std::function<core::Error(const std::string& path, const platform::FileInfo& info)>& visit);

}  // namespace vemo::installer
