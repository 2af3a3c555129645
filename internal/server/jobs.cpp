// The job system: starting, running and ending jobs, their log and
// progress functions, the library step, snapshots, the job routes and the
// job steps of Shutdown.
#include <algorithm>
#include <any>
#include <chrono>
#include <cmath>
#include <charconv>

#include "internal/agent/agent.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/httpserver/router.h"
#include "internal/learning/learning.h"
#include "internal/server/jobs_json.h"
#include "internal/server/server.h"

namespace vemo::server {

// Runs background jobs from admission to their final status and hands out snapshots of them. A
// start lists the job under mu and runs its body on a thread of its own; the body reports through
// functions that write to the job under the same lock, and runJob turns its outcome into a status,
// fires done and prunes old jobs. Library jobs also hold libraryMu around their body. A cancel, by
// a person or at shutdown, ends the job's context but leaves it running until the body returns.
// The time left is estimated from samples of finished files taken from import progress.
void ImportTimeLeft::Observe(double seconds, int64_t done, int64_t total) {
  // A count that goes down means the files are being counted anew, so the old samples no longer
  // describe the pace.
  if (!seen_.empty() && done < seen_.back().done) seen_.clear();
  // A sample is kept just when done rises, so done strictly increases along seen_. The binary
  // search in lastAtMost needs that order. Repeated reports for the same file only move now_.
  if (seen_.empty() || done > seen_.back().done) seen_.push_back({seconds, done});
  now_ = std::max(seconds, seen_.back().seconds);
  total_ = total;
}

void ImportTimeLeft::Restart() { seen_.clear(); }

// The newest sample whose done is at most the given count, or the first sample when all lie above
// it; seen_ must not be empty. With samples at 0, 3 and 7 files, asking for 5 gives the one at 3.
const ImportTimeLeft::seen& ImportTimeLeft::lastAtMost(int64_t done) const {
  auto it = std::upper_bound(seen_.begin(), seen_.end(), done, [](int64_t d, const seen& s) { return d < s.done; });
  return it == seen_.begin() ? seen_.front() : *std::prev(it);
}

// Gives nothing until enough files and enough time have passed since the first sample, and nothing
// once no file is left. The base estimate is the files left times the latest pace; a clear
// slowdown replaces it with one whose pace keeps growing.
std::optional<double> ImportTimeLeft::SecondsLeft() const {
  if (seen_.empty() || total_ <= 0) return std::nullopt;
  const seen& first = seen_.front();
  const seen& last = seen_.back();
  const int64_t files = last.done - first.done;
  const int64_t left = total_ - last.done;
  if (files < timeLeftLeastFiles || now_ - first.seconds < timeLeftLeastSeconds || left <= 0) return std::nullopt;
  // The pace of the latest files, the time since the last one included (a
  // file that takes long makes the pace slower as it goes).
  const int64_t window = std::max(timeLeftLeastFiles, files / 4);
  // files is at least window, so there is a sample at or before this count. It may lie further
  // back when done jumped by several files, which is why the pace divides by the real distance and
  // not by window.
  const seen& from = lastAtMost(last.done - window);
  const double perFile = (now_ - from.seconds) / static_cast<double>(last.done - from.done);
  const double atFile = static_cast<double>(from.done + last.done) / 2;
  double seconds = static_cast<double>(left) * perFile;
  // Slowing down: the per-file time of the first files seen against the
  // latest ones, when both windows are apart, extended over the files left.
  if (files >= 4 * window) {
    const seen& early = lastAtMost(first.done + window);
    // If done leapt over the whole first window in one report, lastAtMost returns the first sample
    // again and the division below would be by zero.
    if (early.done > first.done) {
      const double earlyPerFile = (early.seconds - first.seconds) / static_cast<double>(early.done - first.done);
      const double earlyAt = static_cast<double>(first.done + early.done) / 2;
      if (perFile > timeLeftSlowing * earlyPerFile && atFile > earlyAt) {
        const double growth = (perFile - earlyPerFile) / (atFile - earlyAt);
        const double n = static_cast<double>(left);
        // The per-file time is taken to grow in a straight line and is summed over the files left.
        // Say the window is 10, files 0 to 10 took 1 s each and files 30 to 40 took 2 s, with 60
        // left: growth is 1/30 s per file, so the result is 60 * (2 + 5/30) + 60 * 60 / 60 = 190
        // s, against 120 s at a steady pace.
        seconds = n * (perFile + growth * (static_cast<double>(last.done) - atFile)) + growth * n * n / 2;
      }
    }
  }
  // A rate of a few files says nothing of a long rest.
  if (seconds < 60 && left > files) return std::nullopt;
  return seconds;
}

namespace {

int64_t clampCount(int64_t v) { return v < 0 ? 0 : v; }

// Waits until done ends or ctx ends; true when done ended (looked at first).
bool waitJobDone(const core::Context& done, const core::Context& ctx) {
  if (done.Done()) return true;
  // The wait is on a context derived from ctx, which ends with ctx or when done's callback cancels
  // it. Waking does not tell which of the two happened, so done is asked once more at the end.
  auto [w, cancel] = core::WithCancel(ctx);
  core::CancelScope scope(cancel);
  auto reg = done.OnDone([c = cancel] { c(); });
  (void)w.Wait();
  return done.Done();
}

// Go's strconv.Atoi accepts an optional sign, then decimal digits.
std::optional<int64_t> parseJobID(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // After the one sign just digits may follow: "+7" gives 7, while "+-5" and "12a" are refused.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // With a minus the magnitude may reach 2^63, which gives INT64_MIN; without one the limit is a
    // step lower. The negation is done on the unsigned value because negating that magnitude as
    // int64_t would overflow.
    if (v > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Lets the job code use the learning store through the PatternStore interface. It shares
// ownership, so the store lives at least as long as this adapter.
class learningNotes : public PatternStore {
 public:
  explicit learningNotes(std::shared_ptr<learning::Learning> store) : store_(std::move(store)) {}
  std::vector<std::string> PatternStatuses() const override {
    std::vector<std::string> out;
    for (const auto& p : store_->ListPatterns()) out.push_back(p.Status);
    return out;
  }
  core::Error MarkPatternsStaleForDocs(const std::vector<std::string>& docIDs, std::string_view reason) override {
    return store_->MarkPatternsStaleForDocs(docIDs, reason);
  }

 private:
  std::shared_ptr<learning::Learning> store_;
};

}  // namespace

std::shared_ptr<PatternStore> learningPatternStore(std::shared_ptr<learning::Learning> store) {
  if (!store) return nullptr;
  return std::make_shared<learningNotes>(std::move(store));
}

std::optional<JobResult> cloneJobResult(const std::optional<JobResult>& r) {
  // Every member is a value type, so a copy shares nothing with r.
  return r;
}

// Fills in just the members the job list needs and leaves the others at their defaults, so a
// listed result is not a full copy. The route for one job gives the whole result.
std::optional<JobResult> listedJobResult(const std::optional<JobResult>& r) {
  if (!r) return std::nullopt;
  JobResult out;
  out.Obsidian = r->Obsidian;
  out.NextAction = r->NextAction;
  out.Counts = r->Counts;
  out.Completion = r->Completion;
  return out;
}

// --- starting and ending ---

std::shared_ptr<Job> Server::startJobWithResultModeOnRejectProgressAdmission(std::string name, bool libraryMutation,
                                                                             jobReject reject, bool admissionHeld,
                                                                             jobBodyWithProgress body) {
  // admittedHere is true only when this call took the admission itself. A refused start then gives
  // back that one and leaves an admission held by the caller alone.
  const bool admitted = admissionHeld || beginTrackedWork();
  const bool admittedHere = admitted && !admissionHeld;
  auto [base, cancel] = core::WithCancelCause(core::Context::Background());
  // done is separate from the job's own context, because a cancelled job goes on until its body
  // returns. It fires once the final status is stored.
  auto [done, fireDone] = core::WithCancel(core::Context::Background());
  const core::Time now = core::Now();

  auto job = std::make_shared<Job>();
  job->Name = std::move(name);
  job->Status = "running";
  job->Stage = "Starting";
  job->Started = now;
  job->UpdatedAt = now;
  job->cancel = cancel;
  job->done = done;
  job->fireDone = fireDone;
  job->libraryMutation = libraryMutation;

  std::unique_lock lock(mu);
  // The ID is given and the job appended under one lock, so the list stays in ID order, oldest
  // first, which pruning relies on. A refused start is listed too.
  job->ID = nextID++;
  jobs.push_back(job);
  // stopping is read under the same lock that shutdown sets it under. A job is therefore either in
  // the list when cancelJobsForShutdown goes through it, or refused here.
  if (!stopping && admitted) {
    lock.unlock();
    // Takes the engine's import reports. Negative counts become 0, and a current count above a
    // known total is cut to it, so 12 of 10 is stored as 10 of 10; a total of 0 sets no limit.
    jobImportProgress receiver = [this, job](const indexer::ImportProgress& p) {
      int64_t total = clampCount(p.Total);
      int64_t current = clampCount(p.Current);
      if (total > 0 && current > total) current = total;
      int64_t totalFiles = clampCount(p.TotalFiles);
      int64_t currentFile = clampCount(p.CurrentFile);
      if (totalFiles > 0 && currentFile > totalFiles) currentFile = totalFiles;
      std::lock_guard l(mu);
      // A report that arrives after the job has ended must not overwrite its final stage and
      // counts.
      if (job->Status != "running") return;
      auto stage = core::TrimSpace(p.Stage);
      // While a cancel is under way the stage stays "Cancelling", though the counts still move.
      if (!job->Cancelling && !stage.empty()) job->Stage = std::string(stage);
      job->Current = current;
      job->Total = total;
      job->StageUnit = std::string(core::TrimSpace(p.Unit));
      job->CurrentFile = currentFile;
      job->TotalFiles = totalFiles;
      // The file being read is not done yet.
      if (currentFile > 0 && totalFiles > 0) {
        // Reading file 3 of 10 is observed as 2 files done. The steady clock keeps the pace free
        // of changes to the system time.
        job->timeLeft.Observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
            currentFile - 1, totalFiles);
      }
      job->CurrentSourceName = std::string(core::TrimSpace(p.SourceName));
      job->UpdatedAt = core::Now();
    };
    jobWaitingMark waiting = [this, job, base](bool on, bool holdsLibrary) {
      markJobWaiting(*job, base, on, holdsLibrary);
    };
    // Both callbacks travel in the context, so code deep inside the body can reach them without
    // knowing the job: the import hook set by jobIndexer, setJobWaiting and setJobHeldByIndex.
    core::Context ctx = core::WithValue(core::WithValue(base, jobImportProgressKey, std::any(receiver)),
                                        jobWaitingKey, std::any(waiting));
    auto exited = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard tl(tasksMu);
    // Erasing a task joins its thread. Each thread sets exited as its last step, so these joins
    // are short; without this sweep ended threads would pile up until shutdown.
    std::erase_if(jobTasks, [](const jobTask& t) { return t.exited->load(); });
    jobTasks.push_back(jobTask{std::jthread([this, job, ctx, body = std::move(body), exited] {
                                 runJob(job, ctx, body);
                                 exited->store(true);
                               }),
                               exited});
    return job;
  }

  job->startRejected = true;
  job->Log.emplace_back("not started: VE MO is shutting down");
  lock.unlock();
  cancel(errServerStopping);
  if (admittedHere) (void)endTrackedWork();
  JobOutcome out;
  // reject runs without mu, so it may itself use methods that take the lock. Until it returns the
  // job still reads as running, and startRejected tells stopJobsAndGardener to pass it over.
  if (reject) out = reject();
  lock.lock();
  job->Result = std::move(out.result);
  if (out.err) {
    job->Status = "failed";
    job->Stage = "Failed";
    job->runErr = core::Join(core::ErrCanceled, out.err);
    job->Log.push_back("ERROR: " + out.err.message());
  } else {
    job->Status = "cancelled";
    job->Stage = "Cancelled";
    job->runErr = core::ErrCanceled;
  }
  job->UpdatedAt = core::Now();
  job->fireDone();
  pruneJobsLocked();
  return job;
}

// Runs on the job's own thread. The body is called without mu because its log and progress
// functions take it; the final state is then written under a single lock, so no snapshot shows
// half of it.
void Server::runJob(std::shared_ptr<Job> job, core::Context ctx, jobBodyWithProgress body) {
  jobLog log = [this, job](std::string_view line) { appendJobLog(*job, line); };
  jobProgress progress = [this, job](std::string_view stage, int64_t current, int64_t total) {
    total = clampCount(total);
    current = clampCount(current);
    if (total > 0 && current > total) current = total;
    std::lock_guard l(mu);
    if (job->Status != "running") return;
    auto trimmed = core::TrimSpace(stage);
    if (!job->Cancelling && !trimmed.empty()) job->Stage = std::string(trimmed);
    job->Current = current;
    job->Total = total;
    job->UpdatedAt = core::Now();
  };
  JobOutcome out = body(ctx, log, progress);
  {
    std::lock_guard lock(mu);
    // A body that returns no error although its context was cancelled must not end as done, so the
    // context's error stands in.
    core::Error err = out.err ? out.err : ctx.Err();
    // The hint to review the inbox is swapped when no candidate pattern waits there. The check
    // runs with mu held, so reviewInboxHasCandidate must not take mu itself.
    if (out.result && out.result->NextAction == "review_inbox" && !reviewInboxHasCandidate())
      out.result->NextAction = "review_sources";
    job->runErr = err;
    job->Result = std::move(out.result);
    if (!err) {
      if (job->Result && job->Result->Completion == "partial") {
        job->Status = "partial";
        job->Stage = "Complete with some issues";
      } else {
        job->Status = "done";
        job->Stage = "Complete";
      }
    } else if (job->Result && job->Result->Completion == "stopped" && !err.Is(errImportCleanup) &&
               !err.Is(core::ErrCanceled) && !ctx.Done()) {
      // Cut short by a service that stopped answering: the error says how
      // far it came and what to run once the service answers.
      job->Status = "stopped";
      job->Stage = "Stopped";
      job->Log.push_back(err.message());
    } else if (err.Is(indexer::ErrReplacementRollback) || err.Is(errImportCleanup) ||
               !(err.Is(core::ErrCanceled) || ctx.Done())) {
      // A rollback or cleanup error leads here even when the job was also cancelled, so that it is
      // not hidden behind a plain "Cancelled". Any other error counts as failed only if it is no
      // cancellation.
      job->Status = "failed";
      job->Stage = "Failed";
      job->Log.push_back("ERROR: " + err.message());
    } else {
      job->Status = "cancelled";
      job->Stage = "Cancelled";
      job->Log.emplace_back("cancelled");
      // Keeps the result in step with the status, whatever completion the body had put there.
      if (job->Result) job->Result->Completion = "cancelled";
    }
    job->Cancelling = false;
    job->UpdatedAt = core::Now();
    // Fired after runErr and the status are set, since waitForCancelledJobs reads runErr as soon
    // as done ends.
    job->fireDone();
    pruneJobsLocked();
  }
  // Has to come after the context's error was read above; earlier, this cancel would make a
  // finished job look cancelled. The job pointer held here stays valid even if pruning just
  // dropped the job from the list.
  job->cancel();
  endJobWork(*job);
}

void Server::appendJobLog(Job& job, std::string_view line) {
  // The page shows the line in words; the technical one is kept in the
  // launcher's log.
  std::optional<std::string> words = personJobLine(line);
  // Written before mu is taken, so a slow writer does not hold up other jobs. For the line:
  // indexing "fresh": 1 chunks, this gets the line as it is, and the job's log gets: Read “fresh”
  // (1 passage).
  if (words && jobDetail) jobDetail(fmt::format("job {}: {}\n", job.ID, line));
  std::lock_guard lock(mu);
  // A line that personJobLine does not know is shown unchanged and is not passed to jobDetail.
  job.Log.emplace_back(words ? std::string_view(*words) : line);
  job.UpdatedAt = core::Now();
  if (job.Log.size() > maxJobLogLines)
    job.Log.erase(job.Log.begin(), job.Log.begin() + static_cast<std::ptrdiff_t>(job.Log.size() - maxJobLogLines));
}

// The caller holds mu. Jobs go in order of their start, not of their end, so a long job that
// started early may leave the list as soon as it finishes. With two finished jobs too many, the
// first two finished ones in the list go; running jobs are kept.
void Server::pruneJobsLocked() {
  size_t finished = 0;
  for (const auto& j : jobs) finished += j->Status != "running";
  if (finished <= maxFinishedJobs) return;
  size_t drop = finished - maxFinishedJobs;
  std::erase_if(jobs, [&](const std::shared_ptr<Job>& j) {
    if (drop == 0 || j->Status == "running") return false;
    --drop;
    return true;
  });
}

// --- the thin starters ---

std::shared_ptr<Job> Server::startJobWithResultModeOnRejectProgress(std::string name, bool libraryMutation,
                                                                    jobReject reject, jobBodyWithProgress body) {
  // The starters below each fill in one default and pass the rest on, so every start ends in the
  // full starter above. The false here means it takes its own admission.
  return startJobWithResultModeOnRejectProgressAdmission(std::move(name), libraryMutation, std::move(reject), false,
                                                         std::move(body));
}

std::shared_ptr<Job> Server::startJobWithResultModeOnReject(std::string name, bool libraryMutation, jobReject reject,
                                                            jobBody body) {
  return startJobWithResultModeOnRejectProgress(
      std::move(name), libraryMutation, std::move(reject),
      [body = std::move(body)](const core::Context& ctx, const jobLog& log, const jobProgress&) {
        return body(ctx, log);
      });
}

std::shared_ptr<Job> Server::startJobWithResultMode(std::string name, bool libraryMutation, jobBody body) {
  return startJobWithResultModeOnReject(std::move(name), libraryMutation, nullptr, std::move(body));
}

std::shared_ptr<Job> Server::startJobWithResult(std::string name, jobBody body) {
  return startJobWithResultMode(std::move(name), false, std::move(body));
}

std::shared_ptr<Job> Server::startJob(std::string name, jobErrBody body) {
  return startJobWithResult(std::move(name), [body = std::move(body)](const core::Context& ctx, const jobLog& log) {
    return JobOutcome{std::nullopt, body(ctx, log)};
  });
}

std::shared_ptr<Job> Server::startLibraryJobWithProgressAdmission(std::string name, bool admissionHeld,
                                                                  jobErrBodyWithProgress body) {
  jobBodyWithProgress step = [this, body = std::move(body)](const core::Context& ctx, const jobLog& log,
                                                            const jobProgress& progress) -> JobOutcome {
    progress("Waiting for library", 0, 0);
    // Nothing releases the library by itself: each return below has to call unlock first, or all
    // later library jobs would wait for good.
    auto unlock = lockLibraryTransaction();
    // A cancel does not wake a job that is blocked on the lock. It gets the library in its turn
    // and gives it back here, before the body has touched anything.
    if (ctx.Done()) {
      unlock();
      return {std::nullopt, ctx.Err()};
    }
    // Checked once the lock is held, because the job that held the library before may have left
    // the manifest unhealthy in the meantime.
    if (core::Error perr = manifestPersistenceError()) {
      unlock();
      return {std::nullopt, core::Errorf("manifest persistence is unhealthy: {}", perr)};
    }
    core::Error err = body(ctx, log, progress);
    if (!err) err = ctx.Err();
    unlock();
    return {std::nullopt, err};
  };
  // The true marks the job as changing the library, which waitForCancelledJobs looks at when
  // shutdown runs out of time. With no reject function, a refused start ends as cancelled.
  return startJobWithResultModeOnRejectProgressAdmission(std::move(name), true, nullptr, admissionHeld,
                                                         std::move(step));
}

std::shared_ptr<Job> Server::startLibraryJobWithProgress(std::string name, jobErrBodyWithProgress body) {
  return startLibraryJobWithProgressAdmission(std::move(name), false, std::move(body));
}

std::shared_ptr<Job> Server::startLibraryJob(std::string name, jobErrBody body) {
  return startLibraryJobWithProgress(
      std::move(name), [body = std::move(body)](const core::Context& ctx, const jobLog& log, const jobProgress&) {
        return body(ctx, log);
      });
}

// For a caller that already holds an admission: the starter takes no second one, and does not
// return the caller's when the start is refused.
std::shared_ptr<Job> Server::startAdmittedLibraryJobWithProgress(std::string name, jobErrBodyWithProgress body) {
  return startLibraryJobWithProgressAdmission(std::move(name), true, std::move(body));
}

std::shared_ptr<Job> Server::startAdmittedLibraryJob(std::string name, jobErrBody body) {
  return startAdmittedLibraryJobWithProgress(
      std::move(name), [body = std::move(body)](const core::Context& ctx, const jobLog& log, const jobProgress&) {
        return body(ctx, log);
      });
}

// --- look-ups and snapshots ---

std::shared_ptr<Job> Server::runningJobByName(std::string_view name) const {
  // Gives the first match in start order, or null. The job may end as soon as the lock is
  // released, so the caller cannot rely on it still running.
  std::lock_guard lock(mu);
  for (const auto& j : jobs) {
    if (j->Name == name && j->Status == "running") return j;
  }
  return nullptr;
}

// Jobs marked as waiting do not count here, whereas runningJobCount includes them.
bool Server::anyJobRunning() const {
  std::lock_guard lock(mu);
  return std::any_of(jobs.begin(), jobs.end(), [](const auto& j) { return j->Status == "running" && !j->waiting; });
}

// Finds the job through the mark its start put in the context; with a context that carries none,
// this does nothing.
void setJobWaiting(const core::Context& ctx, bool waiting) {
  if (const auto* mark = ctx.ValueAs<jobWaitingMark>(jobWaitingKey); mark && *mark) (*mark)(waiting, false);
}

void setJobHeldByIndex(const core::Context& ctx, bool held) {
  if (const auto* mark = ctx.ValueAs<jobWaitingMark>(jobWaitingKey); mark && *mark) (*mark)(held, true);
}

// Blocks until the library is free. The caller must call the returned function exactly once.
// activeLibrary goes up after locking and down before unlocking, so it never counts one who is
// still waiting.
std::function<void()> Server::lockLibraryTransaction() {
  libraryMu.lock();
  activeLibrary.fetch_add(1);
  return [this] {
    activeLibrary.fetch_sub(1);
    libraryMu.unlock();
  };
}

// Returns an empty function when the library is taken. The caller must test it before calling,
// since calling an empty std::function throws.
std::function<void()> Server::tryLockLibraryTransaction() {
  if (!libraryMu.try_lock()) return {};
  activeLibrary.fetch_add(1);
  return [this] {
    activeLibrary.fetch_sub(1);
    libraryMu.unlock();
  };
}

namespace {
// The fields of a job's snapshot that do not grow with its work.
jobResponse fixedJobFields(const Job& j) {
  jobResponse r;
  r.ID = j.ID;
  r.Name = j.Name;
  r.Status = j.Status;
  r.Stage = j.Stage;
  r.Current = j.Current;
  r.Total = j.Total;
  r.StageUnit = j.StageUnit;
  r.CurrentFile = j.CurrentFile;
  r.TotalFiles = j.TotalFiles;
  r.CurrentSourceName = j.CurrentSourceName;
  r.UpdatedAt = j.UpdatedAt;
  r.Cancelling = j.Cancelling;
  r.Started = j.Started;
  // A job that waits or is being cancelled makes no steady progress, so it gets no estimate and
  // SecondsLeft stays unset.
  if (j.Status == "running" && !j.waiting && !j.Cancelling) {
    if (std::optional<double> left = j.timeLeft.SecondsLeft()) r.SecondsLeft = std::llround(*left);
  }
  return r;
}
}  // namespace

jobResponse Server::snapshotJobLocked(const Job& j) const {
  jobResponse r = fixedJobFields(j);
  if (!j.Log.empty()) r.Log = j.Log;
  r.Result = cloneJobResult(j.Result);
  return r;
}

// The caller holds mu. Gives the short form for the list: the end of the log, with long lines cut,
// and the reduced result. This keeps the answer small however long a job has run.
jobResponse Server::listedJobLocked(const Job& j) const {
  jobResponse r = fixedJobFields(j);
  if (!j.Log.empty()) {
    const size_t keep =
        std::min(j.Log.size(), j.Status == "running" ? listedRunningLogLines : listedFinishedLogLines);
    std::vector<std::string> tail;
    tail.reserve(keep);
    for (size_t i = j.Log.size() - keep; i < j.Log.size(); ++i) {
      const std::string& line = j.Log[i];
      if (line.size() <= maxListedLogLineBytes) {
        tail.push_back(line);
      } else {
        // The ellipsis takes three bytes in UTF-8, so the cut line stays within the limit. Cutting
        // at a rune boundary avoids leaving half a character.
        tail.push_back(std::string(core::TruncateAtRuneBoundary(line, maxListedLogLineBytes - 3)) + "…");
      }
    }
    r.Log = std::move(tail);
  }
  r.Result = listedJobResult(j.Result);
  return r;
}

jobResponse Server::jobSnapshot(const Job& job) const {
  std::lock_guard lock(mu);
  return snapshotJobLocked(job);
}

std::optional<jobResponse> Server::jobSnapshotByID(int64_t id) const {
  std::lock_guard lock(mu);
  for (const auto& j : jobs) {
    if (j->ID == id) return snapshotJobLocked(*j);
  }
  return std::nullopt;
}

std::vector<jobResponse> Server::jobsSnapshot() const {
  std::vector<jobResponse> out;
  std::lock_guard lock(mu);
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(snapshotJobLocked(*j));
  return out;
}

std::vector<jobResponse> Server::jobsListSnapshot() const {
  std::vector<jobResponse> out;
  std::lock_guard lock(mu);
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(listedJobLocked(*j));
  return out;
}

int64_t Server::runningJobCount() const {
  std::lock_guard lock(mu);
  return std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j->Status == "running"; });
}

