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
// (left out when empty),"score","cited"}.
struct Source {
  int N = 0;            // the number markers "[N]" refer to, from 1
  std::string Title;    // payload "title"
  std::string Section;  // payload "section_path", after the perspective when there is one
  std::string URL;      // payload "url"
  std::string Text;     // payload "text", the passage
  std::string Basis;    // indexer::sourceBasis of the payload
  double Score = 0;     // similarity score of the hit
  bool Cited = false;   // the final answer carries "[N]"
  friend bool operator==(const Source&, const Source&) = default;
};

}  // namespace vemo::agent
