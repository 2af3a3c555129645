/*
 * Keeps a JSON file in the data folder that names lessons and notes whose vectors must be computed
 * again, and works through it. The list functions read and rewrite the whole file under one mutex,
 * so that no change falls between a read and its write. EmbedListedEntries takes the entries in
 * order: Learning::ReembedListed embeds the current text and writes the point, and only then is
 * the entry dropped from the file, so an interrupted run leaves the rest for a later one. A
 * damaged list is moved aside rather than used.
 */
#include "internal/learning/reembed_list.h"

#include <algorithm>
#include <mutex>

#include "internal/core/context.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/learning/learning.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/transaction.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/store/store.h"

namespace vemo::learning {

namespace {

// The form on disk. Version 1 is the one written and the one accepted; a list with another number
// counts as damaged.
struct reembedListDisk {
  int64_t SchemaVersion = 1;
  std::vector<ReembedEntry> Entries;
};

}  // namespace
}  // namespace vemo::learning

namespace vemo::core::json {
// A specialization has to stand in the namespace of its template, which is why vemo::learning is
// closed above and opened again below. The key names are the file's format: with other names, a
// list written earlier would no longer be understood.
template <>
struct Record<learning::ReembedEntry> {
  using T = learning::ReembedEntry;
  static constexpr std::string_view Name = "ReembedEntry";
  static auto Fields() { return std::tuple{Field("kind", &T::Kind), Field("id", &T::ID)}; }
};
template <>
struct Record<learning::reembedListDisk> {
  using T = learning::reembedListDisk;
  static constexpr std::string_view Name = "reembedListDisk";
  static auto Fields() { return std::tuple{Field("schema_version", &T::SchemaVersion), Field("entries", &T::Entries)}; }
};
}  // namespace vemo::core::json

namespace vemo::learning {

namespace {

// The list's changes within this process: the repair at a start and the job
// of an earlier server cycle may meet.
std::mutex& reembedListMu() {
  static std::mutex mu;
  return mu;
}

// What the list's file holds, as read.
struct listFile {
  std::vector<ReembedEntry> entries;
  // Others than its owner may read it (an older write, or a copy put in
  // place by hand): the next change writes it again, mode 0600.
  bool loose = false;
};

// The list's bytes. The operating system's read is replaced by an open
// that never follows a link and takes nothing but a regular file: a list
// that is a link (to a file anywhere) is refused unread, as a damaged one
// is, and never copied into the data folder. The read slot of a simulated
// disk (tests) is used as it is; such a disk has no links.
core::Result<std::string> readListBytes(const std::string& path, const persist::fileOps& ops, bool& loose) {
  // Compares the types of the stored callables, so a simulated read has to be of another type than
  // the operating system's to be used. On that path loose keeps the caller's value.
  if (ops.readFile.target_type() != persist::osFileOps().readFile.target_type()) return ops.readFile(path);
  auto opened = platform::OpenRegularNoFollow(path);
  if (!opened) return std::unexpected(opened.error());
  // Tests the permission bits of group and others: 0644 leaves 044 and is loose, 0600 leaves 0 and
  // is not.
  loose = (opened->info.Perm() & 077) != 0;
  return opened->file.ReadAll();
}

// The caller holds reembedListMu. A missing file is an empty list, not an error. Failures come in
// two sorts that callers tell apart: damage, marked with ErrReembedListDamaged, which may be set
// aside, and the rest, where the file is left as it is.
core::Result<listFile> readLocked(const std::string& dataDir, const persist::fileOps& ops) {
  const std::string path = ReembedListPath(dataDir);
  listFile out;
  auto raw = readListBytes(path, ops, out.loose);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return out;
    // A link in the list's place is damage to set aside; a folder or a
    // device there is left for the person, as any file that cannot be read.
    if (auto named = platform::Lstat(path); raw.error().Is(platform::ErrNotRegular) && named && named->IsSymlink()) {
      return std::unexpected(
          core::Errorf("{} ({}): it is a link, not a file, so it was not read", ErrReembedListDamaged, path));
    }
    return std::unexpected(core::Errorf("read {}: {}", path, raw.error()));
  }
  reembedListDisk disk;
  core::Error err = core::json::Unmarshal(*raw, disk);
  if (!err && disk.SchemaVersion != 1) err = core::Errorf("unsupported schema version {}", disk.SchemaVersion);
  if (!err) {
    // One bad entry condemns the whole list. Skipping it would let the next write drop it without
    // a word.
    for (const ReembedEntry& e : disk.Entries) {
      if ((e.Kind != kReembedLesson && e.Kind != kReembedNote) || e.ID.empty()) {
        err = core::NewError("an entry names no lesson or note");
        break;
      }
    }
  }
  if (err) return std::unexpected(core::Errorf("{} ({}): {}", ErrReembedListDamaged, path, err.message()));
  out.entries = std::move(disk.Entries);
  return out;
}

// The caller holds reembedListMu. An empty list is stored as no file at all, matching how
// readLocked reads a missing one, and removing a file that is already gone counts as success.
core::Error writeLocked(const std::string& dataDir, const std::vector<ReembedEntry>& entries,
                        const persist::fileOps& ops) {
  const std::string path = ReembedListPath(dataDir);
  if (entries.empty()) {
    core::Error err = persist::removeDurable(path, ops);
    if (err && !err.Is(core::ErrNotExist)) return core::Errorf("remove {}: {}", path, err);
    return {};
  }
  if (core::Error err = persist::WriteJSON(path, reembedListDisk{1, entries}, 0600, ops)) {
    return core::Errorf("write {}: {}", path, err);
  }
  return {};
}

}  // namespace

