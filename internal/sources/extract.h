// Turning one local file into plain text for the ingest pipeline: Markdown
// and plain text as they are, HTML through the tag stripper, Word .docx
// through its main document part and PDF through the outside PDF reader;
// plus the snapshot that lets the pipeline refuse a file that changed while
// it was imported. Stateless: every function may run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::sources {

// One notice about an imported source, shown to the person with the import
// result. JSON keys, in this order: "code", "source", "message".
struct SourceNotice {
  std::string Code;     // fixed machine code, e.g. "pdf_pages_without_text"
  std::string Source;   // display leaf of the source, e.g. "report.pdf"
  std::string Message;  // one sentence for the person

  friend bool operator==(const SourceNotice&, const SourceNotice&) = default;
};

// What was read, kept to detect a source that changed before it was recorded.
struct sourceSnapshot {
  std::string path;
  // Of the opened file: device and inode are its identity, then its size
  // and modification time.
  platform::FileInfo info;
  // When set, replaces the default re-check.
  std::function<core::Error()> validate;

  // Success when the file at path is still the one read: same identity, size
  // and modification time. Otherwise errFileChangedDuringImport, wrapped as
  // "<that text>: <cause>" when the path can no longer be described. The
  // last element is not followed when it is a link, as when it was read.
  core::Error unchanged() const;
};

// A reader's result. Text is not trimmed; source is set on every success.
struct Extracted {
  std::string Title;
  std::string Text;
  std::vector<SourceNotice> Notices;  // only PDF files produce any
  std::shared_ptr<const sourceSnapshot> source;
};

// The largest file read, the largest decompressed .docx main part and the
// largest PDF reader output: 512 MB.
inline constexpr int64_t maxLocalImportBytes = int64_t{1} << 29;

inline const core::Error errFileChangedDuringImport =
    core::NewError("the file changed while it was being imported — import it again");
inline const core::Error errUnreadableText = core::NewError("this file is not readable text");
inline const core::Error errNonRegularSource = core::NewError("this source is not a regular file");
inline const core::Error errUnreadableDocx = core::NewError("this file is not a readable Word document");
inline const core::Error errEncryptedDocx =
    core::NewError("this Word document is password-protected — remove the password in Word and import it again");

// Reads the file at path by the kind of its extension (.md .txt .htm .html
// .docx .pdf, matched after lower-casing); displayOrigin is the name the
// person knows the source by and gives the title. ctx matters only for PDF
// files. Errors: the operating system's, errNonRegularSource, the size
// limit, errUnreadableText, the .docx and PDF errors, and
// "unsupported file type \"<ext>\"".
core::Result<Extracted> extractFileAtDisplayOrigin(const core::Context& ctx, const std::string& path,
                                                   std::string_view displayOrigin);

inline const core::Error errEmptySource = core::NewError("this file is empty");
inline const core::Error errSourceKindChanged = core::NewError("this file is no longer of the kind its name says");

// A cheap look at a local file that an import could read again, without
// reading its contents: it opens (a link as the last element is not
// followed, a FIFO or device is not waited on), it is a regular file, it
// is not empty, and its first bytes still show the kind its extension
// names (.pdf: "%PDF-" within its first 1024 bytes, as PDF readers accept;
// .docx: a ZIP archive's first header; text kinds: no NUL byte). Whether
// its text reads is left to the import. Errors: the open's,
// errNonRegularSource, errEmptySource, errSourceKindChanged, and
// "unsupported file type \"<ext>\"".
core::Error ProbeFileKind(const std::string& path);

// The message for a source whose text is empty after trimming; name is its
// display origin (else its identity origin).
std::string EmptyTextReason(std::string_view name);

// Bytes of a file and its snapshot. The path must name a regular file (a
// link, folder, FIFO, socket or device gives errNonRegularSource) of at most
// limit bytes, by its attributes and by what was read.
struct nativeSource {
  std::string bytes;
  std::shared_ptr<const sourceSnapshot> source;
};
core::Result<nativeSource> readNativeSource(const std::string& path, int64_t limit);

// The snapshot of a file from the attributes of the opened file: a
// non-regular file gives errNonRegularSource, a size above limit the size
// error.
core::Result<std::shared_ptr<const sourceSnapshot>> snapshotSource(const std::string& path,
                                                                   const platform::FileInfo& info, int64_t limit);

// The readable-text test: valid UTF-8, no NUL, at most a fifth of the
// characters control characters (tab, line feed, form feed and carriage
// return excepted). Returns the content without a leading byte-order mark,
// else errUnreadableText.
core::Result<std::string> readableText(std::string content);

// "this file is too large to import — the limit is <byteLimitLabel(limit)>".
core::Error importByteLimitError(int64_t limit);
// "512 MB", "1 GB", "3 KB", "1000 bytes": the largest unit that divides the
// limit exactly; zero and negative limits in bytes.
std::string byteLimitLabel(int64_t limit);

// The last element of a display origin (either slash; trailing slashes
// dropped; "." for an empty origin, "/" for slashes only) and the title it
// gives (that leaf without its final extension).
std::string displayLeaf(std::string_view displayOrigin);
std::string displayTitle(std::string_view displayOrigin);

}  // namespace vemo::sources
