// Rewriting an Obsidian note as plain text before it is hashed, cut into
// passages and embedded: the front-matter block of properties becomes
// readable "Note properties:" lines (display-only keys dropped), and every
// wiki link or embed outside code becomes words that still name its target.
// The vault scan and the import entry point both call
// NormalizeObsidianMarkdown, so a previewed note and the imported note hash
// alike. Pure functions of their arguments, linear in the text, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemo::sources {

// Properties read from one front matter, at most.
inline constexpr size_t maxObsidianProperties = 50;
// A key's colon lies at byte 1 to this many bytes from the start of its line.
inline constexpr size_t maxObsidianPropertyKeyBytes = 100;
// Longer property values are cut to this many code points and get "…".
inline constexpr size_t maxObsidianPropertyValueRunes = 500;

// One front-matter property: the key as written (trimmed) and its values in
// order.
struct obsidianProperty {
  std::string key;
  std::vector<std::string> values;
};

// The whole rewrite: readable properties, an empty line, then the body with
// its links rendered and trimmed (either part alone when the other is empty).
// Line ends come out as line feeds only.
std::string NormalizeObsidianMarkdown(std::string_view text);

// The text with CR LF pairs turned into LF, split into the front matter (the
// lines between an opening "---" line and the first later "---" or "..."
// line, each compared trimmed) and the body after it. Without both lines
// there is no front matter and the body is the whole text.
struct obsidianFrontmatterSplit {
  std::string frontmatter;
  std::string body;
};
obsidianFrontmatterSplit splitObsidianFrontmatter(std::string_view text);

// "Note properties:" and one "Label: v1, v2" line per property with values,
// or "" when no property has a value.
std::string readableObsidianFrontmatter(std::string_view frontmatter);
// The properties readableObsidianFrontmatter shows, values included.
std::vector<obsidianProperty> readObsidianProperties(std::string_view frontmatter);
// One value trimmed, one pair of enclosing quotes removed, "null", "~", "{}"
// and "[]" emptied, cut to 500 code points plus "…".
std::string cleanObsidianPropertyValue(std::string_view value);
// False for the display-only keys publish, cssclass, cssclasses, position,
// permalink and obsidianuimode (trimmed, any case).
bool usefulObsidianProperty(std::string_view key);

// Every line outside fenced blocks (``` or ~~~) with its links rendered
// outside inline code spans; fence lines and block contents stay as written.
std::string renderObsidianLinks(std::string_view text);
// One line: code spans (a run of n backticks to the next n backticks) are
// copied, the prose between them has its links rendered; an unclosed span
// keeps the rest of the line as written.
std::string renderObsidianLinksOutsideInlineCode(std::string_view line);
// Every [[target]] or ![[target]] (target: no "]", CR or LF) of a stretch of
// prose replaced by renderObsidianWikiTarget.
std::string renderObsidianLinksInProse(std::string_view prose);
// The words for one link's raw target ("note#heading|label"): see the .cpp
// for the four forms; an empty target gives "".
std::string renderObsidianWikiTarget(std::string_view raw, bool embedded);

}  // namespace vemo::sources