std::string ReembedListPath(const std::string& dataDir) {
  return core::filepath::Join(dataDir, std::string(kReembedListFile));
}

core::Result<std::vector<ReembedEntry>> ReadReembedList(const std::string& dataDir, const persist::fileOps& ops) {
  std::lock_guard lock(reembedListMu());
  auto listed = readLocked(dataDir, persist::withOSDefaults(ops));
  if (!listed) return std::unexpected(listed.error());
  return std::move(listed->entries);
}

// Appends what is not listed yet and keeps the order. With lesson a listed, adding lesson a, note
// b and note b gives lesson a, note b. A damaged list is reported and not overwritten.
core::Error AddToReembedList(const std::string& dataDir, const std::vector<ReembedEntry>& entries,
                             const persist::fileOps& ops) {
  const persist::fileOps all = persist::withOSDefaults(ops);
  std::lock_guard lock(reembedListMu());
  auto listed = readLocked(dataDir, all);
  if (!listed) return listed.error();
  std::vector<ReembedEntry>& now = listed->entries;
  const size_t before = now.size();
  for (const ReembedEntry& e : entries) {
    // Searches the growing list, so repeats within the new entries are caught as well.
    if (std::find(now.begin(), now.end(), e) == now.end()) now.push_back(e);
  }
  // Without a new entry the file is written only to tighten its permissions.
  if (now.size() == before && !listed->loose) return {};
  return writeLocked(dataDir, now, all);
}

// Dropping an entry that is not listed is no error, and dropping the last one removes the file
// through writeLocked.
core::Error DropFromReembedList(const std::string& dataDir, const ReembedEntry& entry, const persist::fileOps& ops) {
  const persist::fileOps all = persist::withOSDefaults(ops);
  std::lock_guard lock(reembedListMu());
  auto listed = readLocked(dataDir, all);
  if (!listed) return listed.error();
  std::vector<ReembedEntry>& now = listed->entries;
  const size_t before = now.size();
  std::erase(now, entry);
  if (now.size() == before && !listed->loose) return {};
  return writeLocked(dataDir, now, all);
}

