#include "internal/learning/learning_repair.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/indexer/ids.h"
#include "internal/learning/learning.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/reembed_list.h"
#include "internal/learning/transaction.h"
#include "internal/store/store.h"

namespace vemo::learning {

// What the repair needs of Learning beyond its public operations: a load of
// learning.json that the safety marker does not refuse (the repair has read
// the marker itself), and the removals' in-memory steps with the store's own
// save.
struct learningRepairAccess {
  // learning.json as the ordinary load reads it, without the marker check,
  // the quarantine of a damaged file or the migration rewrite: a file that
  // cannot be read or decoded is an error and stays as it is. A missing file
  // is an empty store.
  static core::Result<std::shared_ptr<Learning>> load(const std::string& dataDir, persist::fileOps ops) {
    learningHooks hooks;
    hooks.ops = std::move(ops);
    std::shared_ptr<Learning> l = Learning::newUnloaded(dataDir, nullptr, nullptr, std::move(hooks));
    auto raw = l->hooks.ops.readFile(l->path);
    if (!raw) {
      if (raw.error().Is(core::ErrNotExist)) return l;
      return std::unexpected(core::Errorf("read learning state: {}", raw.error()));
    }
    auto decoded = decodeLearningDisk(*raw);
    if (!decoded) return std::unexpected(core::Errorf("decode learning state: {}", decoded.error()));
    l->adoptDocument(std::move(decoded->doc));
    if (core::Error err = l->adoptJournal(*raw)) return std::unexpected(err);
    return l;
  }

  static std::vector<Lesson> lessons(const Learning& l) {
    std::lock_guard lock(l.mu);
    return l.Lessons ? *l.Lessons : std::vector<Lesson>{};
  }
  static std::vector<Pattern> patterns(const Learning& l) {
    std::lock_guard lock(l.mu);
    return l.Patterns ? *l.Patterns : std::vector<Pattern>{};
  }

  // Removes the lessons and notes named (a note as its rejection would,
  // tombstone included) and saves learning.json once.
  static core::Error removeAndSave(Learning& l, const std::vector<std::string>& lessonIDs,
                                   const std::vector<Pattern>& notes) {
    std::lock_guard lock(l.mu);
    for (const std::string& id : lessonIDs) l.removeLessonLocked(id);
    for (const Pattern& note : notes) {
      PatternRemovalOutcome ignored;
      l.removePatternLocked(note.ID, Learning::candidateRejection(note, ignored));
    }
    return l.persistLocked();
  }
};

namespace {

// One lesson or note as learning.json holds it, with the point it writes.
struct entry {
  bool lesson = true;
  std::string id;
  std::string docID;
  std::string label;  // for the report
  store::PayloadMap payload;
  Pattern note;  // notes only: a completed removal leaves its tombstone
};

// The payload keys the repair compares: every key the entry's own point
// builder writes, except a note's "date", which is the day it was written
// and not part of the note.
std::vector<std::string> comparedKeys(const store::PayloadMap& builderPayload) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : builderPayload) {
    if (k != indexer::payload::Date) keys.push_back(k);
  }
  return keys;
}

std::string shortText(std::string_view s) {
  std::string_view t = core::TrimSpace(s);
  std::string_view cut = core::TruncateRunes(t, 60);
  return core::Quote(cut.size() < t.size() ? std::string(cut) + "\u2026" : std::string(cut));
}

entry lessonEntry(const Lesson& l) {
  entry e;
  e.lesson = true;
  e.id = l.ID;
  e.docID = lessonDocID(l.ID);
  e.label = "lesson " + shortText(l.Text) + " (" + l.ID + ")";
  e.payload = lessonPoint(l, {}).Payload;
  return e;
}

entry noteEntry(const Pattern& n) {
  entry e;
  e.lesson = false;
  e.id = n.ID;
  e.docID = patternDocID(n.ID);
  e.label = "working-knowledge note " + shortText(n.Topic) + " (" + n.ID + ")";
  e.payload = patternPayload(n);
  e.payload.erase(std::string(indexer::payload::Date));
  e.note = n;
  return e;
}

// The keys whose values differ; an absent key reads as null, as the store
// may leave out a null.
std::vector<std::string> differingKeys(const store::PayloadMap& want, const store::PayloadMap& have) {
  static const core::json::Value null;
  std::vector<std::string> out;
  for (const auto& [k, v] : want) {
    auto it = have.find(k);
    if (!(v == (it == have.end() ? null : it->second))) out.push_back(k);
  }
  return out;
}

