/*
 * Decides which paths, links and entries an unpacked Ollama runtime may hold, and proves a folder
 * on disk against the receipt that lists them. Path rules sit at the bottom: entry validation uses
 * them, and the same validation runs when a receipt is encoded and when one is read back.
 * Verification opens the folder as a root, reads the receipt, then walks the tree and checks each
 * path against its entry. File readers compare identity and size around the read, so a file
 * swapped or resized meanwhile yields an error and no data or digest.
 */
#include "internal/installer/ollama_runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/ollama_config.h"
#include "internal/installer/private_mode.h"
#include "internal/installer/strict_json.h"

// These key names are part of the receipt's bytes, which are compared with ReceiptSHA256 when the
// asset has one, so renaming a key makes such a receipt fail.
template <>
struct vemo::core::json::Record<vemo::installer::ollamaRuntimeEntry> {
  static constexpr std::string_view Name = "ollamaRuntimeEntry";
  static auto Fields() {
    using E = vemo::installer::ollamaRuntimeEntry;
    // OmitEmpty marks the fields that some entry type has to leave at zero: a directory has no
    // size, digest or link target, and a symlink has no mode.
    return std::tuple{
        Field("path", &E::Path),
        Field("type", &E::Type),
        Field("size", &E::Size, OmitEmpty),
        Field("sha256", &E::SHA256, OmitEmpty),
        Field("link_target", &E::LinkTarget, OmitEmpty),
        Field("mode", &E::Mode, OmitEmpty),
    };
  }
};

template <>
struct vemo::core::json::Record<vemo::installer::ollamaRuntimeReceipt> {
  static constexpr std::string_view Name = "ollamaRuntimeReceipt";
  static auto Fields() {
    using R = vemo::installer::ollamaRuntimeReceipt;
    return std::tuple{
        Field("schema", &R::Schema),
        Field("version", &R::Version),
        Field("goos", &R::GOOS),
        Field("goarch", &R::GOARCH),
        Field("source_url", &R::SourceURL),
        Field("archive_bytes", &R::ArchiveBytes),
        Field("archive_sha256", &R::ArchiveSHA256),
        Field("executable", &R::Executable),
        Field("entries", &R::Entries),
    };
  }
};

namespace vemo::installer {
namespace {

// True for an empty string as well, so the caller tests for a length of 64 first. Both letter
// cases pass.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and a string without a slash gives itself as
// the one part. The result therefore has at least one element.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// A regular file: not a link, folder or special file.
bool plainRegular(const platform::FileInfo& info) { return info.IsRegular(); }

}  // namespace

// Applies Windows file name rules on every platform, so one archive is accepted or refused the
// same way wherever it is unpacked.
core::Error validateOllamaArchiveComponent(std::string_view value) {
  auto unsafe = [&] { return core::Errorf("unsafe archive path component {}", core::Quote(value)); };
  if (value.empty() || value == "." || value == "..") return unsafe();
  // Windows drops trailing spaces and dots, so "a." and "a" would end up as the same file there.
  if (value.back() == ' ' || value.back() == '.') return unsafe();
  // The unsigned type matters: with a signed char, bytes from 0x80 up would compare as negative
  // numbers. The upper bound 0x7e also keeps out DEL.
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return unsafe();
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return unsafe();
  }
  // Windows reserves device names whatever the extension, so only the text before the first dot is
  // compared: "nul.tar.gz" gives "NUL" and is refused, while "null.txt" gives "NULL" and passes.
  std::string stem = core::ToUpperASCII(value.substr(0, value.find('.')));
  static const std::set<std::string> reserved = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                 "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                 "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (reserved.contains(stem)) return core::Errorf("archive path uses reserved component {}", core::Quote(value));
  return {};
}

