/*
 * Turns message keys into English or Macedonian text and works out how a question was typed. A
 * lookup through zuT reaches zuTArgs, then zuTIn with the shared table, and zuFormat when there
 * are arguments. zuRouteIn goes the other way, from an English sentence to its key, so it scans
 * the stored rows instead of the table. The language and spelling functions decode a question code
 * point by code point, and zuMacedonianInLatin builds on zuDetectLanguage. The one piece of shared
 * state is the table, filled on first use.
 */
#include "internal/server/guide/zu_lang.h"

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/nfc.h"
#include "internal/core/quote.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::server {

const ZUMessageTable& zuStrings() {
  static const ZUMessageTable table = [] {
    ZUMessageTable t;
    for (const ZUMessage& row : zuMessageRows()) {
      // If a key occurs in two rows, the later row's texts overwrite the earlier ones here.
      auto& langs = t[std::string(row.Key)];
      langs["en"] = std::string(row.En);
      langs["mk"] = std::string(row.Mk);
    }
    return t;
  }();
  return table;
}

namespace {

// Go's %v of an argument with its type, for the bad-verb and extra forms.
std::string typedValue(const ZUArg& a) {
  if (a.isText()) return "string=" + a.text();
  return "int=" + std::to_string(a.number());
}

// A case that can print the argument returns; a break leads to the shared tail, which writes the
// bad-verb form. So %s with the number 3 gives "%!s(int=3)".
void formatOne(std::string& out, char verb, const ZUArg& a) {
  switch (verb) {
    case 's':
      if (a.isText()) {
        out += a.text();
        return;
      }
      break;
    case 'd':
      if (!a.isText()) {
        out += std::to_string(a.number());
        return;
      }
      break;
    case 'q':
      if (a.isText()) {
        core::AppendQuote(out, a.text());
      } else {
        // Go quotes an integer as the character it stands for.
        int64_t n = a.number();
        // The range is tested on the 64-bit value, before narrowing. Otherwise 0x100000041 would
        // wrap to 0x41 and print as 'A'.
        char32_t r = (n < 0 || n > 0x10FFFF) ? char32_t(0xFFFD) : char32_t(n);
        out += core::QuoteRune(r);
      }
      return;
    default:
      break;
  }
  out += "%!";
  out += verb;
  out += "(" + typedValue(a) + ")";
}

}  // namespace

std::string zuFormat(std::string_view format, std::span<const ZUArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument. "%%" and a verb with no argument left do not advance it.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone percent sign at the end has no verb: "50%" becomes "50%!(NOVERB)". The loop ends, but
    // unused arguments are still reported below.
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is the one byte after the percent sign; flags and widths are not parsed. "%5d" with
    // 7 therefore gives "%!5(int=7)d".
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, verb, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      out += typedValue(args[i]);
    }
    out += ")";
  }
  return out;
}

std::string zuTArgs(std::string_view lang, std::string_view key, std::span<const ZUArg> args) {
  return zuTIn(zuStrings(), lang, key, args);
}

std::string zuTIn(const ZUMessageTable& table, std::string_view lang, std::string_view key,
                  std::span<const ZUArg> args) {
  auto row = table.find(std::string(key));
  if (row == table.end()) return "";
  const std::string* text = nullptr;
  // An empty translation counts as absent, so a row with a key but no Macedonian text still
  // answers in English.
  if (auto it = row->second.find(std::string(lang)); it != row->second.end() && !it->second.empty()) {
    text = &it->second;
  } else if (auto en = row->second.find("en"); en != row->second.end()) {
    text = &en->second;
  }
  if (text == nullptr) return "";
  // On this path "%%" stays doubled, because zuFormat is what reduces it to a single sign.
  if (args.empty()) return *text;
  return zuFormat(*text, args);
}

std::string zuRouteIn(std::string_view lang, std::string_view route) {
  for (const ZUMessage& row : zuMessageRows()) {
    // The match is exact, byte for byte, and the first matching row wins.
    if (row.Key.starts_with("route.") && row.En == route) return zuT(lang, row.Key);
  }
  return std::string(route);
}

std::string zuDetectLanguage(std::string_view question) {
  size_t letters = 0;
  size_t cyrillic = 0;
  core::ForEachRune(question, [&](char32_t r, size_t, size_t) {
    if (!core::IsLetter(r)) return;
    ++letters;
    if (core::IsCyrillic(r)) ++cyrillic;
  });
  // Three Cyrillic letters decide it, however many Latin ones surround them, so a long product
  // name does not tip the result.
  if (cyrillic > 2) return "mk";
  // Covers short questions: "Да ok" has 2 Cyrillic letters of 4, and 2 * 2 >= 4 holds. Without the
  // test on letters, "123?" would pass as 0 >= 0.
  if (letters > 0 && 2 * cyrillic >= letters) return "mk";
  if (cyrillic == 0 && appmanifest::MacedonianFromLatinica(question).Macedonian) return "mk";
  return "en";
}

bool zuMacedonianInLatin(std::string_view question) {
  bool cyrillic = false;
  core::ForEachRune(question, [&](char32_t r, size_t, size_t) { cyrillic = cyrillic || core::IsCyrillic(r); });
  // With no Cyrillic at all, zuDetectLanguage can answer "mk" solely through its Latin-letter
  // check, so this result means exactly that.
  return !cyrillic && zuDetectLanguage(question) == "mk";
}