std::string count(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The marker files as found: the marker (raw and decoded) and the
// ".clearing-" files of unfinished removals (full paths, each decoded).
struct markerState {
  std::string path;
  std::optional<std::string> raw;
  learningUnsafeMarker marker;
  bool empty = false;  // a marker file without content
  std::vector<std::string> leftovers;
};

// A marker file created but never written (or whose bytes a power cut
// took): nothing in it but zero bytes and white space.
bool armingCutShort(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(),
                     [](char c) { return c == '\0' || core::IsSpace(static_cast<unsigned char>(c)); });
}

// The way out of a stop that trying again can fix once what check names is
// put right.
std::string thenRepairAgain(std::string_view check) {
  return fmt::format("{}, then press Repair the library (or close VE MO and run vemo --repair-library in a "
                     "terminal).",
                     check);
}

// A marker this version cannot check was written by another version: only
// one that knows its form can tell what was cut short, so repairing again
// here cannot help.
constexpr std::string_view kOtherVersionWayOut =
    "Another version of VE MO wrote it, and only a version that knows it can tell what change was cut short. "
    "This version's repair stops here each time it runs: start the version of VE MO that wrote it (usually the "
    "newer one you used last) and let it repair the library.";

constexpr std::string_view kMayReadFolder = "Check that the account VE MO runs as may read the data folder";
constexpr std::string_view kFreeSpace =
    "Check that the disk of the data folder has free space and that VE MO may write there";

// Reads the marker and lists its leftovers; an error is a sentence for the
// person (nothing can be proved then) that ends with what helps.
core::Result<markerState> readMarkers(const std::string& dataDir, const persist::fileOps& ops) {
  markerState s;
  s.path = core::filepath::Join(dataDir, kUnsafeMarkerFile);
  auto raw = ops.readFile(s.path);
  if (raw && armingCutShort(*raw)) {
    // The marker is flushed and read back before the vector store is
    // touched: an empty one is an arming that never got that far, and
    // tells nothing about what was in flight.
    s.raw = std::move(*raw);
    s.empty = true;
  } else if (raw) {
    auto m = decodeLearningUnsafeMarker(*raw);
    if (!m) {
      return std::unexpected(core::Errorf(
          "The learning safety marker {} is in a form this version cannot check ({}); nothing was changed. {}", s.path,
          m.error(), kOtherVersionWayOut));
    }
    s.raw = std::move(*raw);
    s.marker = std::move(*m);
  } else if (!raw.error().Is(core::ErrNotExist)) {
    return std::unexpected(
        core::Errorf("The learning safety marker {} cannot be read ({}); nothing was changed. {}", s.path, raw.error(),
                     thenRepairAgain(kMayReadFolder)));
  }
  auto names = ops.readDir(dataDir);
  if (!names) {
    if (names.error().Is(core::ErrNotExist)) return s;
    return std::unexpected(
        core::Errorf("The data folder {} cannot be listed ({}); nothing was changed. {}", dataDir, names.error(),
                     thenRepairAgain(kMayReadFolder)));
  }
  const std::string prefix = std::string(kUnsafeMarkerFile) + std::string(kClearingInfix);
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string full = core::filepath::Join(dataDir, name);
    // A detached marker is a whole marker moved aside; one that does not
    // read as such is not ours to remove.
    auto bytes = ops.readFile(full);
    if (!bytes) {
      return std::unexpected(core::Errorf("The unfinished marker removal {} cannot be read ({}); nothing was changed. {}",
                                          full, bytes.error(), thenRepairAgain(kMayReadFolder)));
    }
    if (auto m = decodeLearningUnsafeMarker(*bytes); !m) {
      return std::unexpected(core::Errorf(
          "The unfinished marker removal {} is in a form this version cannot check ({}); nothing was changed. {}", full,
          m.error(), kOtherVersionWayOut));
    }
    s.leftovers.push_back(full);
  }
  return s;
}

// The id of the entry whose removal the operation names, or empty.
std::string removalOf(std::string_view operation, std::string_view prefix) {
  if (!operation.starts_with(prefix)) return {};
  return std::string(operation.substr(prefix.size()));
}

