// The capability list: the application's own description of its screens,
// controls, settings, modes, import profiles, model roles, quick actions,
// walkthrough steps and API routes, compiled into the program from
// capabilities.json, and the rule-based matcher that tells the ZU guide what
// a question (English, Macedonian in Cyrillic or in Latin letters) is about.
//
// Load parses the embedded list once per process and builds its word index;
// afterwards the list, the index and every built-in table are read-only and
// may be read from any number of threads without a lock. Resolve, MatchIntent,
// Translate and the other functions keep their working state in their call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/core/error.h"

namespace vemo::appmanifest {

// The format version this build reads.
inline constexpr int64_t SchemaVersion = 1;

// One capability. In the document a key whose value is empty is left out,
// except "id", "kind", "name" and "source".
struct Entry {
  std::string ID{};
  std::string Kind{};
  std::string Name{};
  std::vector<std::string> Aliases{};
  std::string Screen{};
  std::string ScreenLabel{};
  std::string Section{};
  std::string Selector{};
  std::string Does{};
  std::string Note{};
  std::vector<std::string> Values{};
  std::string Default{};
  std::string SettingKey{};
  std::string Endpoint{};
  std::vector<std::string> Live{};
  std::string Source{};

  friend bool operator==(const Entry&, const Entry&) = default;
};

// One scored entry of a lookup.
struct Result {
  std::optional<appmanifest::Entry> Entry;  // absent when nothing was found
  double Score = 0;
  std::vector<std::string> Matched;
  std::vector<std::string> Uncovered;
  std::vector<std::string> Unknown;
};

// A reading of the person's own base.
struct Reading {
  std::string ID;
  std::vector<std::string> Words;
  std::vector<std::string> Entries;
  bool Subject = false;
};

// A request the guide refuses.
struct Refusal {
  std::string ID;
  std::vector<std::string> Verbs;
  std::vector<std::string> Entries;
};

// A task the guide can plan and run.
struct Task {
  std::string ID;
  std::vector<std::string> Verbs;
  std::vector<std::string> Requires;
  std::vector<std::string> Modes;
  std::string Needs;
  std::vector<std::string> Entries;
};

// An action the guide can propose.
struct Action {
  std::string ID;
  std::vector<std::string> Verbs;
  std::string Needs;
  std::vector<std::string> Entries;
};

// What one question is: Kind "refuse", "task", "action", "app", "base" or
// "miss"; the fields not set for a kind stay empty.
struct Resolution {
  std::string Kind;
  std::optional<appmanifest::Entry> Entry;
  Result Match;
  std::optional<appmanifest::Reading> Reading;
  std::string Subject;
  std::vector<std::string> Focus;
  std::optional<appmanifest::Action> Action;
  std::optional<appmanifest::Task> Task;
  std::optional<appmanifest::Refusal> Refusal;
  bool BaseShaped = false;
  std::vector<std::string> Unknown;
  std::vector<std::string> Uncovered;

  // True when mode is one of Focus.
  bool Focused(std::string_view mode) const;
};

// A theme of the application recognised from cue words.
struct Intent {
  std::string ID;
  std::vector<std::vector<std::string>> Cues;
  std::vector<std::string> Entries;
  bool Plain = false;
};

struct IntentMatch {
  appmanifest::Intent Intent;
  std::vector<std::string> Cue;
  bool Clean = false;
  std::vector<std::string> Unknown;
  std::vector<std::string> Leftover;
  // The question names its theme outright (CrashQuestion): the theme answers
  // it whatever else its words resolve to.
  bool Decisive = false;
};

// The parsed document. Entries is shared by every copy; callers only read it.
struct Manifest {
  int64_t SchemaVersion = 0;
  std::vector<std::string> GeneratedFrom;
  std::shared_ptr<const std::vector<Entry>> Entries = std::make_shared<const std::vector<Entry>>();

