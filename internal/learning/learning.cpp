/*
 * Loads, checks and saves the learning state, and gates readers on its health. Loading decodes
 * learning.json, takes its collections, then adds the notes of a journal whose header carries the
 * SHA-256 of those exact bytes. Saving either writes the whole document and drops the journal, or
 * appends just the newly added notes to it. A failed load or save is kept in persistenceErr, which
 * makes later saves return at once. The loading order matters: marker, document, journal, and only
 * then the rewrite of an older schema.
 */
#include "internal/learning/learning.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/transaction.h"
#include "internal/persist/persist_json.h"

namespace vemo::learning {
namespace {
// The journal's first line, and each line after it.
struct learningJournalHeader {
  // Starts at 0, which is not kJournalVersion, so a header never filled in is not accepted.
  int64_t JournalVersion = 0;
  // Ties the journal to one learning.json: adoptJournal compares it with the digest of the bytes
  // just loaded.
  std::string LearningSHA256;
};
struct learningJournalLine {
  // The notes of one save, in the order they stand at the end of Patterns.
  std::vector<Pattern> Patterns;
};
constexpr int64_t kJournalVersion = 1;
}  // namespace
}  // namespace vemo::learning

namespace vemo::core::json {
// These field names are the keys on disk; renaming one makes journals already written unreadable
// under the new name.
template <>
struct Record<learning::learningJournalHeader> {
  using T = learning::learningJournalHeader;
  static constexpr std::string_view Name = "learningJournalHeader";
  static auto Fields() {
    return std::tuple{Field("journal_version", &T::JournalVersion), Field("learning_sha256", &T::LearningSHA256)};
  }
};
template <>
struct Record<learning::learningJournalLine> {
  using T = learning::learningJournalLine;
  static constexpr std::string_view Name = "learningJournalLine";
  static auto Fields() { return std::tuple{Field("patterns", &T::Patterns)}; }
};
}  // namespace vemo::core::json