// Removes the marker files and flushes their folder, so that a power cut
// cannot bring a removed marker back after the repair reported it gone.
core::Error removeMarkers(const std::string& dataDir, const markerState& s, const persist::fileOps& ops) {
  if (s.raw) {
    // Nothing else writes the marker while the repair runs; a marker that
    // changed all the same was armed by someone else and stays.
    auto now = ops.readFile(s.path);
    if (!now) return core::Errorf("read learning safety marker again: {}", now.error());
    if (*now != *s.raw) return core::NewError("the learning safety marker changed while the repair ran");
    if (core::Error err = persist::removeDurable(s.path, ops)) return err;
  }
  for (const std::string& leftover : s.leftovers) {
    if (core::Error err = persist::removeDurable(leftover, ops)) return err;
  }
  auto dir = ops.openDir(dataDir);
  if (!dir) return core::Errorf("open data folder to flush: {}", dir.error());
  if (core::Error err = (*dir)->Sync()) {
    (void)(*dir)->Close();
    return core::Errorf("flush data folder: {}", err);
  }
  if (core::Error err = (*dir)->Close()) return core::Errorf("close data folder: {}", err);
  return {};
}

// The payload keys that carry the text a point's vector embeds: while they
// hold the entry's text, the stored vector is still the entry's embedding.
const std::vector<std::string>& embeddedKeys(bool lesson) {
  static const std::vector<std::string> lessonKeys{"text"};
  static const std::vector<std::string> noteKeys{"text", "title"};
  return lesson ? lessonKeys : noteKeys;
}

bool holdsEmbeddedText(const entry& e, const store::PayloadMap& have) {
  static const core::json::Value null;
  for (const std::string& k : embeddedKeys(e.lesson)) {
    auto want = e.payload.find(k);
    auto it = have.find(k);
    if (want == e.payload.end() || !(want->second == (it == have.end() ? null : it->second))) return false;
  }
  return true;
}

// The learned points, by doc id, with the keys the builders write.
struct learnedPoints {
  std::map<std::string, std::vector<store::PayloadMap>> byDoc;
  std::vector<std::string> unnamed;  // the level of each point without a doc id
};

// What the repair will change.
struct repairPlan {
  std::vector<std::string> orphans;  // doc ids of points without an entry
  std::vector<std::string> orphanLabels;  // each in words, as orphanLabel gives it
  // Entries whose point holds their text: the point goes back with the
  // entry's payload and the stored vector.
  std::vector<std::pair<const entry*, store::Point>> restore;
  std::vector<const entry*> reembed;  // no point, or only points of another text
  std::vector<std::string> removeLessons;
  std::vector<Pattern> removeNotes;

  bool changes() const {
    return !orphans.empty() || !restore.empty() || !reembed.empty() || !removeLessons.empty() || !removeNotes.empty();
  }
};

// The found lines of the marker files.
void describeMarkers(const markerState& markers, LearningRepair& out) {
  if (markers.empty) {
    out.found.push_back(
        "The learning safety marker is empty: a change stopped while arming it, before it touched "
        "the vector store; every lesson and note was compared.");
  } else if (markers.raw) {
    if (out.operation.empty()) {
      std::string reason(core::TrimSpace(markers.marker.Reason));
      out.found.push_back("The learning safety marker does not say which change was in progress" +
                          (reason.empty() ? std::string() : " (" + reason + ")") +
                          "; every lesson and note was compared.");
    } else {
      out.found.push_back("The learning change " + core::Quote(out.operation) + " did not complete.");
    }
  }
  for (const std::string& leftover : markers.leftovers) {
    out.found.push_back("An unfinished removal of the learning safety marker was left at " + leftover + ".");
  }
}

std::vector<entry> entriesOf(const Learning& learning) {
  std::vector<entry> entries;
  for (const Lesson& l : learningRepairAccess::lessons(learning)) entries.push_back(lessonEntry(l));
  for (const Pattern& n : learningRepairAccess::patterns(learning)) entries.push_back(noteEntry(n));
  return entries;
}

