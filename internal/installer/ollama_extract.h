// Unpacking the verified pinned Ollama archive into the marked extraction
// stage. The archive is untrusted although its digest is pinned: its size
// and SHA-256 are proven again first, and every entry must keep to the name
// rules of ollama_runtime.h, one spelling per path ignoring ASCII case,
// regular files, folders and links only, links published last and only
// when every chain ends inside the stage, and the bounds on entries, sizes
// and depth. Every create, make-folder, link, read-link and remove goes
// through a platform::Root on the stage. Only the "tar.zst" kind is built on
// this system; a "zip" row is refused. One thread does all the work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/ollama_asset.h"
#include "internal/installer/ollama_runtime.h"
#include "internal/platform/file.h"
#include "internal/platform/root.h"

namespace vemo::installer {

// The bounds an extraction keeps to; tests shorten them to reach them
// without gigabytes of output.
struct ollamaExtractionLimits {
  size_t Entries = ollamaRuntimeEntryLimit;
  uint64_t FileBytes = ollamaArchiveFileLimit;
  uint64_t TotalBytes = ollamaArchiveUnpackLimit;
};

// A link accepted but not yet created.
struct ollamaPendingLink {
  std::string Path;
  std::string Target;
};

// The state of one extraction.
class ollamaRuntimeRecorder {
 public:
  // "open rooted Ollama extraction stage: %w".
  static core::Result<std::unique_ptr<ollamaRuntimeRecorder>> open(const std::string& rootPath, std::string goos);
  // Releases the rooted view once; a second call does nothing.
  core::Error close();

  core::Error registerExplicit(const std::string& path);
  core::Error claimCase(const std::string& path);
  core::Error ensureDirectory(const std::string& path);
  using reader = std::function<core::Result<size_t>(std::span<char>)>;
  core::Error writeFile(const std::string& path, uint64_t size, const reader& input, bool executable);
  core::Error reserveLink(const std::string& path, const std::string& target);
  core::Error publishLinks(const std::vector<ollamaPendingLink>& pending);
  core::Error validateLinkChain(const std::string& path, std::set<std::string>& visiting, int depth);
  core::Error validateResolvedLinkPath(const std::string& resolved, std::set<std::string>& visiting, int depth);
  core::Result<std::vector<ollamaRuntimeEntry>> complete(const pinnedOllamaAsset& asset);
  // Makes everything written into the stage durable in one barrier; files
  // are not flushed one by one while they are written.
  // "flush extracted Ollama runtime to disk: %w".
  core::Error flush();

 private:
  std::string rootPath_;
  platform::Root root_;
  bool open_ = false;
  std::string goos_;
  std::map<std::string, ollamaRuntimeEntry> entries_;
  std::map<std::string, std::string> folded_;
  std::set<std::string> explicit_;
  std::string buffer_;  // one copy buffer for every file
  // The stage opened before anything is written into it: flush() syncs its
  // file system through it, which reports every write-back failure since.
  platform::File barrier_;
};

// Reads a tar stream (already decompressed) into the recorder, header by
// header, publishing the links at its end.
core::Error extractOllamaTar(const ollamaRuntimeRecorder::reader& stream, ollamaRuntimeRecorder& recorder,
                             const ollamaExtractionLimits& limits = {});

// Proves the archive at archivePath is the verified one, unpacks it into
// the stage and returns the sorted, validated entries.
core::Result<std::vector<ollamaRuntimeEntry>> extractPinnedOllamaArchive(const std::string& archivePath,
                                                                         const std::string& stagePath,
                                                                         const pinnedOllamaAsset& asset,
                                                                         const ollamaExtractionLimits& limits = {});

}  // namespace vemo::installer
