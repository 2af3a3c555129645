// Import jobs: option normalisation, the shared job body with its
// completion and nothing-imported rules and once-only clean-up, the import
// result, the Connected AI review check and the owner's view of a record.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "internal/agent/agent.h"
#include "internal/core/log.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/indexer/crawl_import.h"
#include "internal/indexer/folder_import.h"
#include "internal/llm/llm.h"
#include "internal/platform/file.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/setup/setup.h"
#include "internal/store/store.h"

namespace vemo::server::library {

namespace {

std::string lowerTrim(std::string_view v) { return core::ToLower(core::TrimSpace(v)); }

// The refusal of a folder sent as "A file": counted as its own reason.
const core::Error errFolderSentAsFile = core::NewError("is a folder: choose A folder");

// A clean-up that runs at most once and remembers its error; a missing one
// counts as success.
class onceCleanup {
 public:
  explicit onceCleanup(importCleanup f) : f_(std::move(f)) {}
  core::Error operator()() {
    std::call_once(once_, [this] {
      if (f_) err_ = f_();
    });
    return err_;
  }

 private:
  importCleanup f_;
  std::once_flag once_;
  core::Error err_;
};

core::Error cleanupFailure(const core::Error& cause) { return core::Errorf("{}: {}", errImportCleanup, cause); }

bool isCancellation(const core::Error& err, const core::Context& ctx) {
  return err.Is(core::ErrCanceled) || err.Is(core::ErrDeadlineExceeded) || ctx.Done();
}

DuplicateWarning duplicateWarning(const indexer::DuplicateMatch& m, const indexer::Indexer& ix) {
  DuplicateWarning w;
  w.Code = "exact_content_duplicate";
  w.SourceTitle = m.Title;
  w.SourcePath = duplicateUploadSourcePath(m.Origin);
  w.SourceOrigin = m.Origin;
  w.RequestedCollection = ix.Collection;
  w.RequestedPerspective = ix.Perspective;
  // Both origins go with it, so that sources of one title are told apart.
  w.DuplicateOf = DuplicateSource{m.Existing.DocID, m.Existing.Title, m.Existing.Collection, m.Existing.Perspective,
                                  m.Existing.DisplayOrigin.empty() ? m.Existing.Origin : m.Existing.DisplayOrigin};
  w.Resolution = m.KeptCopy ? "kept_copy" : "skipped";
  w.Actions = {"skip", "edit_existing", "keep_copy"};
  return w;
}

template <class Request>
void applyImportSettings(indexer::Indexer& ix, const Request& r) {
  setImportSettings(ix, r.Opts.EnrichmentMode, r.Summarize, r.Analyze,
                    {r.System, r.Collection, r.Perspective, r.Guideline, r.ConnectionScope, r.ConnectionCategory});
}

ImportRecord folderImportRecord(const localImportRequest& r) {
  ImportRecord rec;
  rec.Kind = "folder";
  rec.Path = r.IdentityPath;
  rec.DisplayPath = r.DisplayPath;
  rec.Summarize = r.Summarize;
  rec.Analyze = r.Analyze;
  rec.System = r.System;
  rec.Collection = r.Collection;
  rec.Perspective = r.Perspective;
  rec.Guideline = r.Guideline;
  rec.ConnectionScope = r.ConnectionScope;
  rec.ConnectionCategory = r.ConnectionCategory;
  rec.Profile = r.Opts.Profile;
  rec.EnrichmentMode = r.Opts.EnrichmentMode;
  rec.EvidenceBasis = r.Opts.EvidenceBasis;
  return rec;
}

}  // namespace

void setImportSettings(indexer::Indexer& ix, std::string_view mode, bool summarize, bool analyze,
                       const importRequestFields& fields) {
  if (mode == "local" || mode == "mixed") {
    ix.SkipSummary = !summarize;
    ix.SkipAnalysis = !analyze;
  }
  ix.ConnectionScope = fields.ConnectionScope;
  ix.ConnectionCategory = fields.ConnectionCategory;
  ix.System = fields.System;
  ix.Collection = fields.Collection;
  ix.Perspective = fields.Perspective;
  ix.Guideline = fields.Guideline;
}

ImportJobOptions normalizeImportJobOptions(std::string_view profile, std::string_view mode, std::string_view basis,
                                           std::string_view scope, std::string_view category, bool summarize,
                                           bool analyze) {
  ImportJobOptions o;
  o.Profile = lowerTrim(profile);
  if (o.Profile.empty()) {
    if (!summarize) {
      o.Profile = "quick";
    } else {
      std::string_view rawScope = core::TrimSpace(scope);
      o.Profile = analyze && !rawScope.empty() && !core::EqualFold(rawScope, "none") ? "thorough" : "balanced";
    }
  }
  if (o.Profile != "quick" && o.Profile != "thorough") o.Profile = "balanced";
  o.ConnectionScope = lowerTrim(scope);
  if (o.ConnectionScope != "collection" && o.ConnectionScope != "all") o.ConnectionScope = "none";
  o.ConnectionCategory = lowerTrim(category);
  if (o.ConnectionCategory != "agreement" && o.ConnectionCategory != "difference" &&
      o.ConnectionCategory != "contradiction")
    o.ConnectionCategory = "connection";
  o.EnrichmentMode = lowerTrim(mode);
  if (o.EnrichmentMode != "connected" && o.EnrichmentMode != "mixed") o.EnrichmentMode = "local";
  o.EvidenceBasis = core::EqualFold(core::TrimSpace(basis), "sources_general") ? "sources_general" : "sources";
  if (o.EnrichmentMode == "local") o.EvidenceBasis = "sources";
  o.Summarize = summarize;
  o.Analyze = analyze;
  return o;
}

std::string importCompletion(const indexer::IngestResult& c) {
  if (c.Cancelled > 0) return "cancelled";
  // Files skipped were already in the library (unchanged, or the same
  // content as a document there): not an issue of the import.
  if (c.Succeeded > 0 && c.Failed + c.Unsupported > 0) return "partial";
  if (c.Succeeded > 0) return "complete";
  // Nothing new, nothing failed: every file VE MO reads was already in the
  // library; files of a kind it does not read are the only issue.
  if (c.Failed == 0 && c.Skipped > 0) return c.Unsupported > 0 ? "partial" : "complete";
  return "failed";
}

ImportCounts importCounts(const indexer::IngestResult& c) {
  return ImportCounts{c.Succeeded, c.Failed, c.Skipped, c.Unsupported, c.Cancelled};
}

std::map<std::string, std::string> manifestHashes(const indexer::Manifest* manifest) {
  if (!manifest) return {};
  return manifest->Hashes();
}

JobResult buildImportJobResult(const indexer::Manifest* manifest, const std::map<std::string, std::string>& before,
                               const ImportJobOptions& opts) {
  JobResult result;
  result.NextAction = "review_sources";
  if (!manifest) return result;
  std::vector<std::string> ids;
  std::vector<JobSource> sources;
  // Only the new and changed records are copied out of the manifest.
  auto changed = manifest->ListWhere([&before](const indexer::DocRecord& r) {
    auto it = before.find(r.DocID);
    return it == before.end() || it->second != r.Hash;
  });
  for (const auto& r : changed) {
    ids.push_back(r.DocID);
    sources.push_back(JobSource{r.DocID, r.Title, r.DisplayOrigin.empty() ? r.Origin : r.DisplayOrigin, r.Hash});
  }
  if (ids.empty()) return result;
  if (opts.EnrichmentMode == "connected" || opts.EnrichmentMode == "mixed") {
    result.NextAction = "review_connected";
    ImportEnrichmentPlan plan;
    if (opts.ConnectionScope == "none") {
      plan.Operation = "overview";
    } else if (opts.Profile == "quick") {
      plan.Operation = "connections";
    } else {
      plan.Operation = "overview_and_connections";
    }
    plan.Mode = opts.EnrichmentMode;
    plan.EvidenceBasis = opts.EvidenceBasis;
    plan.ConnectionScope = opts.ConnectionScope;
    plan.ConnectionCategory = opts.ConnectionCategory;
    plan.Topic = opts.Topic;
    size_t first = std::min<size_t>(ids.size(), maxImportReviewDocs);
    plan.DocIDs.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(first));
    plan.RemainingSources = static_cast<int64_t>(ids.size() - first);
    result.Enrichment = std::move(plan);
  } else if (opts.EnrichmentMode == "local" && opts.Analyze) {
    result.NextAction = "review_inbox";
  }
  result.DocIDs = std::move(ids);
  result.Sources = std::move(sources);
  return result;
}

