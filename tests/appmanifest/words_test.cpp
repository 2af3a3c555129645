// Word primitives, the built-in tables, Macedonian translation and
// Latin-script folding.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/strings.h"

namespace vemo::appmanifest {
namespace {

using Strings = std::vector<std::string>;

TEST(Words, SplitsLowerCasesAndCutsCamelCase) {
  struct Case {
    std::string in;
    Strings out;
  } cases[] = {
      {"answerStyleBtn", {"answer", "style", "btn"}},
      {"JSONFile", {"jsonfile"}},
      {"iPhone", {"i", "phone"}},
      {"v2Model", {"v2model"}},
      {"don't", {"don", "t"}},
      {"café", {"caf"}},
      {"Што е ЗУ?", {}},
      {"  Back up, now!  ", {"back", "up", "now"}},
      {"", {}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"x\xff\xfey", {"x", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(words(c.in), c.out) << c.in;
}

// The letters of the Latin Macedonian alphabet are letters of a word, in
// either case and whether typed composed or as a letter and a combining mark;
// other accented letters still end a word.
TEST(Words, MacedonianLatinLettersBelongToTheWord) {
  struct Case {
    std::string in;
    Strings out;
  } cases[] = {
      {"slučuva", {"slučuva"}},
      {"SLUČUVA", {"slučuva"}},
      {"sluc\u030Cuva", {"slučuva"}},
      {"Što se čuva", {"što", "se", "čuva"}},
      {"S\u030Cto", {"što"}},
      {"ḱe Ǵorǵi", {"ḱe", "ǵorǵi"}},
      {"k\u0301e G\u0301org\u0301i", {"ḱe", "ǵorǵi"}},
      {"ćerka Đorđe", {"ćerka", "đorđe"}},
      {"dža", {"dža"}},
      // A caron on any other letter, or an acute on s, is no Macedonian letter.
      {"e\u030Cx s\u0301y", {"e", "x", "s", "y"}},
      {"\u030Cabc", {"abc"}},
      {"café", {"caf"}},
  };
  for (const Case& c : cases) EXPECT_EQ(words(c.in), c.out) << c.in;
  EXPECT_EQ(stems("Sluchuva slučuva"), (Strings{"sluchuva", "slučuva"}));
}

TEST(Words, Stem) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"sources", "source"}, {"class", "class"},     {"bus", "bus"},     {"yes", "yes"},
               {"access", "access"},  {"recently", "recent"}, {"only", "only"},   {"family", "fami"},
               {"settings", "setting"}, {"taxes", "taxe"},    {"puts", "put"},    {"s", "s"}};
  for (const Case& c : cases) EXPECT_EQ(stem(c.in), c.out) << c.in;
  EXPECT_EQ(stems("Backs ups, Sources"), (Strings{"back", "ups", "source"}));
}

TEST(Words, SubjectsSkipAskingWordsSingleLettersAndRepeats) {
  Subjects s = subjects("How do I back up my Sources and the sources now?");
  EXPECT_EQ(s.Stems, (Strings{"back", "source"}));
  EXPECT_EQ(s.Raws, (Strings{"back", "sources"}));
  EXPECT_TRUE(subjects("what can you do").Stems.empty());
  // Product words stay subjects; callers treat them.
  EXPECT_EQ(subjects("the theme menu").Stems, (Strings{"theme", "menu"}));
}

TEST(Tables, SizesAndShapes) {
  EXPECT_EQ(askingWords().size(), 124u);
  EXPECT_EQ(productWords().size(), 15u);
  EXPECT_EQ(linkingWords().size(), 8u);
  EXPECT_EQ(intentVerbs().size(), 22u);
  EXPECT_EQ(readings().size(), 6u);
  EXPECT_EQ(refusals().size(), 3u);
  EXPECT_EQ(tasks().size(), 6u);
  EXPECT_EQ(actions().size(), 4u);
  EXPECT_EQ(intents().size(), 17u);
  EXPECT_EQ(lexicon().size(), 382u);
  EXPECT_EQ(latinicaDigraphs().size(), 12u);
  EXPECT_EQ(latinicaLetters().size(), 33u);
  EXPECT_EQ(kindOrder("control"), 0);
  EXPECT_EQ(kindOrder("screen"), 7);
  EXPECT_EQ(kindOrder("route"), 9);
  EXPECT_EQ(kindOrder("no-such-kind"), 0);

  // Every lexicon row holds one English word and every key is Cyrillic but
  // the one with a Latin è.
  for (const LexiconRow& row : lexicon()) {
    EXPECT_EQ(row.English.size(), 1u) << row.Macedonian;
    EXPECT_TRUE(HasCyrillic(row.Macedonian)) << row.Macedonian;
  }
  ASSERT_NE(lexiconLookup("с\u00e8"), nullptr);
  EXPECT_EQ(*lexiconLookup("с\u00e8"), (Strings{"all"}));
  EXPECT_EQ(lexiconLookup("се\u0300"), nullptr) << "only the Latin è spells the key";
  EXPECT_TRUE(lexiconTargets().contains("knowledge"));
  EXPECT_TRUE(lexiconTargets().contains("setting")) << "targets are stems";
  EXPECT_FALSE(lexiconTargets().contains("chatgpt"));

  ASSERT_TRUE(FindIntent("zu-itself").has_value());
  EXPECT_EQ(FindIntent("zu-itself")->Cues.front(), Strings{"zu"});
  EXPECT_FALSE(FindIntent("nope").has_value());
}

TEST(Macedonian, FoldLatinicaWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"shto", "што"},  {"dzhe", "џе"},     {"kjuch", "ќуч"},     {"x", "к"},      {"  Kako ", "како"},
      {"znaenje", "знаење"}, {"ljubov", "љубов"}, {"čaša", "чаша"},  {"w1", "в1"},    {"", ""},
      {"ü", "ü"},       {"gjorgji", "ѓорѓи"}, {"dzvezda", "ѕвезда"}, {"djakon", "џакон"},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldLatinicaWord(c.in), c.out) << c.in;
}

