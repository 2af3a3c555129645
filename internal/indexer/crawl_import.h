// The website import: the crawler of the source readers with every page it
// reads imported through the page entry point of the ingest pipeline, its
// lines and progress going to the Indexer's callbacks. A page whose import
// fails a replacement rollback, or leaves the manifest unable to save, stops
// the crawl as the folder import stops.
//
// Runs on the task of one import job with the job's own Indexer copy; makes
// one request at a time and starts no tasks. Not safe for concurrent use of
// one Indexer.
#pragma once

#include "internal/core/context.h"
#include "internal/indexer/import.h"
#include "internal/indexer/indexer.h"
#include "internal/sources/crawl.h"
#include "internal/sources/crawl_guard.h"

namespace vemo::indexer {

// Crawls opts.Seed and imports each HTML page as a "web" document. Counts and
// errors as sources::crawlSite; a crawl that stored nothing returns an error
// wrapping ErrNoFilesImported.
IngestOutcome CrawlResult(Indexer& ix, const core::Context& ctx, const sources::CrawlOptions& opts);

// CrawlResult over a given network (tests give a resolver and a stand-in's
// address).
IngestOutcome crawlResultOver(Indexer& ix, const core::Context& ctx, const sources::CrawlOptions& opts,
                              const sources::crawlNetwork& network);

// The page import of a crawl over IngestPageResult: blocked when the error
// is or wraps ErrReplacementRollback or the manifest reports a persistence
// error afterwards.
sources::crawlPageImport crawlPageImportInto(Indexer& ix);

}  // namespace vemo::indexer
