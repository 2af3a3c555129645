// Named-source checks: whether a question names one particular document (a
// file name, a document identifier such as "ISO-9001-2015", or a
// source-anchored phrase with a document-kind word such as "the annual
// report"), and whether a drafted answer must then stop because nothing it
// could cite or did cite belongs to that document. Guided mode stops when
// no retrieved original passage carries the name and the draft cites no
// original passage; strict mode stops when the draft cites passages and none
// of them carries the name.
//
// Pure functions over two RE2 patterns and a word table built once on first
// use and read-only afterwards: safe from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/source.h"
#include "internal/store/point.h"

namespace vemo::agent {

// The words of a named source: retrieval terms without the articles "a",
// "an" and "the". Empty when the question names no source.
using namedSource = std::vector<std::string>;

// The named source of a question: the stem of its first file name (even
// when that stem yields no word), else the first qualifying identifier,
// else a source-anchored phrase of two or more words with a document-kind
// word among them; else empty.
namedSource namedSourceInQuestion(std::string_view question);

// The identifier step alone: the first match of the identifier pattern with
// a part holding no letter and a lettered part of two or more characters.
namedSource namedSourceIdentifier(std::string_view question);

// True when the name is not empty and some hit whose basis is "Original
// source" carries every word of it among the terms of its payload "title",
// "system" and "section_path".
bool retrievedOriginalCarriesNamedSource(const std::vector<store::Hit>& hits, const namedSource& name);

// True when the answer holds a marker "[N]" (exact decimal digits) of a
// source whose basis is "Original source".
bool answerCitesAnOriginalSource(std::string_view answer, const std::vector<Source>& sources);

// True when every word of the name is among the terms of the source's Title
// and Section (tolerant of word endings); always true for an empty name.
bool sourceIdentityCarriesNamedSource(const Source& source, const namedSource& name);

// The outcome of a named-source stop check: the name found in the question
// (possibly empty) and whether the stop applies.
struct namedSourceStop {
  namedSource name;
  bool applies = false;
};

// Evidence mode exactly "guided": applies when the question names a source,
// no retrieved original passage carries it and the answer cites no original
// source.
namedSourceStop guidedNamedSourceStopApplies(std::string_view evidenceMode, std::string_view question,
                                             std::string_view answer, const std::vector<store::Hit>& hits,
                                             const std::vector<Source>& sources);

// Evidence mode exactly "strict": applies when the question names a source,
// does not compare sources, and the answer cites at least one source while
// none of the cited ones carries the name.
namedSourceStop strictNamedSourceStopApplies(std::string_view evidenceMode, std::string_view question,
                                             std::string_view answer, const std::vector<Source>& sources);

// The stop texts that replace the answer and their trace lines, with the
// name's words joined by single spaces between U+201C and U+201D.
std::string namedSourceMissingStop(const namedSource& name);
std::string namedSourceMissingTrace(const namedSource& name);
std::string strictNamedSourceStop(const namedSource& name);
std::string strictNamedSourceTrace(const namedSource& name);

// True for one of the 51 document-kind words ("report", "manual", ...).
bool isDocumentKindWord(std::string_view word);

}  // namespace vemo::agent
