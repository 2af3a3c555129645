// The identity of one imported source: the identity origin whose digest is
// the document id, the origin shown to the person, the address that opens
// it and what the vault reader needs; the forms upload identity paths take
// and the kind label ("PDF", "Web page", ...) of a stored document.
// Identity strings are stored data and stay byte-stable. Plain values and
// functions safe from any thread; only LocalIdentityOrigin asks the file
// system.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::sources {

// Identity-origin prefixes.
inline constexpr std::string_view UploadOriginPrefix = "upload://";
inline constexpr std::string_view UploadStableOriginPrefix = "upload://upload-stable/";
inline constexpr std::string_view UploadCopyOriginPrefix = "upload://copy-";
inline constexpr std::string_view ObsidianVaultOriginPrefix = "obsidian-vault://";

// One source on its way into the pipeline; never stored as such.
struct SourceIdentity {
  // Hashed into the document id; when empty, the file's own path is used.
  std::string IdentityOrigin;
  // Shown to the person and stored as "display_origin"; may be empty.
  std::string DisplayOrigin;
  // Opens the source (an "obsidian://open?" address for a vault note);
  // stored in the points' "url"; may be empty.
  std::string OpenURL;
  // An Obsidian note whose Markdown is normalised before ingest.
  bool ObsidianMarkdown = false;
  // Read through the pinned vault root rather than by path.
  bool ReadOnlyVault = false;
  std::string VaultRoot;
  // The vault root as seen when the vault was scanned (its Device and Inode
  // are the identity).
  platform::FileInfo VaultRootInfo;
  // Content hash approved in a vault preview; when set, another hash of the
  // text read refuses the import.
  std::string ExpectedHash;

  // DisplayOrigin when not empty, else IdentityOrigin.
  const std::string& displayOrigin() const { return DisplayOrigin.empty() ? IdentityOrigin : DisplayOrigin; }
};

// The tidy display form of an uploaded file's relative name: backslashes
// become slashes, every segment is trimmed of Unicode white space, and white
// space before a readable extension (.md .txt .htm .html .pdf .docx, any
// case) of the last segment is removed; the extension keeps its spelling.
// Empty segments survive.
std::string TrimUploadDisplayPath(std::string_view relativePath);

// The comparison form of an upload's relative name, used in upload identity
// origins and to recognise a re-upload: TrimUploadDisplayPath, then NFC,
// full default case folding and NFC again.
std::string NormalizeUploadIdentityPath(std::string_view relativePath);

// "upload://upload-stable/" + NormalizeUploadIdentityPath(relativeName):
// the identity origin of an uploaded file (before the route's fall-back to
// an earlier upload's origin).
std::string UploadStableOrigin(std::string_view relativeName);
// "upload://upload-stable/" + the relative name as received: an upload's
// display origin.
std::string UploadDisplayOrigin(std::string_view relativeName);
// "upload://copy-<staging folder>/" + NormalizeUploadIdentityPath(relativeName):
// an upload stored as a separate copy.
std::string UploadCopyOrigin(std::string_view stagingFolder, std::string_view relativeName);

// The identity origin of a local file or folder the person named: the path
// cleaned, made absolute, with links resolved and cleaned again. Fails when
// the path cannot be resolved (it must exist).
core::Result<std::string> LocalIdentityOrigin(std::string_view path);

// The display origin of a file found in a local folder: the folder's
// display origin, a "/" unless that already ends in "/" or "", then the
// file's path relative to the folder (its separators are "/").
std::string FolderFileDisplayOrigin(std::string_view folderDisplayOrigin, std::string_view relativePath);

// True for the six extensions an upload may carry (given with its dot,
// compared in lower case).
bool supportedUploadExtension(std::string_view ext);

// True when origin has the form "upload://<namespace>/<relative path>":
// a namespace without slashes and a non-empty relative path.
bool isUploadOrigin(std::string_view origin);
// The relative path of an upload origin (after the namespace's slash);
// empty when origin is not one.
std::string_view uploadRelativePath(std::string_view origin);

// Whether a source is a web page: storedType "web" (trimmed, any case), or
// origin (trimmed, lower-cased) beginning with "http://" or "https://".
bool isWebOrigin(std::string_view storedType, std::string_view origin);

// The lower-cased extension of the last path element of displayOrigin (or
// of origin when displayOrigin is blank), either slash as separator and
// trailing slashes ignored; empty without a full stop.
std::string sourceKindExtension(std::string_view displayOrigin, std::string_view origin);

// The kind label: "Web page", "Obsidian note", "Markdown note", "PDF",
// "Text file", "Word document" or "File".
std::string sourceKind(std::string_view storedType, std::string_view origin, std::string_view displayOrigin);

}  // namespace vemo::sources
