// What a document written by a guide task holds, block by block, for the
// three kinds (deadline table, summary, comparison brief), and how the rows
// of a deadline table are picked from the passages: the working state of a
// document task (zuDocState), the builder of the .docx bytes, the footer and
// its left-out sentence, and the text cutters behind them (paragraphs of a
// draft, sentences of a passage, dated rows).
//
// Pure functions over values, safe from any thread; the date pattern is
// compiled once when the program starts and only read afterwards.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/citation_integrity.h"
#include "internal/agent/source.h"
#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vemo::docx {
class Doc;
}

namespace vemo::server {

// The most rows a deadline table holds.
inline constexpr size_t zuDocMaxRows = 40;

// One row of a deadline table.
struct zuDocRow {
  std::string when;   // what the date pattern matched, as in the sentence
  std::string what;   // the whole sentence, trimmed
  int source = 0;     // the number of the passage the sentence is in
  std::string label;  // the passage's title, " — ", its section (zuDocSection)
  friend bool operator==(const zuDocRow&, const zuDocRow&) = default;
};

// The working state of one document task: made by its read step, completed
// by the draft and write steps, never stored or sent to the page.
struct zuDocState {
  std::string kind;  // the template: "document_table", "document_summary" or "document_comparison"
  std::string title;
  std::string subject;             // a comparison's two sides joined by " and "
  std::vector<std::string> sides;  // a comparison's two sides, else empty
  std::vector<agent::Source> sources;  // the passages, numbered from 1 in the order found
  std::map<int, std::string> sideOf;   // passage number -> the search text it was found for
  std::string draft;                   // the citation check's text
  agent::CitationResult guard;         // the citation check's result (zero when no draft was made)
  std::vector<zuDocRow> rows;          // the dated rows of a deadline table
};

// The passage's section trimmed, or "no section named in the source".
std::string zuDocSection(const agent::Source& passage);
// The number of distinct titles among the state's passages.
size_t zuDocDistinctTitles(const zuDocState& state);

// The .docx bytes of the state's document: title, the fixed note on what it
// rests on, the body of the kind (planKind "document_table",
// "document_comparison", anything else a summary), the Sources list and the
// footer. writer is the writer model's name (empty for a deadline table),
// when the moment of writing (written as its day in local time). The error
// is the document writer's only.
core::Result<std::string> zuBuildDocument(const zuDocState& state, std::string_view writer, const core::Time& when,
                                          std::string_view planKind);

// The three bodies, appended to an open document.
void zuWriteSummaryBody(docx::Doc& doc, const zuDocState& state);
void zuWriteCompareBody(docx::Doc& doc, const zuDocState& state);
void zuWriteTableBody(docx::Doc& doc, const zuDocState& state);

// The footer's two lines: where the document came from and on which day, who
// wrote its connecting sentences (no one when writer is blank), and what
// was left out.
std::vector<std::string> zuDocumentFooter(std::string_view writer, const zuDocState& state, const core::Time& when);

// The sentence on drafted sentences left out, from the citation result's
// Kept and Dropped.
std::string zuDocLeftOutSentence(const zuDocState& state);

// The paragraphs of a draft: CR LF read as LF, split at each blank line pair
// "\n\n", each piece trimmed, empty pieces dropped. A single line feed stays
// inside its paragraph.
std::vector<std::string> zuDocParagraphs(std::string_view body);

// The sentences of a text: every line (CR LF read as LF) trimmed and cut
// after ".", "!" or "?" followed by exactly one space and an ASCII capital;
// each sentence trimmed, empty ones dropped.
std::vector<std::string> zuSentencesOf(std::string_view text);

// The rows of a deadline table: every sentence of the passages (in number
// order) where the date pattern matches, the leftmost match as when; a
// sentence equal to one seen before (words joined by one space, lower case)
// is skipped; at most zuDocMaxRows rows, in passage order.
std::vector<zuDocRow> zuDatedRows(const std::vector<agent::Source>& passages);

// The leftmost match of zuDateShapes in a sentence; found is false when
// there is none.
struct zuDateMatch {
  bool found = false;
  std::string_view text;  // points into the sentence
};
zuDateMatch zuDateShapesFind(std::string_view sentence);

}  // namespace vemo::server
