/*
 * Gives repeatable answers to generate requests without a model, by recognising fixed phrases in
 * the system text and the prompt. modelAnswer takes the first recogniser that returns a value;
 * each returns nullopt when its opening phrase is absent. Replies are mostly cut from the request
 * itself: between and numberedItems pick out blocks, leadingSentences shortens them and cited adds
 * passage numbers. Requests that no recogniser claims go to citingWriterAnswer and then to a fixed
 * fallback. The phrases are matched byte for byte, so a change of wording in a prompt must be made
 * here too.
 */
#include "internal/demo/model_answers.h"

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/demo/qdrant_storage.h"
#include "internal/demo/standin.h"

namespace vemo::demo {

namespace {

using Reply = demo::OllamaStandIn::GenerateReply;
using core::json::Value;

// The text between the first `open` (its end) and the next `close` after it;
// nullopt when either is missing. An empty close runs to the end.
std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close) {
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + open.size());
  if (close.empty()) return rest;
  const size_t end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

// The same, from the last `open`.
std::optional<std::string_view> betweenLast(std::string_view text, std::string_view open, std::string_view close) {
  const size_t at = text.rfind(open);
  if (at == std::string_view::npos) return std::nullopt;
  // The slice starts at the last marker, so between finds that one first. If close does not follow
  // it, the result is nullopt, even when an earlier open has one.
  return between(text.substr(at), open, close);
}

// The lower-cased words of four letters or more, in order.
std::vector<std::string> longWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    // Length is counted in bytes: "cats" passes with four, and so does a two-letter Cyrillic word,
    // whose letters take two bytes each in UTF-8.
    if (word.size() >= 4) out.push_back(word);
    word.clear();
  };
  for (char c : text) {
    // Bytes with the top bit set count as word characters, so a multi-byte UTF-8 letter is not
    // split in the middle.
    if (std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80) != 0) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      flush();
    }
  }
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

// Counts distinct words, so "roses roses" against a set holding "roses" gives 1. The set must hold
// lower-cased words, as wordSet makes them, or nothing matches.
size_t sharedWords(std::string_view a, const std::set<std::string>& b) {
  std::set<std::string> seen;
  for (std::string& w : longWords(a)) {
    if (b.contains(w)) seen.insert(std::move(w));
  }
  return seen.size();
}

std::set<std::string> wordSet(std::string_view text) {
  std::vector<std::string> words = longWords(text);
  return {words.begin(), words.end()};
}

std::string joined(const std::vector<std::string>& sentences) { return core::JoinStrings(sentences, " "); }

// The first sentence of text, or text folded when it has none.
std::string firstSentence(std::string_view text) {
  // Whitespace is folded on the way, so the result need not occur verbatim in text. It is empty
  // when text holds nothing but headings and blank lines.
  std::vector<std::string> s = leadingSentences(text, 1);
  return s.empty() ? std::string() : s.front();
}

// Puts " [n]" before a sentence's closing mark.
std::string cited(std::string sentence, int n) {
  if (sentence.empty()) return sentence;
  const char last = sentence.back();
  // With n = 2, "It works!" becomes "It works [2]!", and "It works" without a mark becomes "It
  // works [2]."
  if (last == '.' || last == '!' || last == '?') {
    sentence.pop_back();
    return fmt::format("{} [{}]{}", sentence, n, last);
  }
  return fmt::format("{} [{}].", sentence, n);
}

