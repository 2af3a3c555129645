// Source, one numbered passage shown with an answer or an analysis, and the
// operations around the numbered list: building it from vector-store hits,
// moving the person's original passages ahead of approved working notes,
// marking which sources the final answer cites, and the exact-sentence
// citation repair that gives a sentence copied word for word from one
// passage that passage's marker.
//
// Plain data and pure functions over one pattern built on first use and
// read-only afterwards: safe from any number of threads. markCited changes
// only the list it is handed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/point.h"

namespace vemo::agent {

// JSON form (source_json.h): {"n","title","section","url","text","basis"
// (left out when empty),"score","cited","doc_id","origin" (both left out
// when empty)}.
struct Source {
  int N = 0;            // the number markers "[N]" refer to, from 1
  std::string Title;    // payload "title"
  std::string Section;  // payload "section_path", after the perspective when there is one
  std::string URL;      // payload "url"
  std::string Text;     // payload "text", the passage
  std::string Basis;    // indexer::sourceBasis of the payload
  double Score = 0;     // similarity score of the hit
  bool Cited = false;   // the final answer carries "[N]"
  // The document a passage of an imported source belongs to (payload
  // "doc_id") and where that source is (payload "origin": a path, a web
  // address or an upload's name), so that two sources of one title can be
  // told apart. Both empty for notes, themes and lessons, whose payloads
  // use these keys for other things.
  std::string DocID{};
  std::string Origin{};
  friend bool operator==(const Source&, const Source&) = default;
};

// One Source per hit, in the hits' order, numbered from 1, none cited. The
// texts come from the payload keys "title", "section_path", "url" and "text"
// (a missing or non-text value gives ""); a non-empty text "system" (the
// passage's perspective) leads the section as "system · section_path",
// trimmed. DocID and Origin come from "doc_id" and "origin" of a document's
// own passages and summary (level "leaf", "doc_summary" or none) only.
std::vector<Source> toSources(const std::vector<store::Hit>& hits);

// The list with every original source ahead of the rest when approved
// working notes came before the first original; renumbered from 1. `moved`
// is the number of notes met before the first original, 0 when the list is
// returned unchanged.
struct ledSources {
  std::vector<Source> sources;
  int moved = 0;
};
ledSources leadWithOriginalSources(std::vector<Source> sources);

// Sets Cited on every source: true exactly when the answer holds a marker
// whose digits are the decimal N ("[01]" does not cite source 1).
void markCited(std::string_view answer, std::vector<Source>& sources);

// A source number and its passage text in search normal form.
struct normalizedSource {
  int n = 0;
  std::string text;
};

// Gives each sentence of the answer that is copied word for word (in search
// normal form, at least 24 bytes and 5 words) from a passage, and carries no
// marker, the marker of the first such source in list order, placed before
// its final punctuation. A ".", "!" or "?" that does not end a sentence
// (citationTerminatorContinues: decimals, abbreviations, addresses, file
// names) does not cut one, so no marker lands inside them. A sentence whose
// writer put its marker between an abbreviation and the abbreviation's
// period ("i.e [1].") gets the period back before the marker ("i.e. [1]").
// Returns the text and the number of sentences repaired; an empty source list
// or a blank answer comes back unchanged.
struct repairedCitations {
  std::string text;
  int repaired = 0;
};
repairedCitations repairExactSentenceCitations(std::string_view answer, const std::vector<Source>& sources);

// The source number for one sentence, or 0.
int exactSentenceSource(std::string_view sentence, const std::vector<normalizedSource>& sources);

// The sentence with " [citation]" placed before its final ".", "!" or "?"
// (or at its end), trailing spaces and tabs kept after it. The final period
// of an abbreviation ("e.g.", "etc.") stays with it: the marker follows.
std::string addCitationBeforePunctuation(std::string_view sentence, int citation);

}  // namespace vemo::agent
