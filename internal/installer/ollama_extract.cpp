/*
 * Unpacks a pinned tar.zst archive into a stage directory and returns a sorted list of what it
 * holds, with a digest for each file. The entry point at the end holds the stage, hashes the
 * archive again and streams the same open file through zstd and tar into a recorder. The recorder
 * creates everything below one root handle and keeps a map of entries against which later paths
 * and links are checked. Links are only reserved while the tar is read and are created at its end;
 * the map check, the disk flush and a last identity check of the stage come before success.
 */
#include "internal/installer/ollama_extract.h"

#include <algorithm>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/private_mode.h"
#include "internal/installer/tar_stream.h"
#include "internal/platform/writeback.h"

namespace vemo::installer {
namespace {

// The digest is filled only for files and the target only for links; directories and links carry
// size 0.
ollamaRuntimeEntry runtimeEntry(const std::string& path, std::string type, int64_t size, std::string digest,
                                std::string target, uint32_t mode) {
  ollamaRuntimeEntry e;
  e.Path = path;
  e.Type = std::move(type);
  e.Size = size;
  e.SHA256 = std::move(digest);
  e.LinkTarget = std::move(target);
  e.Mode = mode;
  return e;
}

// "a/b/c" gives "a/b" and "a" gives the empty string, which is where the recursion in
// ensureDirectory stops.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// On failure no handle stays open: the root is closed by hand if the folder handle can't be had.
// That second handle exists for flush(), which needs an open descriptor on the stage's file
// system.
core::Result<std::unique_ptr<ollamaRuntimeRecorder>> ollamaRuntimeRecorder::open(const std::string& rootPath,
                                                                                 std::string goos) {
  auto root = platform::Root::Open(rootPath);
  if (!root) return std::unexpected(core::Errorf("open rooted Ollama extraction stage: {}", root.error()));
  auto barrier = root->OpenFolder(".");
  if (!barrier) {
    (void)root->Close();
    return std::unexpected(core::Errorf("open rooted Ollama extraction stage: {}", barrier.error()));
  }
  std::unique_ptr<ollamaRuntimeRecorder> r(new ollamaRuntimeRecorder());
  r->rootPath_ = rootPath;
  r->root_ = std::move(*root);
  r->barrier_ = std::move(*barrier);
  r->open_ = true;
  r->goos_ = std::move(goos);
  // One 1 MiB buffer serves every file in turn, so writeFile can't run twice at once on the same
  // recorder.
  r->buffer_.resize(size_t{1} << 20);
  return r;
}

// A second call does nothing and succeeds. Both handles are closed even if the first close fails,
// and the errors are joined.
core::Error ollamaRuntimeRecorder::close() {
  if (!open_) return {};
  open_ = false;
  return core::Join(barrier_.Close(), root_.Close());
}

// Called once per tar header, apart from claimCase, because a directory may exist before its own
// header arrives: "bin/x" creates "bin", and a later header for "bin" is still accepted. A second
// header for "bin", or one for "BIN" after it, is a duplicate.
core::Error ollamaRuntimeRecorder::registerExplicit(const std::string& path) {
  if (!explicit_.insert(core::ToLowerASCII(path)).second) return core::Errorf("Ollama archive contains duplicate path {}", path);
  return claimCase(path);
}

// Remembers the first spelling of each path under its lower-case form. Repeating that spelling is
// fine, but "Lib" after "lib" fails, since a file system that ignores case would merge the two.
core::Error ollamaRuntimeRecorder::claimCase(const std::string& path) {
  auto [it, inserted] = folded_.emplace(core::ToLowerASCII(path), path);
  if (!inserted && it->second != path) {
    return core::Errorf("Ollama archive contains case-colliding paths {} and {}", it->second, path);
  }
  return {};
}

// Creates the directory and its missing parents, top first, and records each one. A path already
// recorded returns at once, so calling it for every entry's parent is cheap.
core::Error ollamaRuntimeRecorder::ensureDirectory(const std::string& path) {
  if (path.empty() || path == ".") return {};
  if (auto it = entries_.find(path); it != entries_.end()) {
    if (it->second.Type == "directory") return {};
    // This also stops entries below a reserved link: once "lib" is a pending link, "lib/x" fails
    // here because its parent is not a directory.
    return core::Errorf("Ollama archive path {} is both a directory and another type", path);
  }
  if (auto err = claimCase(path)) return err;
  if (auto err = ensureDirectory(parentOf(path))) return err;
  // A directory may already be on disk without being in the map, and it is then adopted. Lstat
  // does not follow links, so a symlink under this name is refused.
  auto there = root_.Lstat(path);
  if (!there) {
    if (!there.error().Is(core::ErrNotExist)) return there.error();
    if (auto err = root_.Mkdir(path, 0700)) return core::Errorf("create private Ollama directory {}: {}", path, err);
  } else if (!there->IsDir()) {
    return core::Errorf("Ollama extraction parent {} is not a real directory", path);
  }
  auto handle = root_.OpenFolder(path);
  if (!handle) return core::Errorf("open rooted Ollama directory {}: {}", path, handle.error());
  auto first = platform::Fstat(*handle);
  if (!first || !first->IsDir()) {
    (void)handle->Close();
    return core::Errorf("stat rooted Ollama directory {}: {}", path,
                        first ? core::NewError("not a directory") : first.error());
  }
  // The mode is set through the open handle, which fixes adopted directories too and can't be
  // turned to another object by a rename.
  if (auto err = setOpenFileMode(*handle, 0700)) {
    (void)handle->Close();
    return err;
  }
  auto second = platform::Fstat(*handle);
  auto named = root_.Lstat(path);
  core::Error closeErr = handle->Close();
  if (!second) return second.error();
  if (!named) return named.error();
  if (closeErr) return closeErr;
  // The handle before the mode change, the handle after it and the name must all be the same
  // directory; otherwise the path was swapped in between and is not recorded.
  if (!named->IsDir() || !second->SameFile(*first) || !named->SameFile(*first)) {
    return core::Errorf("Ollama extraction directory {} changed identity", path);
  }
  entries_[path] = runtimeEntry(path, "directory", 0, "", "", 0700);
  return {};
}

// Writes exactly size bytes from input and hashes them on the way, so the recorded digest
// describes the bytes handed to the file without a second read. The entry joins the map only after
// all checks pass.
core::Error ollamaRuntimeRecorder::writeFile(const std::string& path, uint64_t size, const reader& input,
                                             bool executable) {
  if (entries_.contains(path)) return core::Errorf("Ollama archive path {} has conflicting types", path);
  if (auto err = claimCase(path)) return err;
  if (auto err = ensureDirectory(parentOf(path))) return err;
  // Of the archive's mode only the executable bit counts, and for Windows not even that; group and
  // others get no access.
  const uint32_t mode = executable && goos_ != "windows" ? 0700 : 0600;
  auto created = root_.CreateExclusive(path, 0600);
  if (!created) return core::Errorf("create private Ollama file {}: {}", path, created.error());
  platform::File f = std::move(*created);
  const std::string shown = rootPath_ + "/" + path;
  // The steps run in a lambda so that every failure reaches the one place below that closes and
  // removes the partial file.
  auto written = [&]() -> core::Result<std::string> {
    if (auto err = setOpenFileMode(f, mode)) return std::unexpected(err);
    auto first = platform::Fstat(f);
    if (!first) return std::unexpected(first.error());
    if (auto err = rejectOllamaHardLinks(f, shown)) return std::unexpected(err);
    core::Sha256Hasher hasher;
    std::string& buf = buffer_;
    uint64_t left = size;
    while (left > 0) {
      // Capping at what is left keeps the read inside this entry: 2.5 MiB takes at least three
      // reads, the last asking for no more than remains. A zero-length file skips the loop and
      // gets the digest of empty input.
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      auto n = input(std::span<char>(buf.data(), want));
      if (!n) return std::unexpected(core::Errorf("extract Ollama file {}: {}", path, n.error()));
      // The stream ended while the header still promised bytes; without this the loop would never
      // finish.
      if (*n == 0) return std::unexpected(core::Errorf("extract Ollama file {}: {}", path, core::NewError("unexpected EOF")));
      std::string_view chunk(buf.data(), *n);
      if (auto err = f.Write(chunk)) return std::unexpected(core::Errorf("extract Ollama file {}: {}", path, err));
      hasher.Write(chunk);
      left -= *n;
    }
    // The file reaches the disk in flush(), one barrier for the whole stage
    // before anything reads the entries; its write-back starts now so that
    // the barrier finds little left to do. Starting it is only a hint: a
    // write-back failure surfaces in flush().
    (void)platform::StartWriteback(f);
    if (auto err = rejectOllamaHardLinks(f, shown)) return std::unexpected(err);
    auto second = platform::Fstat(f);
    if (!second) return std::unexpected(second.error());
    if (auto err = f.Close()) return std::unexpected(err);
    auto named = root_.Lstat(path);
    if (!named) return std::unexpected(named.error());
    // Looks the file up by name after closing, so a replaced, truncated or extended file is caught
    // before its digest is recorded.
    if (!named->IsRegular() || named->Size != static_cast<int64_t>(size) || !named->SameFile(*first) ||
        !second->SameFile(*first)) {
      return std::unexpected(core::Errorf("Ollama file {} changed identity after extraction", path));
    }
    return core::HexEncode(hasher.Sum());
  }();
  if (!written) {
    core::Error closeErr;
    // A failure in the final lookup by name comes after the file was closed, so only an open one
    // is closed here.
    if (f.fd() >= 0) closeErr = f.Close();
    return core::Join(written.error(), closeErr, root_.Remove(path));
  }
  entries_[path] = runtimeEntry(path, "file", static_cast<int64_t>(size), *written, "", mode);
  return {};
}

// Holds the path for a link without touching the disk, apart from creating its parents. Until
// publishLinks runs, no archive link exists that a later file could be written through.
core::Error ollamaRuntimeRecorder::reserveLink(const std::string& path, const std::string& target) {
  if (entries_.contains(path)) return core::Errorf("Ollama archive path {} has conflicting types", path);
  if (auto err = claimCase(path)) return err;
  if (auto err = ensureDirectory(parentOf(path))) return err;
  entries_[path] = runtimeEntry(path, "pending-symlink", 0, "", target, 0);
  return {};
}

// Entry point for one link: resolves its target against the map, not the disk, and hands the
// result on. The path must still be pending, so this has to run before that link is published.
core::Error ollamaRuntimeRecorder::validateLinkChain(const std::string& path, std::set<std::string>& visiting,
                                                     int depth) {
  if (depth > ollamaArchiveDepthLimit) return core::Errorf("Ollama symlink chain at {} exceeds its depth bound", path);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.Type != "pending-symlink") {
    return core::Errorf("Ollama archive link identity is missing at {}", path);
  }
  auto resolved = resolveOllamaArchiveLink(path, it->second.LinkTarget);
  if (!resolved) return resolved.error();
  return validateResolvedLinkPath(*resolved, visiting, depth);
}

// Walks the path prefix by prefix: a directory leads on, a file must be the last part, and a link
// is replaced by its target and the walk restarts. If "lib/cur" resolves to "lib/v1", then
// "lib/cur/x.so" passes "lib", meets the link and goes on as "lib/v1/x.so".
core::Error ollamaRuntimeRecorder::validateResolvedLinkPath(const std::string& resolved,
                                                            std::set<std::string>& visiting, int depth) {
  if (depth > ollamaArchiveDepthLimit) return core::Errorf("Ollama symlink chain at {} exceeds its depth bound", resolved);
  size_t pos = 0;
  for (;;) {
    size_t slash = resolved.find('/', pos);
    const std::string prefix = resolved.substr(0, slash);
    const bool last = slash == std::string::npos;
    auto it = entries_.find(prefix);
    if (it == entries_.end()) return core::Errorf("Ollama symlink resolves to missing archive path {}", prefix);
    const std::string& type = it->second.Type;
    if (type == "file") {
      if (!last) return core::Errorf("Ollama symlink traverses through file {}", prefix);
      return {};
    }
    if (type == "directory") {
      if (last) return {};
      pos = slash + 1;
      continue;
    }
    if (type == "pending-symlink") {
      // visiting holds the links now being followed, not all those seen; meeting one of them again
      // counts as a cycle. Each is erased on the way back.
      if (visiting.contains(prefix)) return core::Errorf("Ollama archive contains a symlink cycle at {}", prefix);
      visiting.insert(prefix);
      auto target = resolveOllamaArchiveLink(prefix, it->second.LinkTarget);
      if (!target) return target.error();
      std::string next = *target;
      if (!last) next += "/" + resolved.substr(slash + 1);
      core::Error err;
      if (!last) {
        // Joining the target and the remaining parts makes a new path, which must pass the same
        // rules as a name from the archive before it is walked.
        auto checked = validateOllamaArchivePath(next);
        if (!checked) {
          err = core::Errorf("Ollama symlink {} resolves unsafely: {}", prefix, checked.error());
        } else {
          next = *checked;
        }
      }
      if (!err) err = validateResolvedLinkPath(next, visiting, depth + 1);
      visiting.erase(prefix);
      return err;
    }
    return core::Errorf("Ollama symlink reaches unsupported path {}", prefix);
  }
}

core::Error ollamaRuntimeRecorder::publishLinks(const std::vector<ollamaPendingLink>& pending) {
  // All links are checked before the first is created, so one bad link means none is published.
  // Mixing the two loops would also fail, as a published entry's type is "symlink", which the walk
  // rejects.
  for (const ollamaPendingLink& link : pending) {
    std::set<std::string> visiting;
    if (auto err = validateLinkChain(link.Path, visiting, 0)) return err;
  }
  std::vector<ollamaPendingLink> sorted = pending;
  std::sort(sorted.begin(), sorted.end(),
            [](const ollamaPendingLink& a, const ollamaPendingLink& b) { return a.Path < b.Path; });
  for (const ollamaPendingLink& link : sorted) {
    if (auto err = root_.Symlink(link.Target, link.Path)) {
      return core::Errorf("create bounded Ollama symlink {}: {}", link.Path, err);
    }
    // The link is read back by name, so the map records only a target that is really on disk.
    auto info = root_.Lstat(link.Path);
    if (!info || !info->IsSymlink()) return core::Errorf("Ollama symlink {} was not created safely", link.Path);
    auto back = root_.Readlink(link.Path);
    if (!back || *back != link.Target) return core::Errorf("Ollama symlink {} changed during creation", link.Path);
    entries_[link.Path] = runtimeEntry(link.Path, "symlink", 0, "", link.Target, 0);
  }
  return {};
}

core::Error ollamaRuntimeRecorder::flush() {
  if (auto err = platform::SyncFilesystem(barrier_)) return core::Errorf("flush extracted Ollama runtime to disk: {}", err);
  return {};
}

// The limit here counts recorded entries, including parents the archive never listed, and so
// differs from the header count bounded in extractOllamaTar.
core::Result<std::vector<ollamaRuntimeEntry>> ollamaRuntimeRecorder::complete(const pinnedOllamaAsset& asset) {
  if (entries_.empty() || entries_.size() > ollamaRuntimeEntryLimit) {
    return std::unexpected(core::NewError("extracted Ollama runtime has an invalid entry count"));
  }
  std::vector<ollamaRuntimeEntry> out;
  out.reserve(entries_.size());
  for (const auto& [path, entry] : entries_) {
    if (entry.Type == "pending-symlink") return std::unexpected(core::Errorf("Ollama symlink {} was not published", path));
    out.push_back(entry);
  }
  // std::map keeps byte order already.
  if (auto err = validateOllamaRuntimeEntries(out, asset)) return std::unexpected(err);
  return out;
}

// Handles headers in archive order and returns at the first failure; what was already extracted
// stays in the stage.
core::Error extractOllamaTar(const ollamaRuntimeRecorder::reader& stream, ollamaRuntimeRecorder& recorder,
                             const ollamaExtractionLimits& limits) {
  tarReader tar(stream);
  std::vector<ollamaPendingLink> pending;
  uint64_t total = 0;
  size_t seen = 0;
  for (;;) {
    auto h = tar.Next();
    if (!h) {
      if (h.error().Is(errTarEnd)) {
        if (seen == 0) return core::NewError("verified Ollama tar archive is empty");
        // Links wait for the end of the archive because a target may come after the link that
        // names it.
        return recorder.publishLinks(pending);
      }
      return core::Errorf("read verified Ollama tar stream: {}", h.error());
    }
    if (++seen > limits.Entries) return core::NewError("Ollama tar exceeds its entry-count bound");
    auto path = validateOllamaArchivePath(h->Name);
    if (!path) return core::Errorf("unsafe Ollama tar entry {}: {}", core::Quote(h->Name), path.error());
    if (auto err = recorder.registerExplicit(*path)) return err;
    for (const auto& [key, value] : h->PAXRecords) {
      if (key.starts_with("GNU.sparse")) return core::Errorf("Ollama tar entry {} uses unsupported sparse metadata", *path);
    }
    // Subtracting avoids the overflow that total plus size could have; total never passes the
    // bound, so the difference can't wrap. With a bound of 100 and 70 used, a file of 40 fails
    // against the remaining 30.
    if (h->Size > limits.FileBytes || h->Size > limits.TotalBytes - total) {
      return core::Errorf("Ollama tar entry {} exceeds the unpacked-size bound", *path);
    }
    switch (h->Typeflag) {
      case 0:
      case '0': {
        // Any one of the three execute bits is enough: 0755 gives an executable file, 0644 does
        // not.
        const bool executable = (h->Mode & 0111) != 0;
        auto input = [&tar](std::span<char> out) { return tar.Read(out); };
        if (auto err = recorder.writeFile(*path, h->Size, input, executable)) return err;
        total += h->Size;
        break;
      }
      case '2': {
        if (h->Size != 0 || h->Linkname.empty() || static_cast<int64_t>(h->Linkname.size()) > ollamaArchiveLinkLimit) {
          return core::Errorf("Ollama tar symlink {} has unsafe metadata", *path);
        }
        std::string target = h->Linkname;
        // Separators are unified before the check, so the text that is checked is the same text
        // that is stored and later created.
        std::replace(target.begin(), target.end(), '\\', '/');
        if (auto r = resolveOllamaArchiveLink(*path, target); !r) return r.error();
        if (auto err = recorder.reserveLink(*path, target)) return err;
        pending.push_back({*path, target});
        break;
      }
      case '5':
        if (h->Size != 0) return core::Errorf("Ollama tar directory {} has nonzero contents", *path);
        if (auto err = recorder.ensureDirectory(*path)) return err;
        break;
      // Hard links, devices and pipes end up here, so nothing but files, directories and symlinks
      // is ever created.
      default:
        return core::Errorf("Ollama tar entry {} has forbidden type {}", *path, static_cast<int>(h->Typeflag));
    }
  }
}

// The guard is taken first and released last, so the stage's identity is held over the whole run.
core::Result<std::vector<ollamaRuntimeEntry>> extractPinnedOllamaArchive(const std::string& archivePath,
                                                                         const std::string& stagePath,
                                                                         const pinnedOllamaAsset& asset,
                                                                         const ollamaExtractionLimits& limits) {
  auto guard = openDirectoryIdentityGuard(stagePath);
  if (!guard) return std::unexpected(core::Errorf("hold Ollama extraction stage: {}", guard.error()));
  auto opened = openNoFollow(archivePath, false);
  if (!opened) return std::unexpected(core::Join(opened.error(), (*guard)->Close()));
  platform::File archive = std::move(opened->file);
  std::unique_ptr<ollamaRuntimeRecorder> recorder;
  auto result = [&]() -> core::Result<std::vector<ollamaRuntimeEntry>> {
    if (opened->info.Size != asset.ArchiveBytes) {
      return std::unexpected(
          core::Errorf("verified Ollama archive size changed to {}; expected {}", opened->info.Size, asset.ArchiveBytes));
    }
    core::Sha256Hasher hasher;
    std::string buf(262144, '\0');
    int64_t count = 0;
    // Runs to the end of the file or just past the pinned size, so a file that grew is noticed
    // without reading all of it: the count then exceeds ArchiveBytes and the comparison below
    // fails.
    while (count <= asset.ArchiveBytes) {
      auto n = archive.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      hasher.Write(std::string_view(buf.data(), *n));
      count += static_cast<int64_t>(*n);
    }
    if (count != asset.ArchiveBytes || hasher.SumHex() != asset.ArchiveSHA256) {
      return std::unexpected(core::NewError("Ollama archive changed after download verification"));
    }
    // Unpacking reads from the handle that was just hashed, not from the path again, so replacing
    // the file by name has no effect.
    if (auto pos = archive.Seek(0, SEEK_SET); !pos) return std::unexpected(pos.error());
    auto made = ollamaRuntimeRecorder::open(stagePath, asset.GOOS);
    if (!made) return std::unexpected(made.error());
    recorder = std::move(*made);
    if (asset.Kind == "tar.zst") {
      auto zstd = zstdStream::Open(archive);
      if (!zstd) return std::unexpected(core::Errorf("open verified Ollama zstd stream: {}", zstd.error()));
      auto source = [&zstd](std::span<char> out) { return (*zstd)->Read(out); };
      if (auto err = extractOllamaTar(source, *recorder, limits)) return std::unexpected(err);
    } else {
      // The ZIP form serves other systems' rows; this system unpacks only its own.
      return std::unexpected(core::Errorf("unsupported pinned Ollama archive kind {}", core::Quote(asset.Kind)));
    }
    auto entries = recorder->complete(asset);
    if (!entries) return std::unexpected(entries.error());
    if (auto err = recorder->flush()) return std::unexpected(err);
    if (auto err = (*guard)->Verify()) return std::unexpected(core::Errorf("Ollama extraction stage changed identity: {}", err));
    return entries;
  }();
  // Runs after success and failure alike, and a failed close turns a success into an error. The
  // recorder lives outside the lambda for this reason and is null if the run stopped before
  // opening it.
  core::Error cleanup = core::Join(recorder ? recorder->close() : core::Error(), archive.Close(), (*guard)->Close());
  if (cleanup) {
    if (!result) return std::unexpected(core::Join(result.error(), cleanup));
    return std::unexpected(cleanup);
  }
  return result;
}

}  // namespace vemo::installer