// Numbered items "[1] …", "[2] …" of a block, in order: each item's text up
// to the next item's marker at the start of a line.
std::vector<std::pair<int, std::string_view>> numberedItems(std::string_view block) {
  std::vector<std::pair<int, std::string_view>> out;
  size_t at = 0;
  int n = 1;
  // A marker counts only at the start of the block or of a line, so a "[2] " quoted inside a
  // sentence does not split an item.
  auto markerAt = [&](int k, size_t from) -> size_t {
    const std::string marker = fmt::format("[{}] ", k);
    for (size_t pos = block.find(marker, from); pos != std::string_view::npos; pos = block.find(marker, pos + 1)) {
      if (pos == 0 || block[pos - 1] == '\n') return pos;
    }
    return std::string_view::npos;
  };
  at = markerAt(n, 0);
  while (at != std::string_view::npos) {
    const size_t start = at + fmt::format("[{}] ", n).size();
    // Only the next number in sequence ends an item, and the list must start at 1. With markers 1,
    // 2 and 4, item 2 runs to the end of the block and takes in the text of 4. The items are views
    // into block.
    const size_t next = markerAt(n + 1, start);
    out.emplace_back(n, block.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    at = next;
    ++n;
  }
  return out;
}

Reply text(std::string s) { return Reply::WithText(std::move(s)); }

Reply json(const Value& v) { return Reply::WithText(demo::EncodeJSON(v)); }

// --- the kinds of request

std::optional<Reply> followUp(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You rewrite follow-up questions")) return std::nullopt;
  // The last "Follow-up: " is taken, so the same words earlier in the prompt do not matter. The
  // question is returned as asked, only trimmed.
  auto q = betweenLast(prompt, "Follow-up: ", "\nStandalone version:");
  if (!q) return std::nullopt;
  return text(std::string(core::TrimSpace(*q)));
}

// Has no system text to check, so modelAnswer calls it only for the classifying request.
std::optional<Reply> route(std::string_view prompt) {
  auto q = betweenLast(prompt, "\nQuestion: ", "\nAnswer LOCAL or GLOBAL:");
  if (!q) return std::nullopt;
  static const std::set<std::string> across = {"themes", "theme", "patterns", "pattern", "across", "overall",
                                               "compare", "comparison", "trends", "common", "everything"};
  // One listed word is enough: "Compare my notes" gives GLOBAL through "compare". longWords
  // lower-cases and strips punctuation, so "Themes?" matches as well.
  for (const std::string& w : longWords(*q)) {
    if (across.contains(w)) return text("GLOBAL");
  }
  return text("LOCAL");
}

std::optional<Reply> sectionSummary(std::string_view prompt) {
  constexpr std::string_view head = "Summarize the key ideas of this material in 5-8 sentences:\n\n";
  if (!prompt.starts_with(head)) return std::nullopt;
  std::string out = joined(leadingSentences(prompt.substr(head.size()), 5));
  // leadingSentences skips headings, so material made only of headings yields nothing; its words
  // joined by single spaces are used instead.
  if (out.empty()) out = core::JoinStrings(core::Fields(prompt.substr(head.size())), " ");
  return text(std::move(out));
}

std::optional<Reply> mergedSummary(std::string_view prompt) {
  if (!prompt.starts_with("Merge these partial summaries of ")) return std::nullopt;
  // The first blank line after a colon ends the introduction; the empty close takes everything
  // after it.
  auto parts = between(prompt, ":\n\n", "");
  if (!parts) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view part : core::Split(*parts, "\n---\n")) {
    // One sentence for each partial summary, up to eight. Parts that give no sentence do not use
    // up a place.
    if (out.size() == 8) break;
    std::string s = firstSentence(part);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return text(joined(out));
}

std::optional<Reply> overviewFromExcerpts(std::string_view prompt) {
  if (!prompt.starts_with("Representative excerpts from ")) return std::nullopt;
  auto excerpts = between(prompt, ":\n\n", "\nWrite an 8-12 sentence overview");
  if (!excerpts) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view item : core::Split(*excerpts, "\n\n")) {
    item = core::TrimSpace(item);
    // "- (section) text"
    if (item.starts_with("- (")) {
      const size_t close = item.find(") ");
      // "- (Intro) Roses need sun." becomes "Roses need sun."; when the bracket is never closed,
      // only the "- " is dropped.
      item = close == std::string_view::npos ? item.substr(2) : item.substr(close + 2);
    }
    std::string s = firstSentence(item);
    if (!s.empty() && out.size() < 8) out.push_back(std::move(s));
  }
  return text(joined(out));
}

