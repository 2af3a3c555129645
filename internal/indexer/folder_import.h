// The folder import: every supported file below one folder, imported one at
// a time through the file entry point, with the per-file outcomes summed into
// one IngestResult. The whole folder is discovered first (depth first, names
// in byte order, links never followed, hidden folders walked like others).
//
// Runs on the task of one import job with the job's own Indexer copy; starts
// no tasks and takes no lock of its own. Not safe for concurrent use of one
// Indexer.
#pragma once

#include <map>
#include <string>

#include "internal/core/context.h"
#include "internal/indexer/import.h"
#include "internal/indexer/indexer.h"
#include "internal/sources/source_identity.h"

namespace vemo::indexer {

// The import stopped because the search index stopped answering; the files
// from the one it stopped at on were not imported and are not counted.
inline const core::Error ErrSearchIndexStopped =
    core::NewError("the search index stopped answering, so the import was cut short");

// Imports the files below dir. Exactly one identity input is used: with
// sourceRoot (a local folder whose identity origin is dir) each file's
// identity origin is its path and its display origin
// FolderFileDisplayOrigin(root's display origin, relative path); without it
// (an upload's staging folder) each file's identity is looked up in sources
// by its path relative to dir.
//
// Counts: Succeeded files stored; Failed files that failed, whose identity
// cannot be formed, and unreadable entries of the walk; Skipped unchanged
// or duplicated files; Unsupported entries that are not regular files
// (links included) or have another extension; Cancelled files not imported
// because the run was cancelled. A file that fails while the search index
// does not answer (it found the index not running, or the index asked at
// once gives no answer or a 5xx status) ends the run: that file and the
// rest are counted nowhere and refused nowhere, and the error wraps
// ErrSearchIndexStopped. So does a file stored while a later step of it got
// no answer from the index (it counts as stored), and the index's watch
// finding it not answering between two files (the rest are not tried).
// Every unsupported, unreadable or failed
// entry is handed to ix.OnRefusedFile with its path relative to dir (for an
// upload, the path the browser sent) and the reason, the discovered ones
// first. The run stops at once on a failed rollback
// (ErrReplacementRollback) or an unhealthy manifest, returning that file's
// error. With at least one file stored the error is empty; with none it is
// "no files imported (%d failed, %d skipped, %d unsupported)" wrapping
// ErrNoFilesImported, joined with each "discover <path>: ..." error.
IngestOutcome ingestDirResultAtSources(Indexer& ix, const core::Context& ctx, const std::string& dir,
                                       const std::map<std::string, sources::SourceIdentity>& sources,
                                       const sources::SourceIdentity* sourceRoot);

// How many files an import of a folder would try, as far as it was counted.
struct ImportableCount {
  int64_t Files = 0;
  // The folder holds more than the most asked for; Files is that most.
  bool MoreThanMost = false;
  // The context ended before the count did; Files is what was found by
  // then (the folder holds at least that many).
  bool Cut = false;
};

// The files an import of dir would try, found as the import finds them
// (supported kinds only; entries it refuses and unreadable ones left out):
// what an estimate of the import's time counts. Nothing is read but the
// folders' listings. The walk stops once more than most files are found or
// ctx ends, so a count of any folder is bounded in files and time.
ImportableCount CountImportableFiles(const core::Context& ctx, const std::string& dir, int64_t most);

}  // namespace vemo::indexer
