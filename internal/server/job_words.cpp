// The lines of a job's log as the page shows them: the indexing engine and
// the import report in their own terms ("indexing \"fresh\": 1 chunks",
// "import result: 1 succeeded, 4 failed, …", a reader's error text); the
// person reads what happened ("Read “fresh” (1 passage)", "Imported 1, 4
// failed"). The technical line goes to logs/jobs.log instead.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

// A title the engine wrote quoted (Go's %q) at the start of s: its text and
// what follows the closing quote, or nothing when s does not start so.
struct quotedTitle {
  std::string title;
  std::string_view rest;
};
std::optional<quotedTitle> takeQuoted(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return quotedTitle{std::move(out), s.substr(i + 1)};
    if (c == '\\' && i + 1 < s.size()) {
      char next = s[++i];
      if (next == '"' || next == '\\') out += next;
      else if (next == 'n' || next == 't') out += ' ';
      else out += {'\\', next};
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

std::optional<int64_t> takeInt(std::string_view& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

bool takePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::string curly(std::string_view title) { return fmt::format("\u201c{}\u201d", title); }

std::string passages(int64_t n) { return fmt::format("{} {}", n, n == 1 ? "passage" : "passages"); }

// "indexing "T": N chunks[ (D duplicates skipped)]", "indexing "T" again,
// as asked", "  "T": a/b chunks stored", "done: "T"".
std::optional<std::string> indexingLine(std::string_view s) {
  if (takePrefix(s, "indexing ")) {
    auto q = takeQuoted(s);
    if (!q) return std::nullopt;
    std::string_view rest = q->rest;
    if (rest == " again, as asked") return fmt::format("Reading {} again, as you asked", curly(q->title));
    if (!takePrefix(rest, ": ")) return std::nullopt;
    auto n = takeInt(rest);
    if (!n || !takePrefix(rest, " chunks")) return std::nullopt;
    if (rest.empty()) return fmt::format("Read {} ({})", curly(q->title), passages(*n));
    if (!takePrefix(rest, " (")) return std::nullopt;
    auto d = takeInt(rest);
    if (!d || rest != " duplicates skipped)") return std::nullopt;
    return fmt::format("Read {} ({}; {} already in your library left out)", curly(q->title), passages(*n), *d);
  }
  if (takePrefix(s, "done: ")) {
    auto q = takeQuoted(s);
    if (!q || !q->rest.empty()) return std::nullopt;
    return fmt::format("{} is ready", curly(q->title));
  }
  if (takePrefix(s, "  ")) {
    auto q = takeQuoted(s);
    if (!q) return std::nullopt;
    std::string_view rest = q->rest;
    if (!takePrefix(rest, ": ")) return std::nullopt;
    auto a = takeInt(rest);
    if (!a || !takePrefix(rest, "/")) return std::nullopt;
    auto b = takeInt(rest);
    if (!b || rest != " chunks stored") return std::nullopt;
    return fmt::format("{}: {} of {} stored", curly(q->title), *a, passages(*b));
  }
  return std::nullopt;
}

// "import result: S succeeded, F failed, K skipped, U unsupported, C cancelled".
std::optional<std::string> importResultLine(std::string_view s) {
  if (!takePrefix(s, "import result: ")) return std::nullopt;
  int64_t n[5];
  constexpr std::string_view words[5] = {" succeeded", " failed", " skipped", " unsupported", " cancelled"};
  for (int i = 0; i < 5; ++i) {
    if (i > 0 && !takePrefix(s, ", ")) return std::nullopt;
    auto v = takeInt(s);
    if (!v || !takePrefix(s, words[i])) return std::nullopt;
    n[i] = *v;
  }
  if (!s.empty()) return std::nullopt;
  std::string out = fmt::format("Imported {}", n[0]);
  if (n[1] > 0) out += fmt::format(", {} failed", n[1]);
  if (n[2] > 0) out += fmt::format(", {} skipped", n[2]);
  if (n[3] > 0) out += fmt::format(", {} not supported", n[3]);
  if (n[4] > 0) out += fmt::format(", {} cancelled", n[4]);
  return out;
}

// "error on REL: MESSAGE" (a reader's own error text) and the skips.
std::optional<std::string> fileLine(std::string_view s) {
  if (takePrefix(s, "error on ")) {
    // The file's name ends at the first ": " (a reader's message follows).
    size_t colon = s.find(": ");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return fmt::format("Could not read {}; what went wrong is in logs/jobs.log", s.substr(0, colon));
  }
  if (takePrefix(s, "skip (unchanged): ")) return fmt::format("Skipped {}: it has not changed", curly(s));
  if (takePrefix(s, "skip (all content duplicated elsewhere): "))
    return fmt::format("Skipped {}: everything in it is already in your library", curly(s));
  if (takePrefix(s, "skip (no passages could be made from this file's text): "))
    return fmt::format("Skipped {}: no passages could be made from its text", curly(s));
  if (takePrefix(s, "skip (exact content already indexed as ")) {
    auto q = takeQuoted(s);
    if (!q) return std::nullopt;
    std::string_view rest = q->rest;
    if (!takePrefix(rest, "): ")) return std::nullopt;
    return fmt::format("Skipped {}: the same content is already in your library as {}", curly(rest), curly(q->title));
  }
  return std::nullopt;
}

// What the search index did, from a store error's text that says it got no
// answer: "(no answer within Ns)" as the store's client writes its bound, or
// a request the index held until it was ended. Nothing for any other text.
std::optional<std::string> indexNoAnswerWords(std::string_view detail) {
  constexpr std::string_view within = "(no answer within ";
  if (const size_t w = detail.rfind(within); w != std::string_view::npos) {
    std::string_view rest = detail.substr(w + within.size());
    auto n = takeInt(rest);
    if (n && rest == "s)") return fmt::format("the search index did not answer within {} s", *n);
  }
  if (detail.find("without an answer") != std::string_view::npos ||
      detail.find("without answering") != std::string_view::npos) {
    return "the search index held the request without answering";
  }
  return std::nullopt;
}

// "stopped at REL: the search index does not answer: DETAIL": the file an
// import stopped at and the store's own error text ("qdrant upsert: Put
// \"…\": context deadline exceeded (no answer within 10s)"). The person
// reads what the index did; the rest waits for it, which the import's last
// line says.
// "stopped after REL: …" names a file that was imported before a later
// step of it met the index; "stopped before REL: …" the file the import
// did not start because the index had stopped answering.
std::optional<std::string> indexStopLine(std::string_view s) {
  std::string_view where;
  for (std::string_view w : {"at", "after", "before"}) {
    if (takePrefix(s, fmt::format("stopped {} ", w))) {
      where = w;
      break;
    }
  }
  if (where.empty()) return std::nullopt;
  constexpr std::string_view cause = ": the search index does not answer";
  const size_t at = s.find(cause);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view file = s.substr(0, at);
  std::string_view detail = s.substr(at + cause.size());
  if (!detail.empty() && !takePrefix(detail, ": ")) return std::nullopt;
  if (auto words = indexNoAnswerWords(detail)) return fmt::format("Stopped {} {}: {}", where, file, *words);
  return fmt::format("Stopped {} {}: the search index does not answer", where, file);
}

// "storing candidate pattern "T" failed: DETAIL": a pattern the import
// found and could not keep for review.
std::optional<std::string> patternLine(std::string_view s) {
  if (!takePrefix(s, "storing candidate pattern ")) return std::nullopt;
  auto q = takeQuoted(s);
  if (!q) return std::nullopt;
  std::string_view detail = q->rest;
  if (!takePrefix(detail, " failed: ")) return std::nullopt;
  if (auto words = indexNoAnswerWords(detail)) {
    return fmt::format("Could not keep the suggested pattern {}: {}", curly(q->title), *words);
  }
  return fmt::format("Could not keep the suggested pattern {}; what went wrong is in logs/jobs.log", curly(q->title));
}

}  // namespace

std::optional<std::string> personJobLine(std::string_view line) {
  if (auto out = indexingLine(line)) return out;
  if (auto out = importResultLine(line)) return out;
  if (auto out = fileLine(line)) return out;
  if (auto out = indexStopLine(line)) return out;
  if (auto out = patternLine(line)) return out;
  return std::nullopt;
}

}  // namespace vemo::server