std::optional<Reply> catalogueNote(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You catalogue sources")) return std::nullopt;
  auto title = between(prompt, "\nNew source ", " (system: ");
  auto summary = between(prompt, "Its summary:\n", "\n\nRelated sources already in the base: ");
  // Both pieces are needed; without either the request is left to the later recognisers. A summary
  // that gives no sentences still gets the opening line built from the title.
  if (!title || !summary) return std::nullopt;
  std::string out = fmt::format("{} is a source in this library.", core::TrimSpace(*title));
  std::string lead = joined(leadingSentences(*summary, 2));
  if (!lead.empty()) out += " " + lead;
  return text(std::move(out));
}

std::optional<Reply> twoSourceComparison(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You compare selected personal sources")) return std::nullopt;
  // "Perspective A — <system> (source <title>):\n<summary>\n\nPerspective B — …"
  auto side = [&](std::string_view label, std::string_view next) -> std::optional<std::pair<std::string, std::string>> {
    auto head = between(prompt, label, ":\n");
    if (!head) return std::nullopt;
    // The opening text is rebuilt from the label and the whole heading, so the body starts right
    // after this side's own heading.
    auto body = between(prompt, std::string(label) + std::string(*head) + ":\n", next);
    if (!body) return std::nullopt;
    auto title = between(*head, "(source ", ")");
    // Without a "(source …)" part the whole heading serves as the title.
    return std::pair{std::string(title ? *title : *head), firstSentence(*body)};
  };
  auto a = side("Perspective A — ", "\n\nPerspective B — ");
  if (!a) return std::nullopt;
  // The second summary must be followed by a blank line; if it is not, between finds no end and
  // the request is not claimed.
  auto b = side("Perspective B — ", "\n\n");
  if (!b) return std::nullopt;
  std::string out = fmt::format("Source {} says: {}", a->first, a->second.empty() ? "(no summary)" : a->second);
  out += fmt::format(" Source {} says: {}", b->first, b->second.empty() ? "(no summary)" : b->second);
  return text(std::move(out));
}

std::optional<Reply> contradictionCheck(std::string_view system) {
  if (!system.starts_with("You detect contradictions.")) return std::nullopt;
  // The reply does not depend on the sources: no contradiction, and an empty question.
  return json(Value::NewRecord({{"contradiction", Value(false)}, {"question", Value("")}}));
}

std::optional<Reply> perspectivesComparison(std::string_view prompt) {
  if (!prompt.starts_with("Different knowledge systems address the same topic")) return std::nullopt;
  auto block = between(prompt, "\nPassages:\n", "\nTopic: ");
  if (!block) return std::nullopt;
  // "[n] (<section> — <title>) <text>"
  std::vector<std::string> said;
  for (const auto& [n, item] : numberedItems(*block)) {
    // Three cited sentences are enough, one for each of the first three headings below.
    if (said.size() == 3) break;
    std::string_view body = item;
    if (body.starts_with("(")) {
      const size_t close = body.find(") ");
      if (close != std::string_view::npos) body = body.substr(close + 2);
    }
    std::string s = firstSentence(body);
    // n is the passage's own number, so the citation stays right when an earlier passage is
    // skipped: if passage 1 has no sentence, the first heading cites [2].
    if (!s.empty()) said.push_back(cited(std::move(s), n));
  }
  if (said.empty()) return text("The passages give nothing to compare.");
  std::string out = "1. Active conclusion\n" + said.front() + "\n2. Agreements\n";
  // With fewer than three sentences the remaining headings get fixed text, so all four headings
  // appear in the reply.
  out += said.size() > 1 ? said[1] : "Only one passage speaks to the topic.";
  out += "\n3. Differences or superseded information\n";
  out += said.size() > 2 ? said[2] : "None stated in the passages.";
  out += "\n4. Missing information\nOnly what the passages above say is known here.";
  return text(std::move(out));
}