zuLatinLetters zuLatinLettersOf(std::string_view question) {
  // Composed first, so that s and a combining caron count as š.
  const std::string text = core::canonicalNFCString(question);
  bool diacritics = false, acuteK = false, acuteC = false;
  core::ForEachRune(text, [&](char32_t r, size_t, size_t) {
    switch (r) {
      case U'š': case U'Š': case U'č': case U'Č': case U'ž': case U'Ž':
      case U'ǵ': case U'Ǵ': case U'đ': case U'Đ':
        diacritics = true;
        break;
      case U'ḱ': case U'Ḱ':
        diacritics = acuteK = true;
        break;
      case U'ć': case U'Ć':
        diacritics = acuteC = true;
        break;
      default:
        break;
    }
  });
  if (!diacritics) return zuLatinLetters::digraphs;
  // ḱ outweighs ć: a question holding both gets plain diacritics, since its writer can type ḱ.
  return acuteC && !acuteK ? zuLatinLetters::diacriticsWithC : zuLatinLetters::diacritics;
}

std::string zuLatinFromCyrillic(std::string_view text, zuLatinLetters letters) {
  // Lower-case letters from U+0430 to U+045F; the capitals U+0400 to U+042F
  // are their lower-case forms less 0x20 (0x50 for U+0400 to U+040F).
  static const std::unordered_map<char32_t, std::string_view> lower = {
      {U'а', "a"},  {U'б', "b"},  {U'в', "v"},  {U'г', "g"},  {U'д', "d"},   {U'ѓ', "gj"}, {U'е', "e"},  {U'ѐ', "e"},
      {U'ж', "zh"}, {U'з', "z"},  {U'ѕ', "dz"}, {U'и', "i"},  {U'ѝ', "i"},   {U'ј', "j"},  {U'к', "k"},  {U'л', "l"},
      {U'љ', "lj"}, {U'м', "m"},  {U'н', "n"},  {U'њ', "nj"}, {U'о', "o"},   {U'п', "p"},  {U'р', "r"},  {U'с', "s"},
      {U'т', "t"},  {U'ќ', "kj"}, {U'у', "u"},  {U'ф', "f"},  {U'х', "h"},   {U'ц', "c"},  {U'ч', "ch"}, {U'џ', "dzh"},
      {U'ш', "sh"},
  };
  // The letters written with a diacritic, lower-case and capital.
  struct marked {
    std::string_view lower, upper;
  };
  static const std::unordered_map<char32_t, marked> diacritic = {
      {U'ѓ', {"ǵ", "Ǵ"}}, {U'ж', {"ž", "Ž"}}, {U'ќ', {"ḱ", "Ḱ"}},
      {U'ч', {"č", "Č"}}, {U'џ', {"dž", "Dž"}}, {U'ш', {"š", "Š"}},
  };
  std::string out;
  out.reserve(text.size());
  core::ForEachRune(text, [&](char32_t r, size_t at, size_t size) {
    char32_t low = r;
    if (r >= U'А' && r <= U'Я') low = r + 0x20;
    // Ќ is U+040C, and adding 0x50 gives U+045C, ќ. From here on, low != r means the letter was a
    // capital.
    if (r >= U'Ѐ' && r <= U'Џ') low = r + 0x50;
    if (letters != zuLatinLetters::digraphs) {
      // Must come before the diacritic table, which would turn ќ into ḱ.
      if (low == U'ќ' && letters == zuLatinLetters::diacriticsWithC) {
        out += low != r ? "Ć" : "ć";
        return;
      }
      if (auto d = diacritic.find(low); d != diacritic.end()) {
        out += low != r ? d->second.upper : d->second.lower;
        return;
      }
    }
    // Letters without a marked form fall through to here in the diacritic styles too, so љ is "lj"
    // in all of them.
    auto it = lower.find(low);
    if (it == lower.end()) {
      // Copies the source bytes as they are. A Cyrillic letter outside the table, such as й, stays
      // Cyrillic.
      out.append(text.substr(at, size));
      return;
    }
    std::string latin(it->second);
    // Capitalises the first Latin letter alone, so "ШТО" becomes "ShTO". The arithmetic relies on
    // each table value starting with a to z.
    if (low != r) latin[0] = static_cast<char>(latin[0] - 'a' + 'A');
    out += latin;
  });
  return out;
}

std::string zuKindPhraseIn(std::string_view lang, std::string_view kind) {
  static constexpr std::string_view named[] = {"mode",         "screen",         "control",
                                               "setting",      "tour_step",      "model_role",
                                               "quick_action", "import_profile", "policy_setting",
                                               "status_line"};
  // A kind listed here needs a "kind." row in the messages, or zuT returns an empty phrase instead
  // of the general one.
  for (std::string_view k : named) {
    if (k == kind) return zuT(lang, "kind." + std::string(kind));
  }
  return zuT(lang, "kind.other");
}

std::string zuQuoteList(std::string_view lang, const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    // The Macedonian form inserts the name unescaped; the other branch escapes it through
    // AppendQuote.
    if (lang == "mk") {
      out += "„" + names[i] + "“";
    } else {
      core::AppendQuote(out, names[i]);
    }
  }
  return out;
}

}  // namespace vemo::server
