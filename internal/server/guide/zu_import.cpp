// Reading an export file back: zuReadExportFile, the plan, the "zu-import"
// approval, Server::zuImport with its undo, and the two routes.
#include <fcntl.h>

#include <cerrno>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/platform/file.h"
#include "internal/server/connected_session.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_documents.h"
#include "internal/server/guide/zu_portability.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

// Called from two places in zuReadExportFile: with the size Fstat gave, and with the limit plus
// one when the read itself ran over.
core::Error tooLarge(const std::string& path, int64_t size) {
  return zuRefuse(400, "%s is %s, which is far larger than a record of what one person did. I will not read it as one.",
                  path, zuDocSize(size));
}

// The system's own error text is kept in the refusal, so a permission problem and a path that is
// not a regular file read differently to the person asking.
core::Error cannotRead(const std::string& path, const core::Error& err) {
  return zuRefuse(400, "I could not read %s: %s", path, err.message());
}

}  // namespace

// Checks run from cheapest to dearest: the path's text, then the open file's type and size, then
// its content through zuVerifyExportBytes. A result is returned only when all have passed, so
// callers can plan from File without checking it again. Nothing is written here, which lets the
// plan route and zuImport share it.
core::Result<zuReadExport> zuReadExportFile(std::string_view path) {
  const std::string_view trimmed = core::TrimSpace(path);
  if (trimmed.empty()) {
    return std::unexpected(zuRefuse(400, "Name the file ZU exported and I will read it. I do not go looking for one."));
  }
  // Cleaning comes first because this form is opened, shown and put in the plan that the approval
  // covers. "/a/b/../x.json" and "/a/x.json" both become "/a/x.json", so either spelling gives the
  // same plan path.
  const std::string cleaned = core::filepath::Clean(trimmed);
  if (!core::filepath::IsAbs(cleaned)) {
    // The message quotes the path as it was given, not the cleaned form, so the person recognises
    // what they typed.
    return std::unexpected(zuRefuse(400,
                                    "Give me the whole path to the file, starting at the top of this computer's disk. "
                                    "I will not guess which folder %q is in.",
                                    std::string(path)));
  }

  // The system would read a NUL byte as the end of the path and open a file
  // that was not named.
  if (cleaned.find('\0') != std::string::npos) {
    return std::unexpected(cannotRead(cleaned, core::NewPathError("open", cleaned, EINVAL)));
  }

  // One open for every check and the read, so the file checked is the file
  // read. O_NONBLOCK: a FIFO with no writer must not hold the request; the
  // type check below refuses it (and any device) before anything is read.
  core::Result<platform::File> f = platform::OpenFile(cleaned, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!f) {
    if (f.error().Is(core::ErrNotExist)) {
      // A missing file gets its own sentence because it is usually a mistyped path; other open
      // errors go through cannotRead with the system's reason.
      return std::unexpected(zuRefuse(400, "There is no file at %s, so there is nothing for me to read.", cleaned));
    }
    return std::unexpected(cannotRead(cleaned, f.error()));
  }
  core::Result<platform::FileInfo> info = platform::Fstat(*f);
  if (!info) return std::unexpected(cannotRead(cleaned, info.error()));
  // Tested before IsRegular, which a folder would fail too, so that a folder gets the more helpful
  // message.
  if (info->IsDir()) {
    return std::unexpected(
        zuRefuse(400, "%s is a folder. Name the file ZU exported, not the folder it is in.", cleaned));
  }
  if (!info->IsRegular()) return std::unexpected(cannotRead(cleaned, platform::ErrNotRegular));
  // A file of exactly zuImportMaxBytes passes; one byte more is refused before any of it is read
  // into memory.
  if (info->Size > zuImportMaxBytes) return std::unexpected(tooLarge(cleaned, info->Size));

  // The limit holds also for a file that grows while it is read.
  core::Result<std::string> bytes = f->ReadAll(zuImportMaxBytes);
  (void)f->Close();
  if (!bytes) {
    // The true size is not known once the read has run over, so the smallest size that breaks the
    // limit is reported.
    if (bytes.error().Is(platform::ErrTooLarge)) return std::unexpected(tooLarge(cleaned, zuImportMaxBytes + 1));
    return std::unexpected(cannotRead(cleaned, bytes.error()));
  }

  zuReadExport out;
  out.Path = cleaned;
  out.Name = core::filepath::Base(cleaned);
  // The bytes are moved, so they must not be used after this call. The name is passed only for the
  // wording of refusals.
  core::Result<zuExportFile> file = zuVerifyExportBytes(std::move(*bytes), out.Name);
  if (!file) return std::unexpected(file.error());
  out.File = std::move(*file);
  return out;
}

