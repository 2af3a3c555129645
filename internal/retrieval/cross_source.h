// Cross-source question detection: whether a question compares two or more
// named things ("X versus Y", "Compare X and Y", "the difference between X
// and Y", "How does X differ from Y?"), so that its answer may, and must,
// draw on passages of more than one document.
//
// Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace vemo::retrieval {

// True when the question's comparison words read as a comparison of named
// things by a separator, a command, a comparison noun or a predicate with a
// real subject.
//
// Near-linear: O(n log n) expected in the question's n comparison words
// (linear but for indefinite discovery); tests/retrieval/literal_readings.h
// `literal::crossSourceQuery` is the plain reading it must match.
bool crossSourceQuery(std::string_view query);

}  // namespace vemo::retrieval