// ǵ and ḱ, capitals, the letters typed decomposed and dž fold like the
// rest of the alphabet.
TEST(Macedonian, FoldsEveryLatinMacedonianLetter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ḱe", "ќе"},           {"Ǵorǵi", "ѓорѓи"},     {"ḰERKA", "ќерка"},      {"k\u0301e", "ќе"},
      {"G\u0301orG\u0301i", "ѓорѓи"}, {"s\u030Cto", "што"}, {"Kaz\u030Ci", "кажи"}, {"S\u030CUMA", "шума"},
      {"sluc\u030Cuva", "случува"}, {"džeb", "џеб"},       {"DŽEB", "џеб"},        {"c\u0301erka", "ќерка"},
      // A mark on a letter outside the alphabet stays as it is.
      {"e\u030C", "е\u030C"},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldLatinicaWord(c.in), c.out) << c.in;
}

// Folding takes the digraphs in one pass; replacing row after row, as the
// table is written, must give the same on every word of the letters the
// digraphs are made of.
TEST(Macedonian, FoldingMatchesRowByRowReplacement) {
  const std::string alphabet = "dzhsctgjklnae";
  auto reference = [](std::string w) {
    for (const LetterRow& row : latinicaDigraphs()) w = core::ReplaceAll(w, row.From, row.To);
    std::string out;
    for (char c : w) {
      bool done = false;
      for (const LetterRow& row : latinicaLetters())
        if (row.From.size() == 1 && row.From[0] == c) {
          out += row.To;
          done = true;
          break;
        }
      if (!done) out += c;
    }
    return out;
  };
  // Every word of up to five letters.
  std::vector<std::string> level = {""};
  for (int len = 1; len <= 5; ++len) {
    std::vector<std::string> next;
    for (const std::string& w : level)
      for (char c : alphabet) next.push_back(w + c);
    for (const std::string& w : next) ASSERT_EQ(FoldLatinicaWord(w), reference(w)) << w;
    level = std::move(next);
  }
}

TEST(Macedonian, MacedonianFromLatinica) {
  struct Case {
    const char* in;
    const char* text;
    bool macedonian;
  } cases[] = {
      {"kako da dodadam znaenje", "како да додадам знаење", true},
      {"Kako da dodadam znaenje?", "како да додадам знаење", true},
      {"how do I add knowledge", "how do I add knowledge", false},
      {"da na e", "da na e", false},
      {"kako da importiram taxes", "како да импортирам такес", true},
      {"Што е ЗУ?", "Што е ЗУ?", false},
      {"theme темата", "theme темата", false},
      {"", "", false},
      {"!!!", "!!!", false},
  };
  for (const Case& c : cases) {
    MacedonianText m = MacedonianFromLatinica(c.in);
    EXPECT_EQ(m.Text, c.text) << c.in;
    EXPECT_EQ(m.Macedonian, c.macedonian) << c.in;
  }
}