namespace vemo::learning {

namespace {

// Written by every save here. Lower versions are read and then rewritten, higher ones refused.
constexpr int64_t kSchemaVersion = 2;
constexpr std::string_view kPatternStatuses[] = {"candidate", "validated", "paused", "stale"};
constexpr std::string_view kProposalKinds[] = {"lesson", "policy", "pattern"};

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Not blank and no white space at either end.
bool cleanIdentifier(std::string_view s) { return !blank(s) && core::TrimSpace(s) == s; }

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Returns the first fault found. The document is not const because the sources of each rejection
// are sorted in place. Used for a decoded file and again for the state merged with the journal.
core::Error checkLearningDisk(learningDisk& doc) {
  // Accepts 0 to 2. Zero is the value learningDisk starts with, so a file without schema_version
  // passes as an old one.
  if (doc.SchemaVersion > kSchemaVersion || doc.SchemaVersion < 0) {
    return core::Errorf("unsupported learning schema version {}", doc.SchemaVersion);
  }
  if (doc.Lessons) {
    // Holds views into the lesson ids, which is sound as the list does not change during the loop.
    std::set<std::string_view> seen;
    for (size_t i = 0; i < doc.Lessons->size(); ++i) {
      const Lesson& l = (*doc.Lessons)[i];
      if (!cleanIdentifier(l.ID)) return core::Errorf("lesson {} has an invalid identity", i);
      if (blank(l.Text)) return core::Errorf("lesson {} has no text", core::Quote(l.ID));
      if (!seen.insert(l.ID).second) return core::Errorf("lesson identity {} is duplicated", core::Quote(l.ID));
    }
  }
  if (doc.Patterns) {
    std::set<std::string_view> seen;
    for (size_t i = 0; i < doc.Patterns->size(); ++i) {
      const Pattern& p = (*doc.Patterns)[i];
      if (!cleanIdentifier(p.ID)) return core::Errorf("working knowledge {} has an invalid identity", i);
      if (blank(p.Topic) || blank(p.Text)) {
        return core::Errorf("working knowledge {} requires a topic and text", core::Quote(p.ID));
      }
      if (!oneOf(p.Status, kPatternStatuses)) {
        return core::Errorf("working knowledge {} has invalid status {}", core::Quote(p.ID), core::Quote(p.Status));
      }
      if (!seen.insert(p.ID).second) {
        return core::Errorf("working knowledge identity {} is duplicated", core::Quote(p.ID));
      }
    }
  }
  // The map key and the proposal's own id must agree, so that a lookup by key finds the proposal
  // that carries that id.
  for (const auto& [key, p] : doc.Proposals) {
    if (!cleanIdentifier(p.ID) || p.ID != key)
      return core::Errorf("proposal {} has an invalid identity", core::Quote(key));
    if (!oneOf(p.Kind, kProposalKinds)) {
      return core::Errorf("proposal {} has unsupported kind {}", core::Quote(key), core::Quote(p.Kind));
    }
  }
  for (size_t i = 0; i < doc.Rejections.size(); ++i) {
    PatternRejection& r = doc.Rejections[i];
    if (blank(r.Topic)) return core::Errorf("working-knowledge rejection {} has no topic", i);
    std::set<std::string_view> seen;
    for (size_t j = 0; j < r.Sources.size(); ++j) {
      const RejectionSource& s = r.Sources[j];
      if (!cleanIdentifier(s.DocID)) {
        return core::Errorf("working-knowledge rejection {} source {} has an invalid document identity", i, j);
      }
      if (!cleanIdentifier(s.ContentHash)) {
        return core::Errorf("working-knowledge rejection {} source {} has no valid content hash", i,
                            core::Quote(s.DocID));
      }
      if (!seen.insert(s.DocID).second) {
        return core::Errorf("working-knowledge rejection {} repeats source {}", i, core::Quote(s.DocID));
      }
    }
    // Sorting comes after the duplicate check because it moves the strings that the views in seen
    // point into; seen is not consulted again.
    std::sort(r.Sources.begin(), r.Sources.end(),
              [](const RejectionSource& a, const RejectionSource& b) { return a.DocID < b.DocID; });
  }
  return {};
}

}  // namespace

// Decodes the first value once to prove it well formed, then walks its members for their raw text.
// The views returned point into raw, which must outlive the map.
core::Result<std::map<std::string, std::string_view>> decodeLearningTopLevel(std::string_view raw) {
  // The first value alone is read here: whatever follows it is the full
  // decode's concern, so that a missing key is reported before trailing text.
  core::json::Decoder dec(raw);
  std::string_view first = core::TrimSpace(raw);
  if (!first.starts_with('{')) {
    // A scalar is decoded first so that broken syntax is reported as such: "nul" gives the
    // decoder's error, while a plain 5 gives "must be a JSON object, not 5". An array gets the
    // second message without being decoded.
    if (!first.starts_with('[')) {
      core::json::Value v;
      if (core::Error err = dec.Decode(v)) return std::unexpected(err);
    }
    return std::unexpected(core::Errorf("learning state must be a JSON object, not {}", first));
  }
  core::json::RawMessage value;
  if (core::Error err = dec.Decode(value)) return std::unexpected(err);
  // The object is known to be well formed from here on.
  size_t start = raw.find('{');
  // Cuts out the object alone. For two spaces, "{}" and "x", start is 2 and the offset 4, which
  // leaves "{}".
  std::string_view object = raw.substr(start, static_cast<size_t>(dec.InputOffset()) - start);
  core::json::Reader r(object, {});
  std::map<std::string, std::string_view> members;
  std::map<std::string, std::string> lowered;  // lower-cased key -> key as first written
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    std::string k(key);
    std::string lower = core::ToLower(k);
    // Keys that differ only in case count as repeats: "Lessons" after "lessons" is refused, and
    // the message names both spellings.
    if (auto it = lowered.find(lower); it != lowered.end()) {
      return std::unexpected(core::Errorf("learning state repeats top-level key {} (previously {})", core::Quote(k),
                                          core::Quote(it->second)));
    }
    lowered.emplace(std::move(lower), k);
    members[k] = r.RawValue();
  }
  return members;
}

// Checks the keys before the full decode, since a struct filled from JSON cannot show whether a
// field was missing or null.
core::Result<decodedLearning> decodeLearningDisk(std::string_view raw) {
  auto top = decodeLearningTopLevel(raw);
  if (!top) return std::unexpected(top.error());
  // The match is exact, so a file with only "Lessons" is refused as missing "lessons". Rejections
  // and schema_version may be absent.
  for (std::string_view key : {"lessons", "patterns", "proposals"}) {
    if (!top->count(std::string(key)))
      return std::unexpected(core::Errorf("learning state is missing {}", core::Quote(key)));
  }
  // Lessons and patterns may be null, as their fields are optional; proposals is a plain map with
  // no absent state.
  if (core::TrimSpace(top->at("proposals")) == "null") {
    return std::unexpected(core::Errorf("learning field {} must be an object, not null", core::Quote("proposals")));
  }
  if (auto it = top->find("schema_version"); it != top->end() && core::TrimSpace(it->second) == "null") {
    return std::unexpected(core::NewError("learning schema version must be an integer, not null"));
  }
  decodedLearning out;
  // Decodes raw as a whole, so text after the object is an error here although the key scan passed
  // over it.
  if (core::Error err = core::json::Unmarshal(raw, out.doc)) return std::unexpected(err);
  if (core::Error err = checkLearningDisk(out.doc)) return std::unexpected(err);
  // Versions 0 and 1 set this, 2 does not; anything higher has been refused above.
  out.needsRewrite = out.doc.SchemaVersion < kSchemaVersion;
  return out;
}