core::Result<learnedPoints> readLearnedPoints(const store::Client& store) {
  learnedPoints out;
  for (auto [level, keys] : {std::pair{indexer::LevelLesson, comparedKeys(lessonPoint(Lesson{}, {}).Payload)},
                             std::pair{indexer::LevelPattern, comparedKeys(patternPayload(Pattern{}))}}) {
    core::Error err = store.EachPayloadPage(level, keys, [&](std::vector<store::PayloadMap>& page) -> core::Error {
      for (store::PayloadMap& p : page) {
        auto it = p.find(std::string(indexer::payload::DocID));
        if (it == p.end() || !it->second.IsString() || it->second.String().empty()) {
          out.unnamed.emplace_back(level);
          continue;
        }
        std::string docID = it->second.String();
        out.byDoc[docID].push_back(std::move(p));
      }
      return {};
    });
    if (err) return std::unexpected(err);
  }
  return out;
}

// The point to write back for an entry whose stored points differ from it:
// a stored point that still holds its text, with the entry's payload; none
// when every stored point holds another text.
core::Result<std::optional<store::Point>> restorablePoint(const store::Client& store, const entry& e) {
  auto stored = store.DocPoints(e.docID);
  if (!stored) return std::unexpected(stored.error());
  for (store::Point& p : *stored) {
    if (p.Vector.empty() || !holdsEmbeddedText(e, p.Payload)) continue;
    store::Point out;
    out.ID = e.id;
    out.Vector = std::move(p.Vector);
    out.Payload = e.lesson ? e.payload : patternPayload(e.note);
    return std::optional<store::Point>(std::move(out));
  }
  return std::optional<store::Point>();
}

// Lines of one kind, one per lesson or note when there are a few; beyond
// that one line with their count (counted holds "{}"): a repair after a power
// cut may find hundreds, and the report reads by numbers, never by a line per
// id.
constexpr size_t kLinesPerKind = 5;
void addCounted(std::vector<std::string>& to, const std::vector<std::string>& lines,
                fmt::format_string<size_t> counted) {
  if (lines.size() <= kLinesPerKind) {
    to.insert(to.end(), lines.begin(), lines.end());
  } else {
    to.push_back(fmt::format(counted, lines.size()));
  }
}

// A point without an entry (a lesson or note deleted, or an add cut short),
// in words from what it holds, as the report names it (never by its id):
// "lesson "…"", "working-knowledge note "…"".
std::string orphanLabel(const std::vector<store::PayloadMap>& points) {
  auto text = [](const store::PayloadMap& p, const char* key) -> std::string_view {
    auto it = p.find(key);
    return it != p.end() && it->second.IsString() ? std::string_view(it->second.String()) : std::string_view();
  };
  for (const store::PayloadMap& p : points) {
    const std::string_view level = text(p, "level");
    if (level == indexer::LevelLesson && !core::TrimSpace(text(p, "text")).empty()) {
      return "lesson " + shortText(text(p, "text"));
    }
    if (level == indexer::LevelPattern) {
      std::string_view topic = core::TrimPrefix(text(p, "title"), "working knowledge: ");
      if (core::TrimSpace(topic).empty()) topic = text(p, "text");
      if (!core::TrimSpace(topic).empty()) return "working-knowledge note " + shortText(topic);
    }
  }
  return "lesson or note whose point holds no text";
}