core::Error waitForLocalAI(Server& s, const core::Context& ctx, const jobLog& log, const jobProgress& progress) {
  if (!s.Indexer || !s.Indexer->LLM) return {};
  const std::string url = s.Indexer->LLM->BaseURL;
  // One model-list request at most this long, so that a server that
  // accepts but does not answer is asked again within the wait.
  const core::Duration probe = core::Duration(std::clamp<std::chrono::milliseconds>(
      s.modelServerStartWait, std::chrono::milliseconds(200), std::chrono::milliseconds(5000)));
  const auto deadline = std::chrono::steady_clock::now() + s.modelServerStartWait;
  bool announced = false;
  // Nothing is touched while waiting: a restart or turn-off need not wait.
  struct Waiting {
    const core::Context& ctx;
    ~Waiting() { setJobWaiting(ctx, false); }
  } waiting{ctx};
  setJobWaiting(ctx, true);
  // The launcher's own local AI first: before it says so, an answer may come
  // from an earlier run's service that it is about to stop and replace.
  if (s.LocalAI && !s.LocalAI->Settled()) {
    log("waiting for the local AI to start");
    progress("Waiting for the local AI to start", 0, 0);
    announced = true;
    if (!s.LocalAI->Wait(ctx, deadline - std::chrono::steady_clock::now())) {
      if (core::Error err = ctx.Err()) return err;
      return core::NewError(std::string(localAINotStarted));
    }
  }
  for (;;) {
    if (setup::ReadOllamaModelsWithTimeout(ctx, url, probe)) {
      if (announced) log("the local AI answers; the import goes on");
      return {};
    }
    if (core::Error err = ctx.Err()) return err;
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::NewError(std::string(localAINotStarted));
    }
    if (!announced) {
      log("waiting for the local AI to start");
      progress("Waiting for the local AI to start", 0, 0);
      announced = true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto pause = std::min<std::chrono::nanoseconds>(s.modelServerPoll, std::max(left, std::chrono::nanoseconds(0)));
    if (core::Error err = core::Sleep(ctx, pause)) return err;
  }
}