// The order matters: versions are compared before the fingerprint, so a file in another format is
// told so instead of being called changed. The lines are looked at last, once the content is known
// to match its fingerprint. Bytes that do not decode get a 400; a wrong version, a mismatch or an
// incomplete line gets a 409.
core::Result<zuExportFile> zuVerifyExportBytes(std::string bytes, std::string_view name) {
  const std::string n(name);
  zuExportFile file;
  core::Error decodeErr = core::json::Unmarshal(bytes, file);
  // The bytes are no longer needed: the decoded lines are what is checked
  // and imported.
  std::string().swap(bytes);
  if (decodeErr) {
    return std::unexpected(zuRefuse(
        400, "%s is not a file ZU wrote: it is not even the kind of file this format is. %s", n, decodeErr.message()));
  }
  // The file format must match exactly. Older and newer are split only because the advice differs:
  // updating the app helps with a newer file.
  if (file.SchemaVersion < zuExportSchemaVersion) {
    return std::unexpected(zuRefuse(409, "%s says it is format %d, and this build reads format %d. It is not a file ZU wrote.",
                                    n, file.SchemaVersion, zuExportSchemaVersion));
  }
  if (file.SchemaVersion > zuExportSchemaVersion) {
    return std::unexpected(zuRefuse(409,
                                    "%s was written by a newer version of VE MO: it says format %d and this build "
                                    "keeps format %d. I would rather refuse the whole file than import the half of it "
                                    "I understand. Update this app and try again.",
                                    n, file.SchemaVersion, zuExportSchemaVersion));
  }
  // Unlike the file format, the record version may lie in a range, both ends included: from
  // zuRecordOldestReadable up to the version this build keeps.
  if (file.LedgerSchemaVersion < zuRecordOldestReadable || file.LedgerSchemaVersion > zuRecordSchemaVersion) {
    return std::unexpected(
        zuRefuse(409, "The record inside %s is version %d, and this build keeps version %d. Nothing was imported.", n,
                 file.LedgerSchemaVersion, zuRecordSchemaVersion));
  }
  // The fingerprint is worked out afresh from the decoded Base, the same value the import later
  // takes its lines from.
  core::Result<std::string> hash = zuExportHash(file.Base);
  if (!hash) {
    return std::unexpected(zuRefuse(400, "I could not work out the fingerprint of what is in %s, so I will not import it: %s",
                                    n, hash.error().message()));
  }
  // The whole strings are compared, prefix included; the shortened forms are for the message only.
  if (*hash != file.ContentHash) {
    return std::unexpected(zuRefuse(409,
                                    "What is inside %s does not match the fingerprint written into it: it says %s and "
                                    "what it holds is %s. The file was changed after it was exported, or it did not "
                                    "finish copying. Nothing was imported.",
                                    n, zuShortHash(file.ContentHash), zuShortHash(*hash)));
  }
  for (size_t i = 0; i < file.Base.Events.size(); ++i) {
    const ZUEvent& e = file.Base.Events[i];
    if (core::TrimSpace(e.Kind).empty() || core::TrimSpace(e.What).empty()) {
      return std::unexpected(zuRefuse(409,
                                      "Line %d of what %s says ZU noticed has no kind or no words, so the file is not "
                                      "one ZU wrote. Nothing was imported.",
                                      static_cast<int64_t>(i + 1), n));
    }
  }
  // A ledger line without an action or a decision would make zu.json fail
  // to load at the next start, so such a file is refused whole.
  for (size_t i = 0; i < file.Base.Records.size(); ++i) {
    const ZURecord& r = file.Base.Records[i];
    if (core::TrimSpace(r.Action).empty() || core::TrimSpace(r.Decision).empty()) {
      return std::unexpected(zuRefuse(409,
                                      "Line %d of what %s says ZU did has no action or no decision, so the file is not "
                                      "one ZU wrote. Nothing was imported.",
                                      static_cast<int64_t>(i + 1), n));
    }
  }
  return file;
}

