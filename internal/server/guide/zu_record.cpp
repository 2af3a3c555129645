/*
 * Keeps the guide's record of actions, with its learned counts and dismissals, in memory and in
 * one JSON file. load reads and checks the file; if that fails, the ledger still exists but holds
 * an error that makes Open, Merge and the learning changes refuse until Erase clears it. Each
 * change follows one pattern under the mutex: alter memory, rewrite the whole file through
 * commitLocked, and undo the change in memory if the write failed. Memory and file therefore move
 * together.
 */
#include "internal/server/guide/zu_record.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"
#include "internal/core/strconv.h"
#include "internal/persist/persist_json.h"

namespace vemo::server {

zuLedgerFileOps zuLedgerFileOpsOver(persist::fileOps base) {
  // The four functions share one table through the shared_ptr, so it lives as long as any copy of
  // them.
  auto ops = std::make_shared<persist::fileOps>(persist::withOSDefaults(std::move(base)));
  zuLedgerFileOps out;
  out.writeJSON = [ops](const std::string& path, const zuRecordDisk& value, mode_t mode) -> core::Error {
    // Encoding finishes before the file is touched, so a value that cannot be encoded leaves the
    // existing file as it was.
    core::Result<std::string> bytes = zuEncodeRecordDisk(value);
    if (!bytes) return core::Errorf("marshal {}: {}", core::filepath::Base(path), bytes.error());
    return persist::writeFile(path, *bytes, mode, *ops);
  };
  out.quarantine = [ops](const std::string& path, std::string_view raw) {
    return persist::quarantineCopy(path, raw, *ops);
  };
  out.remove = [ops](const std::string& path) { return persist::removeDurable(path, *ops); };
  out.read = [ops](const std::string& path) { return ops->readFile(path); };
  return out;
}

core::Result<std::string> zuEncodeRecordDisk(const zuRecordDisk& disk) {
  // The indented document, written piece by piece: each line record is
  // indented on its own at its depth (two levels: prefix of four blanks),
  // which gives the same bytes as indenting the whole document at once.
  // Each line goes through one reused compact buffer straight into the
  // output, which is sized for the usual line once (no copy of each line,
  // no regrowth of the whole document).
  std::string out;
  // Only a first size, not a limit: ten lines reserve 64 + 5120 = 5184 bytes, and longer ones let
  // the string grow.
  out.reserve(64 + 512 * disk.Records.size());
  out += "{\n  \"schema_version\": " + std::to_string(disk.SchemaVersion) + ",\n  \"records\": [";
  if (disk.Records.empty()) {
    out += "]";
  } else {
    std::string one;
    for (size_t i = 0; i < disk.Records.size(); ++i) {
      // AppendMarshal adds to the buffer, so the previous line must be cleared first; the capacity
      // stays for reuse.
      one.clear();
      if (core::Error err = core::json::AppendMarshal(one, disk.Records[i])) return std::unexpected(err);
      out += i == 0 ? "\n    " : ",\n    ";
      if (core::Error err = core::json::Indent(out, one, "    ", "  ")) return std::unexpected(err);
    }
    out += "\n  ]";
  }
  if (disk.Learning) {
    core::Result<std::string> learning = core::json::MarshalIndent(*disk.Learning, "  ", "  ");
    if (!learning) return std::unexpected(learning.error());
    out += ",\n  \"learning\": ";
    out += *learning;
  }
  out += "\n}";
  return out;
}

// Decodes in two passes. The first reads only the top-level keys, so that null or a missing
// "records" is reported as an error instead of passing for an empty record. The second fills the
// typed document. Records and Learning are handed over only after every check has passed, so a
// result with Err set carries no partial lines.
zuDecoded decodeZURecordDisk(std::string_view raw) {
  zuDecoded out;
  std::optional<std::map<std::string, core::json::RawMessage>> top;
  if (core::Error err = core::json::Unmarshal(raw, top)) {
    out.Err = core::Errorf("ZU's record is not a JSON object: {}", err);
    return out;
  }
  if (!top) {
    out.Err = core::NewError("ZU's record must be a JSON object, not null");
    return out;
  }
  if (!top->contains("records")) {
    out.Err = core::NewError("ZU's record is missing \"records\"");
    return out;
  }
  zuRecordDisk disk;
  if (core::Error err = core::json::Unmarshal(raw, disk)) {
    out.Err = err;
    return out;
  }
  // Both ends matter: a newer file may hold things this code would drop on its next rewrite, so it
  // is refused rather than read in part.
  if (disk.SchemaVersion < zuRecordOldestReadable || disk.SchemaVersion > zuRecordSchemaVersion) {
    out.Err = core::Errorf("ZU's record is version {}, this build keeps version {}", disk.SchemaVersion,
                           zuRecordSchemaVersion);
    return out;
  }
  for (size_t i = 0; i < disk.Records.size(); ++i) {
    const ZURecord& r = disk.Records[i];
    if (r.ID.empty() || r.Action.empty() || r.Decision.empty()) {
      out.Err = core::Errorf("line {} of ZU's record is incomplete", i + 1);
      return out;
    }
  }
  out.SchemaVersion = disk.SchemaVersion;
  out.Records = std::move(disk.Records);
  out.Learning = std::move(disk.Learning);
  return out;
}

// The id is left out on purpose of comparison: Merge gives incoming lines new ids, yet must
// recognise a line it already has. The outcome is included, so the same line before and after
// Close has two fingerprints. The order of the facts matters too.
std::string zuRecordFingerprint(const ZURecord& line) {
  std::string text = line.At.UTC().Format(core::RFC3339Nano);
  for (const std::string* field : {&line.Action, &line.What, &line.Request, &line.Why, &line.Decision, &line.Outcome}) {
    // The separator keeps field borders apart: "ab" then "c" and "a" then "bc" would otherwise
    // hash alike.
    text += '\0';
    text += *field;
  }
  for (const ZUFact& f : line.Facts) {
    text += '\0';
    text += f.Text;
    text += '\0';
    text += f.Source;
  }
  return core::SHA256Hex(text);
}

namespace {

// The N of an id "zu-N" (decimal digits only), or 0.
int64_t idNumber(std::string_view id) {
  // The length test is needed because all_of is true for no digits at all. "zu-12" gives 12;
  // "zu-", "zu--5" and a number too large for 64 bits give 0, which never raises the counter in
  // load.
  if (!id.starts_with("zu-") || id.size() == 3) return 0;
  std::string_view digits = id.substr(3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  auto n = core::ParseInt(digits, 10, 64);
  return n ? *n : 0;
}

template <class T>
void sortByKind(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.Kind < b.Kind; });
}

}  // namespace