// Returns the path without its trailing slash. A caller that needs the input to be canonical
// already has to compare the result with it, as the entry validation does.
core::Result<std::string> validateOllamaArchivePath(std::string_view value) {
  if (value.empty() || static_cast<int64_t>(value.size()) > ollamaArchivePathLimit ||
      value.find('\0') != std::string_view::npos || value.find('\\') != std::string_view::npos ||
      value.front() == '/') {
    return std::unexpected(core::NewError("path is empty, absolute, oversized, or contains a backslash"));
  }
  std::string_view rest = value;
  // Archives write folders as "lib/", so one slash is dropped. With "lib//" a slash remains, the
  // Clean comparison below differs and the path is refused.
  if (rest.back() == '/') rest.remove_suffix(1);
  // Comparing with Clean refuses "a//b", "a/./b" and "a/../b" instead of repairing them. "../x" is
  // already clean, which is why it needs its own test.
  if (rest.empty() || core::filepath::Clean(rest) != rest || rest == "." || rest.starts_with("../")) {
    return std::unexpected(core::NewError("path is not in canonical relative form"));
  }
  auto parts = splitSlash(rest);
  if (static_cast<int>(parts.size()) > ollamaArchiveDepthLimit) {
    return std::unexpected(core::NewError("path exceeds the directory-depth bound"));
  }
  for (std::string_view part : parts) {
    if (auto err = validateOllamaArchiveComponent(part)) return std::unexpected(err);
  }
  // Compares the whole path, so only the top level is reserved: an entry with either name there
  // would take the place of the receipt or the stage marker.
  if (rest == ollamaRuntimeReceiptName || rest == ollamaStageMarkerName) {
    return std::unexpected(core::NewError("path collides with an installer control file"));
  }
  return std::string(rest);
}

// Resolves a link from text alone, without touching the disk, and returns the path it leads to
// inside the root. For "lib/a.so" with target "../bin/x" the parent is "lib", the joined text is
// "lib/../bin/x" and the result is "bin/x".
core::Result<std::string> resolveOllamaArchiveLink(std::string_view name, std::string_view target) {
  // Besides absolute paths and backslashes, a colon is refused because it can start a drive path
  // such as "C:x" on Windows.
  if (target.empty() || static_cast<int64_t>(target.size()) > ollamaArchiveLinkLimit ||
      target.find('\0') != std::string_view::npos || target.find('\\') != std::string_view::npos ||
      target.front() == '/' || target.find(':') != std::string_view::npos) {
    return std::unexpected(core::Errorf("Ollama symlink {} has an unsafe target", name));
  }
  for (unsigned char c : target) {
    if (c < 0x20 || c > 0x7e) return std::unexpected(core::Errorf("Ollama symlink {} has a non-ASCII target", name));
  }
  std::string_view link = name;
  // With the slash left on, the parent of "lib/a/" would be taken as "lib/a" and not "lib", and
  // the target would resolve one level too deep.
  if (!link.empty() && link.back() == '/') link.remove_suffix(1);
  std::string parent = core::filepath::Dir(link);
  std::string resolved = core::filepath::Clean(parent + "/" + std::string(target));
  // Clean moves any unresolved ".." to the front, so testing the start of the result is enough to
  // find an escape. A link to the root itself, ".", is refused too.
  if (resolved == "." || resolved == ".." || resolved.starts_with("../") || resolved.starts_with("/")) {
    return std::unexpected(core::Errorf("Ollama symlink {} escapes the extraction root", name));
  }
  // The resolved path meets the same rules as an archive entry, so a link cannot lead to the
  // receipt or the stage marker either.
  auto checked = validateOllamaArchivePath(resolved);
  if (!checked) return std::unexpected(core::Errorf("Ollama symlink {} resolves unsafely: {}", name, checked.error()));
  return *checked;
}