std::shared_ptr<Job> startImportJobCore(Server& s, std::string name, ImportJobOptions opts, importCleanup cleanup,
                                        jobReject reject, bool reportCancelledBatch, importRun run,
                                        std::shared_ptr<importRecording> recording) {
  if (recording) {
    // Refused at its start: nothing ran, so nothing was cut short.
    reject = [reject = std::move(reject), recording] {
      recording->abandon();
      return reject ? reject() : JobOutcome{};
    };
  }
  jobBodyWithProgress body = [&s, opts, cleanup, reportCancelledBatch, run, recording](
                                 const core::Context& ctx, const jobLog& log, const jobProgress& progress) {
    JobOutcome out;
    // The import's pace, recorded once it went to its end: the files it
    // imported over its run (the waits for the local AI and the library left
    // out), under its preparation.
    std::string pacePreparation;
    int64_t paceFiles = 0;
    double paceSeconds = 0;
    // Ended before its run: kept as cut short when VE MO stopped it,
    // removed otherwise.
    auto endUnrun = [&] {
      if (!recording) return;
      recording->attach(log);
      if (ctx.Done() && ctx.Cause().Is(errServerStopping)) {
        recording->stopped(0);
      } else {
        recording->abandon();
      }
    };
    [&] {
      // Every import embeds its passages: without a model server that
      // answers, each file would fail on its own.
      if (core::Error err = waitForLocalAI(s, ctx, log, progress)) {
        endUnrun();
        JobResult result;
        result.Counts = importCounts({});
        result.Completion = isCancellation(err, ctx) ? "cancelled" : "failed";
        out.result = std::move(result);
        out.err = err;
        return;
      }
      progress("Waiting for library", 0, 0);
      auto unlock = s.lockLibraryTransaction();
      core::ScopeExit release(unlock);
      if (ctx.Done() && !reportCancelledBatch) {
        endUnrun();
        out.err = ctx.Err();
        return;
      }
      const indexer::Manifest* manifest = s.Indexer ? s.Indexer->Manifest.get() : nullptr;
      auto before = manifestHashes(manifest);
      progress("Reading source", 0, 0);

      std::vector<DuplicateWarning> duplicates;
      std::vector<ImportNotice> notices;
      std::vector<indexer::RefusedFile> refused;
      indexer::Indexer ix = s.jobIndexer(log, {progress});
      // The import's requests to the search index end with the job (a
      // cancel, a restart), and one the index holds without answering marks
      // the job as held, so that a restart or a turn-off need not wait for it.
      if (ix.Store) ix.Store = ix.Store->Derive(ctx, [ctx](bool held) { setJobHeldByIndex(ctx, held); });
      ix.Profile = opts.Profile;
      ix.OnSourceNotice = [&notices](const sources::SourceNotice& n) {
        notices.push_back(ImportNotice{n.Code, n.Source, n.Message});
      };
      ix.OnDuplicate = [&duplicates, &ix](const indexer::DuplicateMatch& m) {
        duplicates.push_back(duplicateWarning(m, ix));
      };
      ix.OnRefusedFile = [&refused](const indexer::RefusedFile& f) { refused.push_back(f); };
      if (opts.EnrichmentMode == "connected") {
        ix.SkipSummary = true;
        ix.SkipAnalysis = true;
        log("Connected-only preparation selected — import and search stay local; no request is sent during import");
      } else if (opts.EnrichmentMode == "mixed") {
        log("Local + Connected preparation selected — local work runs during import; no Connected request is sent "
            "during import");
      }

      const auto began = std::chrono::steady_clock::now();
      indexer::IngestOutcome ran = run ? run(ctx, log, ix) : indexer::IngestOutcome{};
      paceSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const indexer::IngestResult& c = ran.Result;
      // Only where the work was what the page's preparation of that name
      // does (Fast leaves summaries and checks for later, the others make
      // them): another mix says nothing of the time either takes.
      if (ix.Profile == "quick" ? ix.SkipSummary && ix.SkipAnalysis : !ix.SkipSummary && !ix.SkipAnalysis) {
        pacePreparation = ix.Profile;
      }
      paceFiles = c.Succeeded;
      JobResult result = buildImportJobResult(manifest, before, opts);
      if (!duplicates.empty()) result.Duplicates = duplicates;
      if (!notices.empty()) result.Notices = std::move(notices);
      result.Counts = importCounts(c);
      if (ran.Err.Is(errFolderSentAsFile) && result.Counts->Failed > 0) {
        --result.Counts->Failed;
        ++result.Counts->Folders;
      }
      result.Completion = importCompletion(c);
      log(fmt::format("import result: {} succeeded, {} failed, {} skipped, {} unsupported, {} cancelled", c.Succeeded,
                      c.Failed, c.Skipped, c.Unsupported, c.Cancelled));
      // Every file not brought in, named after the counts so that a long
      // log keeps them; the result holds the first few.
      if (!refused.empty()) {
        std::vector<RefusedImportFile> shown;
        for (const indexer::RefusedFile& f : refused) {
          log(fmt::format("not imported: {}: {}", f.Name, f.Reason));
          if (shown.size() < maxRefusedFilesShown) shown.push_back({f.Name, f.Reason});
        }
        result.RefusedMore = static_cast<int64_t>(refused.size() - shown.size());
        result.Refused = std::move(shown);
      }
      core::Error err = ran.Err;
      if (err && err.Is(indexer::ErrNoFilesImported) && c.Succeeded == 0 && c.Failed == 0 && c.Cancelled == 0) {
        int skippedDuplicates = static_cast<int>(std::count_if(
            duplicates.begin(), duplicates.end(), [](const DuplicateWarning& d) { return d.Resolution == "skipped"; }));
        if (skippedDuplicates > 0 && c.Skipped == skippedDuplicates) {
          result.Completion = "duplicate";
          result.NextAction = "review_duplicate";
          log("exact duplicate skipped — waiting for your review");
          err = {};
        } else if (c.Skipped > 0) {
          result.Completion = importCompletion(c);
          log("unchanged source skipped — nothing new was imported");
          err = {};
        }
      }
      if (err) {
        // An import the search index cut short is not a failure of the
        // person's files: it stopped, and its rest is offered (a request the
        // index held past its bound carries a deadline, not the job's).
        result.Completion = err.Is(indexer::ErrSearchIndexStopped) && !ctx.Done() ? "stopped" :
                            isCancellation(err, ctx)                              ? "cancelled" :
                                                                                    "failed";
      } else if (result.NextAction == "review_connected") {
        log("local import complete — waiting for your Connected AI review");
      }
      out.result = std::move(result);
      out.err = err;
    }();
    // The clean-up runs after the library lock was released.
    if (core::Error cerr = cleanup ? cleanup() : core::Error()) {
      if (!out.result) out.result = JobResult{};
      out.result->Completion = "failed";
      out.err = core::Join(out.err, cleanupFailure(cerr));
    }
    // Folder imports and uploads only (a website's pace is its pauses); not
    // one that failed, was cancelled or cut short.
    if (recording && !out.err && !ctx.Done() && out.result &&
        (out.result->Completion == "complete" || out.result->Completion == "partial")) {
      if (core::Error err = recordImportPace(s.Cfg.DataDir, pacePreparation, paceFiles, paceSeconds, core::Now())) {
        core::Logf("{}", err.message());
      }
    }
    return out;
  };
  return s.startJobWithResultModeOnRejectProgressAdmission(std::move(name), true, std::move(reject), false,
                                                           std::move(body));
}