// Returns a ledger in every case and reports trouble through Err. Without a data folder path_
// stays empty, which persistLocked and Erase test for.
std::shared_ptr<zuLedger> zuLedger::load(const std::string& dataDir, zuLedgerFileOps ops,
                                         std::function<core::Time()> now) {
  std::shared_ptr<zuLedger> l(new zuLedger());
  l->ops_ = std::move(ops);
  l->now_ = now ? std::move(now) : [] { return core::Now(); };
  if (dataDir.empty()) {
    l->loadErr_ = core::NewError("this app has no data folder configured, so ZU cannot keep a record of what it does");
    return l;
  }
  l->path_ = core::filepath::Join(dataDir, "zu.json");
  l->quarantinePath_ = core::filepath::Join(dataDir, "zu_unhealthy.json");
  core::Result<std::string> raw = l->ops_.read(l->path_);
  if (!raw) {
    // No file yet is the normal start: the ledger is empty and usable, and the first change writes
    // the file.
    if (raw.error().Is(core::ErrNotExist)) return l;
    l->loadErr_ = core::Errorf("read ZU's record: {}", raw.error());
    return l;
  }
  zuDecoded d = decodeZURecordDisk(*raw);
  if (d.Err) {
    l->markUnhealthy(*raw, d.Err);
    return l;
  }
  l->records_ = std::move(d.Records);
  // The counter continues after every id already used, so a file whose ids
  // are not exactly zu-1…zu-N never gets an id twice.
  l->next_ = static_cast<int64_t>(l->records_.size());
  for (const ZURecord& r : l->records_) l->next_ = std::max(l->next_, idNumber(r.ID));
  if (d.Learning) l->learning_ = std::move(*d.Learning);
  return l;
}

