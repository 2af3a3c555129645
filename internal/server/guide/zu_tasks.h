// The guide's tasks: plans made from the request words (ZUTask, the
// confirmation ladder, the three planners), the runner that carries out a
// confirmed plan under a single-use approval (ZUTaskRun, the task routes),
// and the steps themselves (the imports, and the steps that read and report
// what came in, read the base, or have a writer put it into words).
//
// Planning reads and counts but changes nothing. A run is a thread the
// Server owns: Stop ends its context, Shutdown stops every run the same way
// and joins it. Lock order: Server::zuRunMu before a run's own lock; neither
// is held over the job list, the ledger, a search, a model or a file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/manifest.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_doc_contents.h"
#include "internal/server/guide/zu_documents.h"
#include "internal/server/guide/zu_model.h"
#include "internal/server/jobs.h"

namespace vemo::server {

class Server;

inline constexpr int64_t zuBiggerSteps = 3;     // a plan with this many steps is bigger
inline constexpr int64_t zuBiggerItems = 25;    // a plan handling this many items is bigger
inline constexpr int64_t zuUnlockAfter = 3;     // completed accepted tasks that unlock bigger ones
inline constexpr int64_t zuWalkMostFiles = 5000;

inline constexpr std::string_view zuPlannedRoute =
    "planned on this computer from the app's own capability list and what ZU can read of your base; nothing was "
    "imported, read or sent, no model was used and nothing changed";
inline constexpr std::string_view zuLockedRoute =
    "planned on this computer and not offered, because this task is bigger than the ones you have accepted so far; "
    "nothing was imported, read or sent and no model was used";
inline constexpr std::string_view zuRunningRoute =
    "running on this computer, step by step, each one written into ZU's own record before it is done";
inline constexpr std::string_view zuStoppedRoute =
    "stopped on this computer when you pressed Stop; the steps after it were never started";
inline constexpr std::string_view zuDeclinedTaskRoute =
    "recorded on this computer that you declined; nothing was imported, read or sent and no model was used";
inline constexpr std::string_view zuTaskConfirmText =
    "ZU does nothing until you press this. Confirm and ZU runs the steps above, in order, writing each one into its "
    "own record before it does it. Stop ends it and the steps after it are never started. Not now leaves everything "
    "exactly as it is.";
inline constexpr std::string_view zuReadPlanFirst =
    "Read the plan first. A confirmation covers one plan, expires after ten minutes, and stops matching if what I "
    "planned has changed since you saw it.";
inline constexpr std::string_view zuStoppedOutcome =
    "You stopped this task. The steps after that were never started.";
inline constexpr std::string_view zuStepStopped = "You stopped this step before it finished.";

// The four lines of what every plan leaves alone.
std::vector<std::string> zuTaskUnchanged();

// --- Planning. ---

// The import cost figures of the Add sources screen: the estimate in
// minutes from which an import is large (said before it starts, Fast
// offered), and files a minute by preparation.
struct zuCost {
  int64_t largeMinutes = 0;
  int64_t quick = 0;
  int64_t balanced = 0;
};
// The figures read from page; the error names the declaration missing.
core::Result<zuCost> zuImportCostIn(std::string_view page);
// The figures of the page as served (Server::zuPage, else indexPage()).
core::Result<zuCost> zuImportCost(const Server& s);
// The decimal digits right after the first marker; nullopt when none.
std::optional<int64_t> zuNumberAfter(std::string_view text, std::string_view marker);
// The text between the first marker and the next "}"; nullopt when either
// is missing.
std::optional<std::string> zuBlockAfter(std::string_view text, std::string_view marker);
std::string zuPreparationSentence(std::string_view label, int64_t items);
std::string zuImportTradeSentence(const zuCost& cost, int64_t items);
std::string zuApproximateTime(int64_t seconds);

// What a path names: the full path, whether it is a folder, and the files
// counted under it (at most zuWalkMostFiles).
struct zuInspected {
  std::string path;
  bool folder = false;
  int64_t files = 0;
};
// The home folder: $HOME, then the user database.
core::Result<std::string> zuHomeFolder();
core::Result<zuInspected> zuInspectPath(std::string_view path,
                                        const std::function<core::Result<std::string>()>& home = zuHomeFolder);

// Why no import may start now; empty when one may.
std::string zuImportRefusal(const Server& s);
// Completed accepted tasks in the ledger.
int64_t zuTasksAccepted(Server& s);
// The ladder with accepted tasks counted already (pure).
void zuApplyLadderWith(ZUTask& task, int64_t accepted);
void zuApplyLadder(Server& s, ZUTask& task);
// The reply for a question resolved to a task.
ZUReply zuTaskReply(Server& s, const appmanifest::Loaded& list, std::string_view question,
                    const appmanifest::Resolution& res);
// The plan made again from the words alone; refusals are zuActError records.
core::Result<ZUTask> zuPlanFor(Server& s, std::string_view request);
// The plan as an approval covers it: the token cleared.
ZUTask zuTaskPacket(ZUTask task);
// Attaches a "zu-task" approval to the reply's unlocked task, or locks it.
void zuOfferTaskConfirmation(Server& s, ZUReply& reply);

// --- Runs. ---

// The run as the routes show it.
struct ZUTaskRun {
  std::string ID;
  ZUTask Task;
  std::string State;
  std::vector<ZUTaskStep> Steps;
  std::vector<ZUFact> Facts;
  std::vector<std::string> Notices;
  std::string Summary;
  std::optional<ZUModelRequest> ConnectedPreview;
  std::optional<ZUDocument> Document;
  std::vector<ZUCandidate> Candidates;
  std::string Outcome;
  std::string Route;
  std::string RecordID;
  core::Time StartedAt;
  std::optional<core::Time> EndedAt;
};

// The server's record of one run; every field under mu.
class zuTaskRun {
 public:
  // A copy of the view with fresh lists.
  ZUTaskRun snapshot() const;
  // Applies change to the view under the run's lock.
  void with(const std::function<void(ZUTaskRun&)>& change);
  // Applies change to the first step with this id; nothing when none.
  void step(std::string_view id, const std::function<void(ZUTaskStep&)>& change);
  int64_t job() const;
  void setJob(int64_t id);
  std::vector<std::string> docs() const;
  void setDocs(std::vector<std::string> ids);
  // A copy of the document task's working state; none before its read step.
  std::optional<zuDocState> document() const;
  void setDocument(zuDocState state);
  // Applies change to the working state under the run's lock; false when
  // the run has none.
  bool withDocument(const std::function<void(zuDocState&)>& change);
  // The question "which documents cover <subject>" and the first 12 facts.
  zuMaterial material(std::string_view subject) const;
  // Ends the run's context (harmless more than once).
  void stop() const;
  const core::Context& context() const { return ctx_; }
  // Set by Shutdown before it stops the run: the import job is then left to
  // the server's own cancel instead of a person's.
  std::atomic<bool> byServer{false};

