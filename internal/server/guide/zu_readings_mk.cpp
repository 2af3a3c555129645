// The base readings in Macedonian: the same facts as the English readings,
// counted from the same reading of the base, with Macedonian sentences, fact
// sources, citation line and cards. The app's own English names (screens,
// "Working Knowledge", "Review inbox") stay as the page shows them, in
// Macedonian quotation marks; model names, addresses and the person's titles
// stay as they are.
#include <algorithm>
#include <array>
#include <utility>

#include "internal/core/strings.h"
#include "internal/learning/patterns.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_readings.h"

namespace vemo::server {

namespace {

// Only exactly 1 takes the singular: 1 gives "1 извор", 0 gives "0 извори" and 5 gives "5 извори".
// Callers pass whole phrases, verb included, where more than the noun has to agree.
std::string countMk(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}


// The count is the total number of notes, even on a fact about stale or paused ones, because it
// tells what was read and not what was found.
std::string fromNotesMk(int64_t notes) {
  return "од твоите белешки „Working Knowledge“, " + countMk(notes, "белешка", "белешки");
}

// A short local name for the exported function, which is defined further down and already declared
// in the header.
std::string fromLibraryMk(int64_t sources) { return zuFromLibraryMk(sources); }

// Here the number is the waiting notes, since the inbox is the place that was counted.
std::string fromReviewInboxMk(int64_t waiting) {
  return "од „Review inbox“, " + countMk(waiting, "белешка", "белешки");
}

// The counted word is a verb, "чека" or "чекаат", so the text reads as how many wait and not as
// how many things of some kind there are.
std::string fromApprovalsMk(int64_t waiting) {
  return "од „Other approvals“, " + countMk(waiting, "чека", "чекаат");
}

// The ending for "running" stands outside countMk because it is the same for one job and for many.
std::string fromJobsMk(int64_t running) {
  return "од листата на работи на апликацијата, " + countMk(running, "работа", "работи") + " во тек";
}

// The whole answer when NotesRead is false, shared by the attention and the citations reading. It
// declines to give a number, so an unread store is not taken for an empty one.
const std::string cannotReadNotesMk =
    "Во моментов не можам да ги прочитам твоите белешки „Working Knowledge“, па нема да ти дадам број за нив.";

// zuNames in Macedonian: the first limit names, then how many remain.
std::string namesMk(const std::vector<std::string>& names, int limit) {
  // Nothing to join and nothing remaining. The readings here test the count first and do not reach
  // this case.
  if (names.empty()) return "";
  // The smaller of the two keeps the end iterator inside the list when there are fewer names than
  // the limit. The limit must not be negative: the cast would turn it into a huge number and every
  // name would be shown.
  const size_t shown = std::min(names.size(), static_cast<size_t>(limit));
  std::string out = core::JoinStrings(std::vector<std::string>(names.begin(), names.begin() + shown), ", ");
  // With 9 names and a limit of 6, six are joined and ", и уште 3" follows. One left over is
  // written as a word, and none left over adds nothing.
  const size_t rest = names.size() - shown;
  if (rest == 1) out += ", и уште еден";
  if (rest > 1) out += ", и уште " + std::to_string(rest);
  return out;
}

}  // namespace

// Swaps only the month name and leaves day and year where they are: "7 March 2026" becomes "7 март
// 2026". The argument is taken by value so it can be edited in place.
std::string zuDateMk(std::string date) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> months = {{
      {"January", "јануари"},
      {"February", "февруари"},
      {"March", "март"},
      {"April", "април"},
      {"May", "мај"},
      {"June", "јуни"},
      {"July", "јули"},
      {"August", "август"},
      {"September", "септември"},
      {"October", "октомври"},
      {"November", "ноември"},
      {"December", "декември"},
  }};
  // Stops at the first month found. The match is on the full English name with its capital letter,
  // so a date written as "7 Mar 2026" or as digits comes back unchanged.
  for (const auto& [en, mk] : months) {
    if (size_t at = date.find(en); at != std::string::npos) return date.replace(at, en.size(), mk);
  }
  return date;
}

