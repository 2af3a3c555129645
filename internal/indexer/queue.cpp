/*
 * Keeps two deferred-work queues, enrichment tasks and curiosities, as JSON arrays in the data
 * folder, each paired with an in-flight file for the task being worked on. A dequeue writes the
 * head to the in-flight file before it shortens the queue, so an interruption between the two
 * writes leaves the task in both files rather than in neither. Completing a task empties the
 * in-flight file, while requeueing or recovering puts the task back first. Operations on the files
 * load the list, change it and save it whole under one mutex. A batch can hold the flushes of a
 * folder, so that its queue writes are made durable together at the end.
 */
#include "internal/indexer/queue.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/log.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/persist/persist.h"
#include "internal/persist/persist_json.h"

namespace vemo::core::json {
// These keys are the on-disk form of both enrichment files, so a renamed key would no longer match
// tasks already written. Settings marked OmitEmpty leave no key behind when empty.
template <>
struct Record<vemo::indexer::Enrich> {
  using T = vemo::indexer::Enrich;
  static constexpr std::string_view Name = "Enrich";
  static auto Fields() {
    return std::tuple{Field("doc_id", &T::DocID),
                      Field("content_hash", &T::ContentHash),
                      Field("kind", &T::Kind),
                      Field("skip_analysis", &T::SkipAnalysis),
                      Field("profile", &T::Profile, OmitEmpty),
                      Field("connection_scope", &T::ConnectionScope, OmitEmpty),
                      Field("connection_category", &T::ConnectionCategory, OmitEmpty),
                      Field("collection", &T::Collection, OmitEmpty),
                      Field("guideline", &T::Guideline, OmitEmpty),
                      Field("stored_candidate_keys", &T::StoredCandidateKeys, OmitEmpty)};
  }
};
template <>
struct Record<vemo::indexer::Curiosity> {
  using T = vemo::indexer::Curiosity;
  static constexpr std::string_view Name = "Curiosity";
  static auto Fields() {
    return std::tuple{Field("topic", &T::Topic), Field("systems", &T::Systems), Field("doc_ids", &T::DocIDs, OmitEmpty),
                      Field("created", &T::Created)};
  }
};
}  // namespace vemo::core::json

