// Crash questions: a question that names what can cut a change short (a
// crash, a freeze, a kill, lost power, a flat battery, a computer that shut
// down) together with what it may have cut (documents, the library, an
// import, or a restore of a backup). The words are read by their start, so that every form a person
// writes (crashes, crashed, падне, падна, паднал) counts, in English and in
// Macedonian, Cyrillic or typed in Latin letters (folded to Cyrillic first).
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/strings.h"

namespace vemo::appmanifest {

namespace {

using list = std::initializer_list<std::string_view>;

bool isOneOf(std::string_view w, list words) {
  for (std::string_view x : words)
    if (w == x) return true;
  return false;
}

bool startsWithOneOf(std::string_view w, list prefixes) {
  for (std::string_view p : prefixes)
    if (w.starts_with(p)) return true;
  return false;
}

bool anyWord(const std::vector<std::string>& ws, auto&& pred) {
  for (const std::string& w : ws)
    if (pred(w)) return true;
  return false;
}

// --- English -------------------------------------------------------------

bool englishEvent(const std::vector<std::string>& ws) {
  // Words that name a crash by themselves.
  if (anyWord(ws, [](std::string_view w) {
        return startsWithOneOf(w, {"crash", "freez", "kill", "unplug"}) ||
               isOneOf(w, {"froze", "frozen", "hung", "hang", "hangs", "hanging", "outage", "outages", "blackout",
                           "blackouts", "interrupted", "interruption"});
      }))
    return true;
  auto has = [&](list words) { return anyWord(ws, [&](std::string_view w) { return isOneOf(w, words); }); };
  // Shut down, said of VE MO or of the computer.
  if (has({"shutdown"}) || (has({"shut", "shuts", "shutting"}) && has({"down"}))) return true;
  // Power that went: "lost power", "the power goes out", "a power cut".
  if (has({"power", "electricity"}) &&
      has({"cut", "cuts", "failure", "failures", "fail", "fails", "failed", "out", "lost", "lose", "loses", "losing",
           "loss", "goes", "went", "gone", "died", "dies", "down", "off", "no", "without", "dropped", "drops"}))
    return true;
  // A battery that ran out.
  if (has({"battery", "batteries"}) && has({"die", "dies", "died", "dead", "dying", "empty", "flat", "out"}))
    return true;
  // The computer itself turned off or died; turning something else off (a
  // setting, VE MO) is not a crash.
  if (has({"computer", "computers", "laptop", "laptops", "pc", "machine", "desktop", "notebook", "mac", "macbook"}) &&
      has({"off", "died", "dies", "dead", "down"}))
    return true;
  return has({"cut"}) && has({"short"});
}

bool englishObject(const std::vector<std::string>& ws) {
  return anyWord(ws, [](std::string_view w) {
    return startsWithOneOf(w, {"document", "import", "upload", "librar"}) ||
           isOneOf(w, {"doc", "docs", "file", "files", "folder", "folders", "source", "sources", "base", "data",
                       "index", "passage", "passages"});
  });
}

// --- Macedonian (lower-case Cyrillic) ---------------------------------------

bool macedonianEvent(const std::vector<std::string>& ws) {
  auto hasStart = [&](list prefixes) {
    return anyWord(ws, [&](std::string_view w) { return startsWithOneOf(w, prefixes); });
  };
  // Fell, crashed, froze, got stuck, was killed, was interrupted. "прекини"
  // alone is the request to stop, not something that happened.
  if (anyWord(ws, [](std::string_view w) {
        return isOneOf(w, {"пад", "падот"}) ||
               startsWithOneOf(w, {"падн", "паѓа", "сруш", "крах", "замрз", "заглав", "закоч", "блокир", "убиен",
                                   "убие", "убиј"}) ||
               (w.starts_with("прекин") && w != "прекини");
      }))
    return true;
  // The power went: "без струја", "нестане струја", "снема струја".
  if (hasStart({"струј"}) && (anyWord(ws, [](std::string_view w) { return isOneOf(w, {"без", "нема"}); }) ||
                               hasStart({"нестан", "снем", "исчезн", "прекин", "изгуб", "губ", "исклуч", "угас",
                                         "изгас"})))
    return true;
  // The battery ran out.
  if (hasStart({"батери"}) && hasStart({"испразн", "празн", "умр", "снем", "истрош", "исцеди"})) return true;
  // The computer turned off or died.
  // "исклучи" typed as in the neighbouring languages (isključi) or without
  // its mark (iskluci) counts too.
  return (hasStart({"компјутер", "компјутор", "лаптоп", "сметач", "машин"}) ||
          anyWord(ws, [](std::string_view w) { return w == "пц"; })) &&
         hasStart({"исклуч", "искључ", "исклуц", "искљуц", "угас", "изгас", "згасн", "умр"});
}

// A restore: "враќање" (restoring) by itself, or putting back ("врати",
// "вратам") a backup, a copy or an archive. Putting back documents is not
// a restore.
bool macedonianRestore(const std::vector<std::string>& ws) {
  auto hasStart = [&](list prefixes) {
    return anyWord(ws, [&](std::string_view w) { return startsWithOneOf(w, prefixes); });
  };
  if (hasStart({"враќањ", "врацањ", "обнов"})) return true;
  return hasStart({"врат", "враќ", "врац"}) && hasStart({"резервн", "бекап", "копиј", "архив"});
}

bool englishRestore(const std::vector<std::string>& ws) {
  return anyWord(ws, [](std::string_view w) { return w.starts_with("restor"); });
}

bool macedonianObject(const std::vector<std::string>& ws) {
  return anyWord(ws, [](std::string_view w) {
    return startsWithOneOf(w, {"документ", "библиотек", "увоз", "увез", "вчит", "датотек", "фајл", "извор", "податоц",
                               "податок", "папк", "индекс"}) ||
           isOneOf(w, {"база", "базата", "базава"});
  });
}

// The question's Cyrillic words, lower-cased; a question typed in Latin
// letters that reads as Macedonian gives its words folded to Cyrillic.
std::vector<std::string> cyrillicWords(std::string_view question) {
  std::vector<std::string> out;
  if (HasCyrillic(question)) {
    for (std::string_view field : core::Fields(question)) {
      std::string_view c = questionCore(field);
      if (HasCyrillic(c)) out.push_back(core::ToLower(c));
    }
    return out;
  }
  MacedonianText mk = MacedonianFromLatinica(question);
  if (!mk.Macedonian) return out;
  for (std::string_view field : core::Fields(mk.Text)) out.emplace_back(field);
  return out;
}

}  // namespace

bool CrashQuestion(std::string_view question) {
  const std::vector<std::string> en = words(question);
  const std::vector<std::string> mk = cyrillicWords(question);
  return (englishEvent(en) || macedonianEvent(mk)) && (englishObject(en) || macedonianObject(mk));
}

bool CutRestoreQuestion(std::string_view question) {
  const std::vector<std::string> en = words(question);
  const std::vector<std::string> mk = cyrillicWords(question);
  return (englishEvent(en) || macedonianEvent(mk)) && (englishRestore(en) || macedonianRestore(mk));
}

}  // namespace vemo::appmanifest
