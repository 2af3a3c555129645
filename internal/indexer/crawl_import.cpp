/*
 * Connects the site crawler to the ingest pipeline. crawlResultOver gives sources::crawlSite a set
 * of callbacks bound to one Indexer; pages come back through the import callback into
 * IngestPageResult, and counts are converted between the two layers' types on the way in and out.
 */
#include "internal/indexer/crawl_import.h"

#include <string>

namespace vemo::indexer {

namespace {

sources::CrawlCounts countsOf(const IngestResult& r) {
  return sources::CrawlCounts{.Succeeded = r.Succeeded,
                              .Failed = r.Failed,
                              .Skipped = r.Skipped,
                              .Unsupported = r.Unsupported,
                              .Cancelled = r.Cancelled};
}

IngestResult resultOf(const sources::CrawlCounts& c) {
  return IngestResult{.Succeeded = c.Succeeded,
                      .Failed = c.Failed,
                      .Skipped = c.Skipped,
                      .Unsupported = c.Unsupported,
                      .Cancelled = c.Cancelled};
}

}  // namespace

sources::crawlPageImport crawlPageImportInto(Indexer& ix) {
  // Captures the Indexer by reference, so it must outlive the returned callback.
  return [&ix](const core::Context& ctx, std::string_view title, std::string_view address,
               std::string_view text) -> sources::CrawlPageOutcome {
    IngestOutcome page = IngestPageResult(ix, ctx, title, address, text);
    sources::CrawlPageOutcome out{.Result = countsOf(page.Result), .Err = page.Err};
    // An ordinary page error leaves Blocked false. The manifest is asked only when the page failed
    // and a manifest exists, so a persistence error beside a successful page does not block here.
    out.Blocked = page.Err && (page.Err.Is(ErrReplacementRollback) ||
                               (ix.Manifest && static_cast<bool>(ix.Manifest->PersistenceError())));
    return out;
  };
}

IngestOutcome crawlResultOver(Indexer& ix, const core::Context& ctx, const sources::CrawlOptions& opts,
                              const sources::crawlNetwork& network) {
  sources::crawlCallbacks callbacks;
  callbacks.importPage = crawlPageImportInto(ix);
  // The line is passed as an argument, not as the format, so braces in it are printed as they are.
  callbacks.report = [&ix](std::string_view line) { ix.report("{}", line); };
  callbacks.progress = [&ix](std::string_view stage, int64_t current, int64_t total) {
    ix.reportProgress(stage, current, total);
  };
  callbacks.nothingImported = ErrNoFilesImported;
  sources::CrawlOutcome got = sources::crawlSite(ctx, opts, callbacks, network);
  return IngestOutcome{.Result = resultOf(got.Result), .Err = std::move(got.Err)};
}

IngestOutcome CrawlResult(Indexer& ix, const core::Context& ctx, const sources::CrawlOptions& opts) {
  return crawlResultOver(ix, ctx, opts, sources::crawlNetwork{});
}

}  // namespace vemo::indexer
