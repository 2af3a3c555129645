/*
 * Describes, checks and fingerprints the set of files that makes up one installable package.
 * BuildManifest and ValidatePayloadFS both send the tree through ScanPayloadFS, whose Walker tests
 * each path with ValidatePath and hashes each file with HashBounded. ValidateManifest judges the
 * record alone, against the tables below and the digest from ComputeIdentity. It has to succeed
 * before a file list is compared with a scan, because that comparison relies on sorted, unique
 * paths. The first failure ends the work and comes back as an error value.
 */
#include "internal/payloadformat/payloadformat.h"

#include <algorithm>
#include <array>
#include <set>

#include "internal/core/crypto.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"

namespace vemo::payloadformat {

namespace {

struct ShapeRow {
  std::string_view path;
  bool executable;
};

// The paths every package holds. "cxx" carries the licence, notice and patent
// texts of the C++ runtime the desktop program is built with.
constexpr std::array<ShapeRow, 16> kCommonFiles{{
    {"INFO/BUILD-INFO.txt", false},
    {"INFO/EULA.txt", false},
    {"INFO/NOTICES", false},
    {"INFO/QDRANT_RELEASE_METADATA.md", false},
    {"INFO/README.md", false},
    {"INFO/THIRD_PARTY_DEPENDENCIES.md", false},
    {"INFO/VERSION", false},
    {"bin/policy.json", false},
    {"config.json", false},
    {"third_party/cxx/LICENSE-BSD-3-CLAUSE.txt", false},
    {"third_party/cxx/NOTICE.md", false},
    {"third_party/cxx/PATENTS.txt", false},
    {"third_party/pdftext/LICENSE-GPL-v2.txt", false},
    {"third_party/pdftext/NOTICE.md", false},
    {"third_party/qdrant/LICENSE-APACHE-2.0.txt", false},
    {"third_party/qdrant/NOTICE.md", false},
}};

// The flag is false on these rows, the .exe files included, and ValidateManifest wants an exact
// match, so a windows manifest that marks bin/qdrant.exe as executable is refused.
constexpr std::array<ShapeRow, 5> kWindowsFiles{{
    {"INFO/WINDOWS-NOTES.txt", false},
    {"START HERE.txt", false},
    {"VE MO.exe", false},
    {"bin/qdrant.exe", false},
    {"runtime/pdftext-windows-amd64/pdftotext.exe", false},
}};

// "VEMO" is the desktop program; the folder holding it is the application
// folder the launcher works from.
constexpr std::array<ShapeRow, 4> kLinuxFiles{{
    {"INFO/LINUX-NOTES.txt", false},
    {"VEMO", true},
    {"bin/qdrant", true},
    {"runtime/pdftext-linux-amd64/pdftotext", true},
}};

core::Error unsupportedOS(std::string_view goos) {
  return core::Errorf("unsupported payload operating system {}", core::Quote(goos));
}

// Hashes the field's length as 8 big-endian bytes, then its bytes. The prefix keeps neighbouring
// fields apart: without it "ab" followed by "c" would hash the same as "a" followed by "bc".
void writeIdentityString(core::Sha256Hasher& h, std::string_view field) {
  std::array<uint8_t, 8> length{};
  uint64_t n = field.size();
  // Fills from the last byte backwards: a size of 300 (0x012c) puts 0x2c in length[7] and 0x01 in
  // length[6], and the other six bytes stay 0.
  for (int i = 7; i >= 0; --i) {
    length[static_cast<size_t>(i)] = static_cast<uint8_t>(n & 0xff);
    n >>= 8;
  }
  h.Write(std::span<const uint8_t>(length));
  h.Write(field);
}

bool buildValueChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' || r == '_' ||
         r == '+' || r == '-';
}

core::Error validateBuildValue(std::string_view name, std::string_view value) {
  if (value.empty() || value.size() > 64) return core::Errorf("{} must contain 1..64 characters", name);
  for (size_t i = 0; i < value.size();) {
    core::DecodedRune d = core::DecodeRune(value, i);
    if (!buildValueChar(d.rune)) return core::Errorf("{} contains unsupported character {}", name, core::QuoteRune(d.rune));
    i += d.size > 0 ? d.size : 1;
  }
  return {};
}

// Only the part before the first dot counts, because Windows reserves a device name with an
// extension too: "nul.tar.gz" gives "NUL" and matches. "COM1" to "COM9" match, while "COM0" and
// "COM10" do not.
bool isWindowsReservedComponent(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
    return true;
  }
  return false;
}