// Sets loadErr_ whether or not the copy worked. That error is what stops later changes from
// writing over the unreadable file.
void zuLedger::markUnhealthy(std::string_view raw, const core::Error& cause) {
  core::Result<std::string> copy = ops_.quarantine(quarantinePath_, raw);
  if (copy) {
    loadErr_ = core::Errorf("{} — the file was set aside as {} and nothing was overwritten", cause,
                            core::filepath::Base(*copy));
  } else {
    loadErr_ = core::Errorf("{} (the unreadable file could not be set aside: {})", cause, copy.error().message());
  }
}

// The caller must hold mu_, because records_ is empty-handed while the write runs.
core::Error zuLedger::persistLocked() {
  if (path_.empty()) return core::NewError("ZU has nowhere to keep its record");
  zuRecordDisk disk;
  disk.SchemaVersion = zuRecordSchemaVersion;
  // The lines are lent to the document for the write (the mutex is held)
  // instead of copied: the file is rewritten whole on every change.
  disk.Records = std::move(records_);
  // The learning part is written only when recording is on or some count exists; a Since date
  // alone does not bring it into the file.
  if (learning_.Recording || !learning_.Kinds.empty() || !learning_.Dismissed.empty()) disk.Learning = learning_;
  core::Error err = ops_.writeJSON(path_, disk, 0600);
  // Given back before the error is looked at, since the callers undo their change on the full list
  // after a failed write.
  records_ = std::move(disk.Records);
  if (err) return core::Errorf("write ZU's record: {}", err);
  return {};
}

// An error marked as committed means the new content is already in the file. It is logged and
// treated as success; otherwise callers would roll memory back to a state the file no longer has.
core::Error zuLedger::commitLocked() {
  core::Error err = persistLocked();
  if (err && persist::IsCommitted(err)) {
    core::Logf("ZU's record was written but may not survive a power cut: {}", err.message());
    return {};
  }
  return err;
}

core::Error zuLedger::Err() const {
  std::lock_guard lock(mu_);
  return loadErr_;
}

core::Result<std::string> zuLedger::Open(ZURecord record) {
  std::lock_guard lock(mu_);
  if (loadErr_) return std::unexpected(loadErr_);
  // Checked before the increment, as going past INT64_MAX would be signed overflow.
  if (next_ == INT64_MAX) return std::unexpected(core::NewError("ZU's record has no line number left"));
  ++next_;
  record.ID = "zu-" + std::to_string(next_);
  if (record.At.IsZero()) record.At = now_();
  std::string id = record.ID;
  records_.push_back(std::move(record));
  if (core::Error err = commitLocked()) {
    // The new line is still the last one because the mutex was held throughout, so removing it and
    // returning its number restores the earlier state.
    records_.pop_back();
    --next_;
    return std::unexpected(err);
  }
  return id;
}

// After a failed load there are no lines in memory, so this ends in the "no line" error and writes
// nothing. An outcome already present is replaced.
core::Error zuLedger::Close(std::string_view id, std::string outcome) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(records_.begin(), records_.end(), [&](const ZURecord& r) { return r.ID == id; });
  if (it == records_.end()) return core::Errorf("ZU's record has no line {}", core::Quote(id));
  std::string previous = std::exchange(it->Outcome, std::move(outcome));
  if (core::Error err = commitLocked()) {
    it->Outcome = std::move(previous);
    return err;
  }
  return {};
}

std::vector<ZURecord> zuLedger::List() const {
  std::lock_guard lock(mu_);
  return records_;
}