std::shared_ptr<Learning> LoadLearning(const std::string& dataDir, std::shared_ptr<llm::Client> llm,
                                       std::shared_ptr<store::Client> store) {
  return LoadLearningWithHooks(dataDir, std::move(llm), std::move(store), learningHooks{});
}

std::shared_ptr<Learning> Learning::newUnloaded(const std::string& dataDir, std::shared_ptr<llm::Client> llm,
                                                std::shared_ptr<store::Client> store, learningHooks hooks) {
  // Plain new, because the constructor is private and std::make_shared could not reach it.
  std::shared_ptr<Learning> l(new Learning(std::move(llm), std::move(store)));
  l->path = core::filepath::Join(dataDir, kLearningFile);
  l->unsafePath = core::filepath::Join(dataDir, kUnsafeMarkerFile);
  l->journalPath = core::filepath::Join(dataDir, kLearningJournalFile);
  l->hooks = std::move(hooks);
  l->hooks.ops = persist::withOSDefaults(std::move(l->hooks.ops));
  // Temporary files of writers killed mid-write. The store is loaded once at
  // start, before anything can write it, so none of them is live.
  (void)persist::RemoveStaleTemps(dataDir, {std::string(kLearningFile), std::string(kLearningJournalFile)});
  return l;
}

std::string Learning::DataDir() const { return core::filepath::Dir(path); }

// The schema version is not kept: persistLocked writes kSchemaVersion whatever was loaded.
void Learning::adoptDocument(learningDisk doc) {
  Lessons = std::move(doc.Lessons);
  Patterns = std::move(doc.Patterns);
  Proposals = std::move(doc.Proposals);
  Rejections = std::move(doc.Rejections);
}

std::shared_ptr<Learning> LoadLearningWithHooks(const std::string& dataDir, std::shared_ptr<llm::Client> llm,
                                                std::shared_ptr<store::Client> store, learningHooks hooks) {
  std::shared_ptr<Learning> l = Learning::newUnloaded(dataDir, std::move(llm), std::move(store), std::move(hooks));
  // The store is not shared yet: its fields are set without mu, which
  // markCorrupt takes itself and persistLocked expects held.
  l->setPersistenceErrLocked(loadLearningUnsafeMarker(l->unsafePath, l->hooks.ops));
  // The document is read even when the marker gave an error, so that the stored knowledge stays
  // readable while changes are refused.
  auto raw = l->hooks.ops.readFile(l->path);
  if (!raw) {
    if (!raw.error().Is(core::ErrNotExist))
      l->setPersistenceErrLocked(core::Errorf("read learning state: {}", raw.error()));
    // With no document the base digest stays empty, so the first save writes learning.json whole.
    return l;
  }
  auto decoded = decodeLearningDisk(*raw);
  if (!decoded) {
    l->markCorrupt(*raw, core::Errorf("decode learning state: {}", decoded.error()));
    return l;
  }
  // Must come before adoptJournal, which adds its notes to Patterns and checks them against the
  // collections taken here.
  l->adoptDocument(std::move(decoded->doc));
  if (core::Error err = l->adoptJournal(*raw)) {
    l->setPersistenceErrLocked(err);
    return l;
  }
  // Runs after the journal is merged, because persistLocked deletes the journal once learning.json
  // is written. A failure is not lost with the ignored result: persistLocked keeps it in
  // persistenceErr. With an error already set, nothing is rewritten.
  if (decoded->needsRewrite) {
    std::lock_guard lock(l->mu);
    (void)l->persistLocked();
  }
  return l;
}