std::shared_ptr<Job> startImportBatchJob(Server& s, std::string name, ImportJobOptions opts, importCleanup cleanup,
                                         indexer::IngestResult rejected, importRun run,
                                         std::shared_ptr<importRecording> recording) {
  auto once = std::make_shared<onceCleanup>(std::move(cleanup));
  importCleanup onceFn = [once] { return (*once)(); };
  jobReject reject = [onceFn, rejected]() {
    JobOutcome out;
    JobResult result;
    result.Counts = importCounts(rejected);
    result.Completion = importCompletion(rejected);
    if (core::Error cerr = onceFn()) {
      result.Completion = "failed";
      out.err = cleanupFailure(cerr);
    }
    out.result = std::move(result);
    return out;
  };
  return startImportJobCore(s, std::move(name), std::move(opts), onceFn, std::move(reject), true, std::move(run),
                            std::move(recording));
}

std::shared_ptr<Job> startLocalImport(Server& s, localImportRequest request) {
  std::string name = "ingest " + request.DisplayPath;
  ImportJobOptions opts = request.Opts;
  // On disk from the request on, so that a start after a crash can say what
  // was cut short and run the rest, also of an import that was still
  // waiting for the local AI or the library.
  std::shared_ptr<importRecording> recording;
  if (request.Dir) {
    recording = request.Resumed ? request.Resumed : std::make_shared<importRecording>(s, folderImportRecord(request));
  }
  importRun run = [&s, request = std::move(request), recording](const core::Context& ctx, const jobLog& log,
                                                                indexer::Indexer& ix) {
    applyImportSettings(ix, request);
    if (request.Dir) {
      sources::SourceIdentity root;
      root.IdentityOrigin = request.IdentityPath;
      root.DisplayOrigin = request.DisplayPath;
      return runRecordedImport(
          s, folderImportRecord(request), ctx, ix, log,
          [&] { return indexer::ingestDirResultAtSources(ix, ctx, request.IdentityPath, {}, &root); }, recording);
    }
    // A folder sent as a file: say which choice imports it.
    if (auto info = platform::Stat(request.IdentityPath); info && info->IsDir()) {
      indexer::IngestOutcome out;
      out.Result.Failed = 1;
      out.Err = core::Errorf("{} {}", request.DisplayPath, errFolderSentAsFile);
      return out;
    }
    sources::SourceIdentity identity;
    identity.IdentityOrigin = request.IdentityPath;
    identity.DisplayOrigin = request.DisplayPath;
    indexer::IngestOutcome out = indexer::IngestFileResultAtSource(ix, ctx, request.IdentityPath, identity);
    if (out.Err && (out.Result.Failed > 0 || out.Result.Unsupported > 0) && ix.OnRefusedFile) {
      ix.OnRefusedFile({request.DisplayPath, out.Err.message()});
    }
    return out;
  };
  return startImportBatchJob(s, std::move(name), std::move(opts), nullptr, indexer::IngestResult{.Cancelled = 1},
                             std::move(run), std::move(recording));
}