// Compares every entry with its points and plans the changes; found lines
// for every difference. Fails only when the store does not answer.
core::Result<repairPlan> planRepair(const store::Client& store, const std::vector<entry>& entries,
                                    const learnedPoints& points, const std::string& operation, LearningRepair& out) {
  repairPlan plan;
  // A removal in flight is completed only when the live marker names it: a
  // ".clearing-" file is written after the change ended (done or undone), so
  // it proves nothing about the entry.
  const std::string lessonRemoval = removalOf(operation, kOpDeleteLesson);
  const std::string noteRemoval = removalOf(operation, kOpDeleteNote);
  std::set<std::string> entryDocs;
  for (const entry& e : entries) entryDocs.insert(e.docID);
  std::vector<std::string> orphanLines, missingLines, differLines;
  for (const auto& [docID, list] : points.byDoc) {
    if (entryDocs.count(docID)) continue;
    plan.orphans.push_back(docID);
    plan.orphanLabels.push_back(orphanLabel(list));
    orphanLines.push_back("The vector store holds a point of the " + plan.orphanLabels.back() +
                          ", which is not in learning.json.");
  }
  addCounted(out.found, orphanLines,
             "The vector store holds the points of {} lessons or notes that are not in learning.json.");
  for (const std::string& level : points.unnamed) {
    out.found.push_back("A point of level " + core::Quote(level) + " has no document id.");
    out.needsPerson.push_back("A point of level " + core::Quote(level) +
                              " without a document id was left in the vector store.");
  }
  for (const entry& e : entries) {
    const std::vector<store::PayloadMap>* have = nullptr;
    if (auto it = points.byDoc.find(e.docID); it != points.byDoc.end()) have = &it->second;
    const bool removing = e.id == (e.lesson ? lessonRemoval : noteRemoval) && !e.id.empty();
    if (have == nullptr) {
      if (removing) {
        out.found.push_back("The " + e.label + " was being removed; its point is already gone.");
        if (e.lesson) {
          plan.removeLessons.push_back(e.id);
        } else {
          plan.removeNotes.push_back(e.note);
        }
        continue;
      }
      missingLines.push_back("The " + e.label + " has no point in the vector store.");
      plan.reembed.push_back(&e);
      continue;
    }
    if (removing) {
      out.found.push_back("The removal of the " + e.label +
                          " had not reached the vector store; it is kept, as it was before.");
    }
    if (have->size() != 1) {
      differLines.push_back("The " + e.label + " has " + std::to_string(have->size()) + " points instead of one.");
    } else if (std::vector<std::string> differ = differingKeys(e.payload, have->front()); !differ.empty()) {
      differLines.push_back("The point of the " + e.label + " differs from it in " + core::JoinStrings(differ, ", ") +
                            ".");
    } else {
      continue;
    }
    auto point = restorablePoint(store, e);
    if (!point) return std::unexpected(point.error());
    if (*point) {
      plan.restore.emplace_back(&e, std::move(**point));
    } else {
      plan.reembed.push_back(&e);
    }
  }
  addCounted(out.found, missingLines, "{} lessons or notes have no point in the vector store.");
  addCounted(out.found, differLines, "{} lessons or notes have points that differ from learning.json.");
  return plan;
}

// Lists the entries that need a new embedding, durably, beside those
// already listed; a list that does not decode is set aside first (the
// comparison has just found every entry out of line again).
core::Error listForEmbedding(const std::string& dataDir, const repairPlan& plan, bool listDamaged,
                             const persist::fileOps& ops, LearningRepair& out) {
  if (listDamaged) {
    auto copy = SetAsideReembedList(dataDir, ops);
    if (!copy)
      return core::Errorf("setting aside the damaged list of entries waiting for a new embedding: {}", copy.error());
    out.repaired.push_back("Set the damaged list of lessons and notes waiting for a new embedding aside at " + *copy +
                           ".");
  }
  std::vector<ReembedEntry> add;
  for (const entry* e : plan.reembed) {
    add.push_back(ReembedEntry{std::string(e->lesson ? kReembedLesson : kReembedNote), e->id});
  }
  if (core::Error err = AddToReembedList(dataDir, add, ops)) return err;
  auto listed = ReadReembedList(dataDir, ops);
  if (!listed) return listed.error();
  out.reembedListed = listed->size();
  if (!plan.reembed.empty()) {
    out.repaired.push_back("Listed " + count(plan.reembed.size(), "lesson or note", "lessons or notes") + " in " +
                           ReembedListPath(dataDir) +
                           ": each is embedded again, from its current text, once the local AI answers.");
  }
  return {};
}

// The changes of the plan, each safe to repeat: a repair cut short leaves
// the marker, and the next one finds what is still out of line.
core::Error applyPlan(const store::Client& store, Learning& learning, const std::vector<entry>& entries,
                      const repairPlan& plan, LearningRepair& out) {
  std::vector<std::string> deleted, rewritten;
  // What was done is said even when a later step fails.
  struct sayDone {
    std::vector<std::string>& deleted;
    std::vector<std::string>& rewritten;
    LearningRepair& out;
    ~sayDone() {
      addCounted(out.repaired, deleted, "Deleted the points of {} lessons or notes that are not in learning.json.");
      addCounted(out.repaired, rewritten, "Wrote the points of {} lessons or notes again from their stored embeddings.");
    }
  } say{deleted, rewritten, out};
  for (size_t i = 0; i < plan.orphans.size(); ++i) {
    if (core::Error err = store.DeleteByDoc(plan.orphans[i])) {
      return core::Errorf("Deleting the point of the {} failed ({})", plan.orphanLabels[i], err.message());
    }
    deleted.push_back("Deleted the point of the " + plan.orphanLabels[i] + ", which is not in learning.json.");
  }
  for (const auto& [e, point] : plan.restore) {
    if (core::Error err = restoreLearningPoints(store, e->docID, {point})) {
      return core::Errorf("Writing the point of the {} failed ({})", e->label, err.message());
    }
    rewritten.push_back("Wrote the point of the " + e->label + " again from its stored embedding.");
  }
  if (plan.removeLessons.empty() && plan.removeNotes.empty()) return {};
  if (core::Error err = learningRepairAccess::removeAndSave(learning, plan.removeLessons, plan.removeNotes)) {
    return core::Errorf("Saving learning.json failed ({})", err.message());
  }
  for (const entry& e : entries) {
    const bool removed =
        e.lesson ? std::find(plan.removeLessons.begin(), plan.removeLessons.end(), e.id) != plan.removeLessons.end()
                 : std::any_of(plan.removeNotes.begin(), plan.removeNotes.end(),
                               [&](const Pattern& n) { return n.ID == e.id; });
    if (removed) out.repaired.push_back("Completed the removal of the " + e.label + ".");
  }
  return {};
}