namespace vemo::indexer {

namespace {

// Guards the queue files, heldQueues and queueLengths. It is not recursive: the helpers in this
// namespace expect the caller to hold it, and a public function that locks it must not call
// another one that does.
std::mutex queueMu;

const char* kEnrichQueue = "enrich_queue.json";
const char* kEnrichInFlight = "enrich_inflight.json";
const char* kCuriosityQueue = "curiosity.json";
const char* kCuriosityInFlight = "curiosity_inflight.json";

// Sets the unreadable or undecodable file at path aside; returns the cause
// extended by what became of the file.
core::Error quarantineQueue(const std::string& path, core::Error cause, std::string_view raw, bool readFailed) {
  const persist::fileOps& ops = queueFileOps();
  // Without readable bytes there is nothing to copy, so the file itself is renamed. The nanosecond
  // time in the name keeps repeated quarantines apart.
  if (readFailed) {
    const std::string aside = fmt::format("{}.unreadable-{}", path, core::Now().UnixNano());
    if (core::Error err = ops.rename(path, aside)) {
      return core::Errorf("{}; could not quarantine unreadable queue: {}", cause, err.message());
    }
    return core::Errorf("{}; preserved at {}", cause, aside);
  }
  // The copy comes before the removal: if copying fails, the original is still in its place and
  // its content is not lost.
  auto copy = persist::quarantineCopy(path, raw, ops);
  if (!copy) return core::Errorf("{}; preserving the corrupt queue also failed: {}", cause, copy.error().message());
  if (core::Error err = persist::removeDurable(path, ops)) {
    return core::Errorf("{}; preserved at {} but could not retire the corrupt queue: {}", cause, *copy, err.message());
  }
  return core::Errorf("{}; preserved at {}", cause, *copy);
}

// Returns the tasks at path. A missing file is an empty queue; an unreadable or undecodable one is
// set aside, logged and also reported as empty, so callers cannot tell these cases apart and work
// goes on with a new list.
template <class T>
std::vector<T> queueLoad(const std::string& path) {
  auto raw = queueFileOps().readFile(path);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return {};
    core::Error err =
        quarantineQueue(path, core::Errorf("read deferred-work queue {}: {}", path, raw.error()), "", true);
    core::Logf("VE MO deferred-work queue error: {}", err.message());
    return {};
  }
  std::string_view trimmed = core::TrimSpace(*raw);
  core::Error cause;
  std::vector<T> list;
  // The first character is tested before decoding, so a blank file, an object or a bare null
  // counts as corrupt instead of passing for an empty queue. An empty queue is written as an
  // array.
  if (trimmed.empty() || trimmed.front() != '[') {
    cause = core::Errorf("decode deferred-work queue {}: expected a JSON array", path);
  } else if (core::Error err = core::json::Unmarshal(*raw, list)) {
    cause = core::Errorf("decode deferred-work queue {}: {}", path, err);
  }
  if (!cause) return list;
  core::Error err = quarantineQueue(path, cause, *raw, false);
  core::Logf("VE MO deferred-work queue error: {}", err.message());
  return {};
}

// The folders whose queue flushes are held, with the files written since.
std::map<std::string, std::set<std::string>>& heldQueues() {
  // The presence of a folder's key is what marks it as held; an empty set means held with nothing
  // written yet.
  static std::map<std::string, std::set<std::string>> held;
  return held;
}

// The length of each queue file as this process last read or wrote it,
// with what stat said of the file then (guarded by queueMu). The status
// route counts the queues every few seconds: while a file is still the one
// recorded here, its count costs one stat instead of a parse of every task.
// A file replaced by anyone else (a new inode, size or modification time)
// is read again.
struct knownQueueLength {
  platform::FileInfo file;
  size_t count = 0;
};
std::map<std::string, knownQueueLength, std::less<>> queueLengths;

bool sameQueueFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.SameFile(b) && a.Size == b.Size && a.ModTime == b.ModTime;
}

// Records count for the file now at path, or forgets path when it cannot
// be described.
void rememberQueueLength(const std::string& path, size_t count) {
  auto info = queueFileOps().stat(path);
  if (!info) {
    queueLengths.erase(path);
    return;
  }
  queueLengths[path] = {*info, count};
}

template <class T>
core::Error queueSave(const std::string& path, const std::vector<T>& list) {
  // A write held for its batch's flush is in place but not yet durable;
  // its count is what the file holds now either way.
  core::Error err;
  // The lookup needs Dir(path) to give the same text as the cleaned data folder under which
  // HoldQueueFlushes made the entry.
  auto held = heldQueues().find(core::filepath::Dir(path));
  if (held == heldQueues().end()) {
    err = persist::WriteJSON(path, list, 0600, queueFileOps());
  } else if (auto bytes = persist::MarshalState(path, list); !bytes) {
    // Encoding failed before the file was touched, so the remembered length still describes it.
    return bytes.error();
  } else if (!(err = persist::replaceUnflushed(path, *bytes, 0600, queueFileOps()))) {
    // Noted only once the replacement is in place. As a set, it names a file once however often
    // the batch rewrites it, so the flush syncs it once.
    held->second.insert(path);
  }
  // A failed write may or may not have replaced the file: forget it.
  if (err) {
    queueLengths.erase(path);
  } else {
    rememberQueueLength(path, list.size());
  }
  return err;
}