  size_t Count() const { return Entries ? Entries->size() : 0; }
  // The entry whose id is exactly id, or nothing.
  std::optional<Entry> Find(std::string_view id) const;
  // What the question is (see Resolution). The loaded list uses the shared
  // index; any other list builds a fresh index for the call.
  Resolution Resolve(std::string_view question) const;
  // The theme of the question, or nothing.
  std::optional<IntentMatch> MatchIntent(std::string_view question) const;
};

// The list and the error of the one parse of the embedded document. Every
// call returns the same list (the same entry storage) and the same error.
struct Loaded {
  Manifest List;
  core::Error Err;
};
Loaded Load();

// The sides of a document comparison's material, split at "and".
std::vector<std::string> DocumentSides(std::string_view material);

// Whether the question names what can cut a change short (a crash, a
// freeze, a kill, lost power, a flat battery, a computer that shut down or
// turned off) together with documents, the library or an import, in
// English or in Macedonian (Cyrillic, or Latin letters with or without
// diacritics). Such a question is answered by the "crash" intent.
bool CrashQuestion(std::string_view question);

// Whether the question names what can cut a change short (as CrashQuestion
// reads it) together with a restore of a backup ("what if VE MO crashes
// during a restore", "the restore was cut short", "што ако компјутерот се
// исклучи за време на враќање"). Such a question is answered by the
// "cut-restore" intent, before any crash question.
bool CutRestoreQuestion(std::string_view question);

// The built-in intent with that id, or nothing.
std::optional<Intent> FindIntent(std::string_view id);

// The question in English words (or unchanged).
std::string Translate(std::string_view question);
// The Cyrillic words of the question the lexicon does not know, each once
// (compared lower-cased), as written, sorted in byte order.
std::vector<std::string> UnknownCyrillicWords(std::string_view question);
// The person's own words for stems of the question's English reading
// (stems of Translate(question)), each once, in the order of stems. A word the
// person wrote in English stands for itself (the stem is kept); a Macedonian
// word, in Cyrillic or Latin letters, stands for the English words the
// lexicon gives it and is returned as written. A stem no written word stands
// for (one the question never held) is left out: a reply quotes the person's
// words, never a translation of them.
std::vector<std::string> WrittenWords(std::string_view question, const std::vector<std::string>& stems);
// One Latin-script word in Cyrillic letters.
std::string FoldLatinicaWord(std::string_view word);

// The Cyrillic reading of a question typed in Macedonian with Latin letters.
struct MacedonianText {
  std::string Text;
  bool Macedonian = false;
};
MacedonianText MacedonianFromLatinica(std::string_view question);

// --- The built-in tables, fixed for the life of the process ---------------

using WordSet = std::unordered_set<std::string>;

const WordSet& askingWords();
const WordSet& productWords();
const WordSet& linkingWords();
const WordSet& intentVerbs();
// The tie-break order of an entry kind; lower wins, unknown kinds are 0.
int kindOrder(std::string_view kind);
const std::vector<Reading>& readings();
const std::vector<Refusal>& refusals();
const std::vector<Task>& tasks();
const std::vector<Action>& actions();
const std::vector<std::string>& documentOpeners();
const std::vector<std::string>& documentArticles();
const std::vector<Intent>& intents();

struct LexiconRow {
  std::string_view Macedonian;
  std::vector<std::string> English;
};
// The rows of the Macedonian lexicon, in table order.
const std::vector<LexiconRow>& lexicon();
// The English words of a lexicon key, or null.
const std::vector<std::string>* lexiconLookup(std::string_view key);
// The stems of every English word of the lexicon.
const WordSet& lexiconTargets();

struct LetterRow {
  std::string_view From;
  std::string_view To;
};
const std::vector<LetterRow>& latinicaDigraphs();
const std::vector<LetterRow>& latinicaLetters();

// --- Internal parts, exposed for tests ------------------------------------

std::vector<std::string> words(std::string_view text);
std::string stem(std::string_view word);
std::vector<std::string> stems(std::string_view text);
WordSet wordSet(const std::vector<std::string_view>& texts);

struct Subjects {
  std::vector<std::string> Stems;
  std::vector<std::string> Raws;
};
Subjects subjects(std::string_view question);

struct index;
// The word index of a list.
std::shared_ptr<const index> newIndex(const Manifest& manifest);
// The shared index when manifest is the loaded list, else a fresh one.
std::shared_ptr<const index> indexFor(const Manifest& manifest);
// True once Load has built the shared index.
bool sharedIndexBuilt();

struct lookupResult {
  Result Match;
  bool Found = false;
};
lookupResult lookup(const index& idx, std::string_view question);

Resolution resolve(const index& idx, std::string_view question);
std::optional<IntentMatch> matchIntent(const index& idx, std::string_view question);
std::string documentMaterial(std::string_view question);
std::string firstPath(std::string_view question);
std::string firstAddress(std::string_view question);

bool HasCyrillic(std::string_view text);
std::string_view questionCore(std::string_view field);

// Load over given document bytes, with its own once and storage.
Loaded loadFrom(std::string_view document, std::shared_ptr<const index>* builtIndex);
// Parses a document (no version check).
core::Error parseDocument(std::string_view document, Manifest& into);
// The document bytes compiled into the program.
std::string_view embeddedDocument();

}  // namespace vemo::appmanifest
