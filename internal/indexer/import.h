// The entry points through which one source reaches the ingest pipeline: a
// file (from an upload, a folder walk or a vault refresh) is read by the
// source readers and imported; a crawled page is imported with its text.
// Each turns the outcome into import counts, exactly one of which is 1:
// "stored" means the manifest record of the source's document appeared or
// changed its hash during the call.
//
// Runs on the task of one import job with the job's own Indexer copy; not
// safe for concurrent use of one Indexer. Callbacks run on the caller's task.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/indexer/indexer.h"
#include "internal/sources/source_identity.h"

namespace vemo::indexer {

// The counts of an import together with its error; a source can be counted
// as stored and still come back with an error.
struct IngestOutcome {
  IngestResult Result;
  core::Error Err;
};

// True when the last path element's extension (from its last dot, either
// slash separating elements), lower-cased, is .md .markdown .txt .htm .html
// .pdf or .docx.
bool supportedFile(std::string_view path);

// Why the entry at path is not imported by a folder import, or "" when it
// is: a link or another entry that is not a regular file, or a file whose
// extension is not read ("unsupported file type \".xyz\"", "unsupported
// file type (no extension)").
std::string refusedEntryReason(std::string_view path, bool regularFile, bool symlink);

// Imports one file. An unsupported extension counts Unsupported with
// "unsupported file type %q" (the lower-cased extension). A stored file
// counts Succeeded and delivers its source notices (the error unchanged);
// otherwise the notices are dropped and an error counts Cancelled (a
// cancellation, or ctx ended) or Failed, and no error counts Skipped with
// "%w (source was unchanged or duplicated)" over ErrNoFilesImported. Once
// ctx has ended, an error carries ctx's error in its chain too (a stop ends
// a request the index holds as one it did not answer: it stays a stop).
IngestOutcome IngestFileResultAtSource(Indexer& ix, const core::Context& ctx, const std::string& path,
                                       const sources::SourceIdentity& identity);

// Reads the file (a read-only vault note through its pinned vault root,
// anything else by its extension), normalises an Obsidian note, checks a
// vault preview's expected hash and imports it as a "book". Errors: the
// reader's, "this vault note changed after the reviewed preview — preview
// the vault again", the empty-text reason, ingest's.
core::Error ingestFileAtSource(Indexer& ix, const core::Context& ctx, const std::string& path,
                               const sources::SourceIdentity& identity);

// Imports one crawled page ("web", identity origin and url the page
// address). Counts as IngestFileResultAtSource, except that an unchanged or
// duplicated page counts Skipped without an error.
IngestOutcome IngestPageResult(Indexer& ix, const core::Context& ctx, std::string_view title,
                               std::string_view pageAddress, std::string_view text);
core::Error IngestPage(Indexer& ix, const core::Context& ctx, std::string_view title, std::string_view pageAddress,
                       std::string_view text);

}  // namespace vemo::indexer