// Macedonian typed in Latin letters as people type it, with š, č, ž, ḱ
// (composed or decomposed) or with sh, ch, zh, is read as Macedonian; a
// foreign name with a háček in an English question is not.
TEST(Macedonian, RealLatinPhrasesWithDiacriticsAndDigraphs) {
  struct Case {
    const char* in;
    const char* text;  // empty: not Macedonian, the question comes back unchanged
  } cases[] = {
      {"Što se slučuva ako kompjuterot izgubi struja za vreme na uvoz?",
       "што се случува ако компјутерот изгуби струја за време на увоз"},
      {"shto se sluchuva ako kompjuterot izgubi struja za vreme na uvoz?",
       "што се случува ако компјутерот изгуби струја за време на увоз"},
      {"Ḱe gi izgubam li dokumentite ako padne VE MO?", "ќе ги изгубам ли документите ако падне ве мо"},
      {"shto ako padne VE MO dodeka uvezuvam?", "што ако падне ве мо додека увезувам"},
      {"Kaz\u030Ci mi s\u030Cto e ZU", "кажи ми што е зу"},
      {"Računarot mi se zaglavi, što sega?", "рачунарот ми се заглави што сега"},
      // One word the lexicon knows makes it strong; the words with č count.
      {"Što značat ovie poraki?", "што значат овие пораки"},
      {"summarise the Čapek essay", ""},
      {"Čapek", ""},
  };
  for (const Case& c : cases) {
    MacedonianText m = MacedonianFromLatinica(c.in);
    const bool want = std::string(c.text) != "";
    EXPECT_EQ(m.Macedonian, want) << c.in;
    EXPECT_EQ(m.Text, want ? std::string(c.text) : std::string(c.in)) << c.in;
  }
  EXPECT_EQ(Translate("shto ako padne VE MO dodeka uvezuvam?"), "what if crashes ве мо during import");
  // Letters typed without their marks (moze, iskluci), "lj" for л
  // (isključi), and quoted English words kept as written.
  EXPECT_EQ(Translate("dali moze da se izgubat dokumentite ako kompjuterot se iskluci?"),
            "do can to all lose documents if computer all turn");
  EXPECT_EQ(Translate("dali može da se izgubat dokumentite ako kompjuterot se isključi?"),
            "do can to all lose documents if computer all turn");
  EXPECT_EQ(Translate("shto znachi \"Search index stopped — VE MO is starting it again\"?"),
            "what mean Search index stopped VE MO is starting it again");
  EXPECT_EQ(Translate("što znači „Dokumenti za povtorno uvezuvanje“?"), "what mean documents for again import");
  EXPECT_EQ(Translate("what does \"Ready\" mean?"), "what does \"Ready\" mean?") << "English stays English";
}

TEST(Macedonian, Translate) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Што е ЗУ?", "what is zu"},
      {"kako da dodadam znaenje", "how to add knowledge"},
      {"how do I add knowledge", "how do I add knowledge"},
      {"da na e", "da na e"},
      // Unknown words keep their folded Cyrillic form and vanish from words().
      {"kako da importiram taxes", "how to импортирам такес"},
      {"theme темата", "theme theme"},
      {"Where is \"theme\", темата?", "Where is theme theme"},
      {"", ""},
      {"!!!", "!!!"},
      {"Сè за базата", "all for base"},
      {"Се", "all"},
  };
  for (const Case& c : cases) EXPECT_EQ(Translate(c.in), c.out) << c.in;
  EXPECT_EQ(words(Translate("kako da importiram taxes")), (Strings{"how", "to"}));
}

TEST(Macedonian, UnknownCyrillicWords) {
  EXPECT_EQ(UnknownCyrillicWords("Каде е Поставката, поставката?"), Strings{"Поставката"});
  EXPECT_EQ(UnknownCyrillicWords("жирафа и Банана, банана"), (Strings{"Банана", "жирафа"}));
  EXPECT_TRUE(UnknownCyrillicWords("kako da importiram").empty()) << "Latin script yields nothing";
  EXPECT_TRUE(UnknownCyrillicWords("").empty());
  EXPECT_TRUE(UnknownCyrillicWords("Сè што е").empty());
}

}  // namespace
}  // namespace vemo::appmanifest