// Returns the path the damaged list now has, or an empty string when the list reads well or is
// missing. Damage is checked again here under the lock, because the list may have changed since
// the caller read it. Other read failures are returned and the file stays in place.
core::Result<std::string> SetAsideReembedList(const std::string& dataDir, const persist::fileOps& ops) {
  const persist::fileOps all = persist::withOSDefaults(ops);
  std::lock_guard lock(reembedListMu());
  auto listed = readLocked(dataDir, all);
  if (listed) return std::string();
  if (!listed.error().Is(ErrReembedListDamaged)) return std::unexpected(listed.error());
  const std::string path = ReembedListPath(dataDir);
  bool loose = false;
  // Read again because readLocked gives back only an error for a damaged list, and the copy needs
  // the raw bytes.
  auto raw = readListBytes(path, all, loose);
  if (!raw && !raw.error().Is(platform::ErrNotRegular)) {
    return std::unexpected(core::Errorf("read {}: {}", path, raw.error()));
  }
  if (!raw) {
    // A link is moved aside as it is, under a name of its own, and never
    // read: what it points to stays where it is.
    const std::string dir = core::filepath::Dir(path);
    // The temporary file only claims a free name; the rename then puts the link in its place. If
    // the rename fails, the placeholder is removed again.
    auto reserved = all.createTmp(dir, core::filepath::Base(path) + ".corrupt-copy-*");
    if (!reserved) return std::unexpected(core::Errorf("set {} aside: {}", path, reserved.error()));
    const std::string aside = (*reserved)->Name();
    (void)(*reserved)->Close();
    if (core::Error err = all.rename(path, aside)) {
      (void)all.remove(aside);
      return std::unexpected(core::Errorf("set {} aside: {}", path, err));
    }
    return aside;
  }
  // The copy must exist before the original goes. When the removal fails, both remain and nothing
  // is lost.
  auto copy = persist::quarantineCopy(path, *raw, all);
  if (!copy) return std::unexpected(copy.error());
  if (core::Error err = persist::removeDurable(path, all); err && !err.Is(core::ErrNotExist)) {
    return std::unexpected(core::Errorf("remove {}: {}", path, err));
  }
  return *copy;
}

// Computes one entry's vector from its current text and writes its point. The list is not touched;
// dropping the entry is up to the caller. An error marked ErrReembedNotEmbedded means that no
// vector came back, which EmbedListedEntries takes as a reason to wait and try again.
core::Result<Learning::ReembedOutcome> Learning::ReembedListed(const core::Context& ctx, const ReembedEntry& entry) {
  const bool lesson = entry.Kind == kReembedLesson;
  if (!lesson && entry.Kind != kReembedNote) {
    return std::unexpected(core::Errorf("embed {} again: not a lesson or note", core::Quote(entry.Kind)));
  }
  const std::string docID = lesson ? lessonDocID(entry.ID) : patternDocID(entry.ID);
  // The text the point's vector embeds and the point without its vector,
  // as learning.json holds the entry now; none when it is gone.
  struct current {
    std::string text;
    store::Point point;
  };
  // Locks mu on its own, so it can be called both without a lock and under mutationMu, the same
  // order of locks as in Resolve.
  auto read = [&]() -> std::optional<current> {
    std::lock_guard lock(mu);
    if (lesson) {
      if (!Lessons) return std::nullopt;
      for (const Lesson& l : *Lessons) {
        // The vector stays empty here and is filled in once the model has answered.
        if (l.ID == entry.ID) return current{l.Text, lessonPoint(l, {})};
      }
      return std::nullopt;
    }
    const std::ptrdiff_t at = findPatternLocked(entry.ID);
    if (at < 0) return std::nullopt;
    const Pattern& n = (*Patterns)[static_cast<size_t>(at)];
    // Has to be the same text that approvePatternProposal embeds.
    current c{n.Topic + "\n" + n.Text, {}};
    c.point.ID = n.ID;
    c.point.Payload = patternPayload(n);
    return c;
  };
  if (!LLM) return std::unexpected(core::Errorf("embed {} again: no model client is configured", docID));
  if (!Store) return std::unexpected(core::Errorf("embed {} again: no vector store is configured", docID));
  for (;;) {
    std::optional<current> want = read();
    if (!want) return ReembedOutcome::Gone;
    // The limit holds for a single attempt; when the text changed and the loop goes round, the
    // next embedding gets a new one.
    auto bounded = core::WithTimeout(ctx, kReembedBound);
    auto vec = LLM->Embed(bounded.ctx, want->text);
    bounded.cancel();
    if (!vec) return std::unexpected(core::Errorf("embed {} again: {}: {}", docID, ErrReembedNotEmbedded, vec.error()));

    // Taken only after the embedding, so a slow model does not hold up approvals, and released
    // with each pass of the loop.
    std::lock_guard write(mutationMu);
    if (core::Error err = requireHealthy()) return std::unexpected(err);
    std::optional<current> now = read();
    if (!now) return ReembedOutcome::Gone;
    // Changed while it was embedded: its new text is embedded instead.
    if (now->text != want->text) continue;
    // Only the vector is from before the lock. The rest of the point comes from the second read,
    // so a change that left the text alone is still written up to date.
    now->point.Vector = std::move(*vec);
    if (core::Error err = restoreLearningPoints(*Store, docID, {now->point})) {
      return std::unexpected(core::Errorf("write the point of {}: {}", docID, err));
    }
    return ReembedOutcome::Stored;
  }
}

