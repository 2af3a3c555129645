// The guide's message table, its lookup and formatting, the reply language
// of a question, the kind phrases and quoted name lists.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/server/guide/zu_lang.h"

namespace vemo::server {
namespace {

// The placeholders of a text in order, "%%" left out.
std::vector<std::string> placeholders(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (s[i + 1] != '%') out.push_back(std::string(s.substr(i, 2)));
    ++i;
  }
  return out;
}

size_t countOf(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

TEST(ZUStrings, EveryKeyHasBothTextsWithAgreeingPlaceholders) {
  const auto& rows = zuMessageRows();
  ASSERT_EQ(rows.size(), 182u);
  EXPECT_EQ(zuStrings().size(), 182u) << "a key is stored twice";
  for (const ZUMessage& row : rows) {
    SCOPED_TRACE(std::string(row.Key));
    EXPECT_FALSE(row.En.empty());
    EXPECT_FALSE(row.Mk.empty());
    EXPECT_TRUE(core::ValidUTF8(row.En));
    EXPECT_TRUE(core::ValidUTF8(row.Mk));
    // Macedonian is written in Cyrillic.
    bool cyrillic = false;
    core::ForEachRune(row.Mk, [&](char32_t r, size_t, size_t) { cyrillic = cyrillic || core::IsCyrillic(r); });
    EXPECT_TRUE(cyrillic);

    std::vector<std::string> en = placeholders(row.En);
    std::vector<std::string> mk = placeholders(row.Mk);
    size_t quoted = 0;
    for (std::string& p : en) {
      if (p == "%q") {
        ++quoted;
        p = "%s";
      }
    }
    EXPECT_EQ(en, mk) << "the two texts take different arguments";
    EXPECT_EQ(countOf(row.Mk, "„%s“"), quoted) << "each English %q is „%s“ in Macedonian";
    EXPECT_EQ(countOf(row.Mk, "%q"), 0u);
  }
}

TEST(ZUStrings, BlanksAtTheEdgesAreKept) {
  // Fragments that are glued onto a sentence keep their leading blank.
  EXPECT_EQ(zuT("en", "entry.onScreen", "Work"), " on the Work screen.");
  EXPECT_EQ(zuT("mk", "entry.onScreen", "Work"), " на екранот Work.");
  EXPECT_EQ(zuT("en", "nav.open"), "Open ");
  EXPECT_EQ(zuT("mk", "nav.open"), "Отвори ");
  EXPECT_EQ(zuT("en", "refuse.setting.on", "Settings"), ", on the Settings screen.");
}

TEST(ZUT, FormatsQuotingAsEachLanguageDoes) {
  const std::string name = "say \"hi\\\"";
  EXPECT_EQ(zuT("en", "entry.is", name, "a control"), "\"say \\\"hi\\\\\\\"\" is a control");
  EXPECT_EQ(zuT("mk", "entry.is", name, "контрола"), "„say \"hi\\\"“ е контрола");
  EXPECT_TRUE(zuT("en", "miss.searchedNone", 3)
                  .starts_with("I searched the app's own capability list, version 3, and no single entry"));
  EXPECT_EQ(zuT("en", "miss.screens", 42, "Work, Settings"),
            "The list holds 42 entries across the app's screens: Work, Settings.");
  // Without arguments a text is returned as stored, placeholders included.
  EXPECT_EQ(zuT("en", "entry.is"), "%q is %s");
}

TEST(ZUT, Fallbacks) {
  EXPECT_EQ(zuT("en", "no.such.key"), "");
  EXPECT_EQ(zuT("mk", "no.such.key", "x", 3), "");
  EXPECT_EQ(zuT("fr", "kind.control"), "a control");
  EXPECT_EQ(zuT("", "kind.control"), "a control");

  ZUMessageTable table;
  table["only.en"] = {{"en", "English %s"}};
  table["empty.mk"] = {{"en", "English"}, {"mk", ""}};
  table["no.en"] = {{"mk", "македонски"}};
  const ZUArg arg[] = {ZUArg("x")};
  EXPECT_EQ(zuTIn(table, "mk", "only.en", arg), "English x");
  EXPECT_EQ(zuTIn(table, "mk", "empty.mk", {}), "English");
  EXPECT_EQ(zuTIn(table, "mk", "no.en", {}), "македонски");
  EXPECT_EQ(zuTIn(table, "en", "no.en", {}), "");
}

TEST(ZUFormat, ReadsLikeGoFmt) {
  struct Case {
    const char* format;
    std::vector<ZUArg> args;
    const char* want;
  } cases[] = {
      {"%s and %d", {"a", 7}, "a and 7"},
      {"%d%%", {-3}, "-3%"},
      {"%q", {"tab\there"}, "\"tab\\there\""},
      {"%q", {"\xff"}, "\"\\xff\""},
      {"%q", {"кирилица"}, "\"кирилица\""},
      {"%q", {65}, "'A'"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%s", {"a", 2, "b"}, "a%!(EXTRA int=2, string=b)"},
      {"100%", {"a"}, "100%!(NOVERB)%!(EXTRA string=a)"},
      {"no verbs", {}, "no verbs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zuFormat(c.format, c.args), c.want) << c.format;
  }
}

TEST(ZUDetectLanguage, Cases) {
  struct Case {
    std::string question;
    const char* want;
  } cases[] = {
      // Three Cyrillic letters among thirty Latin ones: more than two.
      {"abcdefghij abcdefghij abcdefghij шта", "mk"},
      {"abшт", "mk"},  // half of four letters
      {"abcш", "en"},  // one of four, and not Latin-script Macedonian
      {"Што е ZU?", "mk"},
      {"kako da dodadam znaenje", "mk"},  // Macedonian in Latin letters
      {"how do I add knowledge", "en"},
      {"12345 678", "en"},  // digits only: no letters
      {"", "en"},
      {"\xff\xfe\xfd", "en"},              // invalid UTF-8 is no letter
      {std::string("a\0шт\0b", 8), "mk"},  // NUL bytes are no letters
      {"шт\xff\xfe", "mk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zuDetectLanguage(c.question), c.want) << c.question;
  }
}

// Macedonian typed in Latin letters with š, č, ž, ć, ḱ (composed or as a
// letter and a combining mark) or with the digraphs sh, ch, zh is answered
// in Macedonian; an English question naming a Czech author is not.
TEST(ZUDetectLanguage, LatinMacedonianWithDiacriticsAndDigraphs) {
  struct Case {
    const char* question;
    const char* want;
  } cases[] = {
      {"Što se slučuva ako kompjuterot izgubi struja za vreme na uvoz?", "mk"},
      {"shto se sluchuva ako kompjuterot izgubi struja za vreme na uvoz?", "mk"},
      {"Ḱe gi izgubam li dokumentite ako padne VE MO?", "mk"},
      {"Kaz\u030Ci mi s\u030Cto e ZU", "mk"},
      {"Što značat ovie poraki?", "mk"},
      {"summarise the Čapek essay", "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(zuDetectLanguage(c.question), c.want) << c.question;
  EXPECT_TRUE(zuMacedonianInLatin("Ḱe gi izgubam li dokumentite ako padne VE MO?"));
}

// Macedonian typed in Latin letters is told apart, and a reply to it is
// written the way such a question is typed.
TEST(ZULatinScript, DetectionAndTransliteration) {
  EXPECT_TRUE(zuMacedonianInLatin("kolku izvori imam?"));
  EXPECT_FALSE(zuMacedonianInLatin("колку извори имам?"));
  EXPECT_FALSE(zuMacedonianInLatin("how many sources do I have?"));
  struct Case {
    const char* cyrillic;
    const char* latin;
  } cases[] = {
      {"Твојата библиотека содржи 2 извори.", "Tvojata biblioteka sodrzhi 2 izvori."},
      {"ќе, ѓ, љ, њ, ж, ч, ш, џ, ѕ, ц, ј", "kje, gj, lj, nj, zh, ch, sh, dzh, dz, c, j"},
      {"Ќерка Ѓорѓи Љубов Њива Жаба Чаша Шума Џеб Ѕвезда", "Kjerka Gjorgji Ljubov Njiva Zhaba Chasha Shuma Dzheb Dzvezda"},
      {"„Working Knowledge“ — сè", "„Working Knowledge“ — sè"},
      {"ѐ ѝ", "e i"},
  };
  for (const Case& c : cases) EXPECT_EQ(zuLatinFromCyrillic(c.cyrillic), c.latin) << c.cyrillic;
}

// A reply is written in the letters the person typed: diacritics when the
// question holds one (composed or typed with a combining mark), ć for ќ when
// that is the person's letter, digraphs otherwise.
TEST(ZULatinScript, TheLettersOfTheQuestion) {
  struct Case {
    const char* question;
    zuLatinLetters want;
  } cases[] = {
      {"kolku izvori imam?", zuLatinLetters::digraphs},
      {"shto ke se sluchi ako padne VE MO?", zuLatinLetters::digraphs},
      {"Što ke se sluči ako padne VE MO?", zuLatinLetters::diacritics},
      {"Ḱe gi izgubam li dokumentite?", zuLatinLetters::diacritics},
      {"Kaz\u030Ci mi s\u030Cto e ZU", zuLatinLetters::diacritics},
      {"Što će se sluči?", zuLatinLetters::diacriticsWithC},
      {"S\u030Cto c\u0301e se sluc\u030Ci?", zuLatinLetters::diacriticsWithC},
      {"ḱe ili će?", zuLatinLetters::diacritics},
  };
  for (const Case& c : cases) EXPECT_EQ(zuLatinLettersOf(c.question), c.want) << c.question;

  struct Written {
    const char* cyrillic;
    zuLatinLetters letters;
    const char* latin;
  } written[] = {
      {"ќе, ѓ, љ, њ, ж, ч, ш, џ, ѕ, ц, ј", zuLatinLetters::diacritics, "ḱe, ǵ, lj, nj, ž, č, š, dž, dz, c, j"},
      {"Ќерка Ѓорѓи Жаба Чаша Шума Џеб", zuLatinLetters::diacritics, "Ḱerka Ǵorǵi Žaba Čaša Šuma Džeb"},
      {"веќе Ќерка ѓ", zuLatinLetters::diacriticsWithC, "veće Ćerka ǵ"},
      {"веќе пишува „Run the rest“", zuLatinLetters::digraphs, "vekje pishuva „Run the rest“"},
  };
  for (const Written& w : written) EXPECT_EQ(zuLatinFromCyrillic(w.cyrillic, w.letters), w.latin) << w.cyrillic;
}

TEST(ZUKindPhrase, NamedKindsAndTheRest) {
  struct Case {
    const char* lang;
    const char* kind;
    const char* want;
  } cases[] = {
      {"en", "control", "a control"},
      {"en", "policy_setting", "an answering preference"},
      {"en", "tour_step", "a step of the optional walkthrough"},
      {"mk", "screen", "екран во менито"},
      {"en", "route", "a part of the app"},
      {"mk", "route", "дел од апликацијата"},
      {"en", "", "a part of the app"},
      {"en", "other", "a part of the app"},
      {"en", "kind.control", "a part of the app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zuKindPhraseIn(c.lang, c.kind), c.want) << c.lang << " " << c.kind;
  }
}

TEST(ZUQuoteList, EachLanguage) {
  const std::vector<std::string> names = {"Work", "a \"b\"", "c\\d", "tab\t"};
  EXPECT_EQ(zuQuoteList("en", names), "\"Work\", \"a \\\"b\\\"\", \"c\\\\d\", \"tab\\t\"");
  EXPECT_EQ(zuQuoteList("mk", names), "„Work“, „a \"b\"“, „c\\d“, „tab\t“");
  EXPECT_EQ(zuQuoteList("fr", {"x"}), "\"x\"");
  EXPECT_EQ(zuQuoteList("en", {}), "");
  EXPECT_EQ(zuQuoteList("mk", {}), "");
  EXPECT_EQ(zuQuoteList("en", {"\xff"}), "\"\\xff\"");
}

}  // namespace
}  // namespace vemo::server
