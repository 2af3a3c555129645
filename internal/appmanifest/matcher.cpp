// The entry index, the entry lookup, question resolution and intent matching.
// Every word set of an entry is built with the index, so scoring a question
// only looks stems up; an entry stops being scored at its first uncovered
// stem, which keeps a long question near-linear.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/appmanifest/index.h"
#include "internal/core/strings.h"

namespace vemo::appmanifest {

// Focus holds stems, put there by matchTask and matchReading, and the comparison is exact, so mode
// has to be given in its stemmed form.
bool Resolution::Focused(std::string_view mode) const {
  return std::find(Focus.begin(), Focus.end(), mode) != Focus.end();
}

namespace {

void unite(WordSet& into, const WordSet& from) { into.insert(from.begin(), from.end()); }

WordSet stemsOfWords(const std::vector<std::string>& list) {
  WordSet out;
  for (const std::string& w : list)
    for (std::string& s : stems(w)) out.insert(std::move(s));
  return out;
}

// The result only views head and tail, so those strings must outlive it; newIndex passes it
// straight on to wordSet while the entry is alive.
std::vector<std::string_view> entryTexts(std::initializer_list<std::string_view> head,
                                         const std::vector<std::string>& tail) {
  std::vector<std::string_view> out(head);
  for (const std::string& t : tail) out.push_back(t);
  return out;
}

// The question's fields trimmed of the given marks and lower-cased.
std::string trimmedLower(std::string_view field, std::string_view marks) {
  return core::ToLower(core::Trim(field, marks));
}

constexpr std::string_view kEdgeMarks = ".,;:!?\"'";
// Brackets are trimmed too, so "(~/notes)," is read as "~/notes".
constexpr std::string_view kAddressMarks = ".,;:!?\"'()<>";
// Quotes are left out here, so a quoted title at the end of a document's material keeps its
// closing quote.
constexpr std::string_view kEndMarks = ".,;:!?";

// Joins the half-open range [from, to), which must lie within fields.
std::string joinFields(const std::vector<std::string_view>& fields, size_t from, size_t to) {
  std::vector<std::string_view> part(fields.begin() + static_cast<std::ptrdiff_t>(from),
                                     fields.begin() + static_cast<std::ptrdiff_t>(to));
  return core::JoinStrings(part, " ");
}

struct linkSplit {
  std::string before, after;
  bool found = false;
};

// Splits at the first linking word, leaving that word out of both halves. The scan starts at the
// second field, so a question that opens with a linking word is not split there and before is not
// empty when found is set. Without a split, before is the question unchanged.
linkSplit splitOnLinkingWord(std::string_view question) {
  std::vector<std::string_view> fields = core::Fields(question);
  for (size_t i = 1; i < fields.size(); ++i) {
    if (linkingWords().contains(trimmedLower(fields[i], kEdgeMarks)))
      return {joinFields(fields, 0, i), joinFields(fields, i + 1, fields.size()), true};
  }
  return {std::string(question), "", false};
}

// The first word of the question, stemmed; empty when it has none.
std::string firstStem(std::string_view question) {
  std::vector<std::string> ws = leadingWords(question, 1);
  return ws.empty() ? std::string() : stem(ws.front());
}

// first must already be a stem, since only the verbs from the table are stemmed here.
bool hasVerb(const std::vector<std::string>& verbs, std::string_view first) {
  for (const std::string& v : verbs)
    if (stem(v) == first) return true;
  return false;
}

// Decided by the question's first word alone. The part before a linking word becomes the target,
// and only that part is looked up, so an entry named after the linking word is not reported.
std::optional<Resolution> matchRefusal(const index& idx, std::string_view question) {
  const std::string first = firstStem(question);
  if (first.empty()) return std::nullopt;
  const Refusal* hit = nullptr;
  // The loop has no early exit: when several refusals share the verb, the last in the table is
  // taken. matchAction picks its action in the same way, while matchTask takes the first task that
  // fits.
  for (const Refusal& r : refusals())
    if (hasVerb(r.Verbs, first)) hit = &r;
  if (!hit) return std::nullopt;
  linkSplit s = splitOnLinkingWord(question);
  std::string target = s.found && !core::TrimSpace(s.before).empty() ? s.before : std::string(question);
  Resolution out;
  out.Kind = "refuse";
  out.Refusal = *hit;
  out.Subject = std::string(core::TrimSpace(target));
  lookupResult l = lookup(idx, target);
  // The refusal stands whether or not the target names an entry; Entry and Match are filled only
  // if one was found.
  if (l.Found) {
    out.Entry = l.Match.Entry;
    out.Match = std::move(l.Match);
  }
  return out;
}

// The words of the question without a leading "help" or "help me"; only the
// first is taken unless it stems to a task verb, since no task can match
// otherwise.
std::vector<std::string> taskWordsOf(std::string_view question, bool all) {
  // Three words are enough: at most two for "help me" and the one after them. A question of just
  // "help me" leaves nothing behind the skipped words and gives an empty list.
  std::vector<std::string> head = leadingWords(question, 3);
  size_t skip = 0;
  if (head.size() >= 2 && head[0] == "help" && head[1] == "me")
    skip = 2;
  else if (!head.empty() && head[0] == "help")
    skip = 1;
  if (!all) {
    if (head.size() <= skip) return {};
    return {head[skip]};
  }
  std::vector<std::string> ws = words(question);
  ws.erase(ws.begin(), ws.begin() + static_cast<std::ptrdiff_t>(skip));
  return ws;
}

// Needs picks the reader for the subject. A task with another need, or none, gets the text after
// the linking word, or an empty subject when the question has none.
std::string taskSubject(const Task& t, std::string_view question, const std::string& address) {
  if (t.Needs == "address") return address;
  if (t.Needs == "material") return documentMaterial(question);
  if (t.Needs == "path") return firstPath(question);
  linkSplit s = splitOnLinkingWord(question);
  if (!s.found) return "";
  return core::JoinStrings(core::Fields(s.after), " ");
}

std::optional<Resolution> matchTask(std::string_view question) {
  std::vector<std::string> lead = taskWordsOf(question, false);
  if (lead.empty()) return std::nullopt;
  const std::string first = stem(lead.front());
  // Tests the first word against the verbs before the whole question is split and stemmed, so
  // questions that open with no task verb leave early.
  bool verb = false;
  for (const Task& t : tasks()) verb = verb || hasVerb(t.Verbs, first);
  if (!verb) return std::nullopt;
  std::vector<std::string> ws = taskWordsOf(question, true);
  WordSet asked;
  for (const std::string& w : ws) asked.insert(stem(w));
  const std::string address = firstAddress(question);
  for (const Task& t : tasks()) {
    if (!hasVerb(t.Verbs, first)) continue;
    bool all = true;
    for (const std::string& r : t.Requires) all = all && asked.contains(stem(r));
    // The two sides must agree: a task that needs an address is passed over when the question has
    // none, and a task that does not need one is passed over when the question holds one.
    if (!all || (t.Needs == "address") != !address.empty()) continue;
    Resolution out;
    out.Kind = "task";
    out.Task = t;
    out.Subject = taskSubject(t, question, address);
    for (const std::string& m : t.Modes)
      if (asked.contains(stem(m))) out.Focus.push_back(stem(m));
    return out;
  }
  return std::nullopt;
}

// An action whose need is an address takes it straight from the question. Otherwise the parameter
// is what remains of the subject after the known words are dropped, in the person's own spelling.
std::optional<Resolution> matchAction(const index& idx, std::string_view question, const Subjects& subj) {
  const std::string first = firstStem(question);
  if (first.empty()) return std::nullopt;
  const Action* hit = nullptr;
  for (const Action& a : actions())
    if (hasVerb(a.Verbs, first)) hit = &a;
  if (!hit) return std::nullopt;
  std::string param;
  if (hit->Needs == "address") {
    param = firstAddress(question);
  } else {
    std::vector<std::string_view> leftover;
    for (size_t i = 0; i < subj.Stems.size(); ++i) {
      const std::string& s = subj.Stems[i];
      // Comes before the naming test on purpose: a stem that is an action, product or reading word
      // is dropped even if it also names an entry, and so cannot turn the action down.
      if (idx.doing.contains(s) || productWords().contains(s) || idx.reading.contains(s)) continue;
      // A remaining stem that names an entry means the question is about that part of the app, so
      // the action gives way and resolve goes on to the entry lookup.
      if (idx.naming.contains(s)) return std::nullopt;
      // Raws runs parallel to Stems, so one position serves both.
      leftover.push_back(subj.Raws[i]);
    }
    param = core::JoinStrings(leftover, " ");
    // Replaces the leftover words with the text after the linking word, lower-cased. The loop
    // above has still run, so a stem that names an entry has already turned the question down.
    if (hit->Needs == "collection") {
      linkSplit s = splitOnLinkingWord(question);
      if (s.found) param = core::ToLower(core::JoinStrings(core::Fields(s.after), " "));
    }
  }
  Resolution out;
  out.Kind = "action";
  out.Action = *hit;
  out.Subject = std::move(param);
  return out;
}

struct readingMatch {
  // Points into idx.readings, so it is valid only as long as the index; resolve copies the reading
  // out before returning.
  const indexedReading* reading = nullptr;
  double score = 0;
  std::string subject;
  std::vector<std::string> focus;
};

// Scores each reading over the subject stems: 4 for one of its own words, 1 for a word its entries
// say, nothing for a product word. Two own words and one said word give 4 + 4 + 1 = 9. The two
// lists must be parallel, as raws supplies the spelling for the subject.
std::optional<readingMatch> matchReading(const index& idx, const std::vector<std::string>& stemList,
                                         const std::vector<std::string>& raws) {
  std::optional<readingMatch> best;
  for (const indexedReading& r : idx.readings) {
    readingMatch m;
    m.reading = &r;
    bool named = false, refused = false;
    std::vector<std::string_view> leftover;
    for (size_t i = 0; i < stemList.size() && !refused; ++i) {
      const std::string& s = stemList[i];
      if (r.words.contains(s)) {
        m.focus.push_back(s);
        named = true;
        m.score += 4;
      } else if (r.saying.contains(s)) {
        m.score += 1;
      } else if (productWords().contains(s)) {
      } else if (r.reading.Subject && !idx.naming.contains(s)) {
        // Only a reading that takes a subject tolerates unfamiliar words, and not those that name
        // an entry; elsewhere such a word refuses the reading.
        leftover.push_back(raws[i]);
      } else {
        refused = true;
      }
    }
    // Said words alone are not enough: at least one own word must be present, and a reading that
    // takes a subject also needs something left over to be that subject.
    if (refused || !named || (r.reading.Subject && leftover.empty())) continue;
    m.subject = core::JoinStrings(leftover, " ");
    // Readings are walked in id order, so an equal score keeps the first.
    if (!best || m.score > best->score) best = std::move(m);
  }
  return best;
}

}  // namespace

// --- the index ---------------------------------------------------------------

std::shared_ptr<const index> newIndex(const Manifest& manifest) {
  auto idx = std::make_shared<index>();
  if (manifest.Entries) {
    for (const Entry& e : *manifest.Entries) {
      // Routes can't be found by lookup and don't count as users of a section below.
      if (e.Kind == "route") continue;
      indexedEntry ie;
      // Stays valid because the entries vector is const and shared, and keep holds it for the life
      // of the index.
      ie.entry = &e;
      ie.naming = wordSet(entryTexts({e.Name}, e.Aliases));
      std::string_view sel = e.Selector;
      // Drops the mark of an id selector before its words are taken.
      if (sel.starts_with('#')) sel.remove_prefix(1);
      ie.idWords = wordSet({sel});
      ie.saying = wordSet(entryTexts({e.Does, e.Note, e.Default, e.ScreenLabel, e.Section}, e.Values));
      ie.phrase = core::JoinStrings(stems(e.Name), " ");
      idx->entries.push_back(std::move(ie));
    }
  }
  // Sorted before byID is filled, because that map stores positions. Nothing may reorder entries
  // after that point.
  std::stable_sort(idx->entries.begin(), idx->entries.end(),
                   [](const indexedEntry& a, const indexedEntry& b) { return a.entry->ID < b.entry->ID; });
  // A section only one entry stands under is that entry's card title (the
  // page's "Documents to import again"). A title of at least three words,
  // two of them its own (not asking, linking, article or product words), is
  // specific enough to name the entry; shorter ones are shared by meaning.
  std::map<std::string_view, size_t> sectionUse;
  for (const indexedEntry& ie : idx->entries)
    if (!ie.entry->Section.empty()) ++sectionUse[ie.entry->Section];
  for (indexedEntry& ie : idx->entries) {
    if (ie.entry->Section.empty() || sectionUse[ie.entry->Section] != 1) continue;
    // The length test counts all stems of the section, linking words and articles included, while
    // own counts only the distinctive ones. A title that fails either test stays empty and plays
    // no part in lookup.
    const std::vector<std::string> all = stems(ie.entry->Section);
    WordSet title;
    size_t own = 0;
    for (const std::string& s : all) {
      if (linkingWords().contains(s) ||
          std::find(documentArticles().begin(), documentArticles().end(), s) != documentArticles().end())
        continue;
      if (!askingWords().contains(s) && !productWords().contains(s)) ++own;
      title.insert(s);
    }
    if (all.size() >= 3 && own >= 2) ie.title = std::move(title);
  }
  for (size_t i = 0; i < idx->entries.size(); ++i) {
    const indexedEntry& ie = idx->entries[i];
    unite(idx->vocabulary, ie.naming);
    unite(idx->vocabulary, ie.idWords);
    unite(idx->vocabulary, ie.saying);
    unite(idx->naming, ie.naming);
    unite(idx->naming, ie.idWords);
    // emplace keeps the first position when two entries share an id.
    idx->byID.emplace(ie.entry->ID, i);
  }
  // Readings take their saying words from their entries, routes included.
  std::map<std::string_view, const Entry*> all;
  if (manifest.Entries)
    for (const Entry& e : *manifest.Entries) all.emplace(e.ID, &e);
  for (const Reading& r : readings()) {
    indexedReading ir{r, stemsOfWords(r.Words), {}};
    for (const std::string& id : r.Entries) {
      auto it = all.find(id);
      // A reading may list an id that the manifest lacks; it then just contributes no words.
      if (it == all.end()) continue;
      const Entry& e = *it->second;
      unite(ir.saying, wordSet(entryTexts({e.Name, e.Does, e.Note, e.ScreenLabel, e.Section}, e.Aliases)));
    }
    idx->readings.push_back(std::move(ir));
  }
  // matchReading relies on this order to settle equal scores.
  std::sort(idx->readings.begin(), idx->readings.end(),
            [](const indexedReading& a, const indexedReading& b) { return a.reading.ID < b.reading.ID; });
  for (const Action& a : actions()) unite(idx->doing, stemsOfWords(a.Verbs));
  for (const Reading& r : readings()) unite(idx->reading, stemsOfWords(r.Words));
  // Has to run after entries and byID are complete, since intentVocabulary looks entries up
  // through them. One set is pushed per intent, so position i here belongs to intents()[i], as
  // matchIntent expects.
  for (const Intent& in : intents()) idx->intentVocabularies.push_back(intentVocabulary(*idx, in));
  // The index points into the list's entries: keep them alive with it.
  idx->keep = manifest.Entries;
  return idx;
}

// Gathers the stems an intent accounts for: its cues, its companions and the words of its entries.
// Ids that are not indexed, such as those of routes, are skipped. matchIntent reports subject
// stems outside this set as leftover.
WordSet intentVocabulary(const index& idx, const Intent& intent) {
  WordSet out;
  for (const std::vector<std::string>& cue : intent.Cues) unite(out, stemsOfWords(cue));
  unite(out, stemsOfWords(intentCompanions(intent.ID)));
  for (const std::string& id : intent.Entries) {
    auto it = idx.byID.find(id);
    if (it == idx.byID.end()) continue;
    const indexedEntry& ie = idx.entries[it->second];
    unite(out, ie.naming);
    unite(out, ie.idWords);
    unite(out, ie.saying);
  }
  return out;
}

// --- lookup ------------------------------------------------------------------

namespace {

// A higher score wins, then the lower kindOrder, then the smaller id, which makes the choice
// repeatable. Scores are sums of small whole numbers, so comparing the doubles for equality is
// exact.
bool betterMatch(double score, const Entry& e, double bestScore, const Entry& best) {
  if (score != bestScore) return score > bestScore;
  const int a = kindOrder(e.Kind), b = kindOrder(best.Kind);
  if (a != b) return a < b;
  return e.ID < best.ID;
}

}  // namespace

lookupResult lookup(const index& idx, std::string_view question) {
  return lookupSubjects(idx, question, subjects(question));
}

// subj must have been taken from the same question: its stems are scored, while the question's
// full text serves the phrase and title tests. With no subject stems the result is empty, without
// even Unknown or Uncovered.
lookupResult lookupSubjects(const index& idx, std::string_view question, const Subjects& subj) {
  lookupResult out;
  if (subj.Stems.empty()) return out;
  const std::string text = stemText(question);
  WordSet asked;
  // Titles are tested against every stem of the question, not only the subject stems.
  for (std::string& s : stems(question)) asked.insert(std::move(s));
  const indexedEntry* best = nullptr;
  double bestScore = 0;
  std::vector<std::string> bestMatched;
  std::vector<std::string> matched;
  for (const indexedEntry& ie : idx.entries) {
    double score = 0;
    bool named = false, uncovered = false;
    matched.clear();
    for (const std::string& s : subj.Stems) {
      // Each stem counts once, at its strongest place: 3 for the name or an alias, 2 for the
      // element id, 1 for the descriptive texts. Product words add nothing and don't rule the
      // entry out.
      if (ie.naming.contains(s)) {
        score += 3;
        named = true;
      } else if (ie.idWords.contains(s)) {
        score += 2;
        named = true;
      } else if (ie.saying.contains(s)) {
        score += 1;
      } else if (productWords().contains(s)) {
        continue;
      } else {
        // One uncovered stem rules the entry out; its score no longer matters.
        uncovered = true;
        break;
      }
      matched.push_back(s);
    }
    if (uncovered) continue;
    bool titled = !ie.title.empty();
    for (const std::string& s : ie.title) titled = titled && asked.contains(s);
    // Asking for the whole name or the whole card title adds 6 once, even if both are present. A
    // name of two stems asked as a phrase scores 3 + 3 + 6 = 12.
    if ((!ie.phrase.empty() && text.find(ie.phrase) != std::string::npos) || titled) {
      score += 6;
      named = true;
    }
    // Descriptive words alone never name an entry, however many match. A single id word scores 2
    // and is too weak, but with one descriptive word it reaches 3 and passes.
    if (!named || score < 3) continue;
    if (!best || betterMatch(score, *ie.entry, bestScore, *best->entry)) {
      best = &ie;
      bestScore = score;
      bestMatched = matched;
    }
  }
  if (best) {
    out.Match.Entry = *best->entry;
    out.Match.Score = bestScore;
    out.Match.Matched = std::move(bestMatched);
    out.Found = true;
    return out;
  }
  // Uncovered takes all subject stems, since no single entry covered them together. Unknown is the
  // narrower list of stems found nowhere in the indexed entries.
  out.Match.Uncovered = subj.Stems;
  for (const std::string& s : subj.Stems)
    if (!idx.vocabulary.contains(s) && !productWords().contains(s)) out.Match.Unknown.push_back(s);
  return out;
}

// --- resolution --------------------------------------------------------------

std::string firstAddress(std::string_view question) {
  for (std::string_view field : core::Fields(question)) {
    std::string_view t = core::Trim(field, kAddressMarks);
    std::string lower = core::ToLower(t);
    // The scheme is compared in lower case, but the address is returned as typed, because the rest
    // of it may depend on case.
    if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(t);
  }
  return "";
}

std::string firstPath(std::string_view question) {
  for (std::string_view field : core::Fields(question)) {
    std::string_view t = core::Trim(field, kAddressMarks);
    // Only the start of a field counts, so "and/or" is not taken for a path.
    if (t.starts_with("/") || t.starts_with("~/")) return std::string(t);
  }
  return "";
}

// Returns the words between the first opener and the next "as", without leading articles or
// closing punctuation. An opener in first position is not considered, and without an opener the
// result is empty.
std::string documentMaterial(std::string_view question) {
  std::vector<std::string_view> fields = core::Fields(question);
  size_t open = fields.size();
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string w = trimmedLower(fields[i], kEdgeMarks);
    if (std::find(documentOpeners().begin(), documentOpeners().end(), w) != documentOpeners().end()) {
      open = i;
      break;
    }
  }
  if (open == fields.size()) return "";
  std::vector<std::string_view> rest;
  for (size_t i = open + 1; i < fields.size(); ++i) {
    if (trimmedLower(fields[i], kEdgeMarks) == "as") break;
    rest.push_back(fields[i]);
  }
  size_t from = 0;
  // Leaves at least one word standing, so material made up of a lone article is kept as it is.
  while (rest.size() - from > 1) {
    const std::string w = core::ToLower(rest[from]);
    if (std::find(documentArticles().begin(), documentArticles().end(), w) == documentArticles().end()) break;
    ++from;
  }
  std::vector<std::string_view> kept(rest.begin() + static_cast<std::ptrdiff_t>(from), rest.end());
  return std::string(core::TrimRight(core::JoinStrings(kept, " "), kEndMarks));
}

