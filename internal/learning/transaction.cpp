/*
 * Keeps the safety marker that guards a change across the learning file and the vector store, and
 * copies and restores the points such a change may replace. armCrossStore comes first and returns
 * a handle; after the change, finishCrossStore or compensateCrossStore takes that handle. Both
 * clear the marker through clearCrossStore when the outcome is known, and otherwise leave it in
 * place. Failures gather in persistenceErr under mu, and activeTxnToken ties the marker to the
 * transaction that owns it.
 */
#include "internal/learning/transaction.h"

#include <algorithm>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/learning/learning_json.h"
#include "internal/persist/persist_json.h"
#include "internal/store/store.h"

namespace vemo::learning {

namespace {

bool isTxnMarker(const learningUnsafeMarker& m, std::string_view token) {
  return m.SchemaVersion == 2 && m.Kind == kTxnKind && m.Token == token;
}

}  // namespace

core::Result<learningUnsafeMarker> decodeLearningUnsafeMarker(std::string_view raw) {
  learningUnsafeMarker m;
  if (core::Error err = core::json::Unmarshal(raw, m)) return std::unexpected(err);
  // Any of these fields makes it a current-form marker that has to pass in full: version 1 with a
  // token is refused, while version 1 with none of the other fields is accepted as it is.
  if (m.SchemaVersion > 1 || !m.Kind.empty() || !m.Token.empty() || !m.Operation.empty()) {
    if (m.SchemaVersion != 2 || m.Kind != kTxnKind) {
      return std::unexpected(core::NewError("unsupported learning safety marker format"));
    }
    if (!validLearningTxnToken(m.Token) || core::TrimSpace(m.Operation).empty()) {
      return std::unexpected(core::NewError("learning transaction marker has invalid identity"));
    }
  }
  return m;
}

bool validLearningTxnToken(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

core::Result<std::string> newLearningTxnToken() { return core::NewID(); }

core::Error loadLearningUnsafeMarker(const std::string& path, const persist::fileOps& ops) {
  auto raw = ops.readFile(path);
  if (!raw) {
    if (!raw.error().Is(core::ErrNotExist)) return core::Errorf("read learning safety marker: {}", raw.error());
    // A missing marker does not settle it: clearLearningUnsafeMarker renames before it deletes, so
    // a stop in between leaves only the detached name.
    const std::string dir = core::filepath::Dir(path);
    auto names = ops.readDir(dir);
    if (!names) {
      if (names.error().Is(core::ErrNotExist)) return {};
      return core::Errorf("inspect learning safety marker directory: {}", names.error());
    }
    const std::string prefix = core::filepath::Base(path) + std::string(kClearingInfix);
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (name.starts_with(prefix)) {
        return core::Errorf("learning consistency is unsafe; unfinished safety-marker cleanup remains at {}",
                            core::filepath::Join(dir, name));
      }
    }
    return {};
  }
  auto marker = decodeLearningUnsafeMarker(*raw);
  if (!marker)
    return core::Errorf("learning consistency is unsafe; its safety marker is unreadable: {}", marker.error());
  std::string reason(core::TrimSpace(marker->Reason));
  if (reason.empty()) reason = "a previous persistence compensation failed";
  return core::Errorf("learning consistency is unsafe: {} (remove {} only after repairing learning.json and Qdrant)",
                      reason, path);
}

core::Error createLearningUnsafeMarker(const std::string& path, const learningUnsafeMarker& marker,
                                       const persist::fileOps& ops) {
  // persist's exclusive create also flushes the folder: a marker whose name a
  // power loss can take away would not guard the vector-store step after it.
  return persist::CreateJSONExclusive(path, marker, 0600, ops);
}

core::Error clearLearningUnsafeMarker(const std::string& path, const std::string& token, const persist::fileOps& ops) {
  auto raw = ops.readFile(path);
  if (!raw) return raw.error();
  auto marker = decodeLearningUnsafeMarker(*raw);
  if (!marker) return marker.error();
  if (!isTxnMarker(*marker, token)) return core::NewError("learning safety marker token mismatch");
  const std::string detached = path + std::string(kClearingInfix) + token;
  // A rename could replace an existing file of that name, so a leftover is refused first. A stat
  // that fails for another reason than absence ends the removal too.
  if (auto existing = ops.stat(detached)) {
    return core::NewError("learning safety marker cleanup path already exists");
  } else if (!existing.error().Is(core::ErrNotExist)) {
    return existing.error();
  }
  // The file may have been replaced since it was read above. Renaming it first and reading it back
  // checks the very file that is then deleted.
  if (core::Error err = ops.rename(path, detached)) return err;
  auto back = ops.readFile(detached);
  // The link puts the marker back under its usual name. Its result is ignored because the detached
  // file stays as well, and loadLearningUnsafeMarker finds that too.
  if (!back) {
    (void)ops.link(detached, path);
    return core::Errorf("verify detached learning safety marker: {}", back.error());
  }
  auto detachedMarker = decodeLearningUnsafeMarker(*back);
  if (detachedMarker && isTxnMarker(*detachedMarker, token)) return ops.remove(detached);
  (void)ops.link(detached, path);
  core::Error cause =
      detachedMarker ? core::NewError("expected transaction token was replaced") : detachedMarker.error();
  return core::Errorf("detached learning safety marker token mismatch: {}", cause);
}

core::Error restoreLearningPoints(const store::Client& store, const std::string& docID,
                                  const std::vector<store::Point>& points) {
  // Deleting first also removes points that the change added and the snapshot does not hold. For
  // an empty snapshot the deletion is the whole restore.
  if (core::Error err = store.DeleteByDoc(docID)) return err;
  if (!points.empty()) return store.Upsert(points);
  return {};
}

core::Result<std::vector<learningPointSnapshot>> snapshotLearningPoints(const store::Client& store,
                                                                        const std::vector<std::string>& docIDs) {
  std::vector<learningPointSnapshot> out;
  out.reserve(docIDs.size());
  for (const std::string& id : docIDs) {
    auto points = store.DocPoints(id);
    if (!points) return std::unexpected(core::Errorf("snapshot {}: {}", id, points.error()));
    out.push_back({id, std::move(*points)});
  }
  return out;
}

core::Error restoreLearningSnapshots(const store::Client& store, const std::vector<learningPointSnapshot>& snapshots) {
  std::vector<core::Error> errs;
  // Goes on after a failure, so one doc that cannot be restored does not keep the others from
  // being restored.
  for (const learningPointSnapshot& s : snapshots) errs.push_back(restoreLearningPoints(store, s.docID, s.points));
  return core::Join(std::move(errs));
}

// ---------------------------------------------------------------------------
// The transaction steps of Learning.

std::string Learning::unsafeMarkerFile() const {
  // An explicit unsafePath wins; otherwise the marker lies beside the learning file. With both
  // blank the result is empty, which armCrossStore refuses.
  if (!core::TrimSpace(unsafePath).empty()) return unsafePath;
  if (!core::TrimSpace(path).empty()) return core::filepath::Join(core::filepath::Dir(path), kUnsafeMarkerFile);
  return {};
}

bool Learning::persistenceCommitted(const core::Error& err) { return persist::IsCommitted(err); }

// Adds err to the reasons already in persistenceErr but returns err alone. It locks mu itself, so
// code that holds mu calls setPersistenceErrLocked instead.
core::Error Learning::setPersistenceUnsafe(core::Error err) {
  if (!err) return {};
  std::lock_guard lock(mu);
  setPersistenceErrLocked(core::Join(persistenceErr, err));
  return err;
}

core::Error Learning::armMarker(const std::string& markerPath, const learningUnsafeMarker& marker) {
  // A hook replaces the creation, but armCrossStore still reads the marker back through hooks.ops,
  // so the hook has to leave a matching one at markerPath.
  if (hooks.armUnsafe) return hooks.armUnsafe(markerPath, marker);
  return createLearningUnsafeMarker(markerPath, marker, hooks.ops);
}

core::Error Learning::clearMarker(const std::string& markerPath, const std::string& token) {
  if (hooks.clearUnsafe) return hooks.clearUnsafe(markerPath, token);
  return clearLearningUnsafeMarker(markerPath, token, hooks.ops);
}

core::Result<learningCrossStoreTxn> Learning::armCrossStore(const std::string& operation) {
  const std::string op = core::Quote(operation);
  // Each refusal through here is also recorded in persistenceErr, although the transaction has
  // touched neither store yet.
  auto fail = [this](core::Error err) -> core::Result<learningCrossStoreTxn> {
    return std::unexpected(setPersistenceUnsafe(std::move(err)));
  };
  const std::string markerPath = unsafeMarkerFile();
  if (markerPath.empty())
    return fail(core::Errorf("arm learning transaction {}: safety marker path is unavailable", op));
  if (core::Error err = loadLearningUnsafeMarker(markerPath, hooks.ops)) {
    return fail(core::Errorf("arm learning transaction {}: {}", op, err));
  }
  auto token = newLearningTxnToken();
  if (!token) return fail(core::Errorf("arm learning transaction {}: create token: {}", op, token.error()));
  learningUnsafeMarker marker;
  marker.SchemaVersion = 2;
  marker.Kind = kTxnKind;
  marker.Token = *token;
  marker.Operation = operation;
  // Worded as if the transaction had failed already, since loadLearningUnsafeMarker reports this
  // text if the process stops before the marker is cleared.
  marker.Reason = "cross-store learning transaction " + op + " did not complete";
  marker.RecordedAt = core::Now().UTC().FormatRFC3339Nano();
  if (core::Error err = armMarker(markerPath, marker)) {
    return fail(core::Errorf("arm learning transaction {} before Qdrant mutation: {}", op, err));
  }
  // Read back from the path, so that the vector store is not touched when the marker is absent or
  // belongs to another transaction.
  auto raw = hooks.ops.readFile(markerPath);
  if (!raw) return fail(core::Errorf("verify armed learning transaction {}: {}", op, raw.error()));
  auto back = decodeLearningUnsafeMarker(*raw);
  if (!back || !isTxnMarker(*back, *token) || back->Operation != operation) {
    core::Error mismatch = core::Errorf("verify armed learning transaction {}: marker token or operation mismatch", op);
    return fail(back ? mismatch : core::Join(mismatch, back.error()));
  }
  std::lock_guard lock(mu);
  if (!activeTxnToken.empty()) {
    setPersistenceErrLocked(
        core::Join(persistenceErr, core::NewError("another learning cross-store transaction is already active")));
    return std::unexpected(persistenceErr);
  }
  activeTxnToken = *token;
  activeTxnOperation = operation;
  return learningCrossStoreTxn{markerPath, *token, operation};
}

// Leaves the marker and activeTxnToken as they are, so a later armCrossStore finds the marker and
// refuses.
core::Error Learning::retainCrossStore(const learningCrossStoreTxn& tx, core::Error cause) {
  return setPersistenceUnsafe(
      core::Errorf("learning transaction {} remains armed for recovery: {}", core::Quote(tx.operation), cause));
}

// A state error leaves it open whether the learning file holds the new state, so the marker stays
// and both errors are returned.
core::Error Learning::finishCrossStore(const learningCrossStoreTxn& tx, core::Error stateErr) {
  if (!stateErr) return clearCrossStore(tx);
  core::Error retained = retainCrossStore(tx, core::Errorf("learning state commit is ambiguous: {}", stateErr));
  return core::Join(stateErr, retained);
}

// primary, the reason for going back, is in the result on each path. The marker is cleared only
// when compensation is empty, that is, when going back reported no failure.
core::Error Learning::compensateCrossStore(const learningCrossStoreTxn& tx, core::Error primary,
                                           core::Error compensation) {
  if (compensation) {
    core::Error failed = core::Errorf("compensation failed: {}", compensation);
    core::Error retained = retainCrossStore(tx, failed);
    return core::Join(primary, failed, retained);
  }
  if (core::Error err = clearCrossStore(tx)) return core::Join(primary, err);
  return primary;
}

core::Error Learning::clearCrossStore(const learningCrossStoreTxn& tx) {
  {
    std::lock_guard lock(mu);
    // An empty token is refused by itself, as it would equal activeTxnToken when no transaction is
    // active.
    if (tx.token.empty() || tx.token != activeTxnToken) {
      core::Error err = core::NewError("learning transaction owner token mismatch; safety marker retained");
      setPersistenceErrLocked(core::Join(persistenceErr, err));
      return err;
    }
  }
  // mu is not held during the file work, so ownership is compared again below before the token is
  // cleared.
  if (core::Error err = clearMarker(tx.path, tx.token)) {
    return retainCrossStore(tx, core::Errorf("safety marker cleanup failed: {}", err));
  }
  std::lock_guard lock(mu);
  if (activeTxnToken == tx.token) {
    activeTxnToken.clear();
    activeTxnOperation.clear();
    return {};
  }
  core::Error err = core::NewError("learning transaction ownership changed during marker cleanup");
  setPersistenceErrLocked(core::Join(persistenceErr, err));
  return err;
}

}  // namespace vemo::learning