// Handles one entry at a time and stops at the first error that waiting cannot cure; what was not
// finished stays in the file. The time modelWait limits how long the model may go without a
// success, not the length of the run.
ReembedRun EmbedListedEntries(const core::Context& ctx, Learning& store, std::chrono::milliseconds modelWait,
                              const ReembedRunHooks& hooks) {
  ReembedRun out;
  const std::string dataDir = store.DataDir();
  auto say = [&](std::string_view line) {
    if (hooks.log) hooks.log(line);
  };
  // Read once: entries added to the file during the run are neither handled nor counted in it.
  auto listed = ReadReembedList(dataDir);
  if (!listed) {
    if (!listed.error().Is(ErrReembedListDamaged)) {
      out.err = listed.error();
      return out;
    }
    auto copy = SetAsideReembedList(dataDir);
    if (!copy) {
      out.err = core::Errorf("{}; setting it aside failed: {}", listed.error(), copy.error());
      return out;
    }
    out.setAside = *copy;
    out.err = core::Errorf(
        "{}; it was set aside at {}. Repair the library to find the lessons and notes that need a new embedding again.",
        listed.error(), *copy);
    say(out.err.message());
    return out;
  }
  const int64_t total = static_cast<int64_t>(listed->size());
  bool waiting = false;
  // Calls the hook only when the state changes, so repeated tries do not report the same waiting
  // again.
  auto setWaiting = [&](bool on) {
    if (on != waiting && hooks.waiting) hooks.waiting(on);
    waiting = on;
  };
  // Nothing is changed before the first embedding answers.
  setWaiting(true);
  auto deadline = std::chrono::steady_clock::now() + modelWait;
  bool announced = false;
  size_t next = 0;
  while (next < listed->size()) {
    const ReembedEntry& e = (*listed)[next];
    auto r = store.ReembedListed(ctx, e);
    if (!r) {
      // Asked first, because an ended context can make the embedding fail too and would otherwise
      // be reported as a model that does not answer.
      if (core::Error err = ctx.Err()) {
        out.err = err;
        break;
      }
      if (!r.error().Is(ErrReembedNotEmbedded)) {
        out.err = r.error();
        break;
      }
      // Checked only after a failed try, so an entry gets at least one attempt even with a
      // modelWait of zero. With five listed and two done, the message names 5 - 2 = 3.
      if (std::chrono::steady_clock::now() >= deadline) {
        out.err = core::Errorf(
            "the local AI did not answer, so {} of the lessons and notes that need a new embedding were not embedded "
            "again yet; they stay listed and are tried at the next start: {}",
            listed->size() - next, r.error());
        break;
      }
      if (!announced) say("waiting for the local AI to start");
      announced = true;
      setWaiting(true);
      if (core::Error err = core::Sleep(ctx, hooks.poll)) {
        out.err = err;
        break;
      }
      // Tries the same entry again, as next has not moved.
      continue;
    }
    setWaiting(false);
    // Comes after the point is written. Stopping in between costs only a second embedding in a
    // later run, while the other order could lose the entry. If the drop fails, the entry is not
    // counted as stored and is included in left.
    if (core::Error err = DropFromReembedList(dataDir, e)) {
      out.err = err;
      break;
    }
    const std::string what = std::string(e.Kind) + " " + e.ID;
    if (*r == Learning::ReembedOutcome::Stored) {
      ++out.stored;
      say("embedded again: " + what);
    } else {
      ++out.gone;
      say("removed meanwhile, dropped from the list: " + what);
    }
    ++next;
    if (hooks.progress) hooks.progress(static_cast<int64_t>(next), total);
    // Each finished entry starts the wait anew, so a long list with a slow but answering model is
    // not cut off.
    deadline = std::chrono::steady_clock::now() + modelWait;
  }
  setWaiting(false);
  // Includes the entry the run stopped at: failing on the third of five leaves next at 2 and left
  // at 3.
  out.left = listed->size() - next;
  return out;
}

}  // namespace vemo::learning