// Works in spite of a load error and is the way out of it. The file goes first and memory is
// cleared only once that succeeded; a file that is already gone counts as erased. Numbering then
// starts again at zu-1.
core::Error zuLedger::Erase() {
  std::lock_guard lock(mu_);
  if (path_.empty()) return loadErr_;
  if (core::Error err = ops_.remove(path_); err && !err.Is(core::ErrNotExist)) {
    return core::Errorf("erase ZU's record: {}", err);
  }
  records_.clear();
  next_ = 0;
  loadErr_ = {};
  learning_ = zuLearning{};
  return {};
}

// Adds lines and counts from elsewhere as one change, returning how many lines were added and how
// many skipped as duplicates. The recording switch and its Since date are not taken over.
core::Result<std::pair<int64_t, int64_t>> zuLedger::Merge(std::vector<ZURecord> records,
                                                          const std::vector<zuLearnedCount>& noticed,
                                                          const std::vector<zuDismissedCount>& dismissed) {
  std::lock_guard lock(mu_);
  if (loadErr_) return std::unexpected(loadErr_);
  std::vector<ZURecord> keptRecords = records_;
  int64_t keptNext = next_;
  zuLearning keptLearning = learning_;

  std::set<std::string> seen;
  // Starts with the ledger's own lines and grows with each accepted one, so repeats within the
  // incoming list are skipped too.
  for (const ZURecord& r : records_) seen.insert(zuRecordFingerprint(r));
  int64_t added = 0;
  int64_t skipped = 0;
  for (ZURecord& r : records) {
    if (!seen.insert(zuRecordFingerprint(r)).second) {
      ++skipped;
      continue;
    }
    if (next_ == INT64_MAX) {
      // Learning needs no restoring here, as it is changed only further down.
      records_ = std::move(keptRecords);
      next_ = keptNext;
      return std::unexpected(core::NewError("ZU's record has no line number left"));
    }
    ++next_;
    r.ID = "zu-" + std::to_string(next_);
    records_.push_back(std::move(r));
    ++added;
  }
  // Ids follow arrival, positions follow time: if zu-1 is from 10:00 and a merged line from 09:00
  // becomes zu-2, zu-2 stands first. Equal times keep existing lines ahead of merged ones.
  std::stable_sort(records_.begin(), records_.end(),
                   [](const ZURecord& a, const ZURecord& b) { return a.At.Before(b.At); });

  for (const zuLearnedCount& in : noticed) {
    if (in.Kind.empty() || in.Count <= 0) continue;
    auto it = std::find_if(learning_.Kinds.begin(), learning_.Kinds.end(),
                           [&](const zuLearnedCount& c) { return c.Kind == in.Kind; });
    if (it == learning_.Kinds.end()) {
      learning_.Kinds.push_back(in);
      continue;
    }
    // Noticed counts are summed and the span widened: 3 here and 2 incoming make 5, from the
    // earlier First to the later Last.
    it->Count += in.Count;
    if (in.First.Before(it->First)) it->First = in.First;
    if (in.Last.After(it->Last)) it->Last = in.Last;
  }
  sortByKind(learning_.Kinds);
  for (const zuDismissedCount& in : dismissed) {
    if (in.Kind.empty() || in.Count <= 0) continue;
    auto it = std::find_if(learning_.Dismissed.begin(), learning_.Dismissed.end(),
                           [&](const zuDismissedCount& c) { return c.Kind == in.Kind; });
    if (it == learning_.Dismissed.end()) {
      learning_.Dismissed.push_back(in);
      continue;
    }
    // Dismissals take the larger count instead of the sum: 3 and 2 stay 3, so merging the same
    // dismissals again changes nothing.
    it->Count = std::max(it->Count, in.Count);
    if (in.Last.After(it->Last)) it->Last = in.Last;
  }
  sortByKind(learning_.Dismissed);

  if (core::Error err = commitLocked()) {
    records_ = std::move(keptRecords);
    next_ = keptNext;
    learning_ = std::move(keptLearning);
    return std::unexpected(err);
  }
  return std::make_pair(added, skipped);
}