// The first sentence of each passage of a block of "[n] <title> — <section>\n
// <text>\n\n" items, cited, at most max of them.
std::vector<std::string> citedHeadedPassages(std::string_view block, size_t max) {
  std::vector<std::string> said;
  for (const auto& [n, item] : numberedItems(block)) {
    if (said.size() == max) break;
    const size_t line = item.find('\n');
    // An item without a line break has a heading and no text, so there is nothing to quote.
    if (line == std::string_view::npos) continue;
    // The text runs to the first blank line. When there is none, find gives npos, the length stays
    // huge and substr stops at the end of the item.
    std::string s = firstSentence(item.substr(line + 1, item.find("\n\n", line + 1) - line - 1));
    if (!s.empty()) said.push_back(cited(std::move(s), n));
  }
  return said;
}

std::optional<Reply> guideDocumentDraft(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("Below are numbered passages, word for word")) return std::nullopt;
  auto block = between(prompt, "\n\nPassages:\n", "");
  if (!block) return std::nullopt;
  return text(joined(citedHeadedPassages(*block, 5)));
}

std::optional<Reply> guideHandOff(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("Use only the lines given below.")) return std::nullopt;
  auto block = between(prompt, "Lines read from the library on this computer:\n", "");
  if (!block) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : core::Split(*block, "\n")) {
    line = core::TrimSpace(core::TrimPrefix(line, "- "));
    // Keeps the first three lines that are not blank; further lines are read and dropped.
    if (!line.empty() && lines.size() < 3) lines.emplace_back(line);
  }
  if (lines.empty()) return text("The lines read from your library say nothing about this.");
  return text("The lines read from your library say: " + core::JoinStrings(lines, "; ") + ".");
}

std::optional<Reply> workingDraft(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You help an owner prepare a short, careful draft")) return std::nullopt;
  auto block = between(prompt, "the only material you may quote or cite:\n", "");
  std::vector<std::string> said;
  // A missing block and a block without usable sentences end the same way, in the reply that names
  // the topic.
  if (block) said = citedHeadedPassages(*block, 3);
  if (said.empty()) {
    auto topic = betweenLast(prompt, "Topic: ", "\n");
    // The first search needs a line break after the topic; this one covers a topic that ends the
    // prompt.
    if (!topic) topic = betweenLast(prompt, "Topic: ", "");
    return text(fmt::format("There is no original passage here to draft from about {}.",
                            topic ? core::TrimSpace(*topic) : std::string_view("this topic")));
  }
  return text(joined(said));
}

std::optional<Reply> lessonDraft(std::string_view system) {
  if (!system.starts_with("You extract one reusable lesson")) return std::nullopt;
  // The answer is fixed, whatever the prompt holds.
  return text("NONE");
}

std::optional<Reply> questionCleanUp(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You clean up ONE search question")) return std::nullopt;
  auto q = between(prompt, "Question: ", "\nCleaned question as JSON:");
  if (!q) return std::nullopt;
  // The question comes back unchanged apart from trimming, wrapped in the JSON record the prompt
  // asks for.
  return json(Value::NewRecord({{"question", Value(std::string(core::TrimSpace(*q)))}}));
}