// Sets the base digest and sizes that the next append relies on, even when there is no journal.
// Returns an error for an unreadable journal, a finished line that does not decode, or notes that
// break the document's rules; Patterns is then unchanged.
core::Error Learning::adoptJournal(std::string_view raw) {
  baseDigest = core::SHA256Hex(raw);
  baseBytes = raw.size();
  journalBytes = 0;
  auto journal = hooks.ops.readFile(journalPath);
  if (!journal) {
    if (journal.error().Is(core::ErrNotExist)) return {};
    return core::Errorf("read learning journal: {}", journal.error());
  }
  std::string_view rest = *journal;
  size_t end = rest.find('\n');
  learningJournalHeader header;
  if (end == std::string_view::npos || core::json::Unmarshal(rest.substr(0, end), header) ||
      header.JournalVersion != kJournalVersion || header.LearningSHA256 != baseDigest) {
    // Another learning.json's journal (learning.json was written whole
    // since, with every note it held), or one cut off in its first line:
    // it holds nothing learning.json lacks. The next append starts anew.
    return {};
  }
  // Collected apart from Patterns, so that a bad line further down leaves nothing half applied.
  std::vector<Pattern> added;
  size_t line = 1;
  // Each step drops the line just read, using the end found in the loop body. For "H\nA\nB" the
  // rest is "A\nB", then "B", which has no line end: the break skips the step and "B" stays in
  // rest.
  for (rest.remove_prefix(end + 1); !rest.empty(); rest.remove_prefix(end + 1)) {
    ++line;
    end = rest.find('\n');
    // A line without its end is an append that never finished: its
    // transaction never ended, and the marker it left makes the repair
    // settle its points.
    if (end == std::string_view::npos) break;
    learningJournalLine entry;
    if (core::Error err = core::json::Unmarshal(rest.substr(0, end), entry)) {
      return core::Errorf("decode learning journal {} line {}: {}", journalPath, line, err);
    }
    for (Pattern& p : entry.Patterns) added.push_back(std::move(p));
  }
  // Counts the finished lines only: "H\nA\nB" has 5 bytes, 1 of them left over, which gives 4.
  journalBytes = journal->size() - rest.size();
  // An unfinished line stays in the file: nothing is appended after it,
  // and the next save writes learning.json whole (which ends the journal).
  if (!rest.empty()) baseDigest.clear();
  if (added.empty()) return {};
  // The merged state is checked as a copy, so that an id found both in learning.json and in the
  // journal is caught before the members change.
  learningDisk doc;
  doc.SchemaVersion = kSchemaVersion;
  doc.Lessons = Lessons;
  // A null list becomes an empty one here, since there are notes to put into it.
  doc.Patterns = Patterns ? *Patterns : std::vector<Pattern>{};
  for (Pattern& p : added) doc.Patterns->push_back(std::move(p));
  doc.Proposals = Proposals;
  doc.Rejections = Rejections;
  if (core::Error err = checkLearningDisk(doc)) return core::Errorf("learning journal {}: {}", journalPath, err);
  Patterns = std::move(doc.Patterns);
  return {};
}

// A writeJSON hook replaces the whole step, including the file operations in hooks.ops.
core::Error Learning::writeState(const learningDisk& doc) {
  if (hooks.writeJSON) return hooks.writeJSON(path, doc, 0600);
  return persist::WriteJSON(path, doc, 0600, hooks.ops);
}

core::Result<std::string> Learning::quarantineBytes(std::string_view raw) {
  if (hooks.quarantine) return hooks.quarantine(path, raw);
  return persist::quarantineCopy(path, raw, hooks.ops);
}

// Takes mu itself, so the caller must not hold it. The copy is made first, which keeps file work
// outside the lock.
void Learning::markCorrupt(std::string_view raw, core::Error cause) {
  core::Error failure;
  if (auto copy = quarantineBytes(raw)) {
    failure = core::Errorf("{} (preserved at {})", cause, *copy);
  } else {
    // The copy failed, so the message carries both the damage and the reason no copy exists.
    failure = core::Join(cause, core::Errorf("preserve corrupt learning state: {}", copy.error()));
  }
  std::lock_guard lock(mu);
  // Joined with the earlier error, so that one from the safety marker is not lost.
  setPersistenceErrLocked(core::Join(persistenceErr, failure));
}

// Writes first and removes the journal afterwards: in the other order, a stop in between would
// lose the notes held only there. A failure becomes the sticky error and leaves the journal in
// place.
core::Error Learning::persistLocked() {
  if (persistenceErr) return persistenceErr;
  learningDisk doc;
  doc.SchemaVersion = kSchemaVersion;
  doc.Lessons = Lessons;
  doc.Patterns = Patterns;
  doc.Proposals = Proposals;
  doc.Rejections = Rejections;
  if (core::Error err = writeState(doc)) {
    setPersistenceErrLocked(core::Errorf("save learning state: {}", err));
    return persistenceErr;
  }
  // learning.json holds every note now: the journal continues it no more
  // (one left behind names the learning.json before, and is not read).
  baseDigest.clear();
  // Read back because the digest must match the bytes on disk. If that fails, or a writeJSON hook
  // is set, the digest stays empty and the next save is whole again.
  if (!hooks.writeJSON) {
    if (auto written = hooks.ops.readFile(path)) {
      baseDigest = core::SHA256Hex(*written);
      baseBytes = written->size();
    }
  }
  // journalBytes is 0 also for a journal that adoptJournal passed over, so the file itself is
  // looked for too.
  if (journalBytes > 0 || hooks.ops.stat(journalPath)) (void)hooks.ops.remove(journalPath);
  journalBytes = 0;
  return {};
}