namespace {

std::string dateMk(std::string date) { return zuDateMk(std::move(date)); }

// Used by the library and the status reading, each of which tests LibraryRead before calling.
// Sources and passages take their singular or plural separately.
std::string libraryHoldsMk(const ZUBase& base) {
  return "Твојата библиотека содржи " + countMk(base.Sources, "извор", "извори") + " и " +
         countMk(base.Passages, "индексиран пасус", "индексирани пасуси") + ".";
}

// The counterpart of cannotReadNotesMk for the library, used by the library and the recent
// reading.
const std::string cannotReadLibraryMk =
    "Во моментов не можам да ја прочитам твојата библиотека, па нема да ти дадам број за неа.";

}  // namespace

std::string zuFromLibraryMk(int64_t sources) { return "од твојата библиотека, " + countMk(sources, "извор", "извори"); }

// Each number agrees with its own phrase: 3 passages in 1 source gives "3 пасуси што одговараат во
// 1 извор" after the opening words.
std::string zuFromSearchMk(int64_t passages, int64_t sources) {
  return "од пребарување на твојата библиотека, " +
         countMk(passages, "пасус што одговара", "пасуси што одговараат") + " во " +
         countMk(sources, "извор", "извори");
}

// Follows the branches of zuNotesDrafted one for one, so a change to the cases there belongs here
// too. With Notes 5, NotesByConnectedAI 2 and Approved 3 it ends "од нив 2 преку „Connected AI“;
// ти одобри 3 од нив."
std::string zuNotesDraftedMk(const ZUBase& base) {
  std::string out = "„VE MO“ подготви и " + countMk(base.Notes, "белешка", "белешки") +
                    " „Working Knowledge“ од твоите извори";
  // Three wordings: a single note, all of the notes, or a number out of them. With no such note
  // the clause is left out.
  if (base.NotesByConnectedAI > 0) {
    out += base.NotesByConnectedAI == base.Notes
               ? (base.Notes == 1 ? ", преку „Connected AI“" : ", сите преку „Connected AI“")
               : ", од нив " + std::to_string(base.NotesByConnectedAI) + " преку „Connected AI“";
  }
  // Comes before the single-note line, which may then take the one note as approved.
  if (base.Approved <= 0) return out + "; сè уште ниедна не си одобрил.";
  if (base.Notes == 1) return out + "; ти ја одобри.";
  return out + "; ти одобри " + std::to_string(base.Approved) + " од нив.";
}

// Keeps the order of facts and the early exits of the English reading. The language is written as
// "mk" in the card calls, because this function is reached only for that language.
void zuAnswerLibraryMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                       const appmanifest::Resolution& res) {
  reply.Answer = "Еве што содржи твојата база.";
  // Leaves before any fact is written, so the reply carries no count that was never taken.
  if (!base.LibraryRead) {
    reply.Answer = cannotReadLibraryMk;
    return;
  }
  if (base.Sources == 0) {
    reply.Answer = "Твојата библиотека сè уште нема извори, па нема што да избројам.";
    reply.Fact("Во оваа библиотека сè уште ништо не е додадено.", fromLibraryMk(0));
    reply.Propose(zuOpenIn(list, "mk", "screen/add"));
    return;
  }
  if (res.Focused("collection")) {
    reply.Answer = "Ова се збирките во кои се подредени твоите извори.";
  } else if (res.Focused("perspective")) {
    reply.Answer = "Ова се перспективите според кои се подредени твоите извори.";
  } else if (res.Focused("unfiled")) {
    reply.Answer = "Еве што сè уште не е подредено.";
  }
  const std::string from = fromLibraryMk(base.Sources);
  // An absent list gives zero, and the tests on these two counts below are what allow the lists to
  // be dereferenced.
  const int64_t collections = base.Collections ? static_cast<int64_t>(base.Collections->size()) : 0;
  const int64_t perspectives = base.Perspectives ? static_cast<int64_t>(base.Perspectives->size()) : 0;
  reply.Fact(libraryHoldsMk(base), from);
  reply.Fact("Подредени се во " + countMk(collections, "збирка", "збирки") + " и " +
                 countMk(perspectives, "перспектива", "перспективи") + ".",
             from);
  if (collections > 0) reply.Fact("Твоите збирки се: " + namesMk(*base.Collections, zuNamesShown) + ".", from);
  if (perspectives > 0) reply.Fact("Твоите перспективи се: " + namesMk(*base.Perspectives, zuNamesShown) + ".", from);
  // The phrase passed to countMk carries the verb, as "извор ... не е" and "извори ... не се"
  // differ in more than the noun. Zero is said only when the person asked about unfiled sources.
  if (base.Unfiled > 0) {
    reply.Fact(countMk(base.Unfiled, "извор сè уште не е", "извори сè уште не се") + " во ниедна збирка.", from);
  } else if (res.Focused("unfiled")) {
    reply.Fact("Секој извор е во некоја збирка; ниеден не е неподреден.", from);
  }
  if (base.NotesRead && base.Notes > 0) {
    reply.Fact(zuNotesDraftedMk(base), fromNotesMk(base.Notes));
  }
  // Uses the job count stored with the base, so the warning belongs to the same reading as the
  // numbers it qualifies.
  if (base.JobsRunning > 0) {
    reply.Note = countMk(base.JobsRunning, "работа е", "работи се") + " во тек, па овие броеви можеби уште растат.";
  }
  reply.Propose(zuOpenIn(list, "mk", "screen/kb"));
}