// Checks the list by itself, without looking at the disk. It expects the entries sorted already;
// the encoder sorts first, and a receipt read from disk must arrive in order.
core::Error validateOllamaRuntimeEntries(const std::vector<ollamaRuntimeEntry>& entries,
                                         const pinnedOllamaAsset& asset) {
  if (entries.empty() || entries.size() > ollamaRuntimeEntryLimit) {
    return core::Errorf("Ollama runtime entry count {} is outside the safety bound", entries.size());
  }
  std::set<std::string> seen;
  bool executable = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ollamaRuntimeEntry& e = entries[i];
    auto canonical = validateOllamaArchivePath(e.Path);
    // A path that is valid but not canonical, such as "lib/", is refused here, because paths found
    // by the walk are later looked up by exact text.
    if (!canonical || *canonical != e.Path) return core::Errorf("invalid Ollama runtime receipt path {}", core::Quote(e.Path));
    // Keys are lowercased because "Lib/a" and "lib/a" are one file on a case-insensitive
    // filesystem.
    if (!seen.insert(core::ToLowerASCII(e.Path)).second) {
      return core::Errorf("duplicate Ollama runtime receipt path {}", core::Quote(e.Path));
    }
    // The order is by bytes, not by tree: "lib", "lib-x", "lib/a" is correct, since '-' sorts
    // before '/'. A folder's contents therefore need not follow it directly.
    if (i > 0 && !(entries[i - 1].Path < e.Path)) return core::NewError("Ollama runtime receipt entries are not strictly sorted");
    if (e.Type == "file") {
      // An empty file still needs its 64-digit digest. The two allowed modes are private to the
      // owner, with and without the execute bit.
      if (e.Size < 0 || e.SHA256.size() != 64 || (e.Mode != 0600 && e.Mode != 0700) || !e.LinkTarget.empty()) {
        return core::Errorf("invalid file receipt for {}", e.Path);
      }
      if (!isHex(e.SHA256)) return core::Errorf("invalid file digest for {}", e.Path);
    } else if (e.Type == "directory") {
      if (e.Size != 0 || !e.SHA256.empty() || !e.LinkTarget.empty() || e.Mode != 0700) {
        return core::Errorf("invalid directory receipt for {}", e.Path);
      }
    } else if (e.Type == "symlink") {
      // Mode must be 0 because link permissions are not recorded; the target is the only fact kept
      // about a link.
      if (e.Size != 0 || !e.SHA256.empty() || e.Mode != 0 || e.LinkTarget.empty()) {
        return core::Errorf("invalid symlink receipt for {}", e.Path);
      }
      if (auto r = resolveOllamaArchiveLink(e.Path, e.LinkTarget); !r) return r.error();
    } else {
      return core::Errorf("invalid Ollama runtime entry type {}", core::Quote(e.Type));
    }
    // The owner execute bit is demanded everywhere but Windows, where mode bits do not decide
    // whether a file can run.
    if (e.Path == asset.Executable) {
      if (e.Type != "file" || (asset.GOOS != "windows" && e.Mode != 0700)) {
        return core::NewError("pinned Ollama executable has an unsafe runtime receipt");
      }
      executable = true;
    }
  }
  if (!executable) return core::Errorf("verified archive is missing expected executable {}", asset.Executable);
  return {};
}

// With no digest in the asset there is nothing to compare and the receipt passes this step; the
// metadata and entry checks still apply to it.
core::Error verifyOllamaRuntimeReceiptDigest(std::string_view contents, const pinnedOllamaAsset& asset) {
  if (asset.ReceiptSHA256.empty()) return {};
  if (core::SHA256Hex(contents) != asset.ReceiptSHA256) {
    return core::NewError("Ollama runtime receipt does not match the installer-embedded release manifest");
  }
  return {};
}

// Builds the bytes to be written as the receipt. The entries are taken by value because they are
// sorted and then moved into the record.
core::Result<std::string> ollamaRuntimeReceiptBytes(std::vector<ollamaRuntimeEntry> entries,
                                                    const pinnedOllamaAsset& asset) {
  // Extraction order must not influence the bytes, or the digest comparison below would fail for
  // the same content. The comparison is the one the validation uses for its order check.
  std::sort(entries.begin(), entries.end(),
            [](const ollamaRuntimeEntry& a, const ollamaRuntimeEntry& b) { return a.Path < b.Path; });
  if (auto err = validateOllamaRuntimeEntries(entries, asset)) return std::unexpected(err);
  ollamaRuntimeReceipt r;
  r.Schema = ollamaRuntimeSchema;
  r.Version = std::string(pinnedOllamaVersion);
  r.GOOS = asset.GOOS;
  r.GOARCH = asset.GOARCH;
  r.SourceURL = asset.URL;
  r.ArchiveBytes = asset.ArchiveBytes;
  r.ArchiveSHA256 = asset.ArchiveSHA256;
  r.Executable = asset.Executable;
  r.Entries = std::move(entries);
  auto encoded = core::json::MarshalIndent(r, "", "  ");
  if (!encoded) return std::unexpected(encoded.error());
  std::string bytes = std::move(*encoded);
  // The newline belongs to the receipt: it counts towards the size limit and is covered by the
  // digest.
  bytes.push_back('\n');
  if (static_cast<int64_t>(bytes.size()) > ollamaRuntimeReceiptLimit) {
    return std::unexpected(core::NewError("Ollama runtime receipt exceeds its safety bound"));
  }
  if (auto err = verifyOllamaRuntimeReceiptDigest(bytes, asset)) return std::unexpected(err);
  return bytes;
}

