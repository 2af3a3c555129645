// The document tasks: their planner, the read, draft and write steps, the
// files the guide makes for the person, and GET /api/zu/documents.
#include "internal/server/guide/zu_documents.h"

#include <cstdio>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/platform/file.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_model.h"
#include "internal/server/guide/zu_tasks.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

// These two strings are given as the source of a fact in the plan's reply, so the person can see
// what each statement rests on.
const std::string kFromSettings = "from the settings this app is running with";
const std::string kFromBuild = "from this build of VE MO, on this computer";

std::string passages(int64_t n) { return zuCount(n, "passage", "passages"); }

// The text of a payload key; a missing or non-text value is empty.
std::string payloadText(const store::PayloadMap& payload, const char* key) {
  // The type test comes before String(), so a payload value that is a number or a list reads as
  // empty, and zuPassagesFrom then treats it like a missing key.
  auto it = payload.find(key);
  if (it == payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

}  // namespace

// --- Planning. ---

std::string zuDocNeedsMaterial(std::string_view kind) {
  if (kind == "document_table") {
    return "Tell me what the table is about — write \"make a deadline table for X\" — and I will plan it. I will not "
           "guess at a subject.";
  }
  if (kind == "document_comparison") {
    return "Tell me which two things to compare — write \"make a comparison brief of A and B\" — and I will plan it. "
           "I will not guess at what you meant to compare.";
  }
  // Any other kind ends here, including the empty one zuPlanDocument passes when the resolution
  // carries no task.
  return "Tell me what to summarise — write \"make me a summary of X as docx\" — and I will plan it. I will not guess "
         "at a source.";
}

std::string zuDocDraftSentence(std::string_view writer) {
  // This wording promises the strictest citation setting, which holds because zuStepDraftDocText
  // passes "strict" to the check. A change to either one has to be made in both.
  return "Gives the passages above to " + std::string(writer) +
         ", the writer on this computer, and asks for at most five sentences, each one ending in the number of the "
         "passage it rests on. Every sentence then goes through this app's own citation check in its strictest "
         "setting, and a sentence that cites no available passage is removed and counted. Nothing leaves this "
         "computer and nothing is saved yet.";
}

// Builds the plan and the reply that explains it, without running any step. A returned task means
// the reply describes what would happen; nullopt means the reply already carries the reason for
// refusing and a place to go. Checks that apply to every kind come first (subject, search,
// sources, folder), and the writer is required only in the branches that draft.
std::optional<ZUTask> zuPlanDocument(Server& s, const appmanifest::Loaded& list, ZUReply& reply,
                                     const appmanifest::Resolution& res) {
  const std::string material(core::TrimSpace(res.Subject));
  const std::string kind = res.Task ? res.Task->ID : std::string();
  if (material.empty()) {
    reply.Answer = zuDocNeedsMaterial(kind);
    reply.Note = "I do not choose what a document is about. Name the source, the two sources or the subject, and I "
                 "will plan it.";
    reply.Propose(zuOpen(list, "control/docsearch"));
    return std::nullopt;
  }
  if (!s.zuSearch()) {
    reply.Answer = "I cannot search your library in this session, so I will not plan a document I could not ground "
                   "in a single passage.";
    reply.Propose(zuOpen(list, "control/settings-models"));
    return std::nullopt;
  }
  const ZUBase base = s.zuReadBase();
  // A library that could not be read and one with no sources both stop the plan, since either way
  // there is no passage to rest a document on.
  if (!base.LibraryRead || base.Sources <= 0) {
    reply.Answer = "Your library holds no sources yet. A document written from nothing would be a document I "
                   "invented, so there is nothing to plan.";
    reply.Fact("Nothing has been added to this library.", zuFromLibrary(base.Sources));
    reply.Propose(zuOpen(list, "screen/add"));
    return std::nullopt;
  }
  // The folder is resolved before the task is built because its name goes into the Changes text
  // and a fact below. zuStepWriteDocument asks for it again, so a folder that becomes unavailable
  // after planning is still caught.
  core::Result<std::string> folder = s.zuDocumentFolder();
  if (!folder) {
    reply.Answer = "I cannot plan a document: " + folder.error().message();
    reply.Propose(zuOpen(list, "control/settings-backup"));
    return std::nullopt;
  }

  ZUTask t;
  t.Kind = kind;
  t.Subject = material;
  t.Mode = "docx";
  t.Items = static_cast<int64_t>(zuDocPassages);
  const std::string writer(core::TrimSpace(s.Cfg.GenModel));
  // Both halves are needed: a configured model name to show and credit, and a writer object to
  // call. zuStepDraftDocText makes the same two tests again when it runs.
  const bool haveWriter = !writer.empty() && zuLocal(s) != nullptr;
  const std::string tenPassages = passages(static_cast<int64_t>(zuDocPassages));
  const std::string readWhat = "Searches your library and keeps at most " + tenPassages +
                               " about it, with the document and section each one is in. It changes nothing.";
  // Stays true for the kinds that use the writer and decides, near the end, whether the reply
  // names that writer as a fact.
  bool drafted = true;
  if (kind == "document_table") {
    drafted = false;
    t.Title = "Deadlines and dated facts — " + material;
    // The step names here are read, then write, with no draft between them. The last argument is
    // false for the steps that only read or draft and true for write-document, the one that puts a
    // file on disk.
    t.Step("read-passages", "Read what your library holds about " + material, readWhat, false);
    t.Step("write-document", "Write the table into a Word document",
           "Puts one row in the table for every sentence in those passages that carries a date, a period or a "
           "deadline — the sentence word for word, and the passage it is in. A fact with no passage behind it is not "
           "a row, and no model writes anything: nothing here is drafted.",
           true);
    reply.Answer = "I can put the dated facts your library holds about " + core::Quote(material) +
                   " into a table in a Word document. Here is the whole of what that would do, before any of it "
                   "happens.";
    reply.Note = "No model is used for this one at all. Every row is a sentence out of one of your own passages, "
                 "carried over word for word with the document and section it came from.";
  } else if (kind == "document_comparison") {
    std::vector<std::string> sides = appmanifest::DocumentSides(material);
    // Fewer than two sides is refused before the writer is looked at, so the person first hears
    // about the part they can fix by rewording.
    if (sides.size() < 2) {
      reply.Answer = "A comparison needs two things to compare, and " + core::Quote(material) +
                     " names one. Write it as \"make a comparison brief of A and B\" and I will plan it.";
      reply.Propose(zuOpen(list, "control/docsearch"));
      return std::nullopt;
    }
    const std::string& a = sides[0];
    const std::string& b = sides[1];
    // The subject is rewritten from the first two sides alone. The read step and the draft
    // question split this same text again with DocumentSides, so the joined form has to stay one
    // that function can take apart.
    t.Subject = a + " and " + b;
    t.Title = "Comparison — " + a + " and " + b;
    // The read step searches once per side and keeps up to zuDocPassages from each, so the most it
    // can gather is double that of the other kinds.
    t.Items = static_cast<int64_t>(2 * zuDocPassages);
    if (!haveWriter) {
      reply.Answer = "There is no writer available in this session, and a comparison needs one to say where two "
                     "sources agree. I will not plan a task I cannot finish.";
      reply.Propose(zuOpen(list, "control/settings-models"));
      return std::nullopt;
    }
    t.Step("read-passages", "Read what your library holds on both sides",
           "Searches your library twice — once for " + core::Quote(a) + " and once for " + core::Quote(b) +
               " — and keeps at most " + tenPassages +
               " from each side, with the document and section each one is in. It changes nothing.",
           false);
    t.Step("draft-cited-text", "Draft the agreements and the differences with " + writer, zuDocDraftSentence(writer),
           false);
    t.Step("write-document", "Write the brief into a Word document",
           "Writes the surviving sentences, then every passage both sides were read from, word for word, in a table "
           "with the document and section each one came from. Nothing that failed the citation check is in the "
           "file.",
           true);
    reply.Answer = "I can write a comparison brief of " + core::Quote(a) + " and " + core::Quote(b) +
                   " from what your library holds on each. Here is the whole of what that would do, before any of it "
                   "happens.";
    reply.Note = "Every sentence in the brief either cites one of your passages or is not in the file. Sentences the "
                 "writer produced that cite nothing are removed before the document is written, and the document "
                 "says how many.";
  } else {
    // An empty or unknown kind arrives here too. Setting the name explicitly gives the later
    // steps, the file name and the saved document details a definite template.
    t.Kind = "document_summary";
    t.Title = "Summary — " + material;
    if (!haveWriter) {
      reply.Answer = "There is no writer available in this session, and a summary needs one for the overview. I will "
                     "not plan a task I cannot finish.";
      reply.Propose(zuOpen(list, "control/settings-models"));
      return std::nullopt;
    }
    t.Step("read-passages", "Read what your library holds about " + material, readWhat, false);
    t.Step("draft-cited-text", "Draft the overview with " + writer, zuDocDraftSentence(writer), false);
    t.Step("write-document", "Write the summary into a Word document",
           "Writes the surviving sentences as the overview, then every passage it read, word for word, each under "
           "the document and section it came from. Nothing that failed the citation check is in the file.",
           true);
    reply.Answer = "I can write a summary of " + core::Quote(material) +
                   " from the passages your library holds. Here is the whole of what that would do, before any of it "
                   "happens.";
    reply.Note = "Every sentence in the overview either cites one of your passages or is not in the file. Sentences "
                 "the writer produced that cite nothing are removed before the document is written, and the document "
                 "says how many.";
  }
  // The promise to overwrite nothing is kept by zuWriteDocumentFile, which moves to another name
  // when the first is taken.
  t.Changes = {"Writes one new Word document into " + *folder +
               ". It adds nothing to your library, changes no source and overwrites nothing: the file is named for "
               "this document and this moment."};
  reply.Fact("Documents are written into " + *folder + ", which is where this app keeps the files it makes for you.",
             kFromBuild);
  reply.Fact("Your library holds " + zuCount(base.Sources, "source", "sources") + " to search.",
             zuFromLibrary(base.Sources));
  // Left out for a deadline table, where naming the writer would contradict the note that no model
  // is used.
  if (drafted) reply.Fact("The writer on this computer is " + writer + ".", kFromSettings);
  reply.Propose(zuOpen(list, "control/docsearch"));
  return t;
}

// --- The read step. ---

std::vector<agent::Source> zuPassagesFrom(const std::vector<store::Hit>& hits, size_t limit) {
  // Hits are taken in the order given and the limit counts passages kept, not hits read, so
  // skipped or repeated hits do not use up places. The passages come back without numbers; the
  // caller assigns them, because it may join several searches.
  std::vector<agent::Source> out;
  std::set<std::string, std::less<>> seen;
  for (const store::Hit& h : hits) {
    if (out.size() >= limit) break;
    std::string text(core::TrimSpace(payloadText(h.Payload, "text")));
    const std::string title = payloadText(h.Payload, "title");
    // Blank hits are passed over before the section is marked as seen, so an empty hit does not
    // shut out a later one from the same section that has text.
    if (text.empty() || core::TrimSpace(title).empty()) continue;
    // The limit is in bytes of trimmed text. The ellipsis is added after the cut, so a shortened
    // passage can end up slightly longer than the limit.
    if (text.size() > zuDocQuoteLimit) {
      // Cut by bytes: a character split here is dropped by the document
      // writer and reaches the writer model as U+FFFD.
      text = std::string(core::TrimSpace(std::string_view(text).substr(0, zuDocQuoteLimit))) + "…";
    }
    const std::string section(core::TrimSpace(payloadText(h.Payload, "section_path")));
    std::string key = title;
    // The zero byte keeps title and section apart. Without it, title "ab" with section "c" and
    // title "a" with section "bc" would make one key, and the second passage would be lost.
    key.push_back('\0');
    key += section;
    // One passage per title and section: the first hit stands and later ones from the same section
    // are dropped, which spreads the limited places over more of the library.
    if (!seen.insert(std::move(key)).second) continue;
    agent::Source p;
    p.Title = title;
    p.Section = section;
    p.URL = std::string(core::TrimSpace(payloadText(h.Payload, "url")));
    p.Text = std::move(text);
    p.Score = h.Score;
    out.push_back(std::move(p));
  }
  return out;
}

// Runs the searches, numbers what they find and stores the result on the run for the draft and
// write steps. The state is built in a local and handed over at the end, so a failed or empty
// search leaves no half-filled document behind.
core::Result<std::string> zuStepReadDocPassages(Server& s, const core::Context& ctx, zuTaskRun& run,
                                                const ZUTask& plan) {
  std::shared_ptr<zuLibrarySearch> search = s.zuSearch();
  if (!search) {
    return std::unexpected(
        core::NewError("I cannot search your library in this session, so I have nothing to build a document from"));
  }
  zuDocState st;
  st.kind = plan.Kind;
  st.title = plan.Title;
  st.subject = plan.Subject;
  if (plan.Kind == "document_comparison") {
    st.sides = appmanifest::DocumentSides(plan.Subject);
    // Two sides at most are searched, matching the two that the plan named and the draft question
    // asks about.
    if (st.sides.size() > 2) st.sides.resize(2);
  }
  // Without exactly two sides the whole subject is searched once, which is the normal path for a
  // table or a summary.
  const std::vector<std::string> searches =
      st.sides.size() == 2 ? st.sides : std::vector<std::string>{plan.Subject};
  for (const std::string& text : searches) {
    core::Result<std::vector<store::Hit>> hits = search->CoverSearch(ctx, text, zuDocSearchDepth);
    // One failed search ends the step even if an earlier one succeeded, so a comparison is not
    // built from one side because the other could not be searched.
    if (!hits) {
      return std::unexpected(core::NewError("I could not search your library for " + core::Quote(text) +
                                            ", so I will not write a document. " + hits.error().message()));
    }
    for (agent::Source& p : zuPassagesFrom(*hits, zuDocPassages)) {
      // Numbering runs on across searches: if the first side gave 6 passages, the second starts at
      // 7. The number is the key of sideOf and the one citations use, so it must be unique. A
      // section found for both sides is listed twice under two numbers, since repeats are removed
      // only within one search.
      p.N = static_cast<int>(st.sources.size()) + 1;
      st.sideOf[p.N] = text;
      st.sources.push_back(std::move(p));
    }
  }
  // This needs every search to come back empty. A comparison with passages for just one side goes
  // on.
  if (st.sources.empty()) {
    return std::unexpected(core::NewError("no passage in your library matched " + core::Quote(plan.Subject) +
                                          ", so there is nothing a document could rest on and I am writing none"));
  }
  const auto n = static_cast<int64_t>(st.sources.size());
  const auto docs = static_cast<int64_t>(zuDocDistinctTitles(st));
  const std::string source = zuFromSearch(n, docs);
  // The facts are written while st still holds the passages; the move into the run below empties
  // it. The counts used in the returned sentence were taken earlier for the same reason.
  run.with([&](ZUTaskRun& v) {
    for (const agent::Source& p : st.sources) {
      v.Facts.push_back(ZUFact{.Text = "[" + std::to_string(p.N) + "] " + p.Title + " — " + zuDocSection(p),
                               .Source = source});
    }
  });
  run.setDocument(std::move(st));
  return passages(n) + " from " + zuCount(docs, "document", "documents") +
         " will be what this document rests on, listed above by the number each one carries in it.";
}

// --- The draft step. ---

std::string zuDocDraftQuestion(const ZUTask& plan) {
  if (plan.Kind == "document_comparison") {
    std::vector<std::string> sides = appmanifest::DocumentSides(plan.Subject);
    // A subject that does not split into two sides falls through to the general question, so the
    // writer is still asked something about it.
    if (sides.size() >= 2) {
      return "Where do these passages about " + sides[0] + " and " + sides[1] + " agree, and where do they differ?";
    }
  }
  return "What do these passages say about " + plan.Subject + "?";
}

// Each passage carries its number in square brackets, the same number the state holds, because the
// writer's citations are later checked against these passages.
std::string zuDocPrompt(std::string_view question, const std::vector<agent::Source>& passages) {
  std::string out = "Question: " + std::string(question) + "\n\nPassages:\n";
  for (const agent::Source& p : passages) {
    out += "[" + std::to_string(p.N) + "] " + p.Title + " — " + zuDocSection(p) + "\n" + p.Text + "\n\n";
  }
  return out;
}

// Makes one call to the writer and turns each way it can fail (no writer, an error, a blank
// answer) into a 503 refusal. The text returned is trimmed and not empty, but its citations have
// not been checked; that is the caller's next step.
core::Result<std::string> zuDraftOverPassages(const core::Context& ctx, const zuWriter* writer,
                                              std::string_view question, const std::vector<agent::Source>& passages,
                                              std::chrono::nanoseconds timeout) {
  if (!writer) {
    return std::unexpected(
        zuRefuse(503, "the writer is not available in this session, so I cannot draft anything for this document"));
  }
  // The time limit is set on a context derived from ctx and covers this one call, so the rest of
  // the task keeps its own context.
  auto [runCtx, release] = core::WithTimeout(ctx, timeout);
  core::CancelScope scope(release);
  core::Result<std::string> text = writer->Write(runCtx, zuDocSystemText, zuDocPrompt(question, passages));
  if (!text) return std::unexpected(zuRefuse(503, text.error().message()));
  std::string trimmed(core::TrimSpace(*text));
  if (trimmed.empty()) {
    return std::unexpected(zuRefuse(503,
                                    "the writer gave nothing back, so there is nothing for the citation check to read "
                                    "and no document to write"));
  }
  return trimmed;
}

std::string zuDocDraftOutcome(std::string_view writer, const agent::CitationResult& guard) {
  const std::string w(writer);
  // Blocked is tested first because it overrides the counts: the draft is left out as a whole, so
  // a sentence about what was kept would be wrong.
  if (guard.Blocked) {
    return w + " wrote " + zuCount(guard.Dropped, "sentence", "sentences") +
           " and not one of them cited a passage, so the whole draft is left out. The document will hold your "
           "passages and nothing written about them.";
  }
  if (guard.Dropped == 0) {
    return w + " wrote " + zuCount(guard.Kept, "sentence", "sentences") +
           " and every one of them cites a passage, so none was left out.";
  }
  // With 3 kept and 1 dropped the verb is "is"; with 2 dropped it is "are".
  return w + " kept " + zuCount(guard.Kept, "sentence", "sentences") + " that cite a passage; " +
         zuCount(guard.Dropped, "sentence", "sentences") + " cited nothing and " +
         (guard.Dropped == 1 ? "is" : "are") + " left out of the document.";
}

// Asks the writer for a draft, runs the citation check on it and stores the outcome on the run. A
// blocked draft is still a success here: the write step goes on and the document shows a fixed
// note in place of the text.
core::Result<std::string> zuStepDraftDocText(Server& s, const core::Context& ctx, zuTaskRun& run,
                                             const ZUTask& plan) {
  // This is the step's own copy of the state. Changes to it do not reach the run, which is why the
  // results go back through withDocument.
  std::optional<zuDocState> st = run.document();
  if (!st || st->sources.empty()) {
    return std::unexpected(core::NewError("there are no passages to draft from, so I am drafting nothing"));
  }
  const std::string writerName(core::TrimSpace(s.Cfg.GenModel));
  // The shared pointer is held until the step returns, so the writer stays alive during the call
  // even if the server lets go of it meanwhile.
  std::shared_ptr<const zuWriter> writer = zuLocal(s);
  if (writerName.empty() || !writer) {
    return std::unexpected(
        core::NewError("the writer on this computer is not available, so there is no draft to check"));
  }
  core::Result<std::string> draft =
      zuDraftOverPassages(ctx, writer.get(), zuDocDraftQuestion(plan), st->sources);
  if (!draft) return std::unexpected(draft.error());
  agent::CitationResult guard = agent::enforceCitationIntegrityDetail(*draft, st->sources, "strict");
  run.withDocument([&](zuDocState& d) {
    // The checked text is stored, not the raw draft, so sentences the check removed cannot reach
    // the file. Text and result are set together because the builder reads both.
    d.draft = guard.Text;
    d.guard = guard;
  });
  run.with([](ZUTaskRun& v) { v.Route = std::string(zuDocRoute); });
  return zuDocDraftOutcome(writerName, guard);
}

// --- The write step. ---

core::Result<std::string> zuStepWriteDocument(Server& s, zuTaskRun& run, const ZUTask& plan) {
  // Order matters in this step. The document is built in memory first, then a ledger record is
  // opened, then the file is written, and the record is closed with what happened. A failure to
  // build leaves neither a record nor a file, and a record that cannot be opened stops the file
  // from being written.
  std::optional<zuDocState> st = run.document();
  if (!st || st->sources.empty()) {
    return std::unexpected(core::NewError("there are no passages to write, so I am writing no document"));
  }
  if (plan.Kind == "document_table") {
    std::vector<zuDocRow> rows = zuDatedRows(st->sources);
    // The rows go to the run and to the local copy as well, because zuBuildDocument and the counts
    // below read st.
    run.withDocument([&](zuDocState& d) { d.rows = rows; });
    st->rows = std::move(rows);
    // A table with no rows is refused before the folder, the ledger or the disk is touched.
    if (st->rows.empty()) {
      return std::unexpected(core::NewError(
          "not one of the " + passages(static_cast<int64_t>(st->sources.size())) + " I read about " +
          core::Quote(plan.Subject) +
          " carries a date, a period or a deadline. A fact with no passage behind it is not a row, so there is no "
          "table to write and I wrote no document"));
    }
  }
  core::Result<std::string> folder = s.zuDocumentFolder();
  if (!folder) return std::unexpected(folder.error());
  // The empty name for a table makes the footer say that no model was used, and it is also what
  // doc.Model records.
  const std::string writer = plan.Kind == "document_table" ? std::string()
                                                             : std::string(core::TrimSpace(s.Cfg.GenModel));
  // One moment serves both the date printed in the document and the time in its file name, so the
  // two cannot fall on different days around midnight.
  const core::Time moment = s.zuNow().Local();
  core::Result<std::string> bytes = zuBuildDocument(*st, writer, moment, plan.Kind);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string path = core::filepath::Join(*folder, zuDocumentName(plan.Kind, st->subject, moment));

  const auto n = static_cast<int64_t>(st->sources.size());
  const auto titles = static_cast<int64_t>(zuDocDistinctTitles(*st));
  ZUDocument doc;
  doc.Template = plan.Kind;
  doc.Title = st->title;
  doc.Bytes = static_cast<int64_t>(bytes->size());
  doc.Passages = n;
  doc.Sources = titles;
  doc.Rows = static_cast<int64_t>(st->rows.size());
  doc.KeptSentences = st->guard.Kept;
  doc.DroppedSentences = st->guard.Dropped;
  doc.Model = writer;
  doc.Note = zuDocLeftOutSentence(*st);

  ZURecord line;
  line.Action = "document";
  line.Decision = "confirmed";
  line.What = st->title;
  line.Request = plan.Request;
  line.Why = "built from " + passages(n) + " in " + zuCount(titles, "source", "sources") + " of your own documents";
  std::shared_ptr<zuLedger> ledger = s.zuRecords();
  // Opening the record before writing means a file does not appear without an entry for it.
  core::Result<std::string> id = ledger->Open(line);
  if (!id) return std::unexpected(zuCannotRecord(id.error()));

  core::Result<std::string> written = zuWriteDocumentFile(*folder, path, *bytes);
  // The open record is closed with the reason. An error from that close is ignored, because the
  // write error is the one the person needs to see.
  if (!written) {
    (void)ledger->Close(*id, "Nothing was written: " + written.error().message());
    return std::unexpected(written.error());
  }
  // The path comes from the writer's answer, not from the one asked for: if that name was taken,
  // the file carries a number, and the outcome must name the real file.
  doc.Path = *written;
  doc.Name = core::filepath::Base(*written);
  std::string outcome = "Wrote " + doc.Name + " (" + zuDocSize(doc.Bytes) + ") into " + *folder + ", from " +
                        passages(n) + ". " + doc.Note;
  // The text handed back replaces the outcome, so what is reported is what the closing call
  // returned.
  outcome = zuCloseWithOutcome(*ledger, *id, std::move(outcome));
  run.with([&](ZUTaskRun& v) {
    v.Document = doc;
    v.Route = std::string(zuDocRoute);
  });
  return outcome;
}

// --- The files the guide makes. ---

std::string zuDocSlug(std::string_view subject) {
  // Reduces a subject to lower-case ASCII letters and digits with single hyphens between them. "Q3
  // (draft) plan" becomes "q3-draft-plan": the space and the bracket after "q3" share one hyphen.
  const std::string lower = core::ToLower(subject);
  std::string slug;
  bool hyphen = false;
  // The length is tested before each character and a pass adds at most one byte, so the slug never
  // exceeds 48.
  for (size_t i = 0; i < lower.size() && slug.size() < 48;) {
    core::DecodedRune d = core::DecodeRune(lower, i);
    // Moving on by at least one byte keeps the loop from standing still if a decoded size is 0.
    i += d.size ? d.size : 1;
    const char32_t r = d.rune;
    if ((r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9')) {
      slug.push_back(static_cast<char>(r));
      // hyphen remembers that the last byte added was a hyphen, so a run of other characters adds
      // one and no more. A hyphen is also not added while the slug is empty.
      hyphen = false;
    } else if (!slug.empty() && !hyphen) {
      slug.push_back('-');
      hyphen = true;
    }
  }
  // A subject ending in punctuation, or a cut at the limit, can leave a hyphen at the end; it is
  // trimmed here.
  std::string_view out = slug;
  while (!out.empty() && out.front() == '-') out.remove_prefix(1);
  while (!out.empty() && out.back() == '-') out.remove_suffix(1);
  // A subject with no ASCII letter or digit leaves nothing, and the fallback keeps the file name
  // from having an empty part.
  return out.empty() ? std::string("document") : std::string(out);
}

std::string zuDocumentName(std::string_view kind, std::string_view subject, const core::Time& at) {
  std::string_view word = "summary";
  if (kind == "document_table") {
    word = "deadlines";
  } else if (kind == "document_comparison") {
    word = "comparison";
  }
  // For a deadline table about "Lease terms" the name begins "vemo-deadlines-lease-terms-",
  // followed by the local day and the time to the second. Two documents with the same kind and
  // slug in one second share a name, which zuWriteDocumentFile resolves by numbering.
  return "vemo-" + std::string(word) + "-" + zuDocSlug(subject) + "-" + at.Local().Format("20060102-150405") +
         ".docx";
}

std::string zuDocSize(int64_t n) {
  // 1023 is still given in bytes and 1024 is the first size shown in KB. There is no larger unit:
  // 5 × 1024 × 1024 bytes reads "5120 KB".
  if (n < 1024) return zuCount(n, "byte", "bytes");
  // printf rounds an exact half to the even neighbour (1536 and 2560 bytes
  // are both 2 KB).
  char buf[48];
  // The largest 64-bit size divided by 1024 has 16 digits, so the result fits the buffer with room
  // to spare.
  std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
  return buf;
}

namespace {

// The most names tried for one document before giving up.
constexpr int kMostNames = 1000;

// path with "-<n>" before its extension (n ≥ 2), or path itself for n = 1.
std::string numberedPath(const std::string& path, int n) {
  // For "a/x.docx" and n = 2 the result is "a/x-2.docx"; the number goes before the extension so
  // the file still opens as a Word document.
  if (n <= 1) return path;
  const std::string ext = core::filepath::Ext(path);
  return path.substr(0, path.size() - ext.size()) + "-" + std::to_string(n) + ext;
}

}  // namespace

// Writes the bytes to a temporary file in the folder, then gives that file its final name without
// replacing anything. A reader therefore never finds a half-written document under the final name.
// The folder should be the one path lies in, because hard links and plain renames do not cross
// file systems. The returned path can differ from the one asked for.
core::Result<std::string> zuWriteDocumentFile(const std::string& folder, const std::string& path,
                                              std::string_view body) {
  // Mode 0700 lets only the owner into a folder created here, and 0600 below does the same for the
  // file.
  if (core::Error err = platform::MkdirAll(folder, 0700)) {
    return std::unexpected(core::NewError("I could not make the folder documents are written into: " + err.message()));
  }
  // A new file of our own (created exclusively, so never through a link
  // someone left under that name), flushed before it gets its real name.
  core::Result<platform::File> tmp = platform::CreateTemp(folder, "." + core::filepath::Base(path) + ".*.tmp");
  if (!tmp) return std::unexpected(core::NewError("I could not write the document: " + tmp.error().message()));
  const std::string tmpPath = tmp->Name();
  // Each step runs only if the ones before it succeeded, so err keeps the first failure.
  core::Error err = tmp->Write(body);
  if (!err) err = tmp->Chmod(0600);
  if (!err) err = tmp->Sync();
  // The file is closed whatever happened before, so the handle is not leaked. An error from
  // closing counts only when nothing failed earlier.
  if (core::Error closed = tmp->Close(); !err) err = closed;
  if (err) {
    (void)platform::Remove(tmpPath);
    return std::unexpected(core::NewError("I could not write the document: " + err.message()));
  }
  // link() never replaces a name that exists; a name taken by another file
  // (two documents of one subject in one second) moves on to the next.
  // Where the file system has no hard links, a rename that refuses to
  // replace does the same.
  std::string written;
  // Keeps the result of the latest attempt, so the message after the loop can say why no name was
  // obtained, whether that was a hard failure or a thousand names already taken.
  core::Error last;
  for (int n = 1; n <= kMostNames; ++n) {
    const std::string candidate = numberedPath(path, n);
    last = platform::Link(tmpPath, candidate);
    // A link that failed because the name exists is not retried as a rename; the loop simply goes
    // on to the next number. Any other link error gets the rename as a second chance under the
    // same name.
    if (last && !last.Is(core::ErrExist)) last = platform::RenameNoReplace(tmpPath, candidate);
    if (!last) {
      written = candidate;
      break;
    }
    // Only a taken name is worth another number. Other errors would repeat for each candidate, so
    // the loop stops.
    if (!last.Is(core::ErrExist)) break;
  }
  if (written.empty()) {
    (void)platform::Remove(tmpPath);
    return std::unexpected(core::NewError("I could not put the document in place: " + last.message()));
  }
  // After a link the temporary name is a second name for the same file, and removing it leaves the
  // document in place. After a rename it no longer exists, so that error is expected. Other
  // failures are only logged, because the document itself is already written.
  if (core::Error rm = platform::Remove(tmpPath); rm && !rm.Is(core::ErrNotExist)) {
    core::Logf("a document was written to {} but its temporary file stays: {}", written, rm.message());
  }
  // The document is in place either way; only its surviving a power cut
  // depends on the folder's flush.
  if (core::Error sync = platform::SyncDir(folder)) {
    core::Logf("the document {} was written but may not survive a power cut: {}", written, sync.message());
  }
  return written;
}

// The list is taken from the ledger's records and not from the folder's contents. When the folder
// cannot be resolved, the error becomes the note and the list stays empty, so the page has
// something to show instead of a failed request.
ZUDocumentsWritten zuDocumentsWritten(Server& s) {
  ZUDocumentsWritten out;
  core::Result<std::string> folder = s.zuDocumentFolder();
  if (!folder) {
    out.Note = folder.error().message();
    return out;
  }
  out.Folder = *folder;
  for (ZURecord& r : s.zuRecords()->List()) {
    // "document" is the action zuStepWriteDocument gives its records, so the two strings have to
    // stay the same.
    if (r.Action == "document") out.Documents.push_back(std::move(r));
  }
  out.Note = zuCount(static_cast<int64_t>(out.Documents.size()), "document ZU has", "documents ZU has") +
             " written into " + *folder + ". They are plain files: copy them, mail them or delete them yourself.";
  return out;
}

void registerZUDocumentRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add) {
  // The handler keeps a reference to the server, so the server has to outlive the registered
  // route.
  add("GET /api/zu/documents", [&s](httpserver::ResponseWriter& w, httpserver::Request&) {
    writeJSON(w, zuDocumentsWritten(s));
  });
}

}  // namespace vemo::server