int64_t Server::heldJobCount() const {
  // While the search index holds a request or does not answer, every
  // running job waits on it, whichever client its request went through.
  if (indexTroubled()) return runningJobCount();
  // Locked only now because runningJobCount above takes mu itself.
  std::lock_guard lock(mu);
  return std::count_if(jobs.begin(), jobs.end(),
                       [](const auto& j) { return j->Status == "running" && j->waitingHoldsLibrary; });
}

void Server::writeJobJSON(httpserver::ResponseWriter& w, const Job& job) const { writeJSON(w, jobSnapshot(job)); }

void Server::writeJobsJSON(httpserver::ResponseWriter& w) const { writeJSON(w, jobsListSnapshot()); }

// A store set on the server comes before the agent's, which is wrapped in a new adapter on each
// call. Callers have to expect null when there is neither.
std::shared_ptr<PatternStore> Server::patternStore() const {
  if (Learning) return Learning;
  if (Agent) return learningPatternStore(Agent->Learning);
  return nullptr;
}

bool Server::reviewInboxHasCandidate() const {
  auto store = patternStore();
  if (!store) return false;
  for (const auto& status : store->PatternStatuses()) {
    if (status == "candidate") return true;
  }
  return false;
}

// Gives nothing for an unknown ID. A job that has already ended is returned as it stands, so a
// late cancel changes nothing.
std::optional<jobResponse> Server::cancelJobByPerson(int64_t id) {
  std::optional<jobResponse> snapshot;
  std::optional<core::Context> cancelled;
  {
    std::lock_guard lock(mu);
    for (const auto& j : jobs) {
      if (j->ID != id) continue;
      if (j->Status == "running") {
        j->Cancelling = true;
        j->Stage = "Cancelling";
        j->UpdatedAt = core::Now();
        j->cancel(errJobCancelledByPerson);
        j->Log.emplace_back("cancel requested…");
        // Copied out so that the index watch can be called after mu is released, with a context
        // that ends when the job does.
        cancelled = j->done;
      }
      snapshot = snapshotJobLocked(*j);
      break;
    }
  }
  // The job may wait on a request the search index holds through any
  // client (a step of its work that asks through the served one): those
  // end at once, and so does each held until the job has ended.
  if (cancelled && IndexWatch) IndexWatch->EndHeldUntil(*cancelled);
  return snapshot;
}

