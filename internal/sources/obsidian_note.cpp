/*
 * Rewrites a note's text in stages that pass ever smaller views down. NormalizeObsidianMarkdown
 * splits the text first, turns the front part into property lines and sends the body through a
 * line loop that tracks fenced blocks. Lines outside a fence go on to a step that copies inline
 * code, and the prose left over reaches the link matcher. Nothing is kept between calls. The
 * stages work on views, so the strings made by the split must live until both halves are rendered.
 */
#include "internal/sources/obsidian_note.h"

#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::sources {

namespace {

// Calls f(line) for every line of text split at line feeds (a trailing line
// feed gives a last empty line, as a split does).
template <class F>
void forEachLine(std::string_view text, F&& f) {
  // "a\n\nb" gives "a", "" and "b". An empty text still calls f once with an empty line.
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The label of a property line: the key with its first character replaced
// by the first character of its upper-case form.
std::string propertyLabel(std::string_view key) {
  if (key.empty()) return {};
  // Decodes a whole code point, so a first letter of several bytes is not cut. The rest of the key
  // is taken by the size of the original character, as the upper-case form may have another
  // length.
  core::DecodedRune first = core::DecodeRune(key, 0);
  std::string out;
  core::AppendRune(out, core::ToUpper(first.rune));
  out.append(key.substr(first.size));
  return out;
}

}  // namespace

obsidianFrontmatterSplit splitObsidianFrontmatter(std::string_view text) {
  std::string normalized = core::ReplaceAll(text, "\r\n", "\n");
  std::string_view all = normalized;
  size_t firstEnd = all.find('\n');
  std::string_view firstLine = all.substr(0, firstEnd);
  // A text without any line feed has no second line to close the block, so even a lone "---" stays
  // body.
  if (firstEnd == std::string_view::npos || core::TrimSpace(firstLine) != "---") return {{}, std::move(normalized)};

  // Look for the closing line among the lines after the first.
  size_t lineStart = firstEnd + 1;
  // The search starts at the second line, so the opening "---" can't serve as its own closing
  // line.
  while (true) {
    size_t nl = all.find('\n', lineStart);
    std::string_view line =
        all.substr(lineStart, nl == std::string_view::npos ? std::string_view::npos : nl - lineStart);
    std::string_view trimmed = core::TrimSpace(line);
    // For "---\na: 1\n---\nx" firstEnd is 3 and lineStart is 9, so the front matter is the 4 bytes
    // from 4, "a: 1". When the closing line follows at once, lineStart equals firstEnd + 1; the
    // length would then wrap below zero, which the test below prevents.
    if (trimmed == "---" || trimmed == "...") {
      obsidianFrontmatterSplit out;
      // The lines between, joined: everything from after the opening line's
      // feed up to the feed before the closing line.
      if (lineStart > firstEnd + 1)
        out.frontmatter = std::string(all.substr(firstEnd + 1, lineStart - 1 - (firstEnd + 1)));
      if (nl != std::string_view::npos) out.body = std::string(all.substr(nl + 1));
      return out;
    }
    if (nl == std::string_view::npos) break;
    lineStart = nl + 1;
  }
  // Without a closing line the opening "---" is ordinary text, and the note keeps it.
  return {{}, std::move(normalized)};
}

bool usefulObsidianProperty(std::string_view key) {
  std::string k = core::ToLower(core::TrimSpace(key));
  return !(k == "publish" || k == "cssclass" || k == "cssclasses" || k == "position" || k == "permalink" ||
           k == "obsidianuimode");
}

std::string cleanObsidianPropertyValue(std::string_view value) {
  std::string_view v = core::TrimSpace(value);
  // The size test stops a lone quote from counting as both ends of a pair.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = core::TrimSpace(v.substr(1, v.size() - 2));
  }
  // Tested after the quotes are gone, so a quoted "null" is dropped as well.
  if (v == "null" || v == "~" || v == "{}" || v == "[]") return {};
  std::string_view cut = core::TruncateRunes(v, maxObsidianPropertyValueRunes);
  if (cut.size() < v.size()) return std::string(cut) + "…";
  return std::string(v);
}

