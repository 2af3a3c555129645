/*
 * Turns the passages gathered for a document task into the content of a Word file, and picks out
 * the dated sentences a deadline table is made of. The working state is read here and never
 * changed: zuBuildDocument opens the document, hands it to one of three bodies, then adds the
 * source list and the footer and returns the bytes. Passages are walked in number order
 * throughout, so a bracketed number means the same passage wherever it is printed. The dated rows
 * must be computed by zuDatedRows and put into the state before a table is built, because the
 * table body prints just what it finds there.
 */
#include "internal/server/guide/zu_doc_contents.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/core/strings.h"
#include "internal/docx/docx.h"
#include "internal/server/guide/zu_base.h"

namespace vemo::server {
namespace {

// Dates, periods and deadline words. Case-insensitive; \b and \d are ASCII
// only; where several alternatives match at one place the first listed wins
// (leftmost-first, not longest), so the month names alone come last and
// leave out "may".
constexpr std::string_view zuDateShapesPattern =
    R"((?i)\b(\d{4}-\d{2}-\d{2}|\d{1,2}[/.]\d{1,2}[/.]\d{2,4}|\d{1,2}(st|nd|rd|th)? (of )?(january|february|march|april|may|june|july|august|september|october|november|december)( \d{4})?|(january|february|march|april|may|june|july|august|september|october|november|december) \d{1,2}(st|nd|rd|th)?,? \d{4}|(january|february|march|april|may|june|july|august|september|october|november|december) \d{4}|(first|second|third|fourth|fifth|last) of (january|february|march|april|may|june|july|august|september|october|november|december)|(19|20|21)\d{2}|(\d+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|fourteen|twenty|twenty-eight|thirty|forty|fifty|sixty|ninety) (working |calendar |business )?(day|week|month|year)s?|deadline|deadlines|due|expires|expiry|closing date|cut-off|valid for|no later than|january|february|march|april|june|july|august|september|october|november|december)\b)";

// With error logging off, RE2 prints nothing when the pattern fails to compile, and matching
// against such a pattern returns false. The visible sign of a broken edit to the pattern is
// therefore that no sentence yields a row.
RE2::Options dateShapesOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiled once, when the program starts.
const RE2 zuDateShapes(zuDateShapesPattern, dateShapesOptions());

constexpr std::string_view noSectionNamed = "no section named in the source";

// The passages in number order; equal numbers keep their order.
std::vector<const agent::Source*> inNumberOrder(const std::vector<agent::Source>& passages) {
  // The pointers refer to elements of the caller's vector, so the result is good only while that
  // vector is alive and not resized. Sorting pointers leaves the caller's order alone and copies
  // no passage text.
  std::vector<const agent::Source*> out;
  out.reserve(passages.size());
  for (const auto& p : passages) out.push_back(&p);
  std::stable_sort(out.begin(), out.end(), [](const agent::Source* a, const agent::Source* b) { return a->N < b->N; });
  return out;
}

// Dated rows store this label and the source list prints it, so a row's reference reads the same
// as its entry under Sources, apart from the URL added there.
std::string passageLabel(const agent::Source& p) { return p.Title + " — " + zuDocSection(p); }

std::string numbered(int n, std::string_view text) { return "[" + std::to_string(n) + "] " + std::string(text); }

// The draft's paragraphs, or the fixed paragraph when nothing of it stands.
void writeDraftOrNote(docx::Doc& doc, const zuDocState& state, std::string_view note) {
  // Two separate conditions lead to the note: no draft text, which includes a task that never
  // drafted, or a citation result marked Blocked, whose text is not printed even if there is some.
  if (core::TrimSpace(state.draft).empty() || state.guard.Blocked) {
    doc.Para(note);
    return;
  }
  for (const auto& p : zuDocParagraphs(state.draft)) doc.Para(p);
}

// Each passage under its number and title: section, then the text word for word.
void writePassages(docx::Doc& doc, const zuDocState& state) {
  for (const agent::Source* p : inNumberOrder(state.sources)) {
    // Level 2 places each passage beneath the level 1 heading that the calling body has already
    // written.
    doc.Heading(2, numbered(p->N, p->Title));
    doc.Small(zuDocSection(*p));
    doc.Quote(p->Text);
  }
}

// CR LF pairs read as one line feed.
std::string joinCRLF(std::string_view text) { return core::ReplaceAll(text, "\r\n", "\n"); }

}  // namespace

std::string zuDocSection(const agent::Source& passage) {
  std::string_view section = core::TrimSpace(passage.Section);
  return section.empty() ? std::string(noSectionNamed) : std::string(section);
}

size_t zuDocDistinctTitles(const zuDocState& state) {
  // The set holds views into the state's own titles, which outlive it. Titles are compared
  // exactly, so two that differ in case or spacing count as two sources.
  std::set<std::string_view> titles;
  for (const auto& p : state.sources) titles.insert(p.Title);
  return titles.size();
}

core::Result<std::string> zuBuildDocument(const zuDocState& state, std::string_view writer, const core::Time& when,
                                          std::string_view planKind) {
  docx::Doc doc = docx::New(state.title);
  doc.Small("Built on " + zuDate(when) + " from " +
            zuCount(static_cast<int64_t>(state.sources.size()), "passage", "passages") + " in " +
            zuCount(static_cast<int64_t>(zuDocDistinctTitles(state)), "source", "sources") +
            " of your own documents. Sentences below either quote those passages word for word or cite one; the "
            "rest are VE MO's own notes about the file.");
  // planKind decides here and state.kind is not consulted. An unknown or empty kind gets the
  // summary body, the same fallback zuDocumentName uses for the file name.
  if (planKind == "document_table") {
    zuWriteTableBody(doc, state);
  } else if (planKind == "document_comparison") {
    zuWriteCompareBody(doc, state);
  } else {
    zuWriteSummaryBody(doc, state);
  }
  doc.Heading(1, "Sources");
  doc.Small("Every number used above, and the document and section it names. Nothing else was read.");
  // One bullet per passage, not per title: three passages from one document give three bullets, so
  // each number used above can be looked up.
  for (const agent::Source* p : inNumberOrder(state.sources)) {
    std::string line = numbered(p->N, passageLabel(*p));
    std::string_view url = core::TrimSpace(p->URL);
    if (!url.empty()) {
      line += " — ";
      line += url;
    }
    doc.Bullet(line);
  }
  doc.Footer(zuDocumentFooter(writer, state, when));
  return doc.Bytes();
}

void zuWriteSummaryBody(docx::Doc& doc, const zuDocState& state) {
  doc.Heading(1, "Overview");
  writeDraftOrNote(doc, state,
                   "No sentence of the draft cited a passage, so no overview was written. The passages below are "
                   "what your library holds.");
  doc.Heading(1, "Key passages");
  doc.Small("Each one word for word, under the document and the section it is in.");
  writePassages(doc, state);
}

void zuWriteCompareBody(docx::Doc& doc, const zuDocState& state) {
  doc.Heading(1, "Where they agree and where they differ");
  writeDraftOrNote(doc, state,
                   "No sentence of the draft cited a passage, so nothing is written here. The passages both sides "
                   "were read from are below, and they are the whole of the comparison this document can honestly "
                   "make.");
  doc.Heading(1, "The passages compared");
  doc.Small(
      "One row per passage, word for word, with the side it was read for and the document and section it is in. A "
      "row with no passage behind it is not in this table.");
  std::vector<std::vector<std::string>> rows;
  for (const agent::Source* p : inNumberOrder(state.sources)) {
    // A passage with no recorded side keeps its row and gets an empty second cell.
    auto side = state.sideOf.find(p->N);
    rows.push_back({"[" + std::to_string(p->N) + "]", side == state.sideOf.end() ? std::string() : side->second,
                    passageLabel(*p), p->Text});
  }
  doc.Table({"Passage", "Read for", "Where it is", "What it says, word for word"}, rows);
}

void zuWriteTableBody(docx::Doc& doc, const zuDocState& state) {
  doc.Heading(1, "Deadlines and dated facts");
  doc.Small(
      "One row for every sentence in your passages that carries a date, a period or a deadline. The sentence is "
      "word for word: nothing here was written by a model, and a fact with no passage behind it is not a row.");
  std::vector<std::vector<std::string>> rows;
  rows.reserve(state.rows.size());
  // Rows are printed in the order given; removing repeats and limiting their number is the work of
  // zuDatedRows.
  for (const auto& r : state.rows) rows.push_back({r.when, r.what, numbered(r.source, r.label)});
  doc.Table({"When", "What the passage says, word for word", "Where it is"}, rows);
  doc.Heading(1, "The passages these rows came from");
  writePassages(doc, state);
}

std::vector<std::string> zuDocumentFooter(std::string_view writer, const zuDocState& state, const core::Time& when) {
  std::string_view name = core::TrimSpace(writer);
  std::string first = "Generated by VE MO from your sources on " + zuDate(when) + " — ";
  // The trimmed copy only tests for a blank name; the text prints writer as passed. A blank name
  // selects the sentence that says no model was used, so a caller that did use one has to pass its
  // name.
  if (name.empty()) {
    first += "no model was used: every line is a passage of yours, word for word";
  } else {
    first += "the connective sentences were written on this computer by ";
    first += writer;
  }
  first += ".";
  return {first, "Sentences without a citation were not included. " + zuDocLeftOutSentence(state)};
}

std::string zuDocLeftOutSentence(const zuDocState& state) {
  // The two counts choose the wording: 0 kept and 0 dropped reads as no model used, 4 and 0 as
  // everything cited, 4 and 1 as one sentence left out. The test for both being 0 has to come
  // first, since the one after it would accept that case too.
  const int kept = state.guard.Kept;
  const int dropped = state.guard.Dropped;
  if (dropped == 0 && kept == 0) return "No model wrote anything in it: every line is a passage of yours, word for word.";
  if (dropped == 0) {
    return "Every one of the " + zuCount(kept, "sentence", "sentences") +
           " the writer produced cited a passage, so nothing was left out.";
  }
  return zuCount(dropped, "sentence", "sentences") + " the writer produced cited no passage and " +
         zuAgree(dropped, "was", "were") + " left out of the file.";
}

std::vector<std::string> zuDocParagraphs(std::string_view body) {
  std::string text = joinCRLF(body);
  std::vector<std::string> out;
  // Given "A\n\n\nB" the pieces are "A" and "\nB"; trimming turns the second into "B", so an extra
  // blank line leaves no empty paragraph.
  for (std::string_view piece : core::Split(text, "\n\n")) {
    std::string_view p = core::TrimSpace(piece);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

std::vector<std::string> zuSentencesOf(std::string_view text) {
  std::string joined = joinCRLF(text);
  std::vector<std::string> out;
  auto keep = [&](std::string_view s) {
    s = core::TrimSpace(s);
    if (!s.empty()) out.emplace_back(s);
  };
  for (std::string_view raw : core::Split(joined, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty()) continue;
    // start is the first byte of the sentence being collected. "Pay by noon. See p. 4. Then reply"
    // gives "Pay by noon.", "See p. 4." and "Then reply": the mark after "p" makes no cut because
    // a digit follows the space.
    size_t start = 0;
    // The marks, the space and the capitals are ASCII, so bytes can be read
    // in place of characters: no byte of a multi-byte character equals them.
    for (size_t i = 0; i + 2 < line.size(); ++i) {
      char c = line[i];
      if ((c == '.' || c == '!' || c == '?') && line[i + 1] == ' ' && line[i + 2] >= 'A' && line[i + 2] <= 'Z') {
        keep(line.substr(start, i + 1 - start));
        // i moves one step here and one in the loop header, so it lands on start, the capital that
        // opens the next sentence.
        start = i + 2;
        i += 1;
      }
    }
    // What follows the last cut, or the whole line when there was none, is kept even without a
    // closing mark.
    keep(line.substr(start));
  }
  return out;
}

zuDateMatch zuDateShapesFind(std::string_view sentence) {
  re2::StringPiece match;
  // Asking for one submatch gives the whole match. In "Reply within 30 days, before the deadline"
  // that is "30 days", since it starts further left than "deadline".
  if (!zuDateShapes.Match(re2::StringPiece(sentence.data(), sentence.size()), 0, sentence.size(), RE2::UNANCHORED,
                          &match, 1)) {
    return {};
  }
  return {true, std::string_view(match.data(), match.size())};
}

std::vector<zuDocRow> zuDatedRows(const std::vector<agent::Source>& passages) {
  std::vector<zuDocRow> rows;
  std::set<std::string> seen;
  for (const agent::Source* p : inNumberOrder(passages)) {
    const std::string label = passageLabel(*p);
    for (const std::string& sentence : zuSentencesOf(p->Text)) {
      zuDateMatch m = zuDateShapesFind(sentence);
      if (!m.found) continue;
      // The key ignores case and spacing, so "Due  in 30 days" and "due in 30 days" are one
      // sentence. The first copy wins, which is the one in the lowest-numbered passage.
      std::string key = core::ToLower(core::JoinStrings(core::Fields(sentence), " "));
      if (!seen.insert(std::move(key)).second) continue;
      rows.push_back({std::string(m.text), sentence, p->N, label});
      // Leaving without the sort below keeps the promised order, because rows are appended passage
      // by passage in number order.
      if (rows.size() >= zuDocMaxRows) return rows;
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const zuDocRow& a, const zuDocRow& b) { return a.source < b.source; });
  return rows;
}

}  // namespace vemo::server
