// The guide's bilingual messages and the choice of reply language.
//
// Every sentence the ZU guide says in both English ("en") and Macedonian
// ("mk", always in Cyrillic) lives in one table keyed by a dotted name
// (zu_strings.cpp). zuT looks a sentence up and fills its placeholders the
// way Go's fmt does: %s a text, %d a whole number, %q a text in double
// quotes with Go escapes (core::Quote). The table is built once, at first
// use, and only read afterwards, so every function here may be called from
// any number of threads without a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vemo::server {

// One row of the message table as stored: the key and its two texts.
struct ZUMessage {
  std::string_view Key;
  std::string_view En;
  std::string_view Mk;
};

// The rows in their stored order (182 keys).
const std::vector<ZUMessage>& zuMessageRows();

// key → language code → text, built once from the rows.
using ZUMessageTable = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;
const ZUMessageTable& zuStrings();

// One argument of a message: a text or a whole number.
class ZUArg {
 public:
  ZUArg(std::string_view s) : v_(std::string(s)) {}
  ZUArg(const char* s) : v_(std::string(s)) {}
  ZUArg(const std::string& s) : v_(s) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) ZUArg(I n)
      : v_(static_cast<int64_t>(n)) {}

  bool isText() const { return std::holds_alternative<std::string>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  int64_t number() const { return std::get<int64_t>(v_); }

 private:
  std::variant<std::string, int64_t> v_;
};

// Go's fmt.Sprintf over the verbs the messages use: %s, %d, %q and %%.
// A verb whose argument has the other type, a missing argument and extra
// arguments are written as Go writes them ("%!d(string=x)", "%!s(MISSING)",
// "%!(EXTRA int=3)"); %q of a number is its quoted character, as in Go.
std::string zuFormat(std::string_view format, std::span<const ZUArg> args);

// The message of key in lang, falling back to the English text when lang has
// none (or an empty one); the empty text for a key that is not in the table.
// With arguments the text is formatted by zuFormat, without it is returned
// as stored.
std::string zuTArgs(std::string_view lang, std::string_view key, std::span<const ZUArg> args);
// The same lookup in a given table.
std::string zuTIn(const ZUMessageTable& table, std::string_view lang, std::string_view key,
                  std::span<const ZUArg> args);
template <class... A>
std::string zuT(std::string_view lang, std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return zuTArgs(lang, key, {});
  } else {
    const ZUArg list[] = {ZUArg(args)...};
    return zuTArgs(lang, key, list);
  }
}

// A reply's route sentence in lang: the text of the "route." row whose
// English text is route; a route the table does not hold comes back
// unchanged (so a route already in lang stays as it is).
std::string zuRouteIn(std::string_view lang, std::string_view route);

// "mk" when the question has more than 2 Cyrillic letters, or Cyrillic letters
// are at least half of its letters, or it is Macedonian typed in Latin
// letters; otherwise "en".
std::string zuDetectLanguage(std::string_view question);

// True when the question is Macedonian typed in Latin letters: it holds no
// Cyrillic letter and zuDetectLanguage reads it as "mk".
bool zuMacedonianInLatin(std::string_view question);

// How a person types Macedonian in Latin letters: with digraphs (sh, ch,
// zh, kj, gj, dzh) or with the letters of the Latin alphabet (š, č, ž, ḱ,
// ǵ, dž); some type ќ as ć, the letter they know from their keyboard.
enum class zuLatinLetters { digraphs, diacritics, diacriticsWithC };

// The letters the question is typed in: diacritics when it holds š, č, ž,
// ḱ, ǵ, ć or đ (composed or typed with a combining mark), with ć for ќ when
// it holds ć and no ḱ; digraphs otherwise.
zuLatinLetters zuLatinLettersOf(std::string_view question);

// Macedonian Cyrillic written in Latin letters as Macedonian is typed: with
// digraphs "ќ" kj, "ѓ" gj, "љ" lj, "њ" nj, "ж" zh, "ч" ch, "ш" sh, "џ" dzh,
// "ѕ" dz, "ј" j, "ц" c; with diacritics "ќ" ḱ (or ć), "ѓ" ǵ, "ж" ž, "ч" č,
// "ш" š, "џ" dž, the rest as with digraphs. Every other character unchanged.
std::string zuLatinFromCyrillic(std::string_view text, zuLatinLetters letters = zuLatinLetters::digraphs);

// The phrase for a kind of capability entry ("a control", "a setting", …);
// a kind the table does not name is "a part of the app".
std::string zuKindPhraseIn(std::string_view lang, std::string_view kind);

// The names quoted and joined by ", ": „name“ in Macedonian, %q otherwise.
std::string zuQuoteList(std::string_view lang, const std::vector<std::string>& names);

}  // namespace vemo::server
