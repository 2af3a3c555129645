// The task steps: the two imports (a website, a file or folder), each
// started as the app's ordinary import job and followed until it ends, and
// the steps that read and report what came in, propose a filing, offer one
// question, read the base, have the local writer write one paragraph, or
// write out an exact Connected AI request without sending it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_tasks.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/sources/crawl_guard.h"
#include "internal/sources/crawl_scope.h"

namespace vemo::server {

namespace {

// The check runs inside the callback, before the text is moved from. A fact with a blank text or a
// blank source is dropped without an error, so a step must not take the number of calls as the
// number of facts stored.
void addFact(zuTaskRun& run, std::string text, std::string source) {
  run.with([&](ZUTaskRun& v) {
    if (core::TrimSpace(text).empty() || core::TrimSpace(source).empty()) return;
    v.Facts.push_back(ZUFact{std::move(text), std::move(source)});
  });
}

// An empty label means there is no card: zuAskThis returns an empty candidate when it has nothing
// to offer, and the steps pass that straight here instead of testing it themselves.
void addCard(zuTaskRun& run, ZUCandidate card) {
  if (card.Label.empty()) return;
  run.with([&](ZUTaskRun& v) { v.Candidates.push_back(std::move(card)); });
}

}  // namespace

// --- Job readers. ---

std::optional<jobResponse> zuJob(const Server& s, int64_t id) { return s.jobSnapshotByID(id); }

namespace {

// The import's stages and states in a person's words; the job names them by id.
std::string importStageWords(std::string_view stage) {
  // The lookup is exact, so an id in another case or spelling goes to the fallback below. The
  // table is built once, and its views point at string literals, which last as long as the
  // program.
  static const std::map<std::string_view, std::string_view> words = {
      {"reading_source", "reading the file"},
      {"indexing", "storing its passages"},
      {"summarizing", "writing a summary"},
      {"preparing_summary", "preparing a summary"},
      {"merging_summary", "putting the summary together"},
      {"analyzing", "looking at what it holds"},
      {"suggesting_perspective", "suggesting a perspective"},
      {"finding_connections", "looking for connected sources"},
      {"benchmarking", "measuring the local AI's speed"},
      {"running", "under way"},
      {"done", "finished"},
      {"partial", "finished with some issues"},
      {"failed", "failed"},
      {"cancelled", "cancelled"},
  };
  if (auto it = words.find(stage); it != words.end()) return std::string(it->second);
  // An id that is not in the table is still readable: "Reading_Tables" becomes "reading tables". A
  // new stage therefore needs an entry only when its id does not read well by itself.
  std::string out = core::ToLower(stage);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// The total decides the plural, not the count: 0 of 1 gives "0 of 1 file", and 3 of 10 gives "3 of
// 10 passages". A unit that already ends in s is left as it is.
std::string countOf(int64_t n, int64_t total, std::string unit) {
  if (total != 1 && !unit.ends_with('s')) unit += 's';
  return std::to_string(n) + " of " + std::to_string(total) + " " + unit;
}

}  // namespace

// Builds the line a person sees while the import runs, from the inside out: stage words, then the
// stage's own count, then the count of files in front. With stage "indexing", 3 of 10, unit
// "passage", and file 2 of 4, it gives "1 of 4 files done · Storing its passages (3 of 10
// passages)".
std::string zuJobProgress(const jobResponse& job) {
  std::string stage(core::TrimSpace(job.Stage));
  std::string words = importStageWords(stage.empty() ? core::TrimSpace(job.Status) : stage);
  // The figures belong to a stage, so they are left out when the status stands in for a blank
  // stage, and when the total is zero or less.
  if (!stage.empty() && job.Total > 0) {
    std::string unit(core::TrimSpace(job.StageUnit));
    words += " (" + countOf(job.Current, job.Total, unit.empty() ? "step" : unit) + ")";
  }
  // toupper is undefined for a negative char, so the byte goes through unsigned char first. The
  // emptiness test matters because a job with neither stage nor status leaves no first letter to
  // change.
  if (!words.empty()) words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
  if (job.TotalFiles <= 1) return words;
  // The file being read is not done yet.
  int64_t done = std::clamp<int64_t>(job.CurrentFile - 1, 0, job.TotalFiles);
  std::string files = countOf(done, job.TotalFiles, "file") + " done";
  return words.empty() ? files : files + " · " + words;
}

// Looks the run's document ids up in the manifest at the time of the call, so an id that is no
// longer there is left out. The result can be shorter than run.docs(), and callers count the
// result, not the ids. Without an indexer or manifest it is empty, which reads the same as nothing
// imported.
std::vector<indexer::DocRecord> zuImportedDocs(Server& s, zuTaskRun& run) {
  const std::vector<std::string> ids = run.docs();
  std::vector<indexer::DocRecord> out;
  if (!s.Indexer || !s.Indexer->Manifest) return out;
  for (const std::string& id : ids) {
    if (auto rec = s.Indexer->Manifest->Get(id)) out.push_back(std::move(*rec));
  }
  return out;
}

// Reads the notices from the job, not from the run, so it does nothing once the job has left the
// list or when it holds no result.
void zuCarryNotices(const Server& s, zuTaskRun& run) {
  std::optional<jobResponse> job = zuJob(s, run.job());
  if (!job || !job->Result || !job->Result->Notices) return;
  run.with([&](ZUTaskRun& v) {
    for (const ImportNotice& n : *job->Result->Notices) {
      std::string line = n.Source + " — " + n.Message;
      // Whole lines are compared, so the same message about two sources stays twice, while a
      // second call for the same job, or a notice the import repeated, adds nothing.
      if (std::find(v.Notices.begin(), v.Notices.end(), line) == v.Notices.end()) v.Notices.push_back(line);
    }
  });
}

// Turns an ended job into the step's outcome and stores the document ids that zuImportedDocs reads
// later. The report and question steps find nothing until this has run.
core::Result<std::string> zuImportOutcome(zuTaskRun& run, const jobResponse& job) {
  if (!job.Result) {
    return std::unexpected(
        core::NewError("the import finished as " + core::Quote(job.Status) + " and left no result to read"));
  }
  std::vector<std::string> ids;
  if (job.Result->Sources) {
    for (const JobSource& src : *job.Result->Sources) {
      if (!core::TrimSpace(src.DocID).empty()) ids.push_back(src.DocID);
    }
  }
  // The count is taken before the ids are moved into the run, since the vector must not be relied
  // on afterwards.
  const auto n = static_cast<int64_t>(ids.size());
  run.setDocs(std::move(ids));
  // The ids are stored before this test, so a failed import that still brought some sources in
  // leaves them recorded on the run.
  if (job.Status == "failed" || job.Status == "stopped") {
    return std::unexpected(core::NewError("the import did not finish: it ended as " + core::Quote(job.Status)));
  }
  return "The import finished as " + core::Quote(job.Status) + " and produced " + zuCount(n, "source", "sources") + ".";
}

// Polls the job until it leaves "running" and copies its progress into the named step on each
// pass. A cancel does not end the loop at once: the job gets up to zuStopGrace to wind down, and
// the call then returns the cancel error, whatever state the job reached.
core::Result<std::string> zuAwaitImport(Server& s, const core::Context& ctx, zuTaskRun& run,
                                        const std::shared_ptr<Job>& job, std::string_view stepID) {
  if (!job) return std::unexpected(core::NewError("this app would not start the import"));
  int64_t id = 0;
  {
    // The id is set before the job is listed and never changes.
    id = s.jobSnapshot(*job).ID;
  }
  // Recorded before the first wait, because zuCarryNotices and the filing step find the import
  // through run.job().
  run.setJob(id);
  bool stopped = false;
  std::chrono::steady_clock::time_point deadline{};
  jobResponse copy;
  for (;;) {
    std::optional<jobResponse> now = zuJob(s, id);
    if (!now) return std::unexpected(core::NewError("the import is no longer in this app's job list"));
    copy = std::move(*now);
    run.step(stepID, [&](ZUTaskStep& st) { st.Detail = zuJobProgress(copy); });
    if (copy.Status != "running") break;
    // Tested only after the status, so a job that ended within the grace period is seen as ended,
    // while one that is still running at the deadline is left behind instead of holding the task.
    if (stopped && std::chrono::steady_clock::now() >= deadline) break;
    const auto tick = std::chrono::steady_clock::now() + s.zuPollInterval;
    if (!stopped) {
      // This wait doubles as the poll interval: it returns true when the context is cancelled and
      // false when the tick is reached.
      if (ctx.WaitUntil(tick)) {
        stopped = true;
        deadline = std::chrono::steady_clock::now() + s.zuStopGrace;
        // At Shutdown the server cancels the job itself, as a stopping
        // server; otherwise the stop is a person's cancel.
        if (!run.byServer) (void)s.cancelJobByPerson(id);
        run.step(stepID, [](ZUTaskStep& st) { st.Detail = "Stopping the import safely…"; });
      }
    } else {
      // The context is already cancelled here, so waiting on it would return at once and spin. A
      // plain sleep keeps the interval, cut short at the deadline.
      std::this_thread::sleep_until(std::min(tick, deadline));
    }
  }
  // The context is asked again because a cancel can arrive after the last wait, just as the job
  // ends. In both cases zuImportOutcome is skipped, so a cancelled run records no documents.
  if (stopped || ctx.Done()) return std::unexpected(ctx.Err() ? ctx.Err() : core::ErrCanceled);
  return zuImportOutcome(run, copy);
}

// Repeats the checks made at planning, since the address, the library or the settings may have
// changed before the task was confirmed. All of them come before the job is started, so a refusal
// leaves nothing behind.
core::Result<std::string> zuStepImportPage(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTask& plan) {
  core::Result<net::URL> seed = sources::parseCrawlSeed(plan.Subject);
  if (!seed) return std::unexpected(seed.error());
  if (core::Error e = sources::validatePublicCrawlSeed(ctx, *seed, s.crawlNet)) return std::unexpected(e);
  if (std::string why = zuImportRefusal(s); !why.empty()) return std::unexpected(core::NewError(why));
  core::Result<sources::CrawlScopeMode> scope = sources::ParseCrawlScopeMode(plan.Mode);
  if (!scope) return std::unexpected(scope.error());
  library::websiteImportRequest req;
  req.Seed = plan.Subject;
  req.Scope = *scope;
  req.MaxDepth = 0;
  // Items is 64 bits wide and MaxPages is an int, so a larger figure is held at INT32_MAX instead
  // of wrapping.
  req.MaxPages = static_cast<int>(std::min<int64_t>(plan.Items, INT32_MAX));
  req.Summarize = true;
  req.Analyze = true;
  req.Opts = library::normalizeImportJobOptions("", "", "", "", "", true, true);
  std::shared_ptr<Job> job = library::startWebsiteImport(s, std::move(req));
  s.zuNoticeImport(ctx, plan.Subject, "a website");
  // The step id must match the one planImportPage gave its first step, or the progress has no step
  // to land on.
  return zuAwaitImport(s, ctx, run, job, "import-page");
}

core::Result<std::string> zuStepImportDocs(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTask& plan) {
  // The path is inspected again because the file or folder may have gone or changed its kind since
  // the plan was made. What is found now, not what the plan counted, decides whether a folder is
  // imported.
  core::Result<zuInspected> seen = zuInspectPath(plan.Subject, s.zuHome ? s.zuHome : zuHomeFolder);
  if (!seen) return std::unexpected(seen.error());
  if (std::string why = zuImportRefusal(s); !why.empty()) return std::unexpected(core::NewError(why));
  // Only the quick profile skips the overviews, which is what zuPreparationSentence promises for
  // Fast. The same flag goes into the request and into its options, so that the two agree.
  const bool summarize = plan.Profile != "quick";
  library::localImportRequest req;
  req.DisplayPath = seen->path;
  req.IdentityPath = library::normalizeLocalIngestPath(seen->path);
  req.Dir = seen->folder;
  req.Summarize = summarize;
  req.Analyze = true;
  req.Opts = library::normalizeImportJobOptions(plan.Profile, "", "", "", "", summarize, true);
  std::shared_ptr<Job> job = library::startLocalImport(s, std::move(req));
  s.zuNoticeImport(ctx, seen->path, "a file or folder on this computer");
  return zuAwaitImport(s, ctx, run, job, "prepare-docs");
}

// --- Steps that read and report. ---

ZUCandidate zuAskThis(const appmanifest::Loaded& list, std::string_view question) {
  const std::string q(core::TrimSpace(question));
  // Each way of having no card returns an empty candidate: a blank question, a capability list
  // that did not load, or a question box that has no screen. addCard then drops it.
  if (q.empty() || list.Err) return {};
  std::optional<appmanifest::Entry> box = list.List.Find("control/vemo-question");
  if (!box || box->Screen.empty()) return {};
  ZUCandidate c;
  c.Kind = "ask";
  c.Label = "Ask this in " + box->ScreenLabel;
  c.Screen = box->Screen;
  c.ScreenLabel = box->ScreenLabel;
  c.Target = box->Selector;
  c.Question = q;
  c.Confirm = "ZU does not ask questions for you. Choose this and VE MO opens " + box->ScreenLabel +
              " with the question written in the box, ready for you to send or change.";
  c.Effect = "Opens " + box->ScreenLabel +
             " with the question written in the box, unsent. Nothing is asked and nothing changes until you press "
             "Send.";
  return c;
}

core::Result<std::string> zuStepReport(Server& s, zuTaskRun& run, const ZUTask& plan) {
  std::vector<indexer::DocRecord> docs = zuImportedDocs(s, run);
  const auto n = static_cast<int64_t>(docs.size());
  // An empty import is an answer, not an error, so the step succeeds and the run goes on.
  if (docs.empty()) {
    addFact(run, "Nothing came in that is in your library now.", zuFromLibrary(0));
    return "Nothing came in from " + plan.Subject + ", so there is nothing to show.";
  }
  const std::string from = zuFromLibrary(n);
  for (const indexer::DocRecord& d : docs) {
    addFact(run, zuTitleOf(d) + " — " + zuCount(d.Chunks, "passage", "passages"), from);
  }
  zuCarryNotices(s, run);
  addCard(run, zuOpen(s.zuCapabilityList(), "screen/kb"));
  return zuCount(n, "source", "sources") + " from " + plan.Subject + " " + (n == 1 ? "is" : "are") +
         " in your library now, listed above with the passages each one holds.";
}

core::Result<std::string> zuStepProposeFiling(Server& s, zuTaskRun& run) {
  core::Result<library::FilingSuggestionPage> page = library::filingSuggestionsForJob(s, run.job());
  if (!page) return std::unexpected(page.error());
  zuCarryNotices(s, run);
  // The notices are carried over before this return, so an import that yields no proposals still
  // shows why.
  if (page->Sources.empty()) return "This import gave me nothing to propose a filing from, so I am proposing none.";
  const std::string from = zuFromLibrary(page->Imported);
  for (const sources::FilingSuggestion& f : page->Sources) {
    // The line grows only by the parts that were suggested, as in "Soup → collection Recipes
    // (reason) → tags lunch, winter"; with neither part, the title stands alone.
    std::string line = f.Title;
    if (f.Collection) line += " → collection " + f.Collection->Value + " (" + f.Collection->Reason + ")";
    if (!f.Tags.empty()) {
      std::vector<std::string> tags;
      for (const sources::SuggestedValue& t : f.Tags) tags.push_back(t.Value);
      line += " → tags " + core::JoinStrings(tags, ", ");
    }
    addFact(run, line, from);
  }
  addCard(run, zuOpen(s.zuCapabilityList(), "screen/kb"));
  return "I have a filing to propose for " + zuCount(static_cast<int64_t>(page->Sources.size()), "source", "sources") +
         " of the " + zuCount(page->Imported, "source", "sources") +
         " that came in. Nothing is filed: accepting a proposal is yours, on the Knowledge base screen.";
}

core::Result<std::string> zuStepFirstQuestion(Server& s, zuTaskRun& run) {
  const std::vector<indexer::DocRecord> docs = zuImportedDocs(s, run);
  const std::string question = library::suggestedFirstQuestion(docs);
  // Having no question is a normal ending, and no card is added for it.
  if (core::TrimSpace(question).empty()) {
    return "Nothing that came in has enough read of it yet for me to build a question from its title.";
  }
  addCard(run, zuAskThis(s.zuCapabilityList(), question));
  return "One question, built from the title with the most read of it: " + question;
}

core::Result<std::string> zuStepReadBase(Server& s, zuTaskRun& run, const ZUTask& plan) {
  // The readers borrow plain pointers, so this shared pointer has to stay in scope until
  // zuCoverFor returns.
  std::shared_ptr<zuLibrarySearch> search = s.zuSearch();
  zuProposalReaders readers{.search = search.get(), .engine = s.Indexer.get(), .network = &s.crawlNet};
  core::Result<std::vector<ZUBaseCite>> found = zuCoverFor(plan.Subject, readers);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) {
    return "No passage in your library matched " + core::Quote(plan.Subject) +
           ", so there is nothing for a model to work from.";
  }
  // The facts cite all matching passages over all documents found, while each fact's text gives
  // that document's own count. Two documents with 3 and 5 passages both cite 8 passages in 2
  // documents.
  int64_t total = 0;
  for (const ZUBaseCite& d : *found) total += d.Notes;
  const auto n = static_cast<int64_t>(found->size());
  const std::string from = zuFromSearch(total, n);
  for (const ZUBaseCite& d : *found) {
    addFact(run, d.Title + " — " + zuCount(d.Notes, "matching passage", "matching passages"), from);
  }
  addCard(run, zuDraftCandidate(s.zuCapabilityList(), plan.Subject, *found));
  return zuCount(n, "document", "documents") + " in your library " + (n == 1 ? "holds" : "hold") + " passages about " +
         core::Quote(plan.Subject) + ", listed above.";
}

core::Result<std::string> zuStepWriteLocally(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTask& plan) {
  zuMaterial material = run.material(plan.Subject);
  const auto lines = static_cast<int64_t>(material.Facts.size());
  // Too few lines is reported as a finished step, and the model is not called, so it is never
  // asked to write from next to nothing.
  if (lines < zuWriteMinLines) {
    return "There was nothing here to put to a model: what I read for that runs to " + zuCount(lines, "line", "lines") +
           ".";
  }
  const std::string writer(core::TrimSpace(s.Cfg.GenModel));
  // Held here for the whole call, because zuRun is given only the plain pointer.
  std::shared_ptr<const zuWriter> local = zuLocal(s);
  ZUModelRequest request = zuRequestFor(zuLocalProvider, writer, material);
  core::Result<std::string> text = zuRun(ctx, local.get(), request, s.zuWriteDeadline);
  if (!text) return std::unexpected(text.error());
  // The summary and its route are set in one update, so a reader of the run cannot see a paragraph
  // without the line that says where it came from.
  run.with([&](ZUTaskRun& v) {
    v.Summary = std::string(core::TrimSpace(*text));
    v.Route = "written on this computer by the local writer " + writer +
              ", from the lines ZU had already read; nothing was sent anywhere and no document text was read";
  });
  return "The writer on this computer, " + writer + ", wrote one paragraph from the " +
         zuCount(lines, "line", "lines") +
         " above. It is material, not a source: it was not saved and nothing was sent anywhere.";
}

core::Result<std::string> zuStepShowRequest(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTask& plan) {
  zuConnectedRequest in;
  in.Question = "which documents cover " + std::string(core::TrimSpace(plan.Subject));
  core::Result<zuConnectedResponse> out = zuConnected(s, ctx, in, nullptr);
  if (!out) return std::unexpected(out.error());
  // Both are required: a reply that asks for no approval, or carries no preview, ends the step
  // with an error instead of showing a request that is only partly known.
  if (!out->NeedsConnectedApproval || !out->Preview) {
    return std::unexpected(core::NewError("the exact request could not be written out, so I am showing you nothing"));
  }
  const ZUModelRequest preview = *out->Preview;
  // Stored on the run so that the later decision is made about this very request, and kept as a
  // copy here because the sentence below still reads it.
  run.with([&](ZUTaskRun& v) { v.ConnectedPreview = preview; });
  return "This is the whole of what would go to " + preview.Provider + " " + preview.Model + ", once: your question, " +
         zuCount(static_cast<int64_t>(preview.Material.size()), "line", "lines") +
         " and the fixed instruction. Nothing has been sent; sending it is your next decision, on that request.";
}

}  // namespace vemo::server