// Shortens a fingerprint for messages: "sha256:0123456789abcdef" becomes "sha256:0123456789ab…".
// The prefix is taken off first so the 12 characters kept are all from the hash itself. A blank
// value, or the bare prefix, gives "nothing at all". Not for comparing, since different hashes can
// share a beginning.
std::string zuShortHash(std::string_view fingerprint) {
  std::string_view t = core::TrimSpace(fingerprint);
  if (t.size() >= 7 && t.starts_with("sha256:")) t.remove_prefix(7);
  if (t.empty()) return "nothing at all";
  return "sha256:" + std::string(t.substr(0, 12)) + "…";
}

// The position in zuNoticeKinds is the sort key. A kind not in that table gets the table's size,
// which places it after every known one.
size_t zuKindOrder(std::string_view kind) {
  const std::vector<zuNoticeKind>& kinds = zuNoticeKinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].Kind == kind) return i;
  }
  return kinds.size();
}

// Stretches a first-to-last span to take in one time. The first non-zero time sets both ends, so
// they are either both set or both empty. Zero times are passed over, as one would otherwise drag
// the start back to the zero date. With a span of 3 to 5 May, 9 May moves only the end.
void zuWiden(std::optional<core::Time>& first, std::optional<core::Time>& last, const core::Time& at) {
  if (at.IsZero()) return;
  const core::Time u = at.UTC();
  if (!first || u.Before(*first)) first = u;
  if (!last || u.After(*last)) last = u;
}

// Reads the finished counts and dates, so zuPlanOf calls it last. The sentences are stored in the
// plan, which makes them part of what is approved.
std::vector<std::string> zuImportChanges(const ZUImportPlan& plan) {
  std::vector<std::string> out{
      "Adds " + zuCount(plan.RecordsNew, "line", "lines") + " to ZU's record of what it did, and skips " +
          zuCount(plan.RecordsDuplicate, "line", "lines") + " already here.",
      "Adds " + zuCount(plan.EventsNew, "line", "lines") + " ZU noticed about how you work, and skips " +
          zuCount(plan.EventsDuplicate, "line", "lines") +
          " already here. Each new line is read again by the model on this computer, because the file carries no "
          "embeddings.",
  };
  if (plan.First && plan.Last) {
    out.push_back("What is in the file runs from " + zuDate(*plan.First) + " to " + zuDate(*plan.Last) + ".");
  }
  return out;
}

// These are promises about what zuImport does, shown before the person confirms. A change to
// zuImport that touches the switch or another store must change them too.
std::vector<std::string> zuImportUnchanged() {
  return {
      "Your sources, your notes, your instructions and your settings are not touched: none of them is in this file.",
      "The switch stays where you left it. An import never turns noticing on — that is yours to press.",
      "Nothing in this file leaves this computer, and nothing is sent anywhere to read it: the lines are embedded "
      "again by the model already on this computer.",
      "A line that is already here is skipped rather than added twice, and the plan above says how many.",
  };
}

// The plan as the approval sees it. The token is made from this packet and put into the plan
// afterwards, so it has to be blanked for both sides to present the same content. It works on a
// copy; the caller's plan keeps its token.
ZUImportPlan zuImportPacket(const ZUImportPlan& plan) {
  ZUImportPlan p = plan;
  p.ApprovalToken.clear();
  return p;
}

