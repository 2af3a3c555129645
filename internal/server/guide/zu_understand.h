// Understanding a question: its reply language, its reading against the
// capability list (the list's resolution and intent match), and which of
// seven kinds of reply it gets; plus the two replies that come straight
// from the understanding, the intent reply and the miss reply with its
// did-you-mean cards. No model is used. An understanding lives for one
// question; everything here reads only the loaded list, so it is safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/error.h"
#include "internal/server/guide/zu.h"

namespace vemo::server {

// An entry found with a score below this is weak enough for an intent to
// answer instead; exactly 6 is a strong hit.
inline constexpr double zuWeakScore = 6;

struct zuUnderstanding {
  std::string question;    // as written
  std::string lang;        // "en" or "mk"
  std::string translated;  // in the list's English words
  appmanifest::Loaded list;
  // The list's resolution, its Unknown and Uncovered words given as the
  // person wrote them (appmanifest::WrittenWords).
  appmanifest::Resolution resolution;
  appmanifest::IntentMatch intent;
  bool hasIntent = false;

  // "base", "task", "entry", "action", "intent", "refuse" or "miss".
  std::string Kind() const;
  // A clean intent with entries that the question is shaped for and that
  // the resolved entry does not already answer.
  bool intentAnswers() const;
  // The resolved entry's score is below zuWeakScore.
  bool weakHit() const;
};

// Fails only when the list did not load (its error).
core::Result<zuUnderstanding> zuUnderstand(const appmanifest::Loaded& list, std::string_view question);

// Whether the question asks how or where to do something (not how many,
// how much, how long, …).
bool zuHowShaped(std::string_view question);

ZUReply zuIntentReply(const appmanifest::Loaded& list, std::string_view lang, const appmanifest::IntentMatch& m);
ZUReply zuPlainIntentReply(const appmanifest::Loaded& list, std::string_view lang,
                           const std::vector<appmanifest::Entry>& entries, const appmanifest::IntentMatch& m);
ZUCandidate zuDidYouMeanCard(std::string_view lang, const appmanifest::Entry& e);
// nearest: the entries nearest in meaning, nearest first (may be empty).
ZUReply zuMissReplyIn(const zuUnderstanding& u, const std::vector<appmanifest::Entry>& nearest);
// The uncovered words joined by blanks, else the unknown words.
std::string zuSubjectPhrase(const zuUnderstanding& u);
// The sentence naming words the app does not use.
std::string zuWordListIn(std::string_view lang, const std::vector<std::string>& words);

// The route sentence of a reply that found nothing in the list.
inline constexpr std::string_view zuMissRoute =
    "answered on this computer by looking your question up in the app's own capability list and finding nothing; no "
    "model was used and nothing was read from your library";

}  // namespace vemo::server
