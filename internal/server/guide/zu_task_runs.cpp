// The task runner: the three task routes, the approval binding that makes a
// confirmation cover exactly the plan made again at that moment, the table
// of runs since the server started, the step loop with a ledger line
// written before each step, and the run's accessors the steps use.
#include <chrono>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/server/connected_session.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/guide/zu_tasks.h"
#include "internal/server/server.h"

namespace vemo::server {

// --- The run's accessors. ---

ZUTaskRun zuTaskRun::snapshot() const {
  // The return value is copied before the guard is released, so a caller gets one consistent state
  // and can read it without holding mu.
  std::lock_guard lock(mu);
  return view;  // a deep copy: the lists are copied with it
}

// The callback runs while mu is held. It should be brief and work through its argument, not
// through accessors such as snapshot() or job(), which take mu too.
void zuTaskRun::with(const std::function<void(ZUTaskRun&)>& change) {
  std::lock_guard lock(mu);
  change(view);
}

// Changes the first step whose ID matches. An unknown id changes nothing and is not reported, and
// a second step with the same ID would never be reached.
void zuTaskRun::step(std::string_view id, const std::function<void(ZUTaskStep&)>& change) {
  std::lock_guard lock(mu);
  for (ZUTaskStep& st : view.Steps) {
    if (st.ID == id) {
      change(st);
      return;
    }
  }
}

int64_t zuTaskRun::job() const {
  std::lock_guard lock(mu);
  return jobID;
}

void zuTaskRun::setJob(int64_t id) {
  std::lock_guard lock(mu);
  jobID = id;
}

std::vector<std::string> zuTaskRun::docs() const {
  std::lock_guard lock(mu);
  return docIDs;
}

void zuTaskRun::setDocs(std::vector<std::string> ids) {
  std::lock_guard lock(mu);
  docIDs = std::move(ids);
}

std::optional<zuDocState> zuTaskRun::document() const {
  std::lock_guard lock(mu);
  return doc;
}

void zuTaskRun::setDocument(zuDocState state) {
  std::lock_guard lock(mu);
  doc = std::move(state);
}

// Edits the document in place under the lock, which avoids losing an update between document() and
// setDocument(). Returns false without calling change when no document has been set.
bool zuTaskRun::withDocument(const std::function<void(zuDocState&)>& change) {
  std::lock_guard lock(mu);
  if (!doc) return false;
  change(*doc);
  return true;
}

zuMaterial zuTaskRun::material(std::string_view subject) const {
  zuMaterial m;
  m.Question = "which documents cover " + std::string(core::TrimSpace(subject));
  std::lock_guard lock(mu);
  // Takes facts from the front of the list, at most zuMaterialLines of them. The min keeps the end
  // iterator inside the list when there are fewer.
  const size_t n = std::min<size_t>(view.Facts.size(), zuMaterialLines);
  m.Facts.assign(view.Facts.begin(), view.Facts.begin() + static_cast<std::ptrdiff_t>(n));
  return m;
}

// Only asks for the end: it cancels the context and leaves the view as it is. The state changes
// later, when zuRunTask notices and calls zuFinishTask.
void zuTaskRun::stop() const {
  cancel_();
}

// --- The runs table and the run threads. ---

std::shared_ptr<zuTaskRun> Server::zuRun(std::string_view id) {
  std::lock_guard lock(zuRunMu);
  auto it = zuRuns.find(id);
  // The shared pointer keeps the run usable by the caller even if the sweep in zuStartTask drops
  // it from the table meanwhile.
  return it == zuRuns.end() ? nullptr : it->second;
}

bool Server::zuStartRunThread(std::shared_ptr<zuTaskRun> run, std::function<void()> body) {
  // Declared outside the locked block because destroying a jthread joins it, and a join must not
  // hold up others waiting for zuThreadsMu.
  std::vector<zuRunThread> finished;
  {
    std::lock_guard lock(zuThreadsMu);
    // Tested under the lock that zuCloseRuns takes to set it. A run is therefore either listed in
    // time to be stopped there or refused here.
    if (zuRunsClosed) return false;
    // Threads whose body has ended are joined here, outside the lock.
    for (auto it = zuThreads.begin(); it != zuThreads.end();) {
      if (it->exited->ctx.Done()) {
        finished.push_back(std::move(*it));
        it = zuThreads.erase(it);
      } else {
        ++it;
      }
    }
    // This context carries no work. It serves as a flag for "the body has returned", which can be
    // tested or waited on with a time limit, unlike a join.
    auto exited = std::make_shared<core::WithCancelResult>(core::WithCancel(core::Context::Background()));
    zuRunThread t;
    t.run = run;
    t.exited = exited;
    t.thread = std::jthread([body = std::move(body), exited] {
      body();
      exited->cancel(core::Error());
    });
    zuThreads.push_back(std::move(t));
  }
  finished.clear();
  return true;
}

// Refuses new runs and cancels the listed ones without waiting for them. The runs are copied out
// first so that the cancelling happens outside zuThreadsMu.
void Server::zuCloseRuns() {
  std::vector<std::shared_ptr<zuTaskRun>> running;
  {
    std::lock_guard lock(zuThreadsMu);
    zuRunsClosed = true;
    for (const zuRunThread& t : zuThreads) running.push_back(t.run);
  }
  for (const auto& run : running) {
    // Set before stop() so that the mark is already there when the cancellation takes effect.
    run->byServer = true;
    run->stop();
  }
}

// Waits for the run threads until ctx ends. True means all were joined; false means at least one
// was still busy and the whole list was put back.
bool Server::zuStopRuns(const core::Context& ctx) {
  zuCloseRuns();
  std::vector<zuRunThread> threads;
  {
    std::lock_guard lock(zuThreadsMu);
    threads.swap(zuThreads);
  }
  bool all = true;
  for (zuRunThread& t : threads) {
    // Waits in slices of 20 ms because two contexts matter here: the thread's end and the caller's
    // deadline. Waiting on the first alone could overrun the second.
    while (!t.exited->ctx.Done()) {
      if (ctx.Done()) break;
      (void)t.exited->ctx.WaitFor(std::chrono::milliseconds(20));
    }
    // Asked again after the loop, so a thread that finished just as the deadline passed still
    // counts as ended.
    if (!t.exited->ctx.Done()) {
      all = false;
      break;
    }
  }
  if (!all) {
    // Left for the destructor, which waits without a deadline.
    std::lock_guard lock(zuThreadsMu);
    // Threads that have already ended go back too. Letting this vector be destroyed with a busy
    // thread in it would block on the join, past the deadline.
    for (zuRunThread& t : threads) zuThreads.push_back(std::move(t));
    return false;
  }
  threads.clear();  // joins
  return true;
}

// --- Starting, running and ending a run. ---

std::string zuStepList(const ZUTask& plan) {
  std::vector<std::string> names;
  for (const ZUTaskStep& st : plan.Steps) names.push_back(st.Name);
  return core::JoinStrings(names, "; ");
}

// Opens the ledger line first, so a run that cannot be recorded never starts. Then it builds the
// run, enters it in the table and starts its thread.
core::Result<std::shared_ptr<zuTaskRun>> zuStartTask(Server& s, const ZUTask& plan) {
  ZURecord line;
  line.Action = "task";
  line.What = plan.Title;
  line.Request = plan.Request;
  line.Why = "you confirmed this plan: " + zuStepList(plan);
  line.Decision = "confirmed";
  core::Result<std::string> id = s.zuRecords()->Open(line);
  if (!id) return std::unexpected(zuCannotRecord(id.error()));

  auto run = std::make_shared<zuTaskRun>();
  // The run's context depends on neither the request nor the server's
  // own; Stop and Shutdown end it.
  core::WithCancelResult c = core::WithCancel(core::Context::Background());
  // Both are set before the run is entered in the table, since stop() reads cancel_ without a
  // lock.
  run->ctx_ = c.ctx;
  run->cancel_ = c.cancel;
  run->view.Task = plan;
  // Snapshots of this view go out in replies, and the token has no further use once the plan is
  // confirmed.
  run->view.Task.ApprovalToken.clear();
  run->view.State = "running";
  // This is the list that changes as the run proceeds. The steps inside view.Task stay as planned,
  // and zuRunTask iterates over those.
  run->view.Steps = plan.Steps;
  run->view.Route = std::string(zuRunningRoute);
  run->view.RecordID = *id;
  run->view.StartedAt = s.zuNow();

  const core::Time now = s.zuNow();
  std::vector<std::shared_ptr<zuTaskRun>> swept;
  {
    std::lock_guard lock(s.zuRunMu);
    ++s.zuRunSeq;
    run->view.ID = "zu-task-" + std::to_string(s.zuRunSeq);
    s.zuRuns[run->view.ID] = run;
    // Drops runs that ended more than an hour ago: one that ended 61 minutes ago goes, one at
    // exactly 60 stays. A run without EndedAt is still going and is kept. The lock order here is
    // zuRunMu, then the run's own mu inside snapshot().
    for (auto it = s.zuRuns.begin(); it != s.zuRuns.end();) {
      ZUTaskRun snap = it->second->snapshot();
      if (snap.EndedAt && now.Sub(*snap.EndedAt) > core::Hour) {
        // Held until the function returns, so a swept run is not destroyed while zuRunMu is
        // locked.
        swept.push_back(it->second);
        it = s.zuRuns.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The thread uses s by reference, so the server must outlive it. A refusal means the runs are
  // closed; the run is already in the table by then, so it is ended as stopped and still returned
  // to the caller.
  if (!s.zuStartRunThread(run, [&s, run] { zuRunTask(s, run); })) {
    zuFinishTask(s, *run, "stopped", std::string(zuStoppedOutcome));
  }
  return run;
}

namespace {

// Once the context has ended, any error counts as a stop, because a step interrupted midway may
// report something other than a cancellation.
bool stoppedError(const core::Error& err, const core::Context& ctx) {
  return ctx.Done() || err.Is(core::ErrCanceled);
}

}  // namespace

void zuRunTask(Server& s, const std::shared_ptr<zuTaskRun>& run) {
  const core::Context ctx = run->context();
  const ZUTask plan = run->snapshot().Task;
  std::shared_ptr<zuLedger> ledger = s.zuRecords();
  for (const ZUTaskStep& planned : plan.Steps) {
    // A stop takes effect between steps here, or inside a step that watches ctx. If the last step
    // succeeds despite a stop, the run still ends as done.
    if (ctx.Done()) {
      zuFinishTask(s, *run, "stopped", std::string(zuStoppedOutcome));
      return;
    }
    ZURecord line;
    line.Action = "task_step";
    line.What = planned.Name;
    line.Request = plan.Request;
    line.Why = planned.What;
    line.Decision = "confirmed";
    core::Result<std::string> id = ledger->Open(line);
    if (!id) {
      const std::string text = zuCannotRecord(id.error()).message();
      run->step(planned.ID, [&](ZUTaskStep& st) {
        st.State = "failed";
        st.Detail = text;
      });
      zuFinishTask(s, *run, "failed", "The task stopped: " + text);
      return;
    }
    run->step(planned.ID, [&](ZUTaskStep& st) {
      st.State = "running";
      st.RecordID = *id;
    });
    core::Result<std::string> detail = zuRunStep(s, ctx, *run, planned);
    // Must come before the general failure branch, or a stop would be shown as a failed step.
    if (!detail && stoppedError(detail.error(), ctx)) {
      (void)ledger->Close(*id, std::string(zuStepStopped));
      run->step(planned.ID, [&](ZUTaskStep& st) {
        st.State = "stopped";
        st.Detail = std::string(zuStepStopped);
      });
      zuFinishTask(s, *run, "stopped", std::string(zuStoppedOutcome));
      return;
    }
    if (!detail) {
      const std::string text = detail.error().message();
      (void)ledger->Close(*id, "Nothing came of this step: " + text);
      run->step(planned.ID, [&](ZUTaskStep& st) {
        st.State = "failed";
        st.Detail = text;
      });
      zuFinishTask(s, *run, "failed", "The task stopped at " + planned.Name + ": " + text);
      return;
    }
    std::string shown = zuCloseWithOutcome(*ledger, *id, *detail);
    run->step(planned.ID, [&](ZUTaskStep& st) {
      st.State = "done";
      st.Detail = shown;
    });
  }
  zuFinishTask(s, *run, "done", "Completed: " + plan.Title + ". Every step ran and is in ZU's record above.");
}

// Ends a run from its own thread or from zuStartTask. The ledger line is closed before the view
// changes and outside the run's lock.
void zuFinishTask(Server& s, zuTaskRun& run, std::string_view state, std::string outcome) {
  const core::Time end = s.zuNow();
  const std::string recordID = run.snapshot().RecordID;
  if (!recordID.empty()) (void)s.zuRecords()->Close(recordID, outcome);
  run.with([&](ZUTaskRun& v) {
    v.State = std::string(state);
    v.Outcome = outcome;
    v.EndedAt = end;
    if (state == "stopped") {
      v.Route = std::string(zuStoppedRoute);
    } else if (state == "failed") {
      v.Route = std::string(zuRunningRoute);
    }
    for (ZUTaskStep& st : v.Steps) {
      // Steps that never began are marked stopped, the others keep their state. With three steps
      // and a failure in the second, the list reads done, failed, stopped.
      if (st.State == "pending") st.State = "stopped";
    }
  });
  run.stop();
}

core::Result<std::string> zuRunStep(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTaskStep& step) {
  const ZUTask plan = run.snapshot().Task;
  // An operation registered under the step's ID takes precedence over the built-in steps below.
  if (auto it = s.zuStepOps.find(step.ID); it != s.zuStepOps.end()) return it->second(ctx, run, plan);
  const std::string& id = step.ID;
  if (id == "import-page") return zuStepImportPage(s, ctx, run, plan);
  if (id == "prepare-docs") return zuStepImportDocs(s, ctx, run, plan);
  if (id == "report-page") return zuStepReport(s, run, plan);
  if (id == "propose-filing") return zuStepProposeFiling(s, run);
  if (id == "first-question") return zuStepFirstQuestion(s, run);
  if (id == "read-base") return zuStepReadBase(s, run, plan);
  if (id == "write-paragraph") return zuStepWriteLocally(s, ctx, run, plan);
  if (id == "show-request") return zuStepShowRequest(s, ctx, run, plan);
  if (id == "read-passages") return zuStepReadDocPassages(s, ctx, run, plan);
  if (id == "draft-cited-text") return zuStepDraftDocText(s, ctx, run, plan);
  if (id == "write-document") return zuStepWriteDocument(s, run, plan);
  // Reaches zuRunTask as an ordinary error, so the step and the run end as failed with this text.
  return std::unexpected(
      core::NewError("this task has a step called " + core::Quote(id) + " that ZU does not know how to do"));
}

// --- The route's logic. ---

core::Result<zuTaskResponse> zuTask(Server& s, const zuTaskRequest& in) {
  if (!s.Connected) {
    return std::unexpected(
        zuRefuse(503, "the approval gate is not available in this build, and I will not run a task without one"));
  }
  const std::string request(core::TrimSpace(in.Request));
  const std::string decision = core::ToLower(core::TrimSpace(in.Decision));
  // Handled before any plan is made or token looked at, so declining works even for a request that
  // no longer yields a plan.
  if (decision == "declined") {
    ZURecord line;
    line.Action = "task";
    line.What = in.Task && !in.Task->Title.empty() ? in.Task->Title : request;
    line.Request = request;
    line.Decision = "declined";
    // The outcome is filled in before Open, so this line needs no later Close.
    line.Outcome = "You declined. Nothing was imported, read or sent, and nothing changed.";
    core::Result<std::string> id = s.zuRecords()->Open(line);
    if (!id) return std::unexpected(zuCannotRecord(id.error()));
    zuTaskResponse out;
    out.Route = std::string(zuDeclinedTaskRoute);
    ZUActOutcome declined;
    declined.Applied = false;
    declined.Decision = "declined";
    declined.Outcome = line.Outcome;
    declined.Route = std::string(zuDeclinedTaskRoute);
    declined.RecordID = *id;
    out.Outcome = std::move(declined);
    return out;
  }
  // The plan is made from the request's words on each call. The task sent by the client supplies
  // only a title for the declined line and has no influence on what runs.
  core::Result<ZUTask> plan = zuPlanFor(s, request);
  if (!plan) return std::unexpected(plan.error());
  // Any other decision, including an empty or misspelt one, yields a plan and a token and runs
  // nothing.
  if (decision != "confirmed") {
    core::Result<std::string> token = s.Connected->LocalPreviewApproval("zu-task", zuTaskPacket(*plan));
    if (!token) return std::unexpected(zuRefuse(503, token.error().message()));
    plan->ApprovalToken = *token;
    zuTaskResponse out;
    out.Plan = std::move(*plan);
    out.Route = std::string(zuPlannedRoute);
    return out;
  }
  // A locked plan is refused before the token is looked at, so the token
  // stays usable once the plan unlocks.
  if (plan->Locked) return std::unexpected(zuRefuse(409, plan->LockedWhy));
  // The packet comes from the plan made just now. If it differs from the one the token was issued
  // for, the confirmation does not cover it and the reply is 409.
  if (!s.Connected->ConsumePreviewApproval("zu-task", in.ApprovalToken, zuTaskPacket(*plan))) {
    return std::unexpected(zuRefuse(409, zuReadPlanFirst));
  }
  core::Result<std::shared_ptr<zuTaskRun>> run = zuStartTask(s, *plan);
  if (!run) return std::unexpected(run.error());
  zuTaskResponse out;
  out.Run = (*run)->snapshot();
  out.Route = std::string(zuRunningRoute);
  return out;
}

void registerZUTaskRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("POST /api/zu/task", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!requireLoopback(w, r)) return;
    zuTaskRequest in;
    if (readJSON(r, in)) {
      httpserver::Error(w, "the words that produced the plan are required", 400);
      return;
    }
    core::Result<zuTaskResponse> out = zuTask(s, in);
    if (!out) {
      zuWriteRefusal(w, out.error());
      return;
    }
    writeJSON(w, *out);
  });
  add("GET /api/zu/task/{id}", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    std::shared_ptr<zuTaskRun> run = s.zuRun(r.PathValue("id"));
    if (!run) {
      httpserver::Error(w, "ZU has no such task in this session", 404);
      return;
    }
    zuTaskResponse out;
    out.Run = run->snapshot();
    out.Route = out.Run->Route;
    writeJSON(w, out);
  });
  add("POST /api/zu/task/{id}/stop", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!requireLoopback(w, r)) return;
    std::shared_ptr<zuTaskRun> run = s.zuRun(r.PathValue("id"));
    if (!run) {
      httpserver::Error(w, "ZU has no such task in this session", 404);
      return;
    }
    // The snapshot below may still say "running", because the run's thread needs time to notice.
    // The final state is read through the GET route.
    run->stop();
    zuTaskResponse out;
    out.Run = run->snapshot();
    out.Route = std::string(zuStoppedRoute);
    writeJSON(w, out);
  });
}

}  // namespace vemo::server
