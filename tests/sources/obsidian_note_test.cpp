/*
 * Checks how a note's markdown becomes plain text: front matter turns into labelled properties,
 * wiki links into words, and code stays as it is. Fixed cases drive NormalizeObsidianMarkdown from
 * end to end, while later tests call the inner functions for links and property values directly.
 * One test compares the link scanner with an RE2 pattern on random prose. Others cover the limit
 * on properties and very long lines that must come back unchanged.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/core/strings.h"
#include "internal/sources/obsidian_note.h"
#include "tests/sources/obsidian_note_reference.h"

namespace vemo::sources {
namespace {

TEST(NormalizeObsidianMarkdown, Cases) {
  const std::string longValue(600, 'v');
  const std::string longKey(120, 'k');
  // In front matter a list item belongs to the last accepted property, and a rejected key ends
  // that property, so items below it are lost rather than added to the one before. In the body, a
  // code span closes at a backtick run of equal length, and a fence only at its own character, so
  // tildes inside a backtick fence close nothing.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"useful properties, dropped keys and a list",
       "---\ntitle: \"Weekly plan\"\ntags:\n  - work\n  - planning\ncssclasses: wide\npublish: true\naliases: []\n---\n"
       "\n# Plan\nBody text.\n\n",
       "Note properties:\nTitle: Weekly plan\nTags: work, planning\n\n# Plan\nBody text."},
      {"no closing line is no front matter", "---\ntitle: x\n[[A]] text", "---\ntitle: x\nA text"},
      {"closing with three dots", "---\ntitle: x\n...\nbody", "Note properties:\nTitle: x\n\nbody"},
      {"opening dashes may carry blanks", " --- \ntitle: x\n --- \nbody", "Note properties:\nTitle: x\n\nbody"},
      {"long key and leading colon end the current property",
       "---\ntags: a\n" + longKey + ": v\n  - lost\n: w\n  - lost too\nb: 1\n---\n", "Note properties:\nTags: a\nB: 1"},
      {"value cut to 500 characters", "---\nnote: " + longValue + "\n---\n",
       "Note properties:\nNote: " + std::string(500, 'v') + "…"},
      {"quotes, nulls and block openers",
       "---\na: 'single'\nb: null\nc: ~\nd: {}\ne: |\n  block line\nf: >\n  - item of f\ng: [x, y] # kept\n---\n",
       "Note properties:\nA: single\nF: item of f\nG: [x, y] # kept"},
      {"comments and blank lines keep the current property", "---\ntags:\n\n  # note\n  - a\n# top\n  - b\n---\n",
       "Note properties:\nTags: a, b"},
      {"nested mappings are ignored", "---\nmeta:\n  key: v\n  - item\n---\n", "Note properties:\nMeta: item"},
      {"label takes an upper-case first character", "---\nécrit: oui\n---\n", "Note properties:\nÉcrit: oui"},
      {"only dropped properties and no body", "---\npublish: true\ncssclass: x\n---\n\n", ""},
      {"properties without values give no line", "---\ntags:\naliases: []\n---\ntext", "text"},
      {"windows line ends", "---\r\ntitle: x\r\n---\r\nline one\r\nline two\r\n",
       "Note properties:\nTitle: x\n\nline one\nline two"},
      {"plain links", "[[Project Alpha]] and [[Project Alpha#Risks]]", "Project Alpha and Project Alpha — Risks"},
      {"labelled link keeps the hash", "[[Project Alpha#Risks|the risks]]",
       "the risks (Obsidian link: Project Alpha#Risks)"},
      {"labelled link", "[[Project Alpha|the project]]", "the project (Obsidian link: Project Alpha)"},
      {"embeds", "![[diagram.png]] ![[spec.pdf|Spec]]",
       "Embedded Obsidian reference: diagram.png Embedded Obsidian reference: Spec (spec.pdf)"},
      {"empty target disappears", "a [[ |label]] b", "a  b"},
      {"empty label takes the target", "[[Note| ]]", "Note"},
      {"bracket inside the target", "[[[a]]", "[a"},
      {"no target", "[[]] [[\n]]", "[[]] [[\n]]"},
      {"single and double backticks", "`[[A]]` ``x ` [[B]]`` [[C]]", "`[[A]]` ``x ` [[B]]`` C"},
      {"unclosed backtick keeps the rest", "[[A]] `[[B]] [[C]]", "A `[[B]] [[C]]"},
      {"fenced blocks", "```\n[[A]]\n~~~\n[[B]]\n```\n~~~md\n[[C]]\n~~~\n[[D]]",
       "```\n[[A]]\n~~~\n[[B]]\n```\n~~~md\n[[C]]\n~~~\nD"},
      {"exclamation alone is prose", "! [[A]]!", "! A!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeObsidianMarkdown(c.in), c.want) << c.name;
  }
}

TEST(NormalizeObsidianMarkdown, FiftyPropertiesAreRead) {
  std::string fm = "---\n";
  for (int i = 1; i <= 51; ++i) fm += "k" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
  // A list item of the fiftieth after its first line is not read either.
  std::string text = fm;
  // The text k51 first occurs at the start of its own line, so the item lands directly below k50
  // and would join its value if reading went on.
  text.insert(text.find("k51"), "  - late\n");
  text += "---\n";
  std::string out = NormalizeObsidianMarkdown(text);
  EXPECT_TRUE(out.find("K50: v50") != std::string::npos) << out;
  EXPECT_EQ(out.find("late"), std::string::npos) << out;
  EXPECT_EQ(out.find("K51"), std::string::npos) << out;
  // The heading line and 50 properties make 51 lines, hence 50 line breaks with none at the end.
  EXPECT_EQ(core::Count(out, "\n"), 50u);
}

TEST(NormalizeObsidianMarkdown, LinearOnHostileLines) {
  // Many unclosed "[[" and many backtick runs on one line: each would cost a
  // rescan of the rest of the line in a naive reading.
  std::string brackets(400000, '[');
  EXPECT_EQ(NormalizeObsidianMarkdown(brackets), brackets);
  std::string ticks;
  // The runs are 1 to 1999 backticks long and no two are equal, so none closes another and the
  // text must come back unchanged.
  for (int n = 1; n < 2000; ++n) ticks += std::string(static_cast<size_t>(n), '`') + "x";
  EXPECT_EQ(renderObsidianLinksOutsideInlineCode(ticks), ticks);
}

TEST(RenderObsidianLinksInProse, AgreesWithThePattern) {
  // Random prose over the characters that matter to the pattern.
  const std::string alphabet = "[]!|# a\r\n";
  std::mt19937 rng(18);
  for (int i = 0; i < 20000; ++i) {
    std::string prose;
    size_t len = rng() % 24;
    for (size_t k = 0; k < len; ++k) prose += alphabet[rng() % alphabet.size()];
    // The reference takes its link wording from renderObsidianWikiTarget, so this comparison is
    // about which stretches count as links; the fixed cases above pin the wording.
    ASSERT_EQ(renderObsidianLinksInProse(prose), reference::regexRenderLinksInProse(prose)) << prose;
  }
}

TEST(ObsidianPropertyValue, Cleaning) {
  // Outer blanks go first, then one matching pair of quotes, then the blanks inside. A lone or
  // mismatched quote stays. Null is recognised after unquoting, so a quoted null is empty as well,
  // and a backslash followed by n is not turned into a line break.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"  \" x \" ", "x"}, {"\"", "\""}, {"'a\"", "'a\""}, {"\"null\"", ""}, {"[]", ""}, {"\"\\n\"", "\\n"}};
  for (const Case& c : cases) EXPECT_EQ(cleanObsidianPropertyValue(c.in), c.want) << c.in;
  // The key is compared without its blanks and capitals. aliases is a useful key; in the cases
  // above it disappears because its list is empty.
  EXPECT_FALSE(usefulObsidianProperty(" ObsidianUIMode "));
  EXPECT_TRUE(usefulObsidianProperty("aliases"));
}

}  // namespace
}  // namespace vemo::sources