std::shared_ptr<Job> startWebsiteImport(Server& s, websiteImportRequest request) {
  std::string name = "crawl " + request.Seed;
  ImportJobOptions opts = request.Opts;
  int delay = static_cast<int>(s.Cfg.CrawlDelayMs);
  importRun run = [&s, request = std::move(request), delay](const core::Context& ctx, const jobLog&,
                                                            indexer::Indexer& ix) {
    applyImportSettings(ix, request);
    sources::CrawlOptions o;
    o.Seed = request.Seed;
    o.Scope = request.Scope;
    o.MaxDepth = request.MaxDepth;
    o.MaxPages = request.MaxPages;
    o.DelayMs = delay;
    return indexer::crawlResultOver(ix, ctx, o, s.crawlNet);
  };
  return startImportBatchJob(s, std::move(name), std::move(opts), nullptr, indexer::IngestResult{.Cancelled = 1},
                             std::move(run));
}

core::Result<std::optional<ImportEnrichmentPlan>> validateImportReview(Server& s, int64_t jobID,
                                                                       const std::vector<std::string>& selected) {
  if (jobID <= 0) return std::optional<ImportEnrichmentPlan>{};
  static const core::Error gone =
      core::NewError("this import review is no longer available; open the sources and start a new review");
  std::optional<jobResponse> found = s.jobSnapshotByID(jobID);
  if (!found || (found->Status != "done" && found->Status != "partial") || !found->Result ||
      !found->Result->Enrichment || found->Result->NextAction != "review_connected")
    return std::unexpected(core::NewError(gone.message()));
  std::set<std::string> wanted;
  for (const auto& id : selected) wanted.insert(std::string(core::TrimSpace(id)));
  const indexer::Manifest* manifest = s.Indexer ? s.Indexer->Manifest.get() : nullptr;
  int matching = 0;
  if (found->Result->Sources) {
    for (const auto& src : *found->Result->Sources) {
      if (!wanted.contains(src.DocID)) continue;
      auto current = manifest ? manifest->Get(src.DocID) : std::nullopt;
      if (!current || current->Hash != src.ContentHash)
        return std::unexpected(core::NewError(
            "an imported source changed; review the current source and prepare a new Connected preview"));
      ++matching;
    }
  }
  if (matching == 0) return std::unexpected(core::NewError("keep at least one source from this import in the review"));
  if (matching > maxImportReviewDocs)
    return std::unexpected(core::Errorf("review imported sources in batches of up to {}", maxImportReviewDocs));
  return std::optional<ImportEnrichmentPlan>(*found->Result->Enrichment);
}

indexer::DocRecord ownerVisibleDocument(indexer::DocRecord record) {
  record.SourceType = sources::sourceKind(record.SourceType, record.Origin, record.DisplayOrigin);
  if (!record.DisplayOrigin.empty()) record.Origin = record.DisplayOrigin;
  return record;
}

std::vector<indexer::DocRecord> ownerVisibleDocuments(const std::vector<indexer::DocRecord>& records) {
  std::vector<indexer::DocRecord> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(ownerVisibleDocument(r));
  return out;
}

std::string duplicateUploadSourcePath(std::string_view origin) {
  if (origin.size() <= 8 || !origin.starts_with(sources::UploadOriginPrefix)) return "";
  std::string_view rest = origin.substr(sources::UploadOriginPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) return "";
  return std::string(rest.substr(slash + 1));
}

}  // namespace vemo::server::library
