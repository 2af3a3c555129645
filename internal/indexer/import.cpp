/*
 * Brings one file or page to ingest and judges the outcome by comparing the document's manifest
 * record before and after. The result functions derive the document id first, read the record, run
 * the import and read it again; a new or rewritten record counts as success even when an error
 * came back. File text passes through extraction, Obsidian normalisation and a hash check on the
 * way, while page text goes straight in. A file's source notices wait on the Indexer until its
 * outcome is known.
 */
#include "internal/indexer/import.h"

#include <array>
#include <optional>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/ingest.h"
#include "internal/indexer/manifest.h"
#include "internal/sources/extract.h"
#include "internal/sources/obsidian_note.h"
#include "internal/sources/obsidian_vault.h"

namespace vemo::indexer {

namespace {

// The lower-cased extension of the last path element, dot included; empty
// without a dot.
std::string lowerExtension(std::string_view path) {
  // The folder part is cut off before the dot is sought: "v1.2/README" has no extension,
  // "a/Notes.tar.GZ" gives ".gz".
  size_t slash = path.find_last_of("/\\");
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = leaf.rfind('.');
  if (dot == std::string_view::npos) return "";
  return core::ToLower(leaf.substr(dot));
}

// Stored: the record exists after the call and did not before, or it was
// written again (its hash changed, or an unchanged source was indexed again).
bool stored(const std::optional<DocRecord>& before, const std::optional<DocRecord>& after) {
  // No record afterwards means not stored, even if one existed before. The !before test must come
  // first, as it guards the dereferences of before.
  return after && (!before || after->Hash != before->Hash || after->IndexedAt != before->IndexedAt);
}

bool cancelled(const core::Context& ctx, const core::Error& err) { return err.Is(core::ErrCanceled) || ctx.Done(); }

// A file's error once its context ended (a cancel, a restart, a turn-off):
// the stop ends a request the index holds as one the index did not answer,
// so the stop is put in the chain beside it, and the run ends as stopped,
// never as a search index that failed.
core::Error withStop(const core::Context& ctx, core::Error err) {
  if (!err || !ctx.Done() || err.Is(core::ErrCanceled)) return err;
  return core::Errorf("{}: {}", ctx.Err(), err);
}

}  // namespace

bool supportedFile(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kinds = {".md", ".markdown", ".txt", ".htm",
                                                            ".html", ".pdf", ".docx"};
  const std::string ext = lowerExtension(path);
  for (std::string_view k : kinds) {
    if (ext == k) return true;
  }
  return false;
}

std::string refusedEntryReason(std::string_view path, bool regularFile, bool symlink) {
  // Links are tested first: the folder walk passes regularFile as false for them, so the next
  // check would give the vaguer reason.
  if (symlink) return "a link, which is not followed";
  if (!regularFile) return "not a regular file";
  if (supportedFile(path)) return "";
  const std::string ext = lowerExtension(path);
  if (ext.empty()) return "unsupported file type (no extension)";
  return "unsupported file type " + core::Quote(ext);
}

IngestOutcome IngestFileResultAtSource(Indexer& ix, const core::Context& ctx, const std::string& path,
                                       const sources::SourceIdentity& identity) {
  IngestOutcome out;
  if (!supportedFile(path)) {
    out.Result.Unsupported = 1;
    out.Err = core::Errorf("unsupported file type {}", core::Quote(lowerExtension(path)));
    return out;
  }
  sources::SourceIdentity id = identity;
  // ingestFileAtSource applies the same fallback. Both must agree, or the two manifest lookups
  // would watch a different document from the one imported.
  if (id.IdentityOrigin.empty()) id.IdentityOrigin = path;
  const std::string docID = DocIDFor(id.IdentityOrigin);
  const auto before = ix.Manifest->Get(docID);
  // ingestFileAtSource sets the notices only after a successful read, so a failed read would
  // otherwise leave an earlier file's notices in place.
  ix.sourceNotices.clear();
  core::Error err = ingestFileAtSource(ix, ctx, path, id);
  const auto after = ix.Manifest->Get(docID);
  // Tested before err, because a step after the record was written may fail without undoing the
  // import.
  if (stored(before, after)) {
    out.Result.Succeeded = 1;
    ix.reportSourceNotices();
    out.Err = withStop(ctx, std::move(err));
    return out;
  }
  ix.sourceNotices.clear();
  if (err) {
    (cancelled(ctx, err) ? out.Result.Cancelled : out.Result.Failed) = 1;
    out.Err = withStop(ctx, std::move(err));
    return out;
  }
  // The folder import checks Skipped before it handles Err, so this error neither ends its run nor
  // reports the file as refused.
  out.Result.Skipped = 1;
  out.Err = core::Errorf("{} (source was unchanged or duplicated)", ErrNoFilesImported);
  return out;
}

core::Error ingestFileAtSource(Indexer& ix, const core::Context& ctx, const std::string& path,
                               const sources::SourceIdentity& identity) {
  ix.progressContext = ctx;
  sources::SourceIdentity id = identity;
  if (id.IdentityOrigin.empty()) id.IdentityOrigin = path;
  const std::string displayOrigin = id.DisplayOrigin.empty() ? id.IdentityOrigin : id.DisplayOrigin;
  ix.reportProgress("reading_source", 0, 0);

  core::Result<sources::Extracted> ex =
      id.ReadOnlyVault ? sources::extractObsidianFileAtDisplayOrigin(ctx, id.VaultRoot, id.VaultRootInfo, path)
                       : sources::extractFileAtDisplayOrigin(ctx, path, displayOrigin);
  if (!ex) return ex.error();
  ix.sourceNotices = ex->Notices;
  std::string text = std::move(ex->Text);
  // Must precede the hash check: the expected hash is compared with the normalised text. Only
  // ".md" is normalised, not ".markdown".
  if (id.ObsidianMarkdown && lowerExtension(path) == ".md") text = sources::NormalizeObsidianMarkdown(text);
  const std::string expected(core::TrimSpace(id.ExpectedHash));
  // An empty expected hash turns the check off. Surrounding white space is ignored here, yet
  // ingest receives the text untrimmed.
  if (!expected.empty() && HashContent(core::TrimSpace(text)) != expected) {
    return core::NewError("this vault note changed after the reviewed preview — preview the vault again");
  }
  // Comes after the hash check, so a previewed note that has since been emptied is reported as
  // changed, not as empty.
  if (core::TrimSpace(text).empty()) return core::NewError(sources::EmptyTextReason(displayOrigin));
  return ingest(ix, ctx, ex->Title, SourceTypeBook, id, id.OpenURL, text, ex->source);
}

IngestOutcome IngestPageResult(Indexer& ix, const core::Context& ctx, std::string_view title,
                               std::string_view pageAddress, std::string_view text) {
  IngestOutcome out;
  // Must hash the same string that IngestPage uses as identity origin, or the record comparison
  // would look at another document.
  const std::string docID = DocIDFor(pageAddress);
  const auto before = ix.Manifest->Get(docID);
  core::Error err = IngestPage(ix, ctx, title, pageAddress, text);
  const auto after = ix.Manifest->Get(docID);
  out.Err = err;
  if (stored(before, after)) {
    out.Result.Succeeded = 1;
  } else if (err) {
    (cancelled(ctx, err) ? out.Result.Cancelled : out.Result.Failed) = 1;
  } else {
    out.Result.Skipped = 1;
  }
  return out;
}

core::Error IngestPage(Indexer& ix, const core::Context& ctx, std::string_view title, std::string_view pageAddress,
                       std::string_view text) {
  sources::SourceIdentity id;
  id.IdentityOrigin = std::string(pageAddress);
  return ingest(ix, ctx, title, SourceTypeWeb, id, pageAddress, text, nullptr);
}

}  // namespace vemo::indexer