// Cuts the material at each "and" that has words before it: "a.pdf and b.pdf" gives two sides. An
// "and" with nothing collected before it stays as a word of the next side, and one at the very end
// adds no empty side.
std::vector<std::string> DocumentSides(std::string_view material) {
  std::vector<std::string> out;
  std::vector<std::string_view> side;
  for (std::string_view field : core::Fields(material)) {
    if (trimmedLower(field, kEdgeMarks) == "and" && !side.empty()) {
      out.push_back(core::JoinStrings(side, " "));
      side.clear();
      continue;
    }
    side.push_back(field);
  }
  if (!side.empty()) out.push_back(core::JoinStrings(side, " "));
  return out;
}

// Works on the translated question throughout. Refusals, tasks and actions are tried in that order
// and the first to match ends the search; only then do the entry lookup and the readings compete
// by score.
Resolution resolve(const index& idx, std::string_view question) {
  const std::string q = Translate(question);
  Resolution out;
  Subjects subj = subjects(q);
  if (subj.Stems.empty()) {
    out.Kind = "miss";
    return out;
  }
  if (auto r = matchRefusal(idx, q)) return std::move(*r);
  if (auto r = matchTask(q)) return std::move(*r);
  if (auto r = matchAction(idx, q, subj)) return std::move(*r);
  lookupResult l = lookupSubjects(idx, q, subj);
  std::optional<readingMatch> rm = matchReading(idx, subj.Stems, subj.Raws);
  // A tie goes to the app entry: a name word plus a descriptive word, 3 + 1, beats a reading
  // matched by one own word, 4.
  if (l.Found && (!rm || l.Match.Score >= rm->score)) {
    out.Kind = "app";
    out.Entry = l.Match.Entry;
    out.Match = std::move(l.Match);
    return out;
  }
  if (rm) {
    out.Kind = "base";
    out.Reading = rm->reading->reading;
    out.Subject = std::move(rm->subject);
    out.Focus = std::move(rm->focus);
    return out;
  }
  // Reaching this point means the lookup found nothing, so Unknown and Uncovered are filled.
  out.Kind = "miss";
  out.Unknown = std::move(l.Match.Unknown);
  out.Uncovered = std::move(l.Match.Uncovered);
  // Marks a miss that still used a reading's own word, for instance when another stem refused that
  // reading.
  for (const std::string& s : subj.Stems)
    for (const indexedReading& r : idx.readings)
      if (r.words.contains(s)) out.BaseShaped = true;
  return out;
}