zuLearning zuLedger::Learning() const {
  std::lock_guard lock(mu_);
  return learning_;
}

std::map<std::string, int64_t> zuLedger::Dismissals() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int64_t> out;
  for (const zuDismissedCount& d : learning_.Dismissed) out[d.Kind] = d.Count;
  return out;
}

core::Error zuLedger::Dismiss(std::string_view kind) {
  if (kind.empty()) return core::NewError("ZU cannot put aside something with no kind");
  std::lock_guard lock(mu_);
  if (loadErr_) return loadErr_;
  // Only the dismissals change here, so only they are copied for the undo.
  std::vector<zuDismissedCount> kept = learning_.Dismissed;
  const core::Time at = now_();
  auto it = std::find_if(learning_.Dismissed.begin(), learning_.Dismissed.end(),
                         [&](const zuDismissedCount& c) { return c.Kind == kind; });
  if (it != learning_.Dismissed.end()) {
    ++it->Count;
    it->Last = at;
  } else {
    learning_.Dismissed.push_back(zuDismissedCount{std::string(kind), 1, at});
    sortByKind(learning_.Dismissed);
  }
  if (core::Error err = commitLocked()) {
    learning_.Dismissed = std::move(kept);
    return err;
  }
  return {};
}

// Reads as off while a load error stands.
bool zuLedger::Recording() const {
  std::lock_guard lock(mu_);
  return !loadErr_ && learning_.Recording;
}

core::Result<zuLearning> zuLedger::SetRecording(bool on) {
  std::lock_guard lock(mu_);
  if (loadErr_) return std::unexpected(loadErr_);
  zuLearning kept = learning_;
  learning_.Recording = on;
  // Set at the first switching on and kept afterwards, so turning recording off and on again does
  // not move the date.
  if (on && !learning_.Since) learning_.Since = now_();
  if (core::Error err = commitLocked()) {
    learning_ = std::move(kept);
    return std::unexpected(err);
  }
  return learning_;
}

// Counts one event of a kind; a zero time means now. The recording switch is not consulted here.
core::Error zuLedger::Noticed(std::string_view kind, core::Time at) {
  if (kind.empty()) return core::NewError("ZU cannot count something with no kind");
  std::lock_guard lock(mu_);
  if (loadErr_) return loadErr_;
  if (at.IsZero()) at = now_();
  std::vector<zuLearnedCount> kept = learning_.Kinds;
  auto it = std::find_if(learning_.Kinds.begin(), learning_.Kinds.end(),
                         [&](const zuLearnedCount& c) { return c.Kind == kind; });
  if (it != learning_.Kinds.end()) {
    ++it->Count;
    // Events may arrive out of order, so both ends are tested: with First and Last at 10:00, an
    // event from 09:00 moves First and leaves Last.
    if (at.After(it->Last)) it->Last = at;
    if (at.Before(it->First)) it->First = at;
  } else {
    learning_.Kinds.push_back(zuLearnedCount{std::string(kind), 1, at, at});
    sortByKind(learning_.Kinds);
  }
  if (core::Error err = commitLocked()) {
    learning_.Kinds = std::move(kept);
    return err;
  }
  return {};
}

// A named kind loses only its noticed count and keeps its dismissals; an empty kind clears both
// lists. The record's lines and the recording switch stay as they are.
core::Error zuLedger::Forget(std::string_view kind) {
  std::lock_guard lock(mu_);
  if (loadErr_) return loadErr_;
  std::vector<zuLearnedCount> keptKinds = learning_.Kinds;
  std::vector<zuDismissedCount> keptDismissed = learning_.Dismissed;
  if (!kind.empty()) {
    std::erase_if(learning_.Kinds, [&](const zuLearnedCount& c) { return c.Kind == kind; });
  } else {
    learning_.Kinds.clear();
    learning_.Dismissed.clear();
  }
  if (core::Error err = commitLocked()) {
    learning_.Kinds = std::move(keptKinds);
    learning_.Dismissed = std::move(keptDismissed);
    return err;
  }
  return {};
}

}  // namespace vemo::server