// A second hard link would let the content be changed through a name outside the runtime folder.
// The count is taken from the open handle, so it belongs to the file that is then read.
core::Error rejectOllamaHardLinks(const platform::File& f, const std::string& path) {
  auto info = platform::Fstat(f);
  if (!info) {
    return core::Errorf("read Ollama file link count {}: {}", path,
                        core::NewPathError("stat", path, info.error().errnum()));
  }
  if (info->Links != 1) return core::Errorf("{} must have exactly one filesystem link", path);
  return {};
}

namespace {

// Reads f to its end into the hasher (or out), counting bytes; stops one
// byte past limit.
core::Error readAllBounded(platform::File& f, int64_t limit, core::Sha256Hasher* hasher, std::string* out,
                           int64_t& count) {
  std::string buf(262144, '\0');
  count = 0;
  while (count <= limit) {
    // Asks for at most one byte more than limit allows. With limit 300000 the first read wants
    // 262144 bytes and, if that is filled, the second wants 37857, which makes 300001 at most.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - count));
    auto n = f.Read(std::span<char>(buf.data(), want));
    if (!n) return n.error();
    if (*n == 0) return {};
    if (hasher) hasher->Write(std::string_view(buf.data(), *n));
    if (out) out->append(buf.data(), *n);
    count += static_cast<int64_t>(*n);
  }
  // Reached with count at limit + 1 and no error, so an oversized file is not reported here:
  // callers have to compare count with the size they expect.
  return {};
}

}  // namespace

// Returns the whole content of a file of at most maximum bytes, or an error if its name, identity
// or size changed between the first look and the last.
core::Result<std::string> readExactRootedOllamaFile(const platform::Root& root, std::string_view name,
                                                    int64_t maximum) {
  if (maximum < 0) return std::unexpected(core::NewError("rooted Ollama file reader has invalid inputs"));
  const std::string shown = root.Name() + "/" + std::string(name);
  auto before = root.Lstat(name);
  if (!before) return std::unexpected(before.error());
  if (!plainRegular(*before) || before->Size < 0 || before->Size > maximum) {
    return std::unexpected(core::Errorf("{} is not a bounded rooted regular file", shown));
  }
  auto opened = root.OpenRegular(name);
  if (!opened) return std::unexpected(opened.error());
  platform::File f = std::move(opened->file);
  // The name could be replaced between Lstat and the open; comparing identities ties the handle to
  // the file whose type and size were checked.
  if (!opened->info.SameFile(*before)) {
    (void)f.Close();
    return std::unexpected(core::Errorf("{} changed identity during rooted open", shown));
  }
  if (auto err = rejectOllamaHardLinks(f, shown)) {
    (void)f.Close();
    return std::unexpected(err);
  }
  std::string data;
  int64_t count = 0;
  core::Error readErr = readAllBounded(f, maximum, nullptr, &data, count);
  // Taken while the handle is still open, and the file is closed before any result is judged, so
  // no error path below leaves it open.
  auto after = platform::Fstat(f);
  core::Error closeErr = f.Close();
  if (readErr || !after || closeErr) {
    return std::unexpected(core::Join(readErr, after ? core::Error() : after.error(), closeErr));
  }
  // The handle keeps pointing at the old file after a rename, so the name is looked up again to
  // see that it still leads there.
  auto again = root.Lstat(name);
  if (!again) return std::unexpected(again.error());
  if (count != before->Size || !after->SameFile(*before) || !again->SameFile(*before) || after->Size != before->Size) {
    return std::unexpected(core::Errorf("{} changed while being read from the rooted stage", shown));
  }
  return data;
}

