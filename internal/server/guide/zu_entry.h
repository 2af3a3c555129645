// Replies about one capability entry and the cards almost every guide reply
// uses: the open card (leads to a screen and a control), the ask card
// (writes a question into the Work screen's question box, unsent), the
// entry's citation, the controls a heading control holds, the running value
// of a setting, and the reply for a question about the base that no reading
// covers.
//
// Builders that look an entry up take the capability list as the caller
// loaded it (Server::zuCapabilityList), so that a server given another list
// answers from it; a list that did not load gives the empty card. Pure
// functions over read-only data, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/config/config.h"
#include "internal/server/guide/zu.h"

namespace vemo::server {

// The most controls named as held by one heading control.
inline constexpr size_t zuWithinShown = 6;

// What was read live for one entry; all empty when nothing was read.
struct zuFacts {
  bool localAIRead = false;
  bool localAIUp = false;
  std::vector<std::string> loadedModels;
  bool libraryRead = false;
  int64_t librarySources = 0;
  int64_t libraryPassages = 0;
  std::string currentSetting;
  bool currentRead = false;
};

// "from the app's own capability list, version N" (N the list's schema version);
// zuSourceNameIn says it in lang.
std::string zuSourceName(const appmanifest::Manifest& list);
std::string zuSourceNameIn(std::string_view lang, const appmanifest::Manifest& list);
// The entry's screen label and section joined by " → ", or either alone, or empty.
std::string zuWhereOf(const appmanifest::Entry& e);

// The open card of an entry with a screen and a screen label; else the empty card.
ZUCandidate zuNavigationIn(std::string_view lang, const appmanifest::Entry& e);
// The open card of the entry with this id, labelled by the entry's name
// unless it is a screen; the empty card when the list did not load, the id
// is unknown or the entry has no screen.
ZUCandidate zuOpenIn(const appmanifest::Loaded& list, std::string_view lang, std::string_view id);
ZUCandidate zuOpen(const appmanifest::Loaded& list, std::string_view id);
// The ask card writing question (trimmed) into Work's question box, with
// topic unchanged; the empty card for a blank question or a missing box.
ZUCandidate zuAskVerbatimIn(const appmanifest::Loaded& list, std::string_view lang, std::string_view question,
                            std::string_view topic);
// The ask card for "What do my sources say about <subject>?".
ZUCandidate zuAskIn(const appmanifest::Loaded& list, std::string_view lang, std::string_view subject);
ZUCandidate zuAsk(const appmanifest::Loaded& list, std::string_view subject);
// The language a reply's cards are written in: "mk" for a Macedonian reply
// (the message table has every card text in Macedonian), else "en".
std::string_view zuCardLanguage(const ZUReply& reply);

// "<source name> — <where → ><name>": the entry as a person finds it, never
// the list's internal id. zuCitationIn names the source in lang.
std::string zuCitation(const appmanifest::Manifest& list, const appmanifest::Entry& e);
std::string zuCitationIn(std::string_view lang, const appmanifest::Manifest& list, const appmanifest::Entry& e);
// For a control that heads a part of its screen: the other entries on the
// same screen whose section is its name (no routes, no walkthrough steps),
// in list order, at most zuWithinShown. Anything else: none.
std::vector<appmanifest::Entry> zuWithin(const appmanifest::Loaded& list, const appmanifest::Entry& e);
// "; holding <name>, <name>, …" (in lang), or empty text for none.
std::string zuCitationWithin(const std::vector<appmanifest::Entry>& entries, std::string_view lang = "en");

// The running value of the entry's setting key, in the configuration's
// plain form; found only for a setting or model role whose value is not blank.
std::pair<std::string, bool> zuCurrentSetting(const config::Config& cfg, const appmanifest::Entry& e);
// The live sentences, in lang, for what the entry's live list asked and was read.
std::string zuLiveSentence(const appmanifest::Entry& e, const zuFacts& facts, std::string_view lang = "en");
// The reply about one entry, in lang.
ZUReply zuEntryReplyIn(const appmanifest::Loaded& list, std::string_view lang, const appmanifest::Entry& e,
                       const zuFacts& facts);
// The reply for a base-shaped question no base reading covers, in lang.
ZUReply zuBaseMissReply(const appmanifest::Loaded& list, std::string_view lang = "en");

// The route sentence of replies built from the capability list alone.
inline constexpr std::string_view zuListRoute =
    "answered on this computer by looking your question up in the app's own capability list; no model was used "
    "and nothing was read from your library";

}  // namespace vemo::server