// Counts what an import would add without changing anything. Held lines go into a set first, then
// each line of the file is inserted: a failed insert means a duplicate. A line repeated inside the
// file is therefore counted new once. With 5 events in the file, one already held and another
// present twice, the plan says 3 new and 2 duplicate.
ZUImportPlan zuPlanOf(const zuReadExport& read, const std::vector<ZURecord>& heldRecords,
                      const std::vector<ZUEvent>& heldEvents) {
  const zuExportFile& f = read.File;
  ZUImportPlan plan;
  plan.Path = read.Path;
  plan.Name = read.Name;
  plan.SchemaVersion = f.SchemaVersion;
  plan.LedgerSchemaVersion = f.LedgerSchemaVersion;
  plan.WrittenBy = f.WrittenBy;
  plan.ContentHash = f.ContentHash;
  // Holds because zuReadExportFile refuses a file whose fingerprint does not match. A zuReadExport
  // built any other way would make this untrue.
  plan.HashChecked = true;
  plan.ExportedAt = f.ExportedAt;
  plan.Records = static_cast<int64_t>(f.Base.Records.size());
  plan.Events = static_cast<int64_t>(f.Base.Events.size());
  plan.Unchanged = zuImportUnchanged();
  plan.Confirm = std::string(zuImportConfirm);
  plan.Route = std::string(zuImportRoute);

  std::unordered_set<std::string> met;
  met.reserve(heldEvents.size() + f.Base.Events.size());
  for (const ZUEvent& e : heldEvents) met.insert(zuEventPointID(e));
  std::vector<ZUImportKind> kinds;
  for (const ZUEvent& e : f.Base.Events) {
    auto k = std::find_if(kinds.begin(), kinds.end(), [&](const ZUImportKind& x) { return x.Kind == e.Kind; });
    if (k == kinds.end()) {
      const zuNoticeKind* row = zuNoticeKindByName(e.Kind);
      // A kind without a row in the notice table is still listed, with its raw name as the label.
      kinds.push_back(ZUImportKind{e.Kind, row ? std::string(row->Label) : e.Kind, 0, 0, 0});
      // push_back may move the vector's storage, which makes the old iterator unusable, so it is
      // taken again.
      k = kinds.end() - 1;
    }
    ++k->Count;
    if (!met.insert(zuEventPointID(e)).second) {
      ++k->Duplicate;
      ++plan.EventsDuplicate;
    } else {
      ++k->New;
      ++plan.EventsNew;
    }
    // Duplicates widen the span as well: the dates describe what is in the file, not what would be
    // added.
    zuWiden(plan.First, plan.Last, e.At);
  }
  // Kinds were gathered in the order the file first mentions them. The stable sort keeps that
  // order among kinds missing from the table, which all share one key.
  std::stable_sort(kinds.begin(), kinds.end(), [](const ZUImportKind& a, const ZUImportKind& b) {
    return zuKindOrder(a.Kind) < zuKindOrder(b.Kind);
  });
  plan.Kinds = std::move(kinds);

  // The set is used again for records, so event ids must be cleared out first; the two sorts of
  // key must not meet in one set.
  met.clear();
  met.reserve(heldRecords.size() + f.Base.Records.size());
  for (const ZURecord& r : heldRecords) met.insert(zuRecordFingerprint(r));
  for (const ZURecord& r : f.Base.Records) {
    if (!met.insert(zuRecordFingerprint(r)).second) {
      ++plan.RecordsDuplicate;
    } else {
      ++plan.RecordsNew;
    }
    zuWiden(plan.First, plan.Last, r.At);
  }
  plan.Changes = zuImportChanges(plan);
  return plan;
}

namespace {

// The plan of a file already read, against the ledger and the noticed lines
// held now.
core::Result<ZUImportPlan> planAgainstHeld(Server& s, const zuReadExport& read) {
  // A ledger in error is refused before anything is compared: it could not take the imported
  // lines, and counts against it would mean nothing.
  std::shared_ptr<zuLedger> ledger = s.zuRecords();
  if (core::Error err = ledger->Err()) {
    return std::unexpected(
        zuRefuse(503, "I cannot keep a record on this computer just now, so I will not import one. %s", err.message()));
  }
  core::Result<std::vector<ZUEvent>> held = s.zuRecalls()->List("");
  if (!held) {
    return std::unexpected(zuRefuse(503,
                                    "I could not read what ZU already holds, so I cannot say what this file would add "
                                    "and what it would repeat. Nothing was imported. %s",
                                    held.error().message()));
  }
  return zuPlanOf(read, ledger->List(), *held);
}

}  // namespace

// The first of two steps: the plan is only shown, and nothing is stored. zuImport builds its own
// plan again and does not receive this one.
core::Result<ZUImportPlan> Server::zuImportPlanFor(std::string_view path) {
  core::Result<zuReadExport> read = zuReadExportFile(path);
  if (!read) return std::unexpected(read.error());
  return planAgainstHeld(*this, *read);
}

// Asks for a token tied to the plan's packet. Because the counts of new and duplicate lines are in
// the packet, it changes when ZU's held lines change in a way that alters those counts, even if
// the file stays the same. zuImport must use the same "zu-import" name and zuImportPacket, or no
// approval would match.
core::Result<std::string> Server::zuImportApproval(const ZUImportPlan& plan) {
  if (!Connected) {
    return std::unexpected(
        zuRefuse(503, "the approval gate is not available in this build, and I will not offer an import without one"));
  }
  core::Result<std::string> token = Connected->LocalPreviewApproval("zu-import", zuImportPacket(plan));
  // The error text is passed as an argument, not as the format, so a percent sign in it is not
  // read as a placeholder.
  if (!token) return std::unexpected(zuRefuse(503, "%s", token.error().message()));
  return token;
}