void Server::registerJobRoutes(const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("GET /api/jobs", [this](httpserver::ResponseWriter& w, httpserver::Request&) { writeJobsJSON(w); });
  // One job whole: its full log and result, read when a person opens it.
  add("GET /api/jobs/{id}", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto id = parseJobID(r.PathValue("id"));
    // Text that is no number gives 400; a number that is not in the list, because it was never
    // given or its job was pruned, gives 404.
    if (!id) {
      httpserver::Error(w, "bad job id", 400);
      return;
    }
    auto snap = jobSnapshotByID(*id);
    if (!snap) {
      httpserver::Error(w, "job not found", 404);
      return;
    }
    writeJSON(w, *snap);
  });
  add("POST /api/jobs/{id}/cancel", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto id = parseJobID(r.PathValue("id"));
    if (!id) {
      httpserver::Error(w, "bad job id", 400);
      return;
    }
    auto snap = cancelJobByPerson(*id);
    if (!snap) {
      httpserver::Error(w, "job not found", 404);
      return;
    }
    writeJSON(w, *snap);
  });
}

// --- Shutdown's job steps ---

std::vector<std::shared_ptr<Job>> Server::cancelJobsForShutdown() {
  std::vector<std::shared_ptr<Job>> cancelled;
  std::lock_guard lock(mu);
  // Set in the same locked step that goes through the jobs, so no start can slip in between and be
  // missed.
  stopping = true;
  for (const auto& j : jobs) {
    if (j->Status != "running") continue;
    // The shared pointers keep these jobs readable for waitForCancelledJobs even if pruning drops
    // them from the list.
    cancelled.push_back(j);
    j->Cancelling = true;
    j->Stage = "Cancelling";
    j->UpdatedAt = core::Now();
    j->cancel(errServerStopping);
  }
  return cancelled;
}