 private:
  friend core::Result<std::shared_ptr<zuTaskRun>> zuStartTask(Server& s, const ZUTask& plan);
  mutable std::mutex mu;
  ZUTaskRun view;
  int64_t jobID = 0;
  std::vector<std::string> docIDs;
  std::optional<zuDocState> doc;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

// The body of POST /api/zu/task.
struct zuTaskRequest {
  std::string Request;
  std::string Decision;
  std::optional<ZUTask> Task;
  std::string ApprovalToken;
};
// The answer of every task route.
struct zuTaskResponse {
  std::optional<ZUTask> Plan;
  std::optional<ZUTaskRun> Run;
  std::optional<ZUActOutcome> Outcome;
  std::string Route;
};

// One step operation: the detail sentence or the step's error.
using zuStepOp =
    std::function<core::Result<std::string>(const core::Context&, zuTaskRun&, const ZUTask& plan)>;

core::Result<zuTaskResponse> zuTask(Server& s, const zuTaskRequest& in);
core::Result<std::shared_ptr<zuTaskRun>> zuStartTask(Server& s, const ZUTask& plan);
std::string zuStepList(const ZUTask& plan);
void zuRunTask(Server& s, const std::shared_ptr<zuTaskRun>& run);
void zuFinishTask(Server& s, zuTaskRun& run, std::string_view state, std::string outcome);
core::Result<std::string> zuRunStep(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTaskStep& step);
// POST /api/zu/task, GET /api/zu/task/{id}, POST /api/zu/task/{id}/stop.
void registerZUTaskRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add);

// --- Steps. ---

core::Result<std::string> zuStepReport(Server& s, zuTaskRun& run, const ZUTask& plan);
core::Result<std::string> zuStepProposeFiling(Server& s, zuTaskRun& run);
core::Result<std::string> zuStepFirstQuestion(Server& s, zuTaskRun& run);
core::Result<std::string> zuStepReadBase(Server& s, zuTaskRun& run, const ZUTask& plan);
core::Result<std::string> zuStepWriteLocally(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTask& plan);
core::Result<std::string> zuStepShowRequest(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTask& plan);
core::Result<std::string> zuStepImportPage(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTask& plan);
core::Result<std::string> zuStepImportDocs(Server& s, const core::Context& ctx, zuTaskRun& run, const ZUTask& plan);
// The ask card for question in the Work screen's question box.
ZUCandidate zuAskThis(const appmanifest::Loaded& list, std::string_view question);

// Follows a started job until it ends (polled at once, then every
// s.zuPollInterval); on a stop the job is cancelled as a person's cancel and
// followed up to s.zuStopGrace more.
core::Result<std::string> zuAwaitImport(Server& s, const core::Context& ctx, zuTaskRun& run,
                                        const std::shared_ptr<Job>& job, std::string_view stepID);
core::Result<std::string> zuImportOutcome(zuTaskRun& run, const jobResponse& job);
std::string zuJobProgress(const jobResponse& job);
std::optional<jobResponse> zuJob(const Server& s, int64_t id);
std::vector<indexer::DocRecord> zuImportedDocs(Server& s, zuTaskRun& run);
void zuCarryNotices(const Server& s, zuTaskRun& run);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUTaskRun> {
  static constexpr std::string_view Name = "ZUTaskRun";
  static auto Fields() {
    using T = server::ZUTaskRun;
    return std::tuple{Field("id", &T::ID),
                      Field("task", &T::Task),
                      Field("state", &T::State),
                      Field("steps", &T::Steps),
                      Field("facts", &T::Facts, OmitEmpty),
                      Field("notices", &T::Notices, OmitEmpty),
                      Field("summary", &T::Summary, OmitEmpty),
                      Field("connected_preview", &T::ConnectedPreview, OmitEmpty),
                      Field("document", &T::Document, OmitEmpty),
                      Field("candidates", &T::Candidates, OmitEmpty),
                      Field("outcome", &T::Outcome, OmitEmpty),
                      Field("route", &T::Route),
                      Field("record_id", &T::RecordID, OmitEmpty),
                      Field("started_at", &T::StartedAt),
                      Field("ended_at", &T::EndedAt, OmitEmpty)};
  }
};
template <>
struct Record<server::zuTaskRequest> {
  static constexpr std::string_view Name = "zuTaskRequest";
  static auto Fields() {
    using T = server::zuTaskRequest;
    return std::tuple{Field("request", &T::Request), Field("decision", &T::Decision), Field("task", &T::Task),
                      Field("approval_token", &T::ApprovalToken)};
  }
};
template <>
struct Record<server::zuTaskResponse> {
  static constexpr std::string_view Name = "zuTaskResponse";
  static auto Fields() {
    using T = server::zuTaskResponse;
    return std::tuple{Field("plan", &T::Plan, OmitEmpty), Field("run", &T::Run, OmitEmpty),
                      Field("outcome", &T::Outcome, OmitEmpty), Field("route", &T::Route)};
  }
};
}  // namespace vemo::core::json