// Takes events back out by point id, going on past an id that could not be removed. Pass only ids
// this import added: an id that was skipped belongs to a line held before, and removing it would
// lose that line.
void Server::zuUndoImport(const std::vector<std::string>& ids) {
  std::shared_ptr<const zuRecall> recall = zuRecalls();
  for (const std::string& id : ids) (void)recall->Remove(id);
}

// The order is: read and plan, use the approval, open a ledger line, add events, merge records,
// close the line. Events added before a failure are handed to zuUndoImport. Once the ledger line
// is open, each way out closes it with what happened, so failed imports are recorded too.
core::Result<ZUImportOutcome> Server::zuImport(const core::Context& ctx, std::string_view path,
                                               std::string_view token) {
  if (!Connected) {
    return std::unexpected(
        zuRefuse(503, "the approval gate is not available in this build, and I will not import anything without one"));
  }
  // The file is read once: the plan the approval is checked against and the
  // lines imported below are the same bytes, so a file replaced after this
  // read cannot slip lines in under an approval that did not cover them.
  core::Result<zuReadExport> read = zuReadExportFile(path);
  if (!read) return std::unexpected(read.error());
  core::Result<ZUImportPlan> plan = planAgainstHeld(*this, *read);
  if (!plan) return std::unexpected(plan.error());
  // The packet comes from the plan just rebuilt here, not from anything the caller sent. This
  // stands before the first write, so a refusal leaves nothing to undo.
  if (!Connected->ConsumePreviewApproval("zu-import", token, zuImportPacket(*plan))) {
    return std::unexpected(zuRefuse(409,
                                    "Read what is in the file first. A confirmation covers one file as I read it, "
                                    "expires after ten minutes, and stops matching if the file has changed since you "
                                    "saw what was in it. Nothing was imported."));
  }
  // An optional hook, run after the approval and before the first write. The held events are
  // listed again after it, so the duplicate check does not rest on the plan's earlier reading.
  if (zuImportApproved) zuImportApproved();

  std::shared_ptr<zuLedger> ledger = zuRecords();
  ZURecord line;
  line.Action = "import";
  line.What = plan->Name;
  line.Request = plan->Path;
  line.Why = "you confirmed this file: " + zuCount(plan->Records, "line", "lines") + " of what ZU did and " +
             zuCount(plan->Events, "line", "lines") + " it noticed, " +
             zuCount(plan->RecordsDuplicate + plan->EventsDuplicate, "line", "lines") + " of it already here";
  line.Decision = "confirmed";
  // Opened before any event is added; if no record can be kept of the import, the import does not
  // start.
  core::Result<std::string> id = ledger->Open(line);
  if (!id) return std::unexpected(zuCannotRecord(id.error()));

  std::shared_ptr<const zuRecall> recall = zuRecalls();
  core::Result<std::vector<ZUEvent>> held = recall->List("");
  if (!held) {
    (void)ledger->Close(*id, "Nothing was imported: " + held.error().message());
    return std::unexpected(
        zuRefuse(503, "I could not read what ZU already holds, so I imported nothing. %s", held.error().message()));
  }
  std::unordered_set<std::string> seen;
  seen.reserve(held->size() + read->File.Base.Events.size());
  for (const ZUEvent& e : *held) seen.insert(zuEventPointID(e));
  // Only the ids are needed from here on, so the full events are let go before the loop.
  held = {};

  std::vector<std::string> added;
  std::vector<zuLearnedCount> counts;
  int64_t eventsSkipped = 0;
  for (const ZUEvent& e : read->File.Base.Events) {
    // The id is worked out from the event as in zuPlanOf, not taken from the file's ID field, so
    // the plan and the import agree on what is a duplicate.
    std::string pid = zuEventPointID(e);
    if (seen.contains(pid)) {
      ++eventsSkipped;
      continue;
    }
    ZUEvent kept = e;
    // Sets the id the event is kept under to the one listed in added, which is what zuUndoImport
    // removes by.
    kept.ID = pid;
    if (core::Error err = recall->Add(ctx, kept)) {
      zuUndoImport(added);
      (void)ledger->Close(*id, "Nothing was imported: " + err.message());
      return std::unexpected(zuRefuse(503,
                                      "I could not read one of the lines back into ZU's memory, so I put every line I "
                                      "had just added back out and imported nothing. %s",
                                      err.message()));
    }
    // Noted only after Add has succeeded, so that a repeat later in the file is skipped. It must
    // come before the next line, which moves pid away.
    seen.insert(pid);
    added.push_back(std::move(pid));
    auto c = std::find_if(counts.begin(), counts.end(), [&](const zuLearnedCount& x) { return x.Kind == e.Kind; });
    if (c == counts.end()) {
      // A kind's first event starts with a count of 1 and its own time at both ends; the continue
      // keeps it from being counted twice. Skipped events never get here, so two new lines and one
      // duplicate of a kind give a count of 2.
      counts.push_back(zuLearnedCount{e.Kind, 1, e.At, e.At});
      continue;
    }
    ++c->Count;
    if (e.At.Before(c->First)) c->First = e.At;
    if (e.At.After(c->Last)) c->Last = e.At;
  }
  std::sort(counts.begin(), counts.end(),
            [](const zuLearnedCount& a, const zuLearnedCount& b) { return a.Kind < b.Kind; });

  // The file's notice counts, switch and since time are not used: the counts
  // are those of the lines just added, and the switch stays as it is.
  core::Result<std::pair<int64_t, int64_t>> merged =
      ledger->Merge(std::move(read->File.Base.Records), counts, read->File.Base.Learning.Dismissed);
  // The merge comes after the events because those can be taken out again by id. No later step
  // returns a failure, so merged records never need undoing.
  if (!merged) {
    zuUndoImport(added);
    (void)ledger->Close(*id, "Nothing was imported: " + merged.error().message());
    return std::unexpected(zuRefuse(503,
                                    "I could not write the imported lines into my own record, so I put every line I "
                                    "had added back out and imported nothing. %s",
                                    merged.error().message()));
  }

  ZUImportOutcome out;
  out.Name = plan->Name;
  out.Path = plan->Path;
  out.RecordsAdded = merged->first;
  out.RecordsSkipped = merged->second;
  out.EventsAdded = static_cast<int64_t>(added.size());
  out.EventsSkipped = eventsSkipped;
  out.RecordID = *id;
  out.Route = std::string(zuImportRoute);
  // Closes the line opened above and keeps the text this returns for the reply. The skipped figure
  // joins both sorts: 2 events and 3 records read as 5 lines.
  out.Outcome = zuCloseWithOutcome(
      *ledger, *id,
      "Imported " + out.Name + ": " + zuCount(out.RecordsAdded, "line", "lines") + " added to what ZU did and " +
          zuCount(out.EventsAdded, "line", "lines") + " added to what it noticed, " +
          zuCount(out.EventsSkipped + out.RecordsSkipped, "line", "lines") +
          " skipped as already here. The lines were read again by the model on this computer. The switch was not "
          "changed, and your sources, notes, instructions and settings were not touched.");
  // Taken last, so the view shows the state after the merge.
  out.View = zuLearned();
  return out;
}