// A clean relative slash path: what path normalisation leaves unchanged.
bool cleanRelativeSlashPath(std::string_view value) {
  if (!core::ValidUTF8(value) || value == "." || value.starts_with('/') || value.ends_with('/')) return false;
  for (std::string_view element : core::Split(value, "/")) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string joinSlash(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

constexpr size_t kHashBuffer = 1 << 20;

// The state of one scan. folder and visit call each other down the tree while scan and total grow,
// so the bounds hold for the whole tree. The two references must outlive the Walker.
struct Walker {
  const PayloadTree& tree;
  const std::map<std::string, bool>& executable;
  TreeScan scan;
  int64_t total = 0;

  core::Error walkError(std::string_view path, const core::Error& err) {
    return core::Errorf("walk payload path {}: {}", core::Quote(path), err);
  }

  core::Error folder(std::string_view path) {
    auto listed = tree.ReadDir(path);
    if (!listed) return walkError(path, listed.error());
    std::vector<TreeDirEntry> entries = std::move(*listed);
    // Sorting makes the walk, and so the failure reported first, independent of the order in which
    // the tree lists its entries.
    std::sort(entries.begin(), entries.end(),
              [](const TreeDirEntry& a, const TreeDirEntry& b) { return a.Name < b.Name; });
    for (const TreeDirEntry& entry : entries) {
      if (auto err = visit(joinSlash(path, entry.Name), entry.IsDir)) return err;
    }
    return {};
  }

  // Checks one entry, then descends into it or hashes it. The path rules come before the tree is
  // asked about the entry, and the type, count and size tests come before Open.
  core::Error visit(const std::string& path, bool listedDir) {
    if (auto err = ValidatePath(path)) return err;
    // Lstat has to confirm the kind the listing gave. A symbolic link is refused whether it points
    // to a file or a folder.
    auto info = tree.Lstat(path);
    if (!info) return core::Errorf("inspect payload path {}: {}", core::Quote(path), info.error());
    if (info->Type == TreeEntry::Kind::Symlink) return core::Errorf("payload path {} is a symbolic link", core::Quote(path));
    if (listedDir) {
      if (info->Type != TreeEntry::Kind::Dir) {
        return core::Errorf("payload path {} has inconsistent directory metadata", core::Quote(path));
      }
      // Counted before the descent, so the 65th folder fails and recursion goes at most 64 levels
      // below the root. The root itself is not counted, because ScanPayloadFS enters it through
      // folder.
      if (++scan.Directories > MaxDirectories) return core::Errorf("payload directory count exceeds {}", MaxDirectories);
      return folder(path);
    }
    if (info->Type != TreeEntry::Kind::Regular) return core::Errorf("payload path {} is not a regular file", core::Quote(path));
    if (scan.Files.size() >= static_cast<size_t>(MaxFiles)) return core::Errorf("payload file count exceeds {}", MaxFiles);
    if (info->Size < 0 || info->Size > MaxFileBytes) {
      return core::Errorf("payload file {} size {} is outside the configured bound", core::Quote(path), info->Size);
    }
    if (total + info->Size > MaxTotalBytes) return core::NewError("payload total size exceeds the configured bound");
    auto opened = tree.Open(path);
    if (!opened) return core::Errorf("open payload file {}: {}", core::Quote(path), opened.error());
    TreeFile& file = **opened;
    auto hashed = HashBounded([&file](std::span<char> out) { return file.Read(out); });
    // Closed before either result is judged, so a failed hash does not skip the close. The hash
    // error is reported first.
    core::Error closeErr = file.Close();
    if (!hashed) return core::Errorf("hash payload file {}: {}", core::Quote(path), hashed.error());
    if (closeErr) return core::Errorf("close payload file {}: {}", core::Quote(path), closeErr);
    const int64_t read = hashed->Read;
    // A file that shrank reads short. One that grew reads long, even when Lstat gave the full
    // 134217728 bytes, because HashBounded goes on to 134217729.
    if (read != info->Size) {
      return core::Errorf("payload file {} changed while hashing: read {}, expected {}", core::Quote(path), read,
                          info->Size);
    }
    auto flag = executable.find(path);
    scan.Files.push_back(File{path, read, std::move(hashed->SHA256), flag != executable.end() && flag->second});
    total += read;
    return {};
  }
};

}  // namespace

// Hashes just the *n bytes each call delivered, so short reads are fine, but read must not report
// more than the span holds. An input that ends at once gives Read 0 and the SHA-256 of no bytes.
core::Result<BoundedDigest> HashBounded(const std::function<core::Result<size_t>(std::span<char>)>& read) {
  std::vector<char> buffer(kHashBuffer);
  core::Sha256Hasher h;
  BoundedDigest out;
  // One byte past the bound, so that a file of exactly MaxFileBytes can be told from a longer one.
  // With full slices that is 128 reads of 1 MiB and a last read of 1 byte.
  int64_t remaining = MaxFileBytes + 1;
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buffer.size())));
    auto n = read(std::span<char>(buffer.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.Write(std::string_view(buffer.data(), *n));
    out.Read += static_cast<int64_t>(*n);
    remaining -= static_cast<int64_t>(*n);
  }
  out.SHA256 = h.SumHex();
  return out;
}