// The number of entries of the queue file at path, read (and decoded) only
// when the file is not the one last counted or written.
template <class T>
size_t queueCount(const std::string& path) {
  auto before = queueFileOps().stat(path);
  if (!before && before.error().Is(core::ErrNotExist)) {
    queueLengths.erase(path);
    return 0;
  }
  if (before) {
    if (auto it = queueLengths.find(path); it != queueLengths.end() && sameQueueFile(it->second.file, *before)) {
      return it->second.count;
    }
  }
  // The load may set a corrupt file aside; the count is then 0 and the second stat no longer finds
  // the same file, so nothing is remembered.
  const size_t count = queueLoad<T>(path).size();
  // Kept only when nobody replaced the file while it was read.
  auto after = queueFileOps().stat(path);
  if (before && after && sameQueueFile(*before, *after)) {
    queueLengths[path] = {*after, count};
  } else {
    queueLengths.erase(path);
  }
  return count;
}

std::string file(const std::string& dataDir, const char* name) { return core::filepath::Join(dataDir, name); }

// The dequeue protocol shared by both queues.
template <class T>
core::Result<std::optional<T>> persistInFlightDequeue(const std::string& queuePath, const std::string& inFlightPath) {
  // With the queue [A, B], the in-flight file becomes [A] and then the queue becomes [B]. Stopping
  // after the first write leaves A in both files, which recovery resolves by keeping a single
  // copy.
  std::vector<T> queue = queueLoad<T>(queuePath);
  if (queue.empty()) return std::optional<T>();
  // The in-flight file holds one task at a time. Writing a new head over an unfinished task would
  // lose that task.
  if (!queueLoad<T>(inFlightPath).empty()) {
    return std::unexpected(core::NewError("deferred work already has an in-flight task; recover it before dequeue"));
  }
  T head = queue.front();
  // If this write fails the queue has not been changed, so the head is still waiting there.
  if (core::Error err = queueSave(inFlightPath, std::vector<T>{head})) {
    return std::unexpected(core::Errorf("persist in-flight task before dequeue: {}", err));
  }
  std::vector<T> rest(queue.begin() + 1, queue.end());
  if (core::Error err = queueSave(queuePath, rest)) {
    // A committed failure means the queue without its head is already in
    // place: the task must stay in flight for recovery to put it back.
    if (persist::IsCommitted(err)) return std::unexpected(err);
    // Otherwise the queue is untouched and the task stays only there.
    if (core::Error clear = queueSave(inFlightPath, std::vector<T>{})) {
      // Both causes are reported, because an entry left in flight makes the next dequeue refuse
      // until it is recovered.
      return std::unexpected(core::Join(err, core::Errorf("clear unexecuted in-flight task: {}", clear)));
    }
    return std::unexpected(err);
  }
  return std::optional<T>(std::move(head));
}

// Puts tasks left in flight back at the end of the queue and empties the in-flight file. The
// caller holds queueMu.
core::Error recoverEnrichInFlightLocked(const std::string& dataDir) {
  const std::string inFlightPath = file(dataDir, kEnrichInFlight);
  std::vector<Enrich> inFlight = queueLoad<Enrich>(inFlightPath);
  if (inFlight.empty()) return {};
  const std::string queuePath = file(dataDir, kEnrichQueue);
  std::vector<Enrich> queue = queueLoad<Enrich>(queuePath);
  bool changed = false;
  for (Enrich task : inFlight) {
    task.Kind = canonicalEnrichKind(task.Kind);
    // Matching is by document alone, which gives three cases. With nothing queued the task is
    // appended; with the same hash and kind only the stored keys are merged; otherwise the queued
    // task stays. For example, content h1 in flight and h2 queued for one document leaves only h2.
    auto it = std::find_if(queue.begin(), queue.end(), [&](const Enrich& q) { return q.DocID == task.DocID; });
    if (it == queue.end()) {
      queue.push_back(std::move(task));
      changed = true;
    } else if (sameEnrichTask(*it, task)) {
      // The in-flight copy may list candidates stored before the interruption, so the union is
      // kept for the next run.
      auto [merged, keysChanged] = mergeStoredCandidateKeys(it->StoredCandidateKeys, task.StoredCandidateKeys);
      if (keysChanged) {
        it->StoredCandidateKeys = std::move(merged);
        changed = true;
      }
    }
    // Otherwise the queued task is newer work for the same document.
  }
  if (changed) {
    if (core::Error err = queueSave(queuePath, queue))
      return core::Errorf("recover enrichment in-flight task: {}", err);
  }
  // Emptied only after the queue is saved. An interruption between the two leaves the task in both
  // files, and the next recovery finds it queued and adds no second copy.
  if (core::Error err = queueSave(inFlightPath, std::vector<Enrich>{})) {
    return core::Errorf("consume recovered enrichment in-flight task: {}", err);
  }
  return {};
}