// Relies on the order of base.Newest just as the English reading does; the answer says the newest
// is first, but nothing here sorts.
void zuAnswerRecentMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base) {
  if (!base.LibraryRead) {
    reply.Answer = cannotReadLibraryMk;
    return;
  }
  if (!base.Newest || base.Newest->empty()) {
    reply.Answer = "Во твојата библиотека сè уште ништо не е додадено.";
    reply.Fact("Твојата библиотека нема извори.", fromLibraryMk(0));
    reply.Propose(zuOpenIn(list, "mk", "screen/add"));
    return;
  }
  const std::vector<ZUBaseDoc>& newest = *base.Newest;
  const int64_t listed = static_cast<int64_t>(newest.size());
  // One source needs a sentence of its own. For more, the article is joined to the number, as in
  // "Ова се 5-те извори", which countMk cannot produce because it puts a space after the number.
  reply.Answer = listed == 1 ? "Ова е изворот додаден најскоро во твојата библиотека."
                             : "Ова се " + std::to_string(listed) +
                                   "-те извори додадени најскоро во твојата библиотека, најновиот прв.";
  const std::string from = fromLibraryMk(base.Sources);
  for (const ZUBaseDoc& d : newest) {
    std::string text = d.Title;
    // The date goes through the month table; a source without a date shows its title alone.
    if (!d.Added.empty()) text += " — додаден на " + dateMk(d.Added);
    reply.Fact(std::move(text), from);
  }
  // Appears only when the list is shorter than the library, for instance 10 listed out of 25, so a
  // complete list is not followed by a pointer to the rest.
  if (listed < base.Sources) {
    reply.Note = "Твојата библиотека содржи вкупно " + countMk(base.Sources, "извор", "извори") +
                 "; екранот „Knowledge base“ ги наведува сите.";
  }
  reply.Propose(zuOpenIn(list, "mk", "screen/kb"));
}

// Collects the distinct sources in the order they first appear and joins them with "; ". Facts
// from the library, the library again and the notes give two entries, library first. Comparison is
// on the exact text, so facts read from one place must carry the very same source string.
std::string zuBaseCitationMk(const std::vector<ZUFact>& facts) {
  std::vector<std::string> sources;
  for (const ZUFact& f : facts) {
    if (f.Source.empty() || std::find(sources.begin(), sources.end(), f.Source) != sources.end()) continue;
    sources.push_back(f.Source);
  }
  // Reached when there are no facts or none of them names a source, so the line says that nothing
  // was read instead of ending after the dash.
  if (sources.empty()) return "прочитано од твојата база на овој компјутер — " + zuT("mk", "cite.nothingRead");
  return "прочитано од твојата база на овој компјутер — " + core::JoinStrings(sources, "; ");
}

