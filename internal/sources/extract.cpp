/*
 * Picks a reader by the lower-cased extension and puts what was read through readableText before
 * it becomes the result. Text, HTML and Word files are read whole by readNativeSource, which opens
 * the file, takes the snapshot from the opened file and then reads it. A PDF is opened just for
 * its snapshot and handed by path to the outside reader. The snapshot travels with the text, so
 * the caller can run unchanged() once its own work is done. ProbeFileKind stands apart: it reads
 * the head of the file and keeps nothing.
 */
#include "internal/sources/extract.h"

#include <algorithm>
#include <future>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/platform/file.h"
#include "internal/sources/docx.h"
#include "internal/sources/html.h"
#include "internal/sources/pdf.h"

namespace vemo::sources {

namespace {

// Go's path.Base over an origin whose backslashes count as slashes.
std::string baseOf(std::string_view origin) {
  // With one kind of slash left, a single search finds the leaf: "docs\old/a.txt" gives "a.txt"
  // and "a/b//" gives "b". The trimming loop stops at one character, so "///" ends as "/" and is
  // returned whole.
  std::string s = core::ReplaceAll(origin, "\\", "/");
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return s;
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  return s;
}

// The final extension of the last element (either slash), dot included.
std::string_view extensionOf(std::string_view name) {
  // Scans from the end, so the last dot wins ("a.tar.gz" gives ".gz"). A slash met first ends the
  // search, which keeps a dot in a folder name ("v1.2/readme") from passing as an extension.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

// Gives the platform's "not regular" error the same identity as the one snapshotSource returns, so
// callers test for one error wherever the refusal arose. Other errors pass through untouched.
core::Error nonRegularOr(const core::Error& err) { return err.Is(platform::ErrNotRegular) ? errNonRegularSource : err; }

}  // namespace

core::Error sourceSnapshot::unchanged() const {
  if (validate) return validate();
  auto now = platform::Lstat(path);
  if (!now) return core::Errorf("{}: {}", errFileChangedDuringImport, now.error().message());
  // All three must agree: identity catches a file replaced by another, size and time catch one
  // rewritten in place. A file rewritten with the same bytes but a new time counts as changed too.
  bool same = now->SameFile(info) && now->Size == info.Size && now->ModTime.Equal(info.ModTime);
  return same ? core::Error() : errFileChangedDuringImport;
}

std::string byteLimitLabel(int64_t limit) {
  // Units are tried from the largest down, because a multiple of a gigabyte also divides by the
  // smaller ones. 1536 MB is no whole number of gigabytes, so it stays "1536 MB". Zero divides by
  // everything, hence the test for a positive limit on each line.
  constexpr int64_t kKB = 1024, kMB = kKB << 10, kGB = kMB << 10;
  if (limit > 0 && limit % kGB == 0) return fmt::format("{} GB", limit / kGB);
  if (limit > 0 && limit % kMB == 0) return fmt::format("{} MB", limit / kMB);
  if (limit > 0 && limit % kKB == 0) return fmt::format("{} KB", limit / kKB);
  return fmt::format("{} bytes", limit);
}

core::Error importByteLimitError(int64_t limit) {
  return core::Errorf("this file is too large to import — the limit is {}", byteLimitLabel(limit));
}

core::Result<std::shared_ptr<const sourceSnapshot>> snapshotSource(const std::string& path,
                                                                   const platform::FileInfo& info, int64_t limit) {
  // The type is checked before the size, so a folder or device is reported as such whatever size
  // it claims. A file of exactly limit bytes passes.
  if (!info.IsRegular()) return std::unexpected(errNonRegularSource);
  if (info.Size > limit) return std::unexpected(importByteLimitError(limit));
  auto snap = std::make_shared<sourceSnapshot>();
  snap->path = path;
  snap->info = info;
  return std::shared_ptr<const sourceSnapshot>(std::move(snap));
}

core::Result<nativeSource> readNativeSource(const std::string& path, int64_t limit) {
  auto opened = platform::OpenRegularNoFollow(path);
  if (!opened) return std::unexpected(nonRegularOr(opened.error()));
  // Uses the attributes of the opened file rather than asking the path again, so snapshot and
  // bytes describe the same file even if the path is replaced in between. It also refuses a file
  // already too large before any byte is read.
  auto snap = snapshotSource(path, opened->info, limit);
  if (!snap) return std::unexpected(snap.error());

  // ReadAll stops one byte past the limit, so a file that grew while it was
  // read is refused too.
  auto bytes = opened->file.ReadAll(limit);
  if (!bytes) {
    // A plain read error is the one worth reporting, so the result of closing is dropped. For a
    // file that is too large, a failing close is reported ahead of the size.
    if (!bytes.error().Is(platform::ErrTooLarge)) {
      (void)opened->file.Close();
      return std::unexpected(bytes.error());
    }
    if (core::Error err = opened->file.Close()) return std::unexpected(err);
    return std::unexpected(importByteLimitError(limit));
  }
  if (core::Error err = opened->file.Close()) return std::unexpected(err);
  return nativeSource{std::move(*bytes), std::move(*snap)};
}

core::Result<std::string> readableText(std::string content) {
  // The mark goes first so that it is neither counted as a character below nor left at the head of
  // the text.
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
  // NUL needs its own search, since it is valid UTF-8 and the encoding test alone would let it
  // through.
  if (content.find('\0') != std::string::npos || !core::ValidUTF8(content)) return std::unexpected(errUnreadableText);
  size_t characters = 0, controls = 0;
  core::ForEachRune(content, [&](char32_t r, size_t, size_t) {
    ++characters;
    if (r <= 0xFF && core::IsControl(r) && r != '\t' && r != '\n' && r != '\f' && r != '\r') ++controls;
  });
  // The division rounds down: of 9 characters one may be a control (9 / 5 = 1), of 4 none may.
  // Empty content passes, as 0 is not above 0, so an empty text has to be handled by the caller.
  if (controls > characters / 5) return std::unexpected(errUnreadableText);
  return content;
}

std::string displayLeaf(std::string_view displayOrigin) { return baseOf(displayOrigin); }

std::string displayTitle(std::string_view displayOrigin) {
  std::string leaf = baseOf(displayOrigin);
  size_t dot = leaf.rfind('.');
  // Cuts at the last dot only, so "report.final.pdf" becomes "report.final".
  if (dot != std::string::npos) leaf.erase(dot);
  return leaf;
}

std::string EmptyTextReason(std::string_view name) {
  std::string base = baseOf(name);
  // An origin with no real leaf would make the sentence start with "." or "/", so the name is
  // shown as it was given.
  if (base.empty() || base == "." || base == "/") base = std::string(name);
  std::string ext = core::ToLower(extensionOf(name));
  if (ext == ".pdf") {
    return fmt::format(
        "{} has no readable text — it looks like scanned images. VE MO reads text, not pictures, and doesn't "
        "include OCR.",
        base);
  }
  if (ext == ".docx") {
    return fmt::format(
        "{} has no readable text in its main document body. VE MO checks only word/document.xml, not every part "
        "of the Word package, and doesn't include OCR.",
        base);
  }
  return fmt::format("{} has no readable text to import.", base);
}

core::Error ProbeFileKind(const std::string& path) {
  const std::string ext = core::ToLower(extensionOf(path));
  const bool text = ext == ".md" || ext == ".markdown" || ext == ".txt" || ext == ".htm" || ext == ".html";
  // Decided on the name alone, before the file is opened. The list of kinds has to match the one
  // in extractFileAtDisplayOrigin, or a probe would accept files the import refuses, or the
  // reverse.
  if (!text && ext != ".pdf" && ext != ".docx") return core::Errorf("unsupported file type {}", core::Quote(ext));
  auto opened = platform::OpenRegularNoFollow(path);
  if (!opened) return nonRegularOr(opened.error());
  if (opened->info.Size == 0) {
    (void)opened->file.Close();
    return errEmptySource;
  }
  // The head only: enough for every kind's mark.
  std::string head(1024, '\0');
  size_t have = 0;
  // One read may return fewer bytes than asked for, so it repeats until the buffer is full or a
  // read of 0 marks the end of the file.
  while (have < head.size()) {
    auto n = opened->file.Read(std::span<char>(head.data() + have, head.size() - have));
    if (!n) {
      (void)opened->file.Close();
      return n.error();
    }
    if (*n == 0) break;
    have += *n;
  }
  // Drops the unused zero bytes of the buffer. Left in place, they would make a text file shorter
  // than 1024 bytes fail the NUL test below.
  head.resize(have);
  if (core::Error err = opened->file.Close()) return err;
  // The size was above zero when the file was opened, but it may have been emptied before the
  // read.
  if (head.empty()) return errEmptySource;
  bool kind = true;
  if (ext == ".pdf") {
    kind = head.find("%PDF-") != std::string::npos;
  } else if (ext == ".docx") {
    // A Word file held in an OLE container, as password-protected ones are, does not start this
    // way and so gives errSourceKindChanged here; extractDocx is what tells such files apart.
    kind = head.starts_with(std::string_view("PK\x03\x04", 4));
  } else {
    kind = head.find('\0') == std::string::npos;
  }
  return kind ? core::Error() : errSourceKindChanged;
}

core::Result<Extracted> extractFileAtDisplayOrigin(const core::Context& ctx, const std::string& path,
                                                   std::string_view displayOrigin) {
  const std::string ext = core::ToLower(extensionOf(path));
  const std::string title = displayTitle(displayOrigin);

  if (ext == ".md" || ext == ".markdown" || ext == ".txt" || ext == ".htm" || ext == ".html" || ext == ".docx") {
    auto src = readNativeSource(path, maxLocalImportBytes);
    if (!src) return std::unexpected(src.error());
    Extracted out;
    out.Title = title;
    out.source = std::move(src->source);
    if (ext == ".docx") {
      // The same limit is used twice: readNativeSource held the package to it, and here it bounds
      // the decompressed main part, which can be far larger than the package.
      auto text = extractDocx(src->bytes, maxLocalImportBytes);
      if (!text) return std::unexpected(text.error());
      // Puts the extracted text where the raw bytes were, so that Word files join the other kinds
      // at the readableText test below.
      src->bytes = std::move(*text);
    }
    auto text = readableText(std::move(src->bytes));
    if (!text) return std::unexpected(text.error());
    if (ext == ".htm" || ext == ".html") {
      StrippedHTML page = StripHTML(*text);
      // The page's own title beats the one from the file name, but only when there is one.
      if (!page.title.empty()) out.Title = std::move(page.title);
      out.Text = std::move(page.text);
    } else {
      out.Text = std::move(*text);
    }
    return out;
  }

  if (ext == ".pdf") {
    // The snapshot comes from the file as opened (never through a link);
    // the reader then runs on the path, and the pipeline's change test
    // catches a file swapped in the meantime.
    auto opened = platform::OpenRegularNoFollow(path);
    if (!opened) return std::unexpected(nonRegularOr(opened.error()));
    if (core::Error err = opened->file.Close()) return std::unexpected(err);
    // Runs before the outside programs start, so an oversized PDF never reaches them. The
    // attributes were taken at opening and stay usable after the close.
    auto snap = snapshotSource(path, opened->info, maxLocalImportBytes);
    if (!snap) return std::unexpected(snap.error());
    const std::string leaf = displayLeaf(displayOrigin);
    // pdffonts runs beside pdftotext. On every way out its context ends
    // first (fontsScope is destroyed before fonts), so waiting for it costs
    // nothing once the text is refused.
    std::future<bool> fonts;
    auto [fontsCtx, stopFonts] = core::WithCancel(ctx);
    core::CancelScope fontsScope(stopFonts);
    // The task holds its own copy of the context but only a reference to path. That is sound
    // because the future of std::async waits for the task when destroyed, so the task cannot
    // outlive this call.
    fonts = std::async(std::launch::async,
                       [&path, fctx = fontsCtx] { return pdfFontsWithoutCharacterMap(fctx, path); });
    auto raw = extractPDF(ctx, path, leaf, maxLocalImportBytes);
    if (!raw) return std::unexpected(raw.error());
    auto text = readableText(std::move(*raw));
    if (!text) return std::unexpected(text.error());
    Extracted out;
    out.Title = title;
    // get() waits for the font check to finish. The notices also read the text, so this must stay
    // ahead of the line that moves it out.
    out.Notices = pdfNoticesWithFonts(leaf, *text, fonts.get());
    out.Text = std::move(*text);
    out.source = std::move(*snap);
    return out;
  }

  return std::unexpected(core::Errorf("unsupported file type {}", core::Quote(ext)));
}

}  // namespace vemo::sources