// The counterpart for curiosities, where the topic alone identifies a task. The maxCuriosities
// limit is not applied here, so an interrupted task returns even to a full queue.
core::Error recoverCuriosityInFlightLocked(const std::string& dataDir) {
  const std::string inFlightPath = file(dataDir, kCuriosityInFlight);
  std::vector<Curiosity> inFlight = queueLoad<Curiosity>(inFlightPath);
  if (inFlight.empty()) return {};
  const std::string queuePath = file(dataDir, kCuriosityQueue);
  std::vector<Curiosity> queue = queueLoad<Curiosity>(queuePath);
  bool changed = false;
  for (Curiosity& c : inFlight) {
    const bool queued = std::any_of(queue.begin(), queue.end(), [&](const Curiosity& q) { return q.Topic == c.Topic; });
    if (queued) continue;
    queue.push_back(std::move(c));
    changed = true;
  }
  if (changed) {
    if (core::Error err = queueSave(queuePath, queue)) return core::Errorf("recover curiosity in-flight task: {}", err);
  }
  // As with enrichment, this follows the queue's save, and a repeat after an interruption skips
  // the topic already queued.
  if (core::Error err = queueSave(inFlightPath, std::vector<Curiosity>{})) {
    return core::Errorf("consume recovered curiosity in-flight task: {}", err);
  }
  return {};
}

}  // namespace

// Hands out a reference to the one set of file operations the process uses for its queues, so
// assigning to it redirects every later queue access.
persist::fileOps& queueFileOps() {
  static persist::fileOps ops = persist::osFileOps();
  return ops;
}

// Maps one alternative spelling to the constant and passes any other kind through unchanged, so an
// unrecognised kind is not lost when a task is rewritten.
std::string canonicalEnrichKind(std::string_view kind) {
  if (kind == "intake") return std::string(EnrichRunIntake);
  return std::string(kind);
}

// Settings and stored keys are left out on purpose of identity: MarkEnrichCandidateStored adds
// keys to the file while the worker still holds the task as it was dequeued, and the two must
// still match.
bool sameEnrichTask(const Enrich& a, const Enrich& b) {
  return a.DocID == b.DocID && a.ContentHash == b.ContentHash &&
         canonicalEnrichKind(a.Kind) == canonicalEnrichKind(b.Kind);
}

// Returns the trimmed, sorted union without blanks or repeats, and whether it differs from queued
// as it stands. Queued [b] with in-flight [a, " b "] gives [a, b] and true. Queued [b, a] with
// nothing in flight also gives true, because the order changed.
std::pair<std::vector<std::string>, bool> mergeStoredCandidateKeys(const std::vector<std::string>& queued,
                                                                   const std::vector<std::string>& inFlight) {
  std::set<std::string> keys;
  for (const auto* list : {&queued, &inFlight}) {
    for (const std::string& k : *list) {
      std::string_view t = core::TrimSpace(k);
      if (!t.empty()) keys.emplace(t);
    }
  }
  std::vector<std::string> merged(keys.begin(), keys.end());
  if (merged == queued) return {queued, false};
  return {std::move(merged), true};
}