// The same two facts also stand inside zuAnswerAttentionMk, which puts the stale and paused notes
// between them. A change of wording here has to be made there as well.
void zuWaitingFactsMk(ZUReply& reply, const ZUBase& base) {
  reply.Fact(countMk(base.Waiting, "белешка чека", "белешки чекаат") + " на твој преглед.",
             fromReviewInboxMk(base.Waiting));
  if (base.ApprovalsRead && base.Approvals > 0) {
    reply.Fact(countMk(base.Approvals, "правило за одговарање или инструкција исто така чека",
                       "правила за одговарање или инструкции исто така чекаат") +
                   " под „Other approvals“.",
               fromApprovalsMk(base.Approvals));
  }
}

// Same sequence as the English reading: choose an opening, write the counts, then replace the
// opening if nothing turned out to wait.
void zuAnswerAttentionMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                         const appmanifest::Resolution& res) {
  if (!base.NotesRead) {
    reply.Answer = cannotReadNotesMk;
    return;
  }
  // Read again below: it allows the fact that no note is paused, and it protects the opening from
  // being replaced at the end.
  const bool namedPaused = res.Focused("paused");
  if (namedPaused) {
    reply.Answer = "Еве што е паузирано во твоите белешки.";
  } else if (res.Focused("stale")) {
    reply.Answer = "Еве што бара преглед на изворите.";
  } else {
    reply.Answer = "Еве што чека на тебе.";
  }
  reply.Fact(countMk(base.Waiting, "белешка чека", "белешки чекаат") + " на твој преглед.",
             fromReviewInboxMk(base.Waiting));
  const std::string fromNotes = fromNotesMk(base.Notes);
  const int64_t stale = base.Stale ? static_cast<int64_t>(base.Stale->size()) : 0;
  if (stale > 0) {
    // The singular is a full sentence of its own because verb, pronoun and participle all change
    // with the number, not only the counted noun.
    reply.Fact(stale == 1 ? "1 белешка бара преглед на изворите, бидејќи некој нејзин извор се сменил откако била "
                            "подготвена."
                          : countMk(stale, "белешка", "белешки") +
                                " бараат преглед на изворите, бидејќи некој нивни извор се сменил откако биле подготвени.",
               fromNotes);
    // One fact for each stale note, after the fact that counts them. The topic is the person's and
    // is not translated.
    for (const ZUBaseStale& s : *base.Stale) {
      std::string text = s.Topic;
      // The learning store's own reason is said in Macedonian; any other
      // reason is the note's and stays as written.
      if (s.Reason == learning::kStaleSourceMessage) {
        // Chosen by exact equality with the store's constant. A reason that differs by a single
        // character falls to the next branch and is shown as it was written.
        text += " — извор на оваа белешка се сменил или е отстранет откако била подготвена; подготви ја повторно од "
                "сегашните извори";
      } else if (!s.Reason.empty()) {
        text += " — " + s.Reason;
      }
      reply.Fact(std::move(text), fromNotes);
    }
  }
  if (base.Paused > 0) {
    std::string text = countMk(base.Paused, "белешка е паузирана и не може да влијае",
                               "белешки се паузирани и не можат да влијаат") +
                       " на одговор.";
    // The paused count includes the stale notes. With 3 paused and 1 stale the text reads "3
    // белешки се паузирани ..." followed by "Во тој број е вклучена и 1 белешка што чека преглед
    // на изворите." The verb and the phrase both follow the stale count.
    if (stale > 0) {
      text += (stale == 1 ? " Во тој број е вклучена и " : " Во тој број се вклучени и ") +
              countMk(stale, "белешка што чека", "белешки што чекаат") + " преглед на изворите.";
    }
    reply.Fact(std::move(text), fromNotes);
  } else if (namedPaused) {
    reply.Fact("Ниедна белешка не е паузирана; секоја белешка што си ја задржал сè уште може да влијае на одговор.",
               fromNotes);
  }
  // Approvals come from a separate read. If it failed or found none, nothing is said about them.
  if (base.ApprovalsRead && base.Approvals > 0) {
    reply.Fact(countMk(base.Approvals, "правило за одговарање или инструкција исто така чека",
                       "правила за одговарање или инструкции исто така чекаат") +
                   " под „Other approvals“.",
               fromApprovalsMk(base.Approvals));
  }
  // Placed last because it needs both counts. A person who asked about paused notes keeps the
  // opening that announces them.
  if (base.Waiting == 0 && stale == 0 && !namedPaused) reply.Answer = "Ништо не чека на твој преглед.";
  reply.Propose(zuOpenIn(list, "mk", "tour_step/learning/your-review-inbox"));
}