std::optional<Reply> passageJudge(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You decide whether each numbered passage")) return std::nullopt;
  auto question = between(prompt, "Question: ", "\n\nPassages:\n");
  auto block = between(prompt, "\n\nPassages:\n", "\nReply with the verdicts as JSON:");
  if (!question || !block) return std::nullopt;
  // Only words of four bytes or more take part, so short words such as "how" or "the" cannot make
  // a passage look relevant.
  const std::set<std::string> asked = wordSet(*question);
  Value verdicts = Value::NewArray();
  for (const auto& [n, item] : numberedItems(*block)) {
    Value v = Value::NewRecord();
    v.Set("passage", Value(int64_t{n}));
    // Fewer than two distinct question words in the whole passage is a "no" with an empty quote.
    if (sharedWords(item, asked) < 2) {
      v.Set("verdict", Value("no"));
      v.Set("quote", Value(""));
    } else {
      // The passage's own sentence that shares most words, copied as written.
      std::string best;
      size_t bestShared = 0;
      for (const std::string& s : leadingSentences(item, 64)) {
        const size_t shared = sharedWords(s, asked);
        // The strict comparison keeps the earliest sentence on a tie.
        if (shared > bestShared) {
          best = s;
          bestShared = shared;
        }
      }
      // leadingSentences folds whitespace, so a sentence broken over two lines no longer matches
      // the passage text. Such a passage is judged "partial" with no quote, as is one whose shared
      // words lie in different sentences.
      const bool inPassage = !best.empty() && item.find(best) != std::string_view::npos;
      v.Set("verdict", Value(bestShared >= 2 && inPassage ? "answers" : "partial"));
      v.Set("quote", Value(bestShared >= 2 && inPassage ? best : std::string()));
    }
    verdicts.Append(std::move(v));
  }
  return json(Value::NewRecord({{"verdicts", std::move(verdicts)}}));
}

std::optional<Reply> broaderQuery(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You improve search queries")) return std::nullopt;
  auto q = between(prompt, "No passages were found for: ", "\nWrite a broader or differently-worded search query:");
  if (!q) return std::nullopt;
  std::vector<std::string> words = longWords(*q);
  return text(words.empty() ? std::string(core::TrimSpace(*q)) : core::JoinStrings(words, " "));
}

std::optional<Reply> clusterName(std::string_view system, std::string_view prompt) {
  // Recognised by the JSON shape the system text asks for, not by its opening words.
  if (!core::Contains(system, "{\"title\":\"<3-6 words>\"")) return std::nullopt;
  auto block = between(prompt, "Representative passages of one cluster:\n\n", "");
  if (!block) return std::nullopt;
  std::vector<std::string> sentences;
  for (std::string_view item : core::Split(*block, "\n\n")) {
    item = core::TrimPrefix(core::TrimSpace(item), "- ");
    std::string s = firstSentence(item);
    // Up to four sentences form the summary; the first of them also supplies the title.
    if (!s.empty() && sentences.size() < 4) sentences.push_back(std::move(s));
  }
  if (sentences.empty()) return json(Value::NewRecord({{"title", Value("")}, {"summary", Value("")}}));
  std::vector<std::string_view> words = core::Fields(sentences.front());
  // The title is at most the first five words, less trailing ASCII punctuation: "Roses need full
  // sun daily, always." gives "Roses need full sun daily".
  if (words.size() > 5) words.resize(5);
  std::string title = core::JoinStrings(words, " ");
  while (!title.empty() && std::ispunct(static_cast<unsigned char>(title.back()))) title.pop_back();
  return json(Value::NewRecord({{"title", Value(title)}, {"summary", Value(joined(sentences))}}));
}

std::optional<Reply> classifyDocument(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You classify documents into knowledge systems")) return std::nullopt;
  auto known = between(prompt, "Known systems: ", "\n");
  auto doc = between(prompt, "begins:\n", "\n\nWhich knowledge system does this document belong to?");
  std::string best;
  // Once the system text matches, a reply is given even if a marker is missing; the system name is
  // then empty.
  if (known && doc) {
    const std::set<std::string> words = wordSet(*doc);
    size_t bestShared = 0;
    for (std::string_view name : core::Split(*known, ", ")) {
      const size_t shared = sharedWords(name, words);
      // The strict comparison lets the system listed first win a tie, and a name that shares no
      // long word with the document is never chosen. If none shares one, the name stays empty.
      if (shared > bestShared) {
        best = std::string(core::TrimSpace(name));
        bestShared = shared;
      }
    }
  }
  return json(Value::NewRecord({{"system", Value(best)}}));
}

