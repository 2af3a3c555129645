// Filing suggestions for an imported document: a collection to file it
// under (only when it has none) and up to five tags, each with the fixed
// sentence that says where it came from, made from local evidence only —
// folder names, vault folders or the web address, passage headings, the
// file name, the summary and the names the library already uses. No model
// and no service is asked and nothing can fail. Pure functions, safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::sources {

inline constexpr size_t maxSuggestedTags = 5;
inline constexpr size_t maxSuggestedFolders = 2;

// The parts of a document's manifest record that filing reads. The caller
// passes them as the manifest gives them (Manifest::Get and List return
// records already normalised: collection trimmed, tags by the tag rules);
// SuggestFiling trims the collection again and takes the tags as given.
struct FilingRecord {
  std::string DocID;
  std::string Title;
  std::string SourceType;
  std::string Origin;  // identity origin
  std::string DisplayOrigin;
  std::string Collection;
  std::vector<std::string> Tags;
};

struct FilingEvidence {
  FilingRecord Record;
  std::string Overview;               // the summary text; may be empty
  std::vector<std::string> Headings;  // passages' heading paths joined by " > "
  std::vector<std::string> Collections;
  std::vector<std::string> Perspectives;
  std::vector<std::string> Tags;
};

// One suggested value. JSON: "value", "reason".
struct SuggestedValue {
  std::string Value;
  std::string Reason;

  friend bool operator==(const SuggestedValue&, const SuggestedValue&) = default;
};

// JSON (filing_json.h): "doc_id", "title", "origin" (omitted when empty),
// "collection" (omitted when none), "tags" (always an array),
// "current_collection" and "current_tags" (omitted when empty).
struct FilingSuggestion {
  std::string DocID;
  std::string Title;
  std::string Origin;
  std::optional<SuggestedValue> Collection;
  std::vector<SuggestedValue> Tags;
  std::string CurrentCollection;
  std::vector<std::string> CurrentTags;

  // Neither a collection nor a tag.
  bool Empty() const { return !Collection && Tags.empty(); }
};

// The suggestion for one document: collection from the nearest folder (or
// the web host), tags from the folders, from library names the document
// mentions, from a heading several passages share, from a year and from a
// bracketed part of the file name — in that order, at most five, none equal
// to the title, the collection or a tag the document has.
FilingSuggestion SuggestFiling(const FilingEvidence& evidence);

// Supporting functions.

// DisplayOrigin when not blank, else Origin.
std::string documentPath(const FilingRecord& record);
// Up to two folder names, nearest first, and the kind "web", "vault" or "file".
struct filingFolderList {
  std::vector<std::string> folders;
  std::string kind;
};
filingFolderList filingFolders(const FilingRecord& record);
// The host (lower case, without "www.") and the readable first path section.
std::vector<std::string> webFolders(std::string_view address);
// The folder segments of a path, root first (the last piece, the file
// name, dropped; a scheme's "…://" dropped).
std::vector<std::string> splitPathSegments(std::string_view path);
// The two nearest usable folder names, nearest first, in readable form.
std::vector<std::string> nearest(const std::vector<std::string>& segments);
// "_", "-" and "%20" as spaces, white-space runs collapsed, trimmed.
std::string readableSegment(std::string_view text);
// 2 to 60 code points after trimming and at least one letter, or a year.
bool usableTag(std::string_view text);
// Exactly four ASCII digits from "1400" to "2999".
bool isYear(std::string_view text);
// The first of names equal to value ignoring case and white-space runs,
// white space collapsed.
std::optional<std::string> matchExistingName(std::string_view value, const std::vector<std::string>& names);
// Collections, perspectives and tags of the evidence, white space
// collapsed, unusable and repeated (ignoring case) ones dropped, longest
// (in bytes) first, equal lengths by lower-case text.
std::vector<std::string> libraryVocabulary(const FilingEvidence& evidence);
// Whether name occurs in text as a whole word, ignoring case.
bool mentions(std::string_view text, std::string_view name);
// An ASCII digit or a byte that is a letter read as Latin-1; false outside
// the text.
bool wordCharAt(std::string_view text, long position);
// The top-level heading that at least two headings share (most often;
// ties by lower-case text), or "".
std::string coveringHeading(const std::vector<std::string>& headings);
// The readable file name of documentPath without its extension.
std::string fileNameStem(const FilingRecord& record);
// The first run of exactly four digits from 1400 to 2999, or "".
std::string fileNameYear(std::string_view name);
// The first usable text between [ ], then ( ), then { }, or "".
std::string bracketedPart(std::string_view name);

}  // namespace vemo::sources