// Appends while the journal fits within the size of learning.json: with 1000 base bytes and 900 in
// the journal, 80 more are appended, but 120 more would make 1020 and cause a whole write.
// Anything that stands in the way of appending also ends in persistLocked.
core::Error Learning::persistAddedPatternsLocked(size_t added) {
  if (persistenceErr) return persistenceErr;
  // An empty digest means the base is unknown, so a journal could not be tied to it; a count of 0
  // or above the list's size has no matching tail.
  if (baseDigest.empty() || !Patterns || added == 0 || added > Patterns->size()) return persistLocked();
  learningJournalLine entry;
  // Takes the tail: with 10 notes and added at 2, those at index 8 and 9.
  entry.Patterns.assign(Patterns->end() - static_cast<std::ptrdiff_t>(added), Patterns->end());
  std::string bytes;
  // A new journal gets its header in the same write as its first entry.
  if (journalBytes == 0) {
    if (core::json::AppendMarshal(bytes, learningJournalHeader{kJournalVersion, baseDigest})) return persistLocked();
    bytes += '\n';
  }
  if (core::json::AppendMarshal(bytes, entry)) return persistLocked();
  // The line end marks the entry as finished; adoptJournal ignores a last line without it.
  bytes += '\n';
  // The journal as large as learning.json: written whole again, so that
  // the journal is at most one learning.json long.
  if (journalBytes + bytes.size() > baseBytes) return persistLocked();
  core::Error err;
  if (journalBytes == 0) {
    // A journal left from before names another learning.json.
    (void)hooks.ops.remove(journalPath);
    err = persist::createExclusive(journalPath, bytes, 0600, hooks.ops);
  } else if (auto file = hooks.ops.openAppend(journalPath)) {
    err = (*file)->Write(bytes);
    // Flushed before success is reported, since learning.json does not hold these notes yet.
    if (!err) err = (*file)->Sync();
    // Closes in every case, but its error counts only when the write and flush succeeded.
    if (core::Error cerr = (*file)->Close(); !err) err = cerr;
  } else {
    err = file.error();
  }
  // A journal that cannot be written leaves the change to the whole write,
  // which holds it and every line before it.
  if (err) return persistLocked();
  // Raised only after the append succeeded. The digest stays as it is, because learning.json did
  // not change.
  journalBytes += bytes.size();
  return {};
}

// Setting an empty error, as loading does when there is no marker, leaves the flag alone. The
// release store pairs with the acquire loads that read the flag without mu.
void Learning::setPersistenceErrLocked(core::Error err) {
  persistenceErr = std::move(err);
  if (persistenceErr) unhealthy.store(true, std::memory_order_release);
}

// The sticky error comes first; an armed transaction is reported only while there is none, and
// that report ends with the transaction.
core::Error Learning::persistenceErrorLocked() const {
  if (persistenceErr) return persistenceErr;
  if (!activeTxnToken.empty()) {
    return core::Errorf("learning cross-store transaction {} is still in progress", core::Quote(activeTxnOperation));
  }
  return {};
}

// Takes mu, which is not recursive: code that holds it must call persistenceErrorLocked instead.
core::Error Learning::PersistenceError() const {
  std::lock_guard lock(mu);
  return persistenceErrorLocked();
}

core::Error Learning::requireHealthy() const {
  if (core::Error err = PersistenceError()) return core::Errorf("learning persistence is unhealthy: {}", err);
  return {};
}

// Polls instead of blocking on the lock, so that the end of ctx can stop the wait. The first try
// comes before ctx is looked at, so a free lock is granted even then.
influenceRead Learning::beginInfluenceReadContext(const core::Context& ctx) {
  while (true) {
    if (mutationMu.try_lock_shared()) {
      // Takes over the lock just acquired, so the refusal below gives it back through the
      // destructor. Health is read after locking because a change may have failed during the wait.
      influenceRead read(&mutationMu);
      // With the read side held no transaction can be armed (arming needs
      // the write side), so health is the sticky error alone.
      if (unhealthy.load(std::memory_order_acquire)) return {};
      return read;
    }
    // Returns true when ctx has ended, and the reader then gets an empty read that holds no lock.
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return {};
  }
}

}  // namespace vemo::learning