// Sets the note first, so each way out of the function carries it, including the one for notes
// that could not be read.
void zuAnswerCitationsMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base) {
  reply.Note =
      "Не можам да ти кажам што цитирал некој претходен одговор: цитатите на одговорот остануваат во разговорот во "
      "кој настанал и не се чуваат никаде каде што можам да ги прочитам.";
  if (!base.NotesRead) {
    reply.Answer = cannotReadNotesMk;
    return;
  }
  // Covers an absent list as well as an empty one. The number of notes is still given as a fact,
  // so the person sees that notes may exist without resting on a source.
  if (!base.MostCited || base.MostCited->empty()) {
    reply.Answer =
        "Ниту една од твоите белешки „Working Knowledge“ сè уште не се потпира на извор, па немам што да бројам.";
    reply.Fact("Имаш " + countMk(base.Notes, "белешка", "белешки") + " „Working Knowledge“.", fromNotesMk(base.Notes));
    return;
  }
  reply.Answer = "Ова се изворите на кои најмногу се потпираат твоите белешки „Working Knowledge“, од вкупно " +
                 countMk(base.Notes, "белешка", "белешки") + ".";
  const std::string from = fromNotesMk(base.Notes);
  // Two conditions mark a source that is gone: no document id and the placeholder title. Asking
  // for both leaves a real document alone if it happens to bear that very title.
  for (const ZUBaseCite& c : *base.MostCited) {
    // A source no manifest or note names any more is described, not titled.
    const std::string title =
        c.DocID.empty() && c.Title == zuGoneSource ? "извор што веќе не е во твојата библиотека" : c.Title;
    // The verb is part of the counted phrase: "1 белешка се потпира", "4 белешки се потпираат".
    reply.Fact(title + " — " + countMk(c.Notes, "белешка се потпира", "белешки се потпираат") + " на него", from);
  }
  reply.Propose(zuOpenIn(list, "mk", "tour_step/learning/your-review-inbox"));
}