// Merges the common rows with the system's own: 16 + 5 for windows, 16 + 4 for linux. The tables
// must not share a path, since emplace would drop the second row.
core::Result<std::map<std::string, bool>> ExpectedFiles(std::string_view goos) {
  std::span<const ShapeRow> own;
  if (goos == "windows") {
    own = kWindowsFiles;
  } else if (goos == "linux") {
    own = kLinuxFiles;
  } else {
    return std::unexpected(unsupportedOS(goos));
  }
  std::map<std::string, bool> shape;
  for (const ShapeRow& row : kCommonFiles) shape.emplace(row.path, row.executable);
  for (const ShapeRow& row : own) shape.emplace(row.path, row.executable);
  return shape;
}

core::Result<std::string> QdrantPath(std::string_view goos) {
  if (goos == "windows") return std::string("bin/qdrant.exe");
  if (goos == "darwin" || goos == "linux") return std::string("bin/qdrant");
  return std::unexpected(unsupportedOS(goos));
}

bool SupportedTarget(std::string_view goos, std::string_view goarch) {
  return (goos == "windows" && goarch == "amd64") || (goos == "darwin" && goarch == "arm64") ||
         (goos == "darwin" && goarch == "amd64") || (goos == "linux" && goarch == "amd64");
}

bool IsLowerHex(std::string_view value, size_t length) {
  if (value.size() != length) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The order of the fields is part of the result, so moving, adding or dropping one changes the
// identity of existing manifests. Records are hashed as they stand in m.Files, without sorting;
// the strict path order demanded by ValidateManifest gives one set of files one identity.
std::string ComputeIdentity(const Manifest& m) {
  core::Sha256Hasher h;
  writeIdentityString(h, IdentityDomainTag);
  writeIdentityString(h, std::to_string(m.Schema));
  writeIdentityString(h, m.Format);
  writeIdentityString(h, m.GOOS);
  writeIdentityString(h, m.GOARCH);
  writeIdentityString(h, m.AppCommit);
  writeIdentityString(h, m.InstallerVersion);
  writeIdentityString(h, m.InstallerBuild);
  writeIdentityString(h, std::to_string(m.FileCount));
  writeIdentityString(h, std::to_string(m.TotalSize));
  for (const File& f : m.Files) {
    writeIdentityString(h, f.Path);
    writeIdentityString(h, std::to_string(f.Size));
    writeIdentityString(h, f.SHA256);
    writeIdentityString(h, f.Executable ? "executable" : "data");
  }
  return h.SumHex();
}

// Windows naming rules apply on every target, so a path that linux would accept, such as "aux.txt"
// or "a:b", fails here as well. A space inside a name is allowed, as "START HERE.txt" needs.
core::Error ValidatePath(std::string_view value) {
  if (value.empty()) return core::NewError("payload path is empty");
  if (value.size() > MaxPathBytes) return core::Errorf("payload path {} exceeds {} bytes", core::Quote(value), MaxPathBytes);
  if (!cleanRelativeSlashPath(value)) {
    return core::Errorf("payload path {} is not a clean relative slash path", core::Quote(value));
  }
  if (value.find_first_of("\\:") != std::string_view::npos) {
    return core::Errorf("payload path {} contains a backslash, colon, or alternate-data-stream syntax", core::Quote(value));
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f) {
      return core::Errorf("payload path {} contains a non-ASCII or control character", core::Quote(value));
    }
  }
  for (std::string_view component : core::Split(value, "/")) {
    if (component.empty() || component == "." || component == "..") {
      return core::Errorf("payload path {} contains an empty, dot, or dot-dot component", core::Quote(value));
    }
    if (component.size() > MaxComponentBytes) {
      return core::Errorf("payload path component {} exceeds {} bytes", core::Quote(component), MaxComponentBytes);
    }
    // Windows drops a trailing dot or space, so "name." and "name" would end up as the same file.
    if (component.ends_with('.') || component.ends_with(' ')) {
      return core::Errorf("payload path component {} has a platform-colliding suffix", core::Quote(component));
    }
    if (component.find_first_of("<>|?*\"") != std::string_view::npos) {
      return core::Errorf("payload path component {} contains a reserved platform character", core::Quote(component));
    }
    if (isWindowsReservedComponent(component)) {
      return core::Errorf("payload path component {} is a reserved Windows device name", core::Quote(component));
    }
  }
  return {};
}