// Loads the task's settings and identity into the indexer that will run it; a null indexer is left
// alone. Kind is not passed on, so the caller has to act on it.
void Enrich::Apply(Indexer* ix) const {
  if (ix == nullptr) return;
  ix->SkipAnalysis = SkipAnalysis;
  ix->Profile = Profile;
  ix->ConnectionScope = ConnectionScope;
  ix->ConnectionCategory = ConnectionCategory;
  ix->Collection = Collection;
  ix->Guideline = Guideline;
  ix->intakeTaskDocID = DocID;
  ix->intakeTaskContentHash = ContentHash;
  // Cleared first, so that keys of a task applied earlier to the same indexer do not carry over to
  // this one.
  ix->intakeStoredCandidates.clear();
  for (const std::string& k : StoredCandidateKeys) {
    std::string_view t = core::TrimSpace(k);
    if (!t.empty()) ix->intakeStoredCandidates.emplace(t);
  }
}

// From here until FlushHeldQueues, queue writes in this folder replace their files without
// flushing them, so each hold needs its matching flush.
void HoldQueueFlushes(const std::string& dataDir) {
  std::lock_guard lock(queueMu);
  // Indexing creates the entry if it is absent; a second hold keeps the files already noted.
  heldQueues()[core::filepath::Clean(dataDir)];
}

core::Error FlushHeldQueues(const std::string& dataDir) {
  std::lock_guard lock(queueMu);
  auto held = heldQueues().find(core::filepath::Clean(dataDir));
  if (held == heldQueues().end()) return {};
  // The names are copied because erasing the entry destroys the set. The hold ends before the
  // sync, so even when the sync fails later writes are flushed one by one again.
  const std::vector<std::string> written(held->second.begin(), held->second.end());
  heldQueues().erase(held);
  if (written.empty()) return {};
  if (core::Error err = persist::syncFiles(core::filepath::Clean(dataDir), written, queueFileOps())) {
    return core::Errorf("flush deferred-work queues: {}", err);
  }
  return {};
}

// The newest task for a document wins and takes the place of its first queued entry; further
// entries for it are dropped. Adding A3 to [A1, B, A2] gives [A3, B].
core::Error EnqueueEnrich(const std::string& dataDir, Enrich task) {
  std::lock_guard lock(queueMu);
  task.Kind = canonicalEnrichKind(task.Kind);
  const std::string path = file(dataDir, kEnrichQueue);
  std::vector<Enrich> queue = queueLoad<Enrich>(path);
  std::vector<Enrich> next;
  next.reserve(queue.size() + 1);
  bool placed = false;
  for (Enrich& q : queue) {
    if (q.DocID != task.DocID) {
      next.push_back(std::move(q));
    } else if (!placed) {
      // Copied, not moved: the remaining iterations still compare against task.DocID.
      next.push_back(task);
      placed = true;
    }
  }
  if (!placed) next.push_back(std::move(task));
  return queueSave(path, next);
}

// Adds work only when the document has none queued, so it never displaces a task already waiting.
// The in-flight file is not consulted, which lets a running task queue its own follow-up.
core::Error EnqueueEnrichFollowUp(const std::string& dataDir, Enrich task) {
  std::lock_guard lock(queueMu);
  const std::string path = file(dataDir, kEnrichQueue);
  std::vector<Enrich> queue = queueLoad<Enrich>(path);
  if (std::any_of(queue.begin(), queue.end(), [&](const Enrich& q) { return q.DocID == task.DocID; })) return {};
  task.Kind = canonicalEnrichKind(task.Kind);
  queue.push_back(std::move(task));
  return queueSave(path, queue);
}

