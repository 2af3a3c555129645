// The payload manifest: the exact set of app files the installer places, for
// one build and one target, with every file's path, size, SHA-256 and
// executable flag, bound together by an identity digest. This library holds
// the records, the package shape of each operating system, the identity
// digest, the path rules, the validation of a manifest and the scan of a
// payload file tree against one. It keeps no state beyond constant tables and
// never writes to disk; every function is safe from any thread.
//
// The manifest's JSON form (keys in order, two-space indent) is bound in
// payloadformat_json.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::payloadformat {

inline constexpr int SchemaVersion = 1;
inline constexpr std::string_view FormatName = "vemo-b2-directory-v1";
inline constexpr int MaxFiles = 128;
inline constexpr int MaxDirectories = 64;
inline constexpr int64_t MaxFileBytes = 134217728;   // 128 MiB
inline constexpr int64_t MaxTotalBytes = 536870912;  // 512 MiB
inline constexpr size_t MaxPathBytes = 240;
inline constexpr size_t MaxComponentBytes = 100;

// The first field of the identity digest: 16 ASCII characters that keep this
// digest apart from every other SHA-256 the system computes. The manifest
// tool (vemo-payload) and the installer both use this one constant.
inline constexpr std::string_view IdentityDomainTag = "VEMO-PAYLOAD-ID1";
static_assert(IdentityDomainTag.size() == 16);

// One payload file.
struct File {
  std::string Path;  // payload-relative, "/" between elements
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex characters
  bool Executable = false;

  friend bool operator==(const File&, const File&) = default;
};

// The payload manifest, fields in the order of the JSON keys.
struct Manifest {
  int Schema = 0;
  std::string Format;
  std::string GOOS;
  std::string GOARCH;
  std::string AppCommit;
  std::string InstallerVersion;
  std::string InstallerBuild;
  int FileCount = 0;
  int64_t TotalSize = 0;
  std::vector<File> Files;
  std::string PayloadIdentity;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The package shape of goos: each path a payload must hold, with its required
// executable flag; a new map on every call. "windows" (21 paths) and "linux"
// (20 paths) are known; any other name, "darwin" included, fails with
// "unsupported payload operating system %q".
core::Result<std::map<std::string, bool>> ExpectedFiles(std::string_view goos);

// The payload-relative path of the Qdrant executable: "bin/qdrant.exe" on
// windows, "bin/qdrant" on darwin and linux; else the error of ExpectedFiles.
core::Result<std::string> QdrantPath(std::string_view goos);

// True for the supported targets: windows/amd64, darwin/arm64,
// darwin/amd64, linux/amd64.
bool SupportedTarget(std::string_view goos, std::string_view goarch);

// True when value has exactly length bytes, each one of 0-9 a-f.
bool IsLowerHex(std::string_view value, size_t length);

// The identity digest of m (its PayloadIdentity is not an input) as 64
// lower-case hex characters: SHA-256 over length-prefixed fields (8-byte
// big-endian length, then the bytes) of the domain tag, the build identity,
// the counts and every record.
std::string ComputeIdentity(const Manifest& m);

// The path rules for one payload path; the first rule broken is returned.
core::Error ValidatePath(std::string_view value);

// Every rule of the format, the identity included; the first failure is
// returned.
core::Error ValidateManifest(const Manifest& m);

// What a payload tree says about one entry, without following a link.
struct TreeEntry {
  enum class Kind { Regular, Dir, Symlink, Other };
  Kind Type = Kind::Other;
  int64_t Size = 0;
};

// One name of a folder listing, with the kind the listing gave it.
struct TreeDirEntry {
  std::string Name;
  bool IsDir = false;
};

// A file of the tree opened for reading.
class TreeFile {
 public:
  virtual ~TreeFile() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual core::Result<size_t> Read(std::span<char> out) = 0;
  virtual core::Error Close() = 0;
};

// A read-only file tree rooted at the payload root. Paths are slash paths
// relative to the root; "." is the root itself. No implementation follows a
// symbolic link.
class PayloadTree {
 public:
  virtual ~PayloadTree() = default;
  virtual core::Result<TreeEntry> Lstat(std::string_view path) const = 0;
  // The entries of a folder, in any order.
  virtual core::Result<std::vector<TreeDirEntry>> ReadDir(std::string_view path) const = 0;
  virtual core::Result<std::unique_ptr<TreeFile>> Open(std::string_view path) const = 0;
};

// What HashBounded read: the byte count and the SHA-256 of those bytes.
struct BoundedDigest {
  int64_t Read = 0;
  std::string SHA256;
};

// Streams at most MaxFileBytes + 1 bytes from read (one call per 1 MiB
// slice, until it answers 0) through SHA-256, so that a file growing while
// it is read shows as one byte too many without being read to its end.
core::Result<BoundedDigest> HashBounded(const std::function<core::Result<size_t>(std::span<char>)>& read);

// The result of scanning a tree: its files sorted by path (the executable
// flag taken from the manifest) and the number of folders below the root.
struct TreeScan {
  std::vector<File> Files;
  int Directories = 0;
};

// Walks tree depth first in byte order of names and records every file with
// its size and digest, applying the format's bounds as it goes. Each file is
// read through SHA-256 in slices, at most MaxFileBytes + 1 bytes of it.
// manifest supplies only the executable flags.
core::Result<TreeScan> ScanPayloadFS(const PayloadTree& tree, const Manifest& manifest);

// The manifest is valid and tree holds exactly its files: the same paths,
// sizes and digests. A null tree fails with "payload filesystem is
// unavailable". Extra empty folders (within the folder bound) are allowed.
core::Error ValidatePayloadFS(const PayloadTree* tree, const Manifest& manifest);

// The build identity a manifest is written for.
struct BuildIdentity {
  std::string GOOS;
  std::string GOARCH;
  std::string AppCommit;
  std::string InstallerVersion;
  std::string InstallerBuild;
};

// The manifest of tree for id: every file's record (executable flags from
// the package shape of id.GOOS), the counts and the identity, then checked
// with ValidatePayloadFS, whose first failure is returned: the result is
// always a manifest that ValidatePayloadFS accepts for this tree.
core::Result<Manifest> BuildManifest(const PayloadTree& tree, const BuildIdentity& id);

}  // namespace vemo::payloadformat
