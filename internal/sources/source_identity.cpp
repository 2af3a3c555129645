/*
 * Builds the strings that identify an imported source and derives its kind label. Upload names
 * pass through TrimUploadDisplayPath and then normalisation and case folding before a prefix is
 * put in front, so different spellings of one name meet in one origin. Local paths are resolved
 * through the file system instead. sourceKind combines the web test, the vault prefix and the file
 * extension, in that order. The identity forms are stored data, so changing a step here would
 * detach existing documents from their sources.
 */
#include "internal/sources/source_identity.h"

#include <array>

#include "internal/core/filepath.h"
#include "internal/core/nfc.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/platform/filepath.h"
#include "internal/sources/full_fold.h"

namespace vemo::sources {

namespace {

bool isUnicodeSpace(char32_t r) { return core::IsSpace(r); }

}  // namespace

// ext needs its dot: ".PDF" is accepted, "pdf" is not.
bool supportedUploadExtension(std::string_view ext) {
  static constexpr std::array<std::string_view, 7> kExts = {".md",   ".markdown", ".txt", ".htm",
                                                            ".html", ".pdf",      ".docx"};
  const std::string lower = core::ToLower(ext);
  for (std::string_view e : kExts) {
    if (lower == e) return true;
  }
  return false;
}

std::string TrimUploadDisplayPath(std::string_view relativePath) {
  const std::string slashed = core::ReplaceAll(relativePath, "\\", "/");
  std::vector<std::string> segments;
  for (std::string_view seg : core::Split(slashed, "/")) segments.emplace_back(core::TrimSpace(seg));
  std::string& last = segments.back();
  const size_t dot = last.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = last.substr(dot);
    if (supportedUploadExtension(ext)) {
      // stem must be a copy, because the trimmed view points into last, which the next line
      // overwrites.
      std::string stem(core::TrimRightFunc(std::string_view(last).substr(0, dot), isUnicodeSpace));
      last = stem + ext;
    }
  }
  return core::JoinStrings(segments, "/");
}

// Folding can leave text that is no longer in NFC, hence the second pass. "README.MD" and
// "readme.md" come out equal.
std::string NormalizeUploadIdentityPath(std::string_view relativePath) {
  return core::canonicalNFCString(FullCaseFold(core::canonicalNFCString(TrimUploadDisplayPath(relativePath))));
}

std::string UploadStableOrigin(std::string_view relativeName) {
  return std::string(UploadStableOriginPrefix) + NormalizeUploadIdentityPath(relativeName);
}

// The name is neither trimmed nor folded, so this result can differ from UploadStableOrigin for
// the same file and is no key for comparing uploads.
std::string UploadDisplayOrigin(std::string_view relativeName) {
  return std::string(UploadStableOriginPrefix) + std::string(relativeName);
}

// The staging folder in the namespace keeps two copies with the same name apart.
std::string UploadCopyOrigin(std::string_view stagingFolder, std::string_view relativeName) {
  return std::string(UploadCopyOriginPrefix) + std::string(stagingFolder) + "/" +
         NormalizeUploadIdentityPath(relativeName);
}

// Resolving links makes a file reached through a link and by its real path share one identity. A
// failure of either step is returned rather than replaced by the unresolved path.
core::Result<std::string> LocalIdentityOrigin(std::string_view path) {
  auto abs = platform::Abs(core::filepath::Clean(path));
  if (!abs) return std::unexpected(abs.error());
  auto resolved = platform::EvalSymlinks(*abs);
  if (!resolved) return std::unexpected(resolved.error());
  return core::filepath::Clean(*resolved);
}

// "/docs" and "a.pdf" give "/docs/a.pdf"; a folder already ending in a slash or backslash gets no
// second separator.
std::string FolderFileDisplayOrigin(std::string_view folderDisplayOrigin, std::string_view relativePath) {
  std::string out(folderDisplayOrigin);
  if (!core::HasSuffix(out, "/") && !core::HasSuffix(out, "\\")) out += '/';
  // On Linux a backslash inside a name is an ordinary character.
  return out + std::string(relativePath);
}

bool isUploadOrigin(std::string_view origin) {
  if (!core::HasPrefix(origin, UploadOriginPrefix)) return false;
  std::string_view rest = origin.substr(UploadOriginPrefix.size());
  const size_t slash = rest.find('/');
  // After the prefix, "x/a" passes; "/a" has no namespace and "x/" no path, so both fail.
  return slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size();
}

// The result is a view into origin and must not outlive it.
std::string_view uploadRelativePath(std::string_view origin) {
  if (!isUploadOrigin(origin)) return {};
  std::string_view rest = origin.substr(UploadOriginPrefix.size());
  return rest.substr(rest.find('/') + 1);
}

// The stored type is enough by itself; the origin is looked at only when the type is not "web".
bool isWebOrigin(std::string_view storedType, std::string_view origin) {
  if (core::EqualFold(core::TrimSpace(storedType), "web")) return true;
  const std::string lower = core::ToLower(core::TrimSpace(origin));
  return core::HasPrefix(lower, "http://") || core::HasPrefix(lower, "https://");
}

std::string sourceKindExtension(std::string_view displayOrigin, std::string_view origin) {
  std::string_view name = core::TrimSpace(displayOrigin);
  if (name.empty()) name = core::TrimSpace(origin);
  std::string slashed = core::ReplaceAll(name, "\\", "/");
  while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
  if (slashed.empty()) return "";
  // Taking the leaf first keeps a dot in a folder name out: "v1.2/readme" has no extension, while
  // "a.tar.gz" gives ".gz".
  const size_t slash = slashed.rfind('/');
  std::string_view leaf =
      slash == std::string::npos ? std::string_view(slashed) : std::string_view(slashed).substr(slash + 1);
  const size_t dot = leaf.rfind('.');
  if (dot == std::string_view::npos) return "";
  return core::ToLower(leaf.substr(dot));
}

// The order of the tests matters: an https address ending in ".pdf" is a "Web page", and a vault
// note ending in ".md" is an "Obsidian note" rather than a "Markdown note".
std::string sourceKind(std::string_view storedType, std::string_view origin, std::string_view displayOrigin) {
  if (isWebOrigin(storedType, origin)) return "Web page";
  if (core::HasPrefix(core::ToLower(core::TrimSpace(origin)), ObsidianVaultOriginPrefix)) return "Obsidian note";
  const std::string ext = sourceKindExtension(displayOrigin, origin);
  if (ext == ".md" || ext == ".markdown") return "Markdown note";
  if (ext == ".htm" || ext == ".html") return "Web page";
  if (ext == ".pdf") return "PDF";
  if (ext == ".txt") return "Text file";
  if (ext == ".docx") return "Word document";
  return "File";
}

}  // namespace vemo::sources