core::Error ValidateManifest(const Manifest& m) {
  if (m.Schema != SchemaVersion) return core::Errorf("payload schema must be {}, got {}", SchemaVersion, m.Schema);
  if (m.Format != FormatName) return core::Errorf("payload format must be {}", core::Quote(FormatName));
  if (!SupportedTarget(m.GOOS, m.GOARCH)) return core::Errorf("unsupported payload target {}/{}", m.GOOS, m.GOARCH);
  if (!IsLowerHex(m.AppCommit, 12)) {
    return core::NewError("payload app_commit must be exactly 12 lowercase hexadecimal characters");
  }
  if (auto err = validateBuildValue("installer_version", m.InstallerVersion)) return err;
  if (auto err = validateBuildValue("installer_build", m.InstallerBuild)) return err;
  auto shape = ExpectedFiles(m.GOOS);
  if (!shape) return shape.error();
  const int64_t records = static_cast<int64_t>(m.Files.size());
  if (m.FileCount != records) {
    return core::Errorf("payload file_count is {}, but manifest contains {} files", m.FileCount, records);
  }
  if (static_cast<size_t>(m.FileCount) != shape->size()) {
    return core::Errorf("payload has {} files, exact {} package shape requires {}", m.FileCount, m.GOOS, shape->size());
  }
  if (m.FileCount < 1 || m.FileCount > MaxFiles) {
    return core::Errorf("payload file count {} is outside the 1..{} bound", m.FileCount, MaxFiles);
  }
  // lowered maps each lower-case form to the path that first had it, so that the message can name
  // both: "VEMO" and "vemo" are two files on linux but one on a case-insensitive disk.
  std::set<std::string_view> seen;
  std::map<std::string, std::string_view> lowered;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const std::string& path = m.Files[i].Path;
    if (auto err = ValidatePath(path)) return core::Errorf("payload files[{}]: {}", i, err);
    if (!seen.insert(path).second) return core::Errorf("payload contains duplicate path {}", core::Quote(path));
    auto [at, added] = lowered.emplace(lowerASCII(path), path);
    if (!added) {
      return core::Errorf("payload paths {} and {} collide on a case-insensitive platform", core::Quote(at->second),
                          core::Quote(path));
    }
  }
  int64_t total = 0;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    // The comparison is by bytes, the same one ScanPayloadFS sorts with, so ValidatePayloadFS can
    // pair records by index. "VEMO" comes before "bin/qdrant", since upper-case letters have lower
    // byte values.
    if (i > 0 && !(m.Files[i - 1].Path < f.Path)) {
      return core::NewError("payload file records must be in strictly increasing path order");
    }
    if (f.Size < 0 || f.Size > MaxFileBytes) {
      return core::Errorf("payload file {} size {} is outside the 0..{} bound", core::Quote(f.Path), f.Size, MaxFileBytes);
    }
    if (!IsLowerHex(f.SHA256, 64)) return core::Errorf("payload file {} has an invalid SHA-256", core::Quote(f.Path));
    if (total + f.Size > MaxTotalBytes) return core::NewError("payload total size exceeds the configured bound");
    auto want = shape->find(f.Path);
    if (want == shape->end()) {
      return core::Errorf("payload path {} is not part of the exact {} package shape", core::Quote(f.Path), m.GOOS);
    }
    if (f.Executable != want->second) {
      return core::Errorf("payload path {} executable={}, want {}", core::Quote(f.Path), f.Executable, want->second);
    }
    total += f.Size;
  }
  for (const auto& [path, flag] : *shape) {
    if (!seen.contains(path)) return core::Errorf("payload is missing exact package path {}", core::Quote(path));
  }
  if (m.TotalSize != total) return core::Errorf("payload total_size is {}, calculated {}", m.TotalSize, total);
  if (m.TotalSize < 0 || m.TotalSize > MaxTotalBytes) {
    return core::Errorf("payload total size {} is outside the 0..{} bound", m.TotalSize, MaxTotalBytes);
  }
  if (!IsLowerHex(m.PayloadIdentity, 64)) return core::NewError("payload_identity must be a lowercase SHA-256");
  // Recomputed from the other fields, so an altered one shows here even if it passed the tests
  // above, such as a different well-formed file digest.
  std::string identity = ComputeIdentity(m);
  if (identity != m.PayloadIdentity) {
    return core::Errorf("payload identity mismatch: got {}, calculated {}", m.PayloadIdentity, identity);
  }
  return {};
}