// Reads line by line rather than as full YAML: a key at the start of a line opens a property, and
// indented "- x" lines add values to it. "tags:\n  - a\n  - b" gives tags with a and b.
std::vector<obsidianProperty> readObsidianProperties(std::string_view frontmatter) {
  std::vector<obsidianProperty> props;
  // Points into props, where a push_back may move the elements. It is therefore cleared before a
  // push and taken again right after.
  obsidianProperty* current = nullptr;
  bool stopped = false;
  forEachLine(frontmatter, [&](std::string_view line) {
    // forEachLine can't be left early, so the flag makes the remaining lines pass without effect.
    if (stopped || props.size() >= maxObsidianProperties) {
      stopped = true;
      return;
    }
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) return;
    if (indented(line)) {
      if (current != nullptr && trimmed.starts_with('-')) {
        std::string v = cleanObsidianPropertyValue(trimmed.substr(1));
        if (!v.empty()) current->values.push_back(std::move(v));
      }
      return;
    }
    // Cleared before the key is judged, so list items below a dropped key such as "cssclasses"
    // don't land in the property before it.
    current = nullptr;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon < 1 || colon > maxObsidianPropertyKeyBytes) return;
    std::string_view key = core::TrimSpace(line.substr(0, colon));
    if (key.empty() || !usefulObsidianProperty(key)) return;
    props.push_back({std::string(key), {}});
    current = &props.back();
    // Only the first colon separates: "time: 10:30" keeps the value "10:30".
    std::string_view rest = core::TrimSpace(line.substr(colon + 1));
    // These signs announce block text and are not values themselves.
    if (rest == "|" || rest == ">") return;
    std::string first = cleanObsidianPropertyValue(rest);
    if (!first.empty()) current->values.push_back(std::move(first));
  });
  return props;
}

std::string readableObsidianFrontmatter(std::string_view frontmatter) {
  std::string out;
  for (const obsidianProperty& p : readObsidianProperties(frontmatter)) {
    if (p.values.empty()) continue;
    // The heading is written with the first property that has a value, so the result stays empty
    // when none has one.
    out += out.empty() ? "Note properties:\n" : "\n";
    out += propertyLabel(p.key);
    out += ": ";
    out += core::JoinStrings(p.values, ", ");
  }
  return out;
}

// Plain "Note#Part" gives "Note — Part", and "Note|word" gives "word (Obsidian link: Note)".
// Embedded "pic.png" gives "Embedded Obsidian reference: pic.png", and with "|small" the words
// after the colon are "small (pic.png)". An empty label, or one equal to the target, counts as no
// label.
std::string renderObsidianWikiTarget(std::string_view raw, bool embedded) {
  size_t bar = raw.find('|');
  std::string_view target = core::TrimSpace(raw.substr(0, bar));
  std::string_view label = target;
  if (bar != std::string_view::npos) {
    std::string_view given = core::TrimSpace(raw.substr(bar + 1));
    if (!given.empty()) label = given;
  }
  if (target.empty()) return {};
  std::string out;
  if (embedded) {
    out = "Embedded Obsidian reference: ";
    if (label == target) {
      out += target;
    } else {
      out.append(label).append(" (").append(target).append(")");
    }
    return out;
  }
  if (label == target) return core::ReplaceAll(target, "#", " — ");
  out.append(label).append(" (Obsidian link: ").append(target).append(")");
  return out;
}