// Takes a runtime already read, as its English counterpart does, and makes no request. The focus
// picks the opening sentence only; the facts below do not depend on it.
void zuAnswerStatusWithMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                          const appmanifest::Resolution& res, const zuRuntime& rt) {
  if (res.Focused("job")) {
    reply.Answer = "Еве на што работи VE MO во моментов.";
  } else if (res.Focused("version")) {
    reply.Answer = "Еве која верзија на VE MO е ова и со што работи.";
  } else if (res.Focused("memory") || res.Focused("loaded")) {
    reply.Answer = "Еве што држи локалната вештачка интелигенција во меморија во моментов.";
  } else {
    reply.Answer = "Еве што важи на овој компјутер во моментов.";
  }
  const std::string fromBuild = "од оваа верзија на VE MO, на овој компјутер";
  const std::string fromLocalAI = "од локалната вештачка интелигенција на овој компјутер, прашана токму сега";
  const std::string fromSettings = "од поставките со кои работи апликацијата";
  // No address must be tested first. localAIUp is false in that case too, and the last branch
  // would then report silence at an empty address.
  if (!rt.localAIRead) {
    reply.Fact("Не е поставена адреса за локалната вештачка интелигенција, па немам што да прашам.", fromBuild);
  } else if (rt.localAIUp && !rt.loaded.empty()) {
    reply.Fact("Локалната вештачка интелигенција работи и во меморија држи " +
                   countMk(static_cast<int64_t>(rt.loaded.size()), "модел", "модели") + ": " +
                   core::JoinStrings(rt.loaded, ", ") + ".",
               fromLocalAI);
  } else if (rt.localAIUp) {
    reply.Fact("Локалната вештачка интелигенција работи, но во моментов не држи ниту еден модел во меморија.",
               fromLocalAI);
  } else {
    reply.Fact("Локалната вештачка интелигенција не одговара на " + rt.address +
                   ", па VE MO во моментов не може ништо да чита ниту да пишува.",
               fromLocalAI);
  }
  // Blank settings are skipped here and on the next line, so no sentence ends without a model
  // name.
  if (!rt.writer.empty()) reply.Fact("Моделот што ги пишува твоите одговори е " + rt.writer + ".", fromSettings);
  if (!rt.reader.empty()) reply.Fact("Моделот што ја чита твојата библиотека е " + rt.reader + ".", fromSettings);
  // The live count from the runtime. Zero gets its own sentence, and the same count decides below
  // whether the card to the jobs list is offered.
  if (rt.jobsRunning == 0) {
    reply.Fact("Нема работа во тек.", fromJobsMk(0));
  } else {
    reply.Fact(countMk(rt.jobsRunning, "работа е", "работи се") +
                   " во тек: листата на работи на екранот „Add sources“ покажува кои.",
               fromJobsMk(rt.jobsRunning));
  }
  // The library totals are an extra here: if the library could not be read, the status is still
  // answered without them.
  if (base.LibraryRead) reply.Fact(libraryHoldsMk(base), fromLibraryMk(base.Sources));
  if (!rt.version.empty()) reply.Fact("Ова е VE MO " + rt.version + ".", fromBuild);
  // Offered ahead of the models card when an address is set but did not answer.
  if (rt.localAIRead && !rt.localAIUp) reply.Propose(zuOpenIn(list, "mk", "setting/ollama-url"));
  reply.Propose(zuOpenIn(list, "mk", "control/settings-models"));
  if (rt.jobsRunning > 0) reply.Propose(zuOpenIn(list, "mk", "control/jobstoggle"));
}

// Looks the word up from the first pair to the last and returns a copy. Matching is exact, so
// "source" becomes "извори" while "sources" or "Source" comes back as given.
std::string zuFocusMk(std::string_view word) {
  // The size is written out and has to keep up with the list: more pairs than 36 will not compile,
  // and fewer leave empty pairs at the end. Focus words and reading ids share the table.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 36> words = {{
      {"base", "база"},          {"library", "библиотека"}, {"source", "извори"},       {"document", "документи"},
      {"passage", "пасуси"},     {"indexed", "индексирано"}, {"collection", "збирки"},  {"perspective", "перспективи"},
      {"unfiled", "неподредено"}, {"recently", "неодамна"},  {"newest", "најново"},      {"oldest", "најстаро"},
      {"added", "додадено"},     {"running", "во тек"},     {"memory", "меморија"},     {"loaded", "вчитано"},
      {"ollama", "Ollama"},      {"job", "работи"},         {"version", "верзија"},     {"review", "преглед"},
      {"waiting", "чека"},       {"inbox", "сандаче"},      {"stale", "застарено"},     {"note", "белешки"},
      {"paused", "паузирано"},   {"approval", "одобрувања"}, {"cite", "цитати"},        {"cited", "цитирано"},
      {"citation", "цитати"},    {"cover", "покриеност"},   {"recent", "најново"},      {"status", "состојба"},
      {"attention", "што чека"}, {"citations", "цитати"},   {"coverage", "покриеност"}, {"", ""},
  }};
  // Skips empty pairs, so an empty word matches nothing and comes back empty through the last
  // line.
  for (const auto& [en, mk] : words) {
    if (!en.empty() && en == word) return std::string(mk);
  }
  return std::string(word);
}

}  // namespace vemo::server