// Works with a manifest that has not been validated, since only paths and flags are read from it.
// A file it does not name is still recorded, with a false flag.
core::Result<TreeScan> ScanPayloadFS(const PayloadTree& tree, const Manifest& manifest) {
  std::map<std::string, bool> executable;
  for (const File& f : manifest.Files) executable.emplace(f.Path, f.Executable);
  Walker walker{tree, executable, {}};
  walker.scan.Files.reserve(MaxFiles);
  auto root = tree.Lstat(".");
  if (!root) return std::unexpected(walker.walkError(".", root.error()));
  if (root->Type != TreeEntry::Kind::Dir) return std::unexpected(core::NewError("payload root is not a directory"));
  if (auto err = walker.folder(".")) return std::unexpected(err);
  // The walk's order is not the order of full paths. The name "a" sorts before "a.txt", so "a/x"
  // is visited first, yet "a.txt" sorts before "a/x" because '.' is 0x2e and '/' is 0x2f.
  std::sort(walker.scan.Files.begin(), walker.scan.Files.end(),
            [](const File& a, const File& b) { return a.Path < b.Path; });
  return std::move(walker.scan);
}

// The manifest is checked first, which spares the hashing of the tree when the manifest is wrong
// and gives the index comparison below its sorted, unique list.
core::Error ValidatePayloadFS(const PayloadTree* tree, const Manifest& manifest) {
  if (auto err = ValidateManifest(manifest)) return err;
  if (tree == nullptr) return core::NewError("payload filesystem is unavailable");
  auto scan = ScanPayloadFS(*tree, manifest);
  if (!scan) return scan.error();
  if (scan->Files.size() != manifest.Files.size()) {
    return core::Errorf("payload tree has {} files, manifest has {}", scan->Files.size(), manifest.Files.size());
  }
  for (size_t i = 0; i < manifest.Files.size(); ++i) {
    const File& want = manifest.Files[i];
    const File& got = scan->Files[i];
    // Executable is left out: the scan copied that flag from this same manifest, so comparing it
    // would prove nothing about the tree.
    if (got.Path != want.Path || got.Size != want.Size || got.SHA256 != want.SHA256) {
      return core::Errorf("payload tree file {} does not match its manifest record", core::Quote(want.Path));
    }
  }
  return {};
}

// The tree is hashed twice, once here and once inside ValidatePayloadFS, so a file whose content
// differs between the two passes makes the call fail. A missing or extra file fails too, through
// the shape tests.
core::Result<Manifest> BuildManifest(const PayloadTree& tree, const BuildIdentity& id) {
  Manifest m;
  m.Schema = SchemaVersion;
  m.Format = std::string(FormatName);
  m.GOOS = id.GOOS;
  m.GOARCH = id.GOARCH;
  m.AppCommit = id.AppCommit;
  m.InstallerVersion = id.InstallerVersion;
  m.InstallerBuild = id.InstallerBuild;
  // The flags come from the shape; an unknown system leaves them false and
  // the validation below names it.
  Manifest flags;
  if (auto shape = ExpectedFiles(id.GOOS)) {
    for (const auto& [path, executable] : *shape) flags.Files.push_back(File{path, 0, {}, executable});
  }
  auto scan = ScanPayloadFS(tree, flags);
  if (!scan) return std::unexpected(scan.error());
  m.Files = std::move(scan->Files);
  m.FileCount = static_cast<int>(m.Files.size());
  for (const File& f : m.Files) m.TotalSize += f.Size;
  // Has to come after the counts and the files, which are all input to the digest.
  m.PayloadIdentity = ComputeIdentity(m);
  if (auto err = ValidatePayloadFS(&tree, m)) return std::unexpected(err);
  return m;
}

}  // namespace vemo::payloadformat