std::string renderObsidianLinksInProse(std::string_view prose) {
  // The leftmost match of (!?)\[\[([^\]\r\n]+)\]\] at each step. A target
  // runs from after "[[" to the first "]", CR or LF; that stop is shared by
  // every "[[" before it, so it is found once and reused, which keeps a line
  // of many unclosed "[[" linear.
  std::string out;
  out.reserve(prose.size());
  size_t copied = 0;  // prose[copied, …) is not yet in out
  size_t stop = 0;    // first "]", CR or LF at or after stopFrom
  size_t stopFrom = 0;
  bool stopKnown = false;
  size_t pos = 0;
  while (true) {
    size_t open = prose.find("[[", pos);
    if (open == std::string_view::npos) break;
    size_t from = open + 2;
    // The remembered stop holds for starts between stopFrom and stop. When no stop exists it is
    // npos, which no start exceeds, so later "[[" reuse that answer without another search.
    if (!stopKnown || from < stopFrom || from > stop) {
      stop = prose.find_first_of("]\r\n", from);
      stopFrom = from;
      stopKnown = true;
    }
    // The target must have at least one byte, so "[[]]" stays as written. In "[[a [[b]]" the first
    // "[[" already matches, with the target "a [[b".
    bool matched = stop != std::string_view::npos && stop > from && prose[stop] == ']' && stop + 1 < prose.size() &&
                   prose[stop + 1] == ']';
    if (!matched) {
      pos = open + 1;
      continue;
    }
    // The first test also keeps open - 1 from going below zero when the prose begins with a link.
    bool embedded = open > copied && prose[open - 1] == '!';
    size_t start = embedded ? open - 1 : open;
    out.append(prose.substr(copied, start - copied));
    out += renderObsidianWikiTarget(prose.substr(from, stop - from), embedded);
    copied = pos = stop + 2;
    stopKnown = false;
  }
  out.append(prose.substr(copied));
  return out;
}

std::string renderObsidianLinksOutsideInlineCode(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t pos = 0;
  while (pos < line.size()) {
    size_t tick = line.find('`', pos);
    if (tick == std::string_view::npos) break;
    out += renderObsidianLinksInProse(line.substr(pos, tick - pos));
    size_t runEnd = tick;
    while (runEnd < line.size() && line[runEnd] == '`') ++runEnd;
    const size_t n = runEnd - tick;
    // The next n consecutive backticks after the opening run.
    size_t close = std::string_view::npos;
    size_t run = 0;
    // In "``a`b``" n is 2: the single backtick at 3 is reset by "b", and the run completes at 6,
    // so close is 5 and the scan goes on at 7.
    for (size_t i = runEnd; i < line.size(); ++i) {
      run = line[i] == '`' ? run + 1 : 0;
      if (run == n) {
        close = i + 1 - n;
        break;
      }
    }
    if (close == std::string_view::npos) {
      out.append(line.substr(tick));
      return out;
    }
    out.append(line.substr(tick, close + n - tick));
    pos = close + n;
  }
  if (pos < line.size()) out += renderObsidianLinksInProse(line.substr(pos));
  return out;
}

std::string renderObsidianLinks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view fence;  // the open block's three characters, or empty
  bool first = true;
  forEachLine(text, [&](std::string_view line) {
    // The feed goes before each line except the first, which restores exactly what the split
    // removed.
    if (!first) out += '\n';
    first = false;
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      std::string_view marker = trimmed.substr(0, 3);
      // A block ends only at its own kind of marker, so "~~~" inside a "```" block is content.
      if (fence.empty()) {
        fence = marker == "```" ? std::string_view("```") : std::string_view("~~~");
      } else if (marker == fence) {
        fence = {};
      }
      out.append(line);
      return;
    }
    if (!fence.empty()) {
      out.append(line);
      return;
    }
    out += renderObsidianLinksOutsideInlineCode(line);
  });
  return out;
}

std::string NormalizeObsidianMarkdown(std::string_view text) {
  obsidianFrontmatterSplit split = splitObsidianFrontmatter(text);
  std::string props = readableObsidianFrontmatter(split.frontmatter);
  std::string rendered = renderObsidianLinks(split.body);
  // A view into rendered, which must stay alive until the text is copied out below. "---\ntags:
  // x\n---\n[[A#B]]\n" ends as "Note properties:\nTags: x\n\nA — B".
  std::string_view body = core::TrimSpace(rendered);
  if (props.empty()) return std::string(body);
  if (body.empty()) return props;
  props += "\n\n";
  props.append(body);
  return props;
}

}  // namespace vemo::sources