// Brings the queued work for a document in line with an import's choices: its entries collapse
// into one at the first one's position, or disappear. It never adds work for a document that has
// none queued.
core::Error ReconcileEnrichForImport(const std::string& dataDir, const Enrich& current, bool summarize, bool analyze) {
  if (dataDir.empty()) return {};
  std::lock_guard lock(queueMu);
  const std::string path = file(dataDir, kEnrichQueue);
  std::vector<Enrich> queue = queueLoad<Enrich>(path);
  bool anyFull = false, anyIntake = false, any = false;
  for (const Enrich& q : queue) {
    if (q.DocID != current.DocID) continue;
    any = true;
    const std::string kind = canonicalEnrichKind(q.Kind);
    anyFull = anyFull || kind == EnrichFullSummary;
    anyIntake = anyIntake || kind == EnrichRunIntake;
  }
  if (!any) return {};
  // A queued full summary outranks a queued intake run. Entries of any other kind leave keep empty
  // and are therefore removed.
  std::string keep = anyFull ? std::string(EnrichFullSummary) : anyIntake ? std::string(EnrichRunIntake) : "";
  // Without a summary nothing stays. Without analysis an intake run goes too, whereas a full
  // summary stays with SkipAnalysis set.
  if (!summarize || (keep == EnrichRunIntake && !analyze)) keep.clear();
  std::vector<Enrich> next;
  bool placed = false;
  for (const Enrich& q : queue) {
    if (q.DocID != current.DocID) {
      next.push_back(q);
      continue;
    }
    if (placed) continue;
    placed = true;
    if (keep.empty()) continue;
    // Settings and content hash come from the import; only the kind comes from the queue. Stored
    // keys are cleared, so none recorded for earlier content carries over.
    Enrich t = current;
    t.Kind = keep;
    t.SkipAnalysis = !analyze;
    t.StoredCandidateKeys.clear();
    next.push_back(std::move(t));
  }
  // An unchanged import that asks for the same work changes nothing.
  if (next == queue) return {};
  return queueSave(path, next);
}

// Drops the document's waiting tasks only; one already in flight is left as it is. The file is not
// rewritten when nothing matched.
core::Error RemoveEnrich(const std::string& dataDir, std::string_view docID) {
  if (dataDir.empty()) return {};
  std::lock_guard lock(queueMu);
  const std::string path = file(dataDir, kEnrichQueue);
  std::vector<Enrich> queue = queueLoad<Enrich>(path);
  const size_t before = queue.size();
  std::erase_if(queue, [&](const Enrich& q) { return q.DocID == docID; });
  if (queue.size() == before) return {};
  return queueSave(path, queue);
}

// Returns nullopt for an empty queue. The task handed out must be completed, requeued or recovered
// before the next dequeue, which is refused while one is in flight.
core::Result<std::optional<Enrich>> DequeueEnrich(const std::string& dataDir) {
  std::lock_guard lock(queueMu);
  auto got = persistInFlightDequeue<Enrich>(file(dataDir, kEnrichQueue), file(dataDir, kEnrichInFlight));
  if (!got) return std::unexpected(core::Errorf("persist enrichment dequeue before execution: {}", got.error()));
  // Only the returned copy is changed. The in-flight file may keep the other spelling, which is
  // why later comparisons bring both sides to the same form.
  if (*got) (*got)->Kind = canonicalEnrichKind((*got)->Kind);
  return got;
}

core::Error CompleteEnrich(const std::string& dataDir, const Enrich& task) {
  std::lock_guard lock(queueMu);
  const std::string path = file(dataDir, kEnrichInFlight);
  std::vector<Enrich> inFlight = queueLoad<Enrich>(path);
  // Nothing in flight counts as already completed, so a repeated call succeeds.
  if (inFlight.empty()) return {};
  // Emptying the file for a task that does not match would discard someone else's unfinished work.
  if (inFlight.size() != 1 || !sameEnrichTask(inFlight[0], task)) {
    return core::NewError("in-flight enrichment task changed before completion");
  }
  return queueSave(path, std::vector<Enrich>{});
}