// --- intents -----------------------------------------------------------------

std::optional<IntentMatch> matchIntent(const index& idx, std::string_view question) {
  // A restore cut short is asked before a crash: its question names both.
  for (auto [named, id] : {std::pair{&CutRestoreQuestion, "cut-restore"}, std::pair{&CrashQuestion, "crash"}}) {
    // Given the question as typed, before Translate, because both tests read Macedonian words
    // themselves.
    if (!named(question)) continue;
    IntentMatch m;
    // The result is dereferenced directly, so the intent table must hold both ids.
    m.Intent = *FindIntent(id);
    m.Cue = {"crash"};
    m.Clean = true;
    m.Decisive = true;
    return m;
  }
  const std::string q = Translate(question);
  Subjects subj = subjects(q);
  if (subj.Stems.empty()) {
    // Words without any subject stem make a question about the product itself; a question without
    // words matches no intent.
    if (leadingWords(question, 1).empty()) return std::nullopt;
    IntentMatch m;
    m.Intent = *FindIntent("zu-itself");
    m.Cue = {"zu"};
    m.Clean = true;
    return m;
  }
  WordSet asked(subj.Stems.begin(), subj.Stems.end());
  std::vector<std::string> unknown;
  for (const std::string& s : subj.Stems)
    if (!idx.vocabulary.contains(s) && !productWords().contains(s) && !lexiconTargets().contains(s))
      unknown.push_back(s);
  std::optional<IntentMatch> best;
  const std::vector<Intent>& all = intents();
  for (size_t i = 0; i < all.size(); ++i) {
    for (const std::vector<std::string>& cue : all[i].Cues) {
      bool matches = true;
      for (const std::string& w : cue) matches = matches && asked.contains(stem(w));
      // The cue with more words wins, as the more specific one: a two-word cue replaces a one-word
      // cue. At equal length the earlier one in the table stays.
      if (!matches || (best && cue.size() <= best->Cue.size())) continue;
      IntentMatch m;
      m.Intent = all[i];
      m.Cue = cue;
      m.Unknown = unknown;
      const WordSet& vocab = idx.intentVocabularies[i];
      // Leftover stems may be known elsewhere in the list but have no place in this intent. They
      // don't prevent the match; they only make it not clean, as unknown stems do.
      for (const std::string& s : subj.Stems)
        if (!vocab.contains(s) && !productWords().contains(s) && !intentVerbs().contains(s))
          m.Leftover.push_back(s);
      m.Clean = m.Unknown.empty() && m.Leftover.empty();
      best = std::move(m);
    }
  }
  return best;
}

// The temporary shared_ptr keeps the index alive until resolve returns, and the Resolution holds
// copies, so nothing in it points back into the index.
Resolution Manifest::Resolve(std::string_view question) const { return resolve(*indexFor(*this), question); }

std::optional<IntentMatch> Manifest::MatchIntent(std::string_view question) const {
  return matchIntent(*indexFor(*this), question);
}

}  // namespace vemo::appmanifest