// Hashes one file under the root and returns its digest in hex, provided it holds exactly
// expectedSize bytes. Content is streamed through the buffer, not kept in memory.
core::Result<std::string> hashRootedOllamaRuntimeFile(const platform::Root& root, std::string_view name,
                                                      int64_t expectedSize) {
  const std::string shown = root.Name() + "/" + std::string(name);
  auto before = root.Lstat(name);
  if (!before) return std::unexpected(before.error());
  auto opened = root.OpenRegular(name);
  if (!opened) return std::unexpected(opened.error());
  platform::File f = std::move(opened->file);
  if (!opened->info.SameFile(*before)) {
    (void)f.Close();
    return std::unexpected(core::Errorf("Ollama runtime file {} changed during rooted open", name));
  }
  if (auto err = rejectOllamaHardLinks(f, shown)) {
    (void)f.Close();
    return std::unexpected(err);
  }
  core::Sha256Hasher hasher;
  int64_t count = 0;
  // A negative size is raised to 0 for the read only; the comparison below still uses the original
  // value, which no count can equal. For expectedSize 5 and a 6-byte file, count becomes 6 and the
  // call fails.
  core::Error readErr = readAllBounded(f, std::max<int64_t>(expectedSize, 0), &hasher, nullptr, count);
  auto after = platform::Fstat(f);
  core::Error closeErr = f.Close();
  if (readErr || !after || closeErr) {
    return std::unexpected(core::Join(readErr, after ? core::Error() : after.error(), closeErr));
  }
  auto again = root.Lstat(name);
  if (!again) return std::unexpected(again.error());
  if (count != expectedSize || after->Size != expectedSize || !after->SameFile(opened->info) ||
      !again->SameFile(opened->info)) {
    return std::unexpected(core::Errorf("Ollama runtime file {} changed while hashing", name));
  }
  return core::HexEncode(hasher.Sum());
}

// The counterpart for a plain path without a root. Identity is compared with the information
// gathered at the open, since no Lstat is made beforehand.
core::Result<std::string> hashOllamaRuntimeFile(const std::string& path, int64_t expectedSize) {
  auto opened = openNoFollow(path, false);
  if (!opened) return std::unexpected(opened.error());
  platform::File f = std::move(opened->file);
  core::Sha256Hasher hasher;
  int64_t count = 0;
  core::Error readErr = readAllBounded(f, std::max<int64_t>(expectedSize, 0), &hasher, nullptr, count);
  auto after = platform::Fstat(f);
  core::Error closeErr = f.Close();
  if (readErr || !after || closeErr) {
    return std::unexpected(core::Join(readErr, after ? core::Error() : after.error(), closeErr));
  }
  auto again = platform::Lstat(path);
  if (!again) return std::unexpected(again.error());
  if (count != expectedSize || after->Size != expectedSize || !after->SameFile(opened->info) ||
      !again->SameFile(opened->info)) {
    return std::unexpected(core::Errorf("Ollama runtime file {} changed while hashing", path));
  }
  return core::HexEncode(hasher.Sum());
}

// Goes from cheap to detailed: type and size, mode, bytes, digest, JSON, metadata, entries. The
// receipt is returned only when all of them hold.
core::Result<ollamaRuntimeReceipt> readOllamaRuntimeReceipt(const platform::Root* root,
                                                            const pinnedOllamaAsset& asset) {
  if (root == nullptr) return std::unexpected(core::NewError("pinned Ollama runtime root is unavailable"));
  auto info = root->Lstat(ollamaRuntimeReceiptName);
  if (!info) return std::unexpected(core::Errorf("read pinned Ollama runtime receipt: {}", info.error()));
  if (!plainRegular(*info) || info->Size < 1 || info->Size > ollamaRuntimeReceiptLimit) {
    return std::unexpected(core::NewError("pinned Ollama runtime receipt is not a bounded regular file"));
  }
  const std::string path = root->Name() + "/" + std::string(ollamaRuntimeReceiptName);
  if (auto err = verifyPlacedPathMode(path, *info, 0600)) return std::unexpected(err);
  auto bytes = readExactRootedOllamaFile(*root, ollamaRuntimeReceiptName, ollamaRuntimeReceiptLimit);
  if (!bytes) return std::unexpected(bytes.error());
  // Comes before decoding, so when the asset has a receipt digest, the parser sees only bytes that
  // match it.
  if (auto err = verifyOllamaRuntimeReceiptDigest(*bytes, asset)) return std::unexpected(err);
  ollamaRuntimeReceipt r;
  core::json::Decoder decoder(*bytes);
  decoder.DisallowUnknownFields();
  if (auto err = decoder.Decode(r)) return std::unexpected(core::Errorf("decode pinned Ollama runtime receipt: {}", err));
  core::json::Value rest;
  // A second decode must find the end of input. The final newline is only whitespace and passes,
  // while another value or stray text after the object is refused.
  if (core::Error trailer = decoder.Decode(rest); !trailer.Is(core::json::ErrEOF)) {
    return std::unexpected(core::NewError("pinned Ollama runtime receipt has trailing data"));
  }
  // A receipt may be well formed and still describe another version, platform or archive; such a
  // runtime must not be reused.
  if (r.Schema != ollamaRuntimeSchema || r.Version != pinnedOllamaVersion || r.GOOS != asset.GOOS ||
      r.GOARCH != asset.GOARCH || r.SourceURL != asset.URL || r.ArchiveBytes != asset.ArchiveBytes ||
      r.ArchiveSHA256 != asset.ArchiveSHA256 || r.Executable != asset.Executable) {
    return std::unexpected(core::NewError("pinned Ollama runtime receipt metadata does not match this installer"));
  }
  if (auto err = validateOllamaRuntimeEntries(r.Entries, asset)) return std::unexpected(err);
  return r;
}