core::Error RequeueEnrichInFlight(const std::string& dataDir, const Enrich& task) {
  std::lock_guard lock(queueMu);
  const std::string inFlightPath = file(dataDir, kEnrichInFlight);
  std::vector<Enrich> inFlight = queueLoad<Enrich>(inFlightPath);
  // Unlike completion, an empty in-flight file is an error here, as there is no task to put back.
  if (inFlight.size() != 1 || !sameEnrichTask(inFlight[0], task)) {
    return core::NewError("in-flight enrichment task changed before requeue");
  }
  // Taken from the file rather than from the argument, since the file also has the keys stored
  // since the dequeue.
  Enrich back = inFlight[0];
  back.Kind = canonicalEnrichKind(back.Kind);
  const std::string queuePath = file(dataDir, kEnrichQueue);
  std::vector<Enrich> queue = queueLoad<Enrich>(queuePath);
  // A task already queued for the document takes precedence, and the in-flight one is then simply
  // consumed below.
  if (std::none_of(queue.begin(), queue.end(), [&](const Enrich& q) { return q.DocID == back.DocID; })) {
    queue.push_back(std::move(back));
    if (core::Error err = queueSave(queuePath, queue))
      return core::Errorf("requeue enrichment in-flight task: {}", err);
  }
  if (core::Error err = queueSave(inFlightPath, std::vector<Enrich>{})) {
    return core::Errorf("consume requeued enrichment in-flight task: {}", err);
  }
  return {};
}

// Records in the in-flight file that a candidate has been stored, so that a task put back after an
// interruption carries the key into its next run through Apply.
core::Error MarkEnrichCandidateStored(const std::string& dataDir, std::string_view docID, std::string_view contentHash,
                                      std::string_view key) {
  std::lock_guard lock(queueMu);
  const std::string path = file(dataDir, kEnrichInFlight);
  std::vector<Enrich> inFlight = queueLoad<Enrich>(path);
  // The hash is checked as well as the document, so a key is never noted against a task for other
  // content.
  if (inFlight.size() != 1 || inFlight[0].DocID != docID || inFlight[0].ContentHash != contentHash ||
      canonicalEnrichKind(inFlight[0].Kind) != EnrichRunIntake) {
    return core::NewError("matching intake in-flight task is unavailable");
  }
  std::string_view k = core::TrimSpace(key);
  if (k.empty()) return core::NewError("stored candidate key is empty");
  std::vector<std::string>& keys = inFlight[0].StoredCandidateKeys;
  if (std::find(keys.begin(), keys.end(), k) != keys.end()) return {};
  keys.emplace_back(k);
  // Sorted like the result of mergeStoredCandidateKeys, so that merging identical lists later is
  // not seen as a change.
  std::sort(keys.begin(), keys.end());
  return queueSave(path, inFlight);
}

// Counts waiting tasks only; a task in flight is not included.
int CountEnrich(const std::string& dataDir) {
  std::lock_guard lock(queueMu);
  return static_cast<int>(queueCount<Enrich>(file(dataDir, kEnrichQueue)));
}

bool EnrichPending(const std::string& dataDir, std::string_view docID) {
  if (dataDir.empty()) return false;
  std::lock_guard lock(queueMu);
  // Both files are read under one lock, so a dequeue cannot move the task from one to the other
  // between the reads and make it seem absent.
  for (const char* name : {kEnrichQueue, kEnrichInFlight}) {
    const std::vector<Enrich> tasks = queueLoad<Enrich>(file(dataDir, name));
    if (std::any_of(tasks.begin(), tasks.end(), [&](const Enrich& t) { return t.DocID == docID; })) return true;
  }
  return false;
}

// Narrower than EnrichPending: a task waiting for other content of the same document does not
// count.
bool EnrichPendingFor(const std::string& dataDir, std::string_view docID, std::string_view contentHash) {
  if (dataDir.empty()) return false;
  std::lock_guard lock(queueMu);
  for (const char* name : {kEnrichQueue, kEnrichInFlight}) {
    const std::vector<Enrich> tasks = queueLoad<Enrich>(file(dataDir, name));
    if (std::any_of(tasks.begin(), tasks.end(),
                    [&](const Enrich& t) { return t.DocID == docID && t.ContentHash == contentHash; }))
      return true;
  }
  return false;
}