// The handlers keep a reference to the server, so it must outlive the routes. One import route
// serves both steps, and the Decision field chooses between them.
void registerZUPortabilityRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("POST /api/zu/export", [&s](httpserver::ResponseWriter& w, httpserver::Request&) {
    core::Result<ZUExport> out = s.zuExport();
    if (!out) {
      zuWriteRefusal(w, out.error());
      return;
    }
    writeJSON(w, *out);
  });
  add("POST /api/zu/import", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    zuImportRequest in;
    if (readJSON(r, in)) {
      zuWriteRefusal(w, zuRefuse(400, "name the file ZU exported"));
      return;
    }
    // Case and surrounding blanks do not matter: " Confirmed " imports. Any other decision, an
    // absent one included, only returns a plan, so a misspelt word cannot start an import.
    if (core::ToLower(core::TrimSpace(in.Decision)) == "confirmed") {
      core::Result<ZUImportOutcome> out = s.zuImport(r.Context(), in.Path, in.ApprovalToken);
      if (!out) {
        zuWriteRefusal(w, out.error());
        return;
      }
      writeJSON(w, *out);
      return;
    }
    core::Result<ZUImportPlan> plan = s.zuImportPlanFor(in.Path);
    if (!plan) {
      zuWriteRefusal(w, plan.error());
      return;
    }
    // The token is asked for while plan is still whole, since it is moved into the reply below. If
    // no approval can be given the plan is not sent either.
    core::Result<std::string> token = s.zuImportApproval(*plan);
    if (!token) {
      zuWriteRefusal(w, token.error());
      return;
    }
    zuImportPlanReply reply;
    reply.Plan = std::move(*plan);
    reply.Plan.ApprovalToken = std::move(*token);
    reply.Route = std::string(zuImportRoute);
    writeJSON(w, reply);
  });
}

}  // namespace vemo::server