LearningRepair stopWith(LearningRepair out, std::string attention) {
  out.attention = std::move(attention);
  out.needsPerson.push_back(out.attention);
  return out;
}

}  // namespace

core::Result<LearningRepair> RepairLearningAgainstStore(const core::Context& ctx, const std::string& dataDir,
                                                        store::Client& store, bool personAsked) {
  return RepairLearningAgainstStoreWithOps(ctx, dataDir, store, personAsked, persist::osFileOps());
}

core::Result<LearningRepair> RepairLearningAgainstStoreWithOps(const core::Context& ctx, const std::string& dataDir,
                                                               store::Client& store, bool personAsked,
                                                               persist::fileOps ops) {
  if (core::TrimSpace(dataDir).empty()) return std::unexpected(core::NewError("learning repair: no data folder"));
  ops = persist::withOSDefaults(std::move(ops));
  LearningRepair out;

  // 1. The marker: what was in flight, if it says.
  auto markers = readMarkers(dataDir, ops);
  if (!markers) {
    out.markerFound = true;
    return stopWith(std::move(out), markers.error().message());
  }
  out.markerFound = markers->raw.has_value() || !markers->leftovers.empty();
  if (markers->raw && !markers->empty) out.operation = markers->marker.Operation;
  describeMarkers(*markers, out);

  // 2. learning.json as it stands, and the entries already waiting for a
  // new embedding.
  auto learning = learningRepairAccess::load(dataDir, ops);
  if (!learning) {
    // Bytes that read but do not decode are damaged (or of a form this
    // version does not know): a second run reads the same bytes.
    const bool damaged = ops.readFile(core::filepath::Join(dataDir, kLearningFile)).has_value();
    return stopWith(std::move(out),
                    "learning.json cannot be read (" + learning.error().message() +
                        "); it was left as it is and nothing was changed. " +
                        (damaged ? std::string("Repairing again gives the same result: restore the library from a "
                                               "backup (Settings, Backups), which puts back what you taught VE MO.")
                                 : thenRepairAgain(kMayReadFolder)));
  }
  const std::vector<entry> entries = entriesOf(**learning);
  bool listDamaged = false;
  if (auto listed = ReadReembedList(dataDir, ops); !listed) {
    if (!listed.error().Is(ErrReembedListDamaged)) {
      return stopWith(std::move(out), "The list of lessons and notes waiting for a new embedding cannot be read (" +
                                          listed.error().message() + "); nothing was changed in learning. " +
                                          thenRepairAgain(kMayReadFolder));
    }
    listDamaged = true;
    out.found.push_back("The list of lessons and notes waiting for a new embedding is damaged (" +
                        listed.error().message() + ").");
  }

  // 3. The learned points and the plan.
  auto points = readLearnedPoints(store);
  core::Result<repairPlan> plan = points ? planRepair(store, entries, *points, out.operation, out)
                                         : core::Result<repairPlan>(std::unexpected(points.error()));
  if (!plan) {
    return stopWith(std::move(out), "The vector store did not answer (" + plan.error().message() +
                                        "); nothing was changed in learning. " +
                                        thenRepairAgain("Check that the search index answers (VE MO starts it)"));
  }
  if (!out.markerFound && !personAsked) {
    // Nothing says a change was cut short: differences are the person's to
    // look at, not the start's to change.
    if (plan->changes()) {
      return stopWith(std::move(out),
                      "learning.json and the vector store differ although no learning change was cut short; "
                      "nothing was changed. Press Repair the library (or close VE MO and run vemo --repair-library "
                      "in a terminal) to bring them in line.");
    }
    return out;
  }
  if (core::Error err = ctx.Err()) {
    return stopWith(std::move(out), "The repair was stopped (" + err.message() + "); nothing was changed in learning. Press "
                                        "Repair the library (or close VE MO and run vemo --repair-library in a "
                                        "terminal) and let it run to its end.");
  }

  // 4. The list first: an entry that needs a new embedding is on it, durably,
  // before anything else changes and long before the marker goes.
  if (core::Error err = listForEmbedding(dataDir, *plan, listDamaged, ops, out)) {
    return stopWith(std::move(out), "Listing the lessons and notes that need a new embedding failed (" + err.message() +
                                        "); the learning safety marker stays. " + thenRepairAgain(kFreeSpace));
  }

  // 5. The changes that need no model.
  if (core::Error err = applyPlan(store, **learning, entries, *plan, out)) {
    return stopWith(std::move(out), err.message() + "; the learning safety marker stays. " +
                                        thenRepairAgain("Check that the search index answers and that the disks of "
                                                        "the data folder and the search index have free space"));
  }

  // 6. Only now the markers.
  if (out.markerFound) {
    if (core::Error err = removeMarkers(dataDir, *markers, ops)) {
      return stopWith(std::move(out), "Removing the learning safety marker failed (" + err.message() +
                                          "); the learning safety marker stays. " + thenRepairAgain(kFreeSpace));
    }
    out.markersRemoved = true;
    out.repaired.push_back("Removed the learning safety marker.");
  }
  return out;
}