// Compares one path on disk with its entry. The root is used for access, while rootPath only
// builds the full path for the mode checks.
core::Error verifyOllamaRuntimeEntry(const platform::Root& root, const std::string& rootPath,
                                     std::string_view rootedName, const ollamaRuntimeEntry& entry) {
  // Lstat does not follow links, so a symlink standing in for a recorded file or directory shows
  // up as a symlink and fails the type test.
  auto info = root.Lstat(rootedName);
  if (!info) return info.error();
  const std::string full = rootPath + "/" + entry.Path;
  if (entry.Type == "symlink") {
    if (!info->IsSymlink()) return core::Errorf("Ollama runtime path {} is not the recorded symlink", entry.Path);
    auto target = root.Readlink(rootedName);
    if (!target) return target.error();
    std::string slashed = *target;
    // Windows may report a target with backslashes, while the receipt holds forward slashes;
    // without this an unchanged link would be taken for a changed one.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (slashed != entry.LinkTarget) return core::Errorf("Ollama runtime symlink {} changed target", entry.Path);
    if (auto r = resolveOllamaArchiveLink(entry.Path, entry.LinkTarget); !r) return r.error();
    return {};
  }
  if (entry.Type == "directory") {
    if (!info->IsDir()) return core::Errorf("Ollama runtime path {} is not the recorded directory", entry.Path);
    // Opening the folder and comparing identities shows that the directory reached through the
    // root is the one Lstat described.
    auto folder = root.OpenFolder(rootedName);
    if (!folder) return folder.error();
    auto held = platform::Fstat(*folder);
    core::Error closeErr = folder->Close();
    if (!held || closeErr) return core::Join(held ? core::Error() : held.error(), closeErr);
    if (!held->IsDir() || !held->SameFile(*info)) {
      return core::Errorf("Ollama runtime directory {} changed identity", entry.Path);
    }
    return verifyPlacedPathMode(full, *info, 0700);
  }
  if (entry.Type == "file") {
    // The size test spares hashing a file that cannot match, and means the hash starts from the
    // recorded size.
    if (!plainRegular(*info) || info->Size != entry.Size) {
      return core::Errorf("Ollama runtime path {} is not the recorded file", entry.Path);
    }
    if (auto err = verifyPlacedPathMode(full, *info, entry.Mode)) return err;
    auto digest = hashRootedOllamaRuntimeFile(root, rootedName, entry.Size);
    if (!digest) return digest.error();
    if (*digest != entry.SHA256) return core::Errorf("Ollama runtime file {} failed SHA-256 verification", entry.Path);
    return {};
  }
  return core::Errorf("unsupported runtime receipt type {}", core::Quote(entry.Type));
}