bool Server::waitForCancelledJobs(const core::Context& ctx, const std::vector<std::shared_ptr<Job>>& cancelled,
                                  std::vector<core::Error>& recorded, bool& markedManifest) {
  bool stoppedEarly = false;
  for (const auto& j : cancelled) {
    // One ctx bounds all the waits together, so the first that runs out ends the loop, and the
    // errors of the jobs after it are not collected.
    if (!waitJobDone(j->done, ctx)) {
      recorded.push_back(core::Errorf("wait for background cleanup: {}", ctx.Err()));
      stoppedEarly = true;
      break;
    }
    core::Error err;
    std::string name;
    {
      std::lock_guard lock(mu);
      err = j->runErr;
      name = j->Name;
    }
    // Tested before the cancellation check, because a rollback or cleanup error has to be reported
    // even when it comes with a cancel. A plain cancellation is expected here and is not recorded.
    if (err.Is(indexer::ErrReplacementRollback) || err.Is(errImportCleanup)) {
      recorded.push_back(core::Errorf("job {} cleanup: {}", core::Quote(name), err));
    } else if (err && !err.Is(core::ErrCanceled)) {
      recorded.push_back(core::Errorf("job {} stopped with an error: {}", core::Quote(name), err));
    }
  }
  if (!stoppedEarly) return false;
  std::vector<std::string> unfinished;
  for (const auto& j : cancelled) {
    // done is asked again, as a job may have ended while another was waited for. Jobs that do not
    // change the library are left out.
    if (j->libraryMutation && !j->done.Done()) unfinished.push_back(j->Name);
  }
  if (!unfinished.empty() && Indexer && Indexer->Manifest) {
    // The library work of these jobs was still open when time ran out, so the manifest is flagged
    // and the jobs named. markedManifest tells the caller that this happened.
    Indexer->Manifest->MarkPersistenceUnhealthy(
        core::Errorf("shutdown timed out before library transaction cleanup finished ({}); inspect and recover "
                     "before any reconciliation: {}",
                     core::JoinStrings(unfinished, ", "), ctx.Err()));
    recorded.push_back(core::NewError("library persistence was marked unhealthy because cleanup did not finish"));
    markedManifest = true;
  }
  return true;
}

// Cancels come first, since the joins below last until each job's body has returned.
void Server::stopJobsAndGardener() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (const auto& j : jobs) {
      if (j->Status == "running" && !j->startRejected) j->cancel(errServerStopping);
    }
  }
  stopCancel();
  if (gardenerThread.joinable()) gardenerThread.join();
  std::vector<jobTask> pending;
  {
    std::lock_guard lock(tasksMu);
    // The tasks are swapped out so that the joins run without tasksMu and a start that needs that
    // lock is not blocked by them.
    pending.swap(jobTasks);
  }
  pending.clear();  // joins
}

}  // namespace vemo::server