core::Result<LearnedPointsCheck> ListLearningLostFromStore(const std::string& dataDir, const store::Client& store,
                                                           const persist::fileOps& given) {
  if (core::TrimSpace(dataDir).empty()) return std::unexpected(core::NewError("learning check: no data folder"));
  const persist::fileOps ops = persist::withOSDefaults(given);
  LearnedPointsCheck out;
  auto markers = readMarkers(dataDir, ops);
  if (!markers || markers->raw || !markers->leftovers.empty()) {
    out.markerFound = true;
    return out;
  }
  auto learning = learningRepairAccess::load(dataDir, ops);
  if (!learning) return std::unexpected(learning.error());
  const std::vector<entry> entries = entriesOf(**learning);
  out.entries = entries.size();

  std::set<std::string, std::less<>> pointed;
  for (std::string_view level : {indexer::LevelLesson, indexer::LevelPattern}) {
    core::Error err = store.EachPayloadPage(
        level, {std::string(indexer::payload::DocID)},
        [&](std::vector<store::PayloadMap>& page) -> core::Error {
          for (const store::PayloadMap& p : page) {
            auto it = p.find(std::string(indexer::payload::DocID));
            if (it != p.end() && it->second.IsString() && !it->second.String().empty())
              pointed.insert(it->second.String());
          }
          return {};
        },
        kLearnedCheckPage);
    if (err) {
      // A collection that is not there holds no learned points.
      const auto* status = err.As<store::StatusError>();
      if (!status || status->Status != 404) return std::unexpected(err);
    }
  }
  std::set<std::string, std::less<>> entryDocs;
  for (const entry& e : entries) {
    entryDocs.insert(e.docID);
    if (!pointed.contains(e.docID))
      out.listed.push_back(ReembedEntry{std::string(e.lesson ? kReembedLesson : kReembedNote), e.id});
  }
  for (const std::string& doc : pointed) out.unrecorded += entryDocs.contains(doc) ? 0 : 1;
  if (out.listed.empty()) return out;

  if (auto listed = ReadReembedList(dataDir, ops); !listed && listed.error().Is(ErrReembedListDamaged)) {
    // The list is rebuilt from what is found now: the person's repair
    // finds any other entry again.
    auto copy = SetAsideReembedList(dataDir, ops);
    if (!copy) return std::unexpected(copy.error());
    out.setAside = *copy;
  }
  if (core::Error err = AddToReembedList(dataDir, out.listed, ops)) return std::unexpected(err);
  return out;
}

}  // namespace vemo::learning