// Visits a folder before its contents, with paths relative to the root and joined by slashes. The
// first error from visit or the filesystem ends the whole walk and is returned as it is.
core::Error walkRooted(const platform::Root& root,
                       const std::function<core::Error(const std::string& path, const platform::FileInfo& info)>& visit) {
  std::function<core::Error(const std::string&)> walk = [&](const std::string& folder) -> core::Error {
    auto names = root.ReadDirNames(folder.empty() ? "." : folder);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      const std::string path = folder.empty() ? name : folder + "/" + name;
      auto info = root.Lstat(path);
      if (!info) return info.error();
      if (auto err = visit(path, *info)) return err;
      // Uses Lstat's answer, so a symlink to a folder is visited but not entered; the walk can
      // neither leave the root through it nor loop.
      if (info->IsDir()) {
        if (auto err = walk(path)) return err;
      }
    }
    return {};
  };
  return walk("");
}

namespace {
// Ends a walk early without being a failure of it.
const core::Error errWalkStop = core::NewError("walk stopped");
}  // namespace

// Accepts a runtime only if the receipt and the tree agree in both directions, nothing extra and
// nothing missing, and then returns what requireOllamaExecutable gives for the executable.
core::Result<std::string> verifyPinnedOllamaRuntime(const std::string& folder, const pinnedOllamaAsset& asset) {
  auto info = platform::Lstat(folder);
  if (!info) return std::unexpected(info.error());
  if (!info->IsDir()) return std::unexpected(core::NewError("pinned Ollama runtime is not a real directory"));
  if (auto err = rejectPlatformReparsePoint(folder)) return std::unexpected(err);
  if (auto err = verifyPlacedPathMode(folder, *info, 0700)) return std::unexpected(err);
  // Opened before the root and checked again after the walk, so replacing the folder during the
  // long hashing phase is noticed.
  auto guard = openDirectoryIdentityGuard(folder);
  if (!guard) return std::unexpected(guard.error());
  auto root = platform::Root::Open(folder);
  if (!root) {
    return std::unexpected(core::Join(core::Errorf("open rooted pinned Ollama runtime: {}", root.error()),
                                      (*guard)->Close()));
  }
  // The checks run inside a lambda so that each early return still reaches the two Close calls
  // below.
  auto result = [&]() -> core::Result<std::string> {
    auto receipt = readOllamaRuntimeReceipt(&*root, asset);
    if (!receipt) return std::unexpected(receipt.error());
    std::map<std::string, const ollamaRuntimeEntry*> byPath;
    // The pointers refer into receipt->Entries, which must stay unmodified while the map is in
    // use.
    for (const ollamaRuntimeEntry& e : receipt->Entries) byPath[e.Path] = &e;
    size_t seen = 0;
    size_t walked = 0;
    core::Error walkErr = walkRooted(*root, [&](const std::string& path, const platform::FileInfo&) -> core::Error {
      // The receipt cannot list itself, as its name is refused as an entry path. The stage marker
      // gets no such exception, so one left in the folder counts as an unexpected path.
      if (path == ollamaRuntimeReceiptName) return {};
      // The increment comes first, so exactly ollamaRuntimeEntryLimit paths are allowed and the
      // next one fails.
      if (++walked > ollamaRuntimeEntryLimit) return core::NewError("pinned Ollama runtime exceeds its entry-count bound");
      auto it = byPath.find(path);
      if (it == byPath.end()) return core::Errorf("pinned Ollama runtime contains unexpected path {}", path);
      if (auto err = verifyOllamaRuntimeEntry(*root, folder, path, *it->second)) return err;
      ++seen;
      return {};
    });
    if (walkErr) return std::unexpected(walkErr);
    // The walk has shown that each path found has an entry; equal counts show the reverse. With
    // three entries and two of them on disk, seen is 2 and the runtime is refused.
    if (seen != receipt->Entries.size()) {
      return std::unexpected(
          core::Errorf("pinned Ollama runtime has {} verified entries, expected {}", seen, receipt->Entries.size()));
    }
    if (auto err = (*guard)->Verify()) return std::unexpected(core::Errorf("pinned Ollama runtime changed during verification: {}", err));
    return requireOllamaExecutable(core::filepath::Join({folder, asset.Executable}), asset.GOOS);
  }();
  core::Error closeErr = core::Join(root->Close(), (*guard)->Close());
  if (closeErr) {
    // A failed close turns even a good result into an error, and an earlier error is kept beside
    // it.
    if (!result) return std::unexpected(core::Join(result.error(), closeErr));
    return std::unexpected(closeErr);
  }
  return result;
}

}  // namespace vemo::installer