core::Error EnqueueCuriosity(const std::string& dataDir, Curiosity c) {
  std::lock_guard lock(queueMu);
  c.Created = core::Now();
  const std::string path = file(dataDir, kCuriosityQueue);
  std::vector<Curiosity> queue = queueLoad<Curiosity>(path);
  // A full queue, like a repeated topic below, drops the curiosity and still returns success, so
  // an empty error does not prove that it was stored.
  if (queue.size() >= static_cast<size_t>(maxCuriosities)) return {};
  if (std::any_of(queue.begin(), queue.end(), [&](const Curiosity& q) { return q.Topic == c.Topic; })) return {};
  queue.push_back(std::move(c));
  return queueSave(path, queue);
}

core::Result<std::optional<Curiosity>> DequeueCuriosity(const std::string& dataDir) {
  std::lock_guard lock(queueMu);
  auto got = persistInFlightDequeue<Curiosity>(file(dataDir, kCuriosityQueue), file(dataDir, kCuriosityInFlight));
  if (!got) return std::unexpected(core::Errorf("persist curiosity dequeue before execution: {}", got.error()));
  return got;
}

// Follows CompleteEnrich, with the topic as the identity: nothing in flight is success, and a
// different topic is refused.
core::Error CompleteCuriosity(const std::string& dataDir, const Curiosity& c) {
  std::lock_guard lock(queueMu);
  const std::string path = file(dataDir, kCuriosityInFlight);
  std::vector<Curiosity> inFlight = queueLoad<Curiosity>(path);
  if (inFlight.empty()) return {};
  if (inFlight.size() != 1 || inFlight[0].Topic != c.Topic) {
    return core::NewError("in-flight curiosity task changed before completion");
  }
  return queueSave(path, std::vector<Curiosity>{});
}

core::Error RequeueCuriosityInFlight(const std::string& dataDir, const Curiosity& c) {
  std::lock_guard lock(queueMu);
  const std::string inFlightPath = file(dataDir, kCuriosityInFlight);
  std::vector<Curiosity> inFlight = queueLoad<Curiosity>(inFlightPath);
  if (inFlight.size() != 1 || inFlight[0].Topic != c.Topic) {
    return core::NewError("in-flight curiosity task changed before requeue");
  }
  const std::string queuePath = file(dataDir, kCuriosityQueue);
  std::vector<Curiosity> queue = queueLoad<Curiosity>(queuePath);
  if (std::none_of(queue.begin(), queue.end(), [&](const Curiosity& q) { return q.Topic == c.Topic; })) {
    // The entry from the file goes back, keeping its Created time, whereas EnqueueCuriosity would
    // set a new one.
    queue.push_back(inFlight[0]);
    if (core::Error err = queueSave(queuePath, queue)) return core::Errorf("requeue curiosity in-flight task: {}", err);
  }
  // The in-flight copy goes last, so a failed save of the queue above leaves the task recoverable.
  if (core::Error err = queueSave(inFlightPath, std::vector<Curiosity>{})) {
    return core::Errorf("consume requeued curiosity in-flight task: {}", err);
  }
  return {};
}

int CountCuriosity(const std::string& dataDir) {
  std::lock_guard lock(queueMu);
  return static_cast<int>(queueCount<Curiosity>(file(dataDir, kCuriosityQueue)));
}

// Meant for a moment when no task is running: it moves in-flight work back to the queue, so a task
// still being worked on would be run a second time.
core::Error RecoverDeferredWork(const std::string& dataDir) {
  std::lock_guard lock(queueMu);
  // Temporary files of writers killed mid-write. Every queue write runs
  // under queueMu, so while it is held none of them is live.
  (void)persist::RemoveStaleTemps(dataDir, {kEnrichQueue, kEnrichInFlight, kCuriosityQueue, kCuriosityInFlight});
  // The two recoveries are independent: a failure in the first does not keep the second from
  // running, and both errors are returned joined.
  core::Error a = recoverEnrichInFlightLocked(dataDir);
  core::Error b = recoverCuriosityInFlightLocked(dataDir);
  return core::Join(a, b);
}

}  // namespace vemo::indexer