std::optional<Reply> policyEdit(std::string_view system, std::string_view prompt) {
  if (!system.starts_with("You edit a JSON policy") && !system.starts_with("You tune a retrieval policy")) {
    return std::nullopt;
  }
  // The policy is read up to its first blank line and returned as it stands, so the edit changes
  // nothing.
  auto current = between(prompt, "Current policy:\n", "\n\n");
  if (!current) return std::nullopt;
  return text(std::string(core::TrimSpace(*current)));
}

std::optional<Reply> lessonReview(std::string_view system) {
  if (!system.starts_with("You review a notepad of learned rules")) return std::nullopt;
  return text("No duplicates or contradictions stand out; no merge is suggested.");
}

}  // namespace

// Builds sentences across line breaks, folding runs of spaces and tabs into one space. A sentence
// ends at '.', '!' or '?' followed by a space, a tab or the end of the line, so "Use 1.5 cups."
// stays whole. Text without such a mark ends at a blank line, a heading or the end of the input.
std::vector<std::string> leadingSentences(std::string_view text, size_t max) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    std::string s(core::TrimSpace(current));
    current.clear();
    // current is cleared even when the list is full, so further sentences on the same line are
    // dropped and the result never exceeds max.
    if (!s.empty() && out.size() < max) out.push_back(std::move(s));
  };
  for (std::string_view line : core::Split(text, "\n")) {
    if (out.size() >= max) break;
    std::string_view l = core::TrimSpace(line);
    // A heading or a blank line closes a paragraph.
    if (l.empty() || l.starts_with("#")) {
      // The text before a heading is kept as a sentence; the heading itself is not added.
      flush();
      continue;
    }
    for (size_t i = 0; i < l.size(); ++i) {
      const char c = l[i];
      if (c == ' ' || c == '\t') {
        if (!current.empty() && current.back() != ' ') current += ' ';
        continue;
      }
      current += c;
      if ((c == '.' || c == '!' || c == '?') && (i + 1 == l.size() || l[i + 1] == ' ' || l[i + 1] == '\t')) flush();
    }
    // Stands in for the line break, so that words on either side of it do not run together.
    if (!current.empty() && current.back() != ' ') current += ' ';
  }
  flush();
  return out;
}

OllamaStandIn::GenerateReply modelAnswer(const OllamaStandIn::GenerateCall& call) {
  const std::string_view system = call.System;
  const std::string_view prompt = call.Prompt;
  using Reply = OllamaStandIn::GenerateReply;
  using Kind = std::optional<Reply>;
  // The braced list is built in full before the loop starts, so all the recognisers run on every
  // call and must stay free of side effects; their order decides only which match wins.
  for (Kind r : {followUp(system, prompt), system.starts_with("You classify questions for a retrieval system")
                                               ? route(prompt)
                                               : Kind(),
                 sectionSummary(prompt), mergedSummary(prompt), overviewFromExcerpts(prompt),
                 catalogueNote(system, prompt), twoSourceComparison(system, prompt), contradictionCheck(system),
                 perspectivesComparison(prompt), workingDraft(system, prompt), guideDocumentDraft(system, prompt),
                 guideHandOff(system, prompt), lessonDraft(system),
                 questionCleanUp(system, prompt), passageJudge(system, prompt), broaderQuery(system, prompt),
                 clusterName(system, prompt), classifyDocument(system, prompt), policyEdit(system, prompt),
                 lessonReview(system)}) {
    if (r) return std::move(*r);
  }
  // The retrieval judge and the writer.
  Reply r = citingWriterAnswer(call);
  // A text equal to DefaultAnswer means citingWriterAnswer had nothing particular to say, so the
  // fallbacks below apply.
  if (r.Text != demo::OllamaStandIn::DefaultAnswer(call)) return r;
  // A call that sets Format gets an empty JSON object rather than a plain sentence.
  if (!call.Format.empty()) return Reply::WithText("{}");
  return Reply::WithText("The stand-in model has no answer for this request.");
}

}  // namespace vemo::demo
