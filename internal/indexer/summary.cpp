/*
 * Writes a document's overview with a language model, embeds it and stores it as one summary
 * point. summarize reads the whole text part by part and merges the partial summaries;
 * extractiveSummary makes one generation call over the passages nearest the document's mean vector
 * and scores how well the result covers the sections. machineTier picks a fast or slow tier from
 * the import mode, the part count or a measured writing speed, which it keeps in the Indexer and
 * in a file under the data folder. SummarizeDoc rebuilds a summary from stored passages and the
 * manifest record. Both routes end in writeSummaryPoint.
 */
#include "internal/indexer/summary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/summary_json.h"
#include "internal/indexer/systems.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/store/store.h"

namespace vemo::indexer {

namespace {

using core::json::Value;

constexpr std::string_view kPartSystem = "You summarize document sections faithfully and concisely.";
constexpr std::string_view kPartPrompt = "Summarize the key ideas of this material in 5-8 sentences:\n\n";
constexpr std::string_view kMergeSystem = "You merge partial summaries into one faithful overview.";
constexpr std::string_view kWeaveSystem =
    "You weave representative excerpts into one faithful overview. Do not invent content.";

std::string benchPath(const std::string& dataDir) { return core::filepath::Join(dataDir, benchFileName); }

// The text of a payload value, or "" when absent or not text.
std::string payloadText(const store::PayloadMap& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it != p.end() && it->second.IsString() ? it->second.String() : std::string();
}

// Has to run before either client pointer is dereferenced; with both set, the default Error reads
// as no error.
core::Error missingClients(const Indexer& ix) {
  if (!ix.LLM) return core::NewError("model server client is unavailable");
  if (!ix.Store) return core::NewError("vector store client is unavailable");
  return {};
}

// Embeds the summary and writes the document's summary point with exactly
// the eleven keys; the upsert replaces an earlier point, link lists included.
core::Error writeSummaryPoint(const Indexer& ix, const SummaryDoc& doc, const std::string& summary,
                              std::vector<float> vec) {
  store::Point p;
  // Index -1 gives the document's summary the same point ID on each run, which is what lets the
  // upsert replace the earlier one.
  p.ID = pointID(doc.DocID, -1);
  p.Vector = std::move(vec);
  p.Payload = {
      {std::string(payload::DocID), Value(doc.DocID)},
      {std::string(payload::SourceType), Value(doc.SourceType)},
      {std::string(payload::Title), Value(doc.Title)},
      {std::string(payload::URL), Value(doc.URL)},
      {std::string(payload::Origin), Value(doc.Origin)},
      {std::string(payload::SectionPath), Value(SummarySectionPath)},
      {std::string(payload::ChunkIndex), Value(-1)},
      {std::string(payload::Level), Value(LevelDocSummary)},
      {std::string(payload::Text), Value(summary)},
      {std::string(payload::ContentHash), Value(doc.Hash)},
      {std::string(payload::Date), Value(core::Now().Format("2006-01-02"))},
      {std::string(payload::System), Value(doc.System)},
  };
  return ix.Store->Upsert(std::span<const store::Point>(&p, 1));
}

// The cosine similarity of a and b where b's squared norm is already known;
// the same sums in the same order as cosine(), so the same result.
double cosineWithNorm(const std::vector<float>& a, const std::vector<float>& b, double nb) {
  // Vectors of different length or without elements score 0, as does a zero norm below, where the
  // division would otherwise be by zero.
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Whether the document is a Markdown note, by its origin's extension.
bool markdownDocument(const SummaryDoc& doc) {
  std::string ext = core::ToLower(core::filepath::Ext(doc.Origin));
  return ext == ".md" || ext == ".markdown" || ext == ".mdown" || ext == ".mkd";
}

// A passage without the YAML front matter a Markdown note may open with. A
// passage holds its words one space apart, so the block is the words from a
// first "---" through the next "---" or "...", when the word after the
// opening one is a key ("title:"). Anything else comes back whole.
std::string_view withoutFrontMatter(std::string_view text) {
  constexpr std::string_view open = "--- ";
  if (!text.starts_with(open)) return text;
  const size_t keyEnd = text.find(' ', open.size());
  const std::string_view key = text.substr(open.size(), keyEnd == std::string_view::npos ? text.npos : keyEnd - open.size());
  // Keeps a passage that merely opens with a rule: in "--- Then we" the word "Then" has no colon,
  // so the text comes back whole. A lone colon is too short to be a key.
  if (key.size() < 2 || !key.ends_with(':')) return text;
  // "--- title: Plan --- Body text" steps over "title:" and "Plan", stops at the second "---" and
  // returns "Body text". Without a closing mark the loop runs past the end and the full text is
  // kept.
  for (size_t at = open.size(); at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    if (word == "---" || word == "...") return core::TrimSpace(text.substr(end));
    at = end + 1;
  }
  return text;
}

// The passages a summary is made from when they differ from the document's:
// a Markdown note's first passage without its front matter (its title, tags
// and dates are no content), left out when it was nothing else. nullopt
// when the passages serve as they are (no copy is made).
std::optional<std::vector<Chunk>> summaryPassages(const SummaryDoc& doc, const std::vector<Chunk>& chunks) {
  if (chunks.empty() || !markdownDocument(doc)) return std::nullopt;
  const std::string_view kept = withoutFrontMatter(chunks.front().Text);
  // withoutFrontMatter returns either the whole text or something shorter, so equal sizes mean
  // nothing was removed.
  if (kept.size() == chunks.front().Text.size()) return std::nullopt;
  std::vector<Chunk> out = chunks;
  if (kept.empty()) {
    // This shifts the position of each later passage. extractiveSummary pairs passages with
    // vectors by position and therefore blanks the text instead of erasing the passage.
    out.erase(out.begin());
  } else {
    out.front().Text = std::string(kept);
  }
  return out;
}

ExtractiveOutcome extractiveFailure(core::Error err) {
  ExtractiveOutcome out;
  out.Err = std::move(err);
  return out;
}

// cosineWithNorm of every vector against c. Four vectors go through the
// loop together so that their eight running sums overlap in the pipeline;
// each sum still adds its terms in the same order, so every result is the
// one cosine() gives.
std::vector<double> cosinesTo(const std::vector<std::vector<float>>& vecs, const std::vector<float>& c, double nc) {
  std::vector<double> out(vecs.size());
  const size_t dim = c.size();
  std::vector<size_t> group;
  group.reserve(4);
  auto flush = [&] {
    // A short group comes only from the final flush: ten vectors of the right length run as two
    // groups of four and then two single calls.
    if (group.size() < 4) {
      for (size_t i : group) out[i] = cosineWithNorm(vecs[i], c, nc);
      group.clear();
      return;
    }
    const float* x0 = vecs[group[0]].data();
    const float* x1 = vecs[group[1]].data();
    const float* x2 = vecs[group[2]].data();
    const float* x3 = vecs[group[3]].data();
    double d0 = 0, d1 = 0, d2 = 0, d3 = 0, n0 = 0, n1 = 0, n2 = 0, n3 = 0;
    // The raw pointers are read up to dim without a length check, so group may hold only vectors
    // of exactly that length; the filling loop below sees to it.
    for (size_t k = 0; k < dim; ++k) {
      const double y = c[k];
      const double a0 = x0[k], a1 = x1[k], a2 = x2[k], a3 = x3[k];
      d0 += a0 * y;
      n0 += a0 * a0;
      d1 += a1 * y;
      n1 += a1 * a1;
      d2 += a2 * y;
      n2 += a2 * a2;
      d3 += a3 * y;
      n3 += a3 * a3;
    }
    const double d[4] = {d0, d1, d2, d3}, n[4] = {n0, n1, n2, n3};
    for (size_t j = 0; j < 4; ++j) {
      out[group[j]] = (n[j] == 0 || nc == 0) ? 0 : d[j] / (std::sqrt(n[j]) * std::sqrt(nc));
    }
    group.clear();
  };
  for (size_t i = 0; i < vecs.size(); ++i) {
    if (dim == 0 || vecs[i].size() != dim) {
      out[i] = 0;
      continue;
    }
    group.push_back(i);
    if (group.size() == 4) flush();
  }
  flush();
  return out;
}

double squaredNorm(const std::vector<float>& v) {
  double n = 0;
  for (float f : v) {
    const double y = f;
    n += y * y;
  }
  return n;
}

}  // namespace

// A file that cannot be read and one that does not parse look the same to the caller: there is no
// benchmark, and machineTier measures again.
std::optional<Benchmark> ReadBenchmark(const std::string& dataDir) {
  auto raw = platform::ReadFile(benchPath(dataDir));
  if (!raw) return std::nullopt;
  Benchmark b;
  if (core::json::Unmarshal(*raw, b)) return std::nullopt;
  return b;
}

void writeBenchmark(const std::string& dataDir, const Benchmark& b) {
  const std::string path = benchPath(dataDir);
  auto bytes = persist::MarshalState(path, b);
  // Errors here and below are dropped because the caller already has its speed; a file that was
  // not saved leads to another measurement later.
  if (!bytes) return;
  // In place: a reader that meets a partly written file finds no benchmark,
  // and the next job measures again.
  auto f = persist::osFileOps().createTrunc(path, 0600);
  if (!f) return;
  (void)(*f)->Write(*bytes);
  (void)(*f)->Close();
}

std::string_view tierName(double tokS) { return tokS >= FastTokensPerSecond ? TierFast : TierSlow; }

// Counts the parts summarize will send, without building them; the 2 is the blank line it adds
// after each passage. With a limit of 10, three passages of 5 bytes run 7, 14 (part closed), 7,
// which makes two parts.
int summaryPartCount(const std::vector<Chunk>& chunks) {
  int parts = 0;
  size_t running = 0;
  for (const Chunk& c : chunks) {
    running += c.Text.size() + 2;
    if (running > summaryGroupCharLimit) {
      ++parts;
      running = 0;
    }
  }
  if (running > 0) ++parts;
  return parts;
}

// The order of the checks matters: an explicit import mode wins over everything, then the
// document's size, then the cached tier, then the saved benchmark, and only then is the model
// timed.
std::string machineTier(Indexer& ix, const core::Context& ctx, int summaryParts) {
  if (ix.ImportMode == "fast") return std::string(TierSlow);
  if (ix.ImportMode == "full") return std::string(TierFast);
  // Concerns this document alone, so ix.tier is left untouched and a shorter document can still
  // come out fast.
  if (summaryParts > maxEagerSummaryParts) return std::string(TierSlow);
  if (!ix.tier.empty()) return ix.tier;
  if (!ix.LLM) {
    ix.tier = TierSlow;
    return ix.tier;
  }
  const std::string& model = ix.LLM->GenModel;
  // A saved speed counts only for the model now in use and up to benchmarkMaxAge; otherwise a
  // change of model would inherit the old one's tier.
  if (std::optional<Benchmark> b = ReadBenchmark(ix.DataDir);
      b && b->Model == model && core::Since(b->At) <= benchmarkMaxAge) {
    ix.tier = tierName(b->TokS);
    return ix.tier;
  }
  ix.reportProgress("benchmarking", 0, 1);
  ix.report("measuring how fast {} writes (once)…", model);
  llm::Generation gen = ix.LLM->GenerateStream(ctx, "", benchmarkPrompt, {});
  // A duration of zero would break the division below. The slow tier is cached for this Indexer
  // but not written to the file, so a failed run does not pass for a measurement in later jobs.
  if (gen.Err || gen.Stats.OutputSeconds <= 0) {
    ix.tier = TierSlow;
    return ix.tier;
  }
  // For example, 120 tokens in 4 seconds give 30 tokens a second.
  const double speed = static_cast<double>(gen.Stats.OutputTokens) / gen.Stats.OutputSeconds;
  ix.reportProgress("benchmarking", 1, 1);
  writeBenchmark(ix.DataDir, Benchmark{model, speed, core::Now()});
  ix.tier = tierName(speed);
  ix.report("{} writes {:.1f} tokens a second: {}", model, speed,
            ix.tier == TierFast ? "short documents get a summary written by the local AI"
                                : "documents get a summary of their own excerpts");
  return ix.tier;
}

// An error before the write returns an empty text and leaves the stored summary point as it was.
// An error in the write itself returns the finished text along with it.
SummaryOutcome summarize(Indexer& ix, const core::Context& ctx, const SummaryDoc& doc,
                         const std::vector<Chunk>& allChunks) {
  ix.progressContext = ctx;
  // trimmed owns the altered copy that chunks refers to, so it must live as long as chunks is
  // used; when it is empty, chunks refers to the caller's list.
  const std::optional<std::vector<Chunk>> trimmed = summaryPassages(doc, allChunks);
  const std::vector<Chunk>& chunks = trimmed ? *trimmed : allChunks;
  if (core::Error err = missingClients(ix)) return {"", err};
  const int total = summaryPartCount(chunks);
  ix.reportProgress("summarizing", 0, total);
  ix.report("summarizing {} from its {} passages, in {} parts…", core::Quote(doc.Title), chunks.size(), total);

  std::vector<std::string> parts;
  std::string part;
  // Sends the text gathered in part and empties it for the next passages. The first failing part
  // ends the whole summary, since a merge without it would silently skip a stretch of the
  // document.
  auto summarizePart = [&]() -> core::Error {
    std::string prompt(kPartPrompt);
    prompt += part;
    auto reply = ix.LLM->Generate(ctx, kPartSystem, prompt);
    if (!reply) return reply.error();
    parts.push_back(std::move(*reply));
    part.clear();
    ix.reportProgress("summarizing", static_cast<int64_t>(parts.size()), total);
    ix.report("  {}: summary part {}/{} done", core::Quote(doc.Title), parts.size(), total);
    return {};
  };
  for (const Chunk& c : chunks) {
    part += c.Text;
    part += "\n\n";
    // Tested after the passage is added, so passages are never split and a part may exceed the
    // limit by most of its last passage. Keep this test in step with summaryPartCount, or the
    // announced total no longer matches the parts sent.
    if (part.size() > summaryGroupCharLimit) {
      if (core::Error err = summarizePart()) return {"", err};
    }
  }
  if (!part.empty()) {
    if (core::Error err = summarizePart()) return {"", err};
  }
  // Reached when no passage is left, for instance when a Markdown note held nothing but front
  // matter.
  if (parts.empty()) return {"", core::NewError("no text to summarize")};

  std::string summary;
  // A single part already covers the whole document, so its reply is the summary and the merge
  // call is saved.
  if (parts.size() == 1) {
    summary = std::move(parts.front());
  } else {
    ix.reportProgress("merging_summary", 0, 1);
    std::string prompt =
        fmt::format("Merge these partial summaries of {} into one coherent overview (8-12 sentences):\n\n{}",
                    core::Quote(doc.Title), fmt::join(parts, "\n---\n"));
    auto reply = ix.LLM->Generate(ctx, kMergeSystem, prompt);
    if (!reply) return {"", reply.error()};
    ix.reportProgress("merging_summary", 1, 1);
    summary = std::move(*reply);
  }

  auto vec = ix.LLM->Embed(ctx, summary);
  if (!vec) return {"", vec.error()};
  // The write must come before the return, which moves summary away.
  core::Error err = writeSummaryPoint(ix, doc, summary, std::move(*vec));
  return {std::move(summary), err};
}

// Averages element by element: (1, 3) and (3, 5) give (2, 4). The first vector sets the length; a
// shorter one adds only to the leading elements yet counts fully in the divisor, and extra
// elements of a longer one are ignored. An empty list gives an empty vector.
std::vector<float> meanOf(const std::vector<const std::vector<float>*>& vecs) {
  if (vecs.empty()) return {};
  std::vector<float> mean(vecs.front()->size(), 0.0f);
  for (const std::vector<float>* v : vecs) {
    const size_t n = std::min(mean.size(), v->size());
    const float* src = v->data();
    float* dst = mean.data();
    for (size_t i = 0; i < n; ++i) dst[i] += src[i];
  }
  const float count = static_cast<float>(vecs.size());
  for (float& x : mean) x /= count;
  return mean;
}

std::vector<float> meanOf(const std::vector<std::vector<float>>& vecs) {
  std::vector<const std::vector<float>*> ptrs;
  ptrs.reserve(vecs.size());
  for (const auto& v : vecs) ptrs.push_back(&v);
  return meanOf(ptrs);
}

// "Guide > Setup > Linux" gives "Guide". A path that starts with the separator has no first name
// to cut out and is returned whole. The result is a view into the argument and must not outlive
// it.
std::string_view topLevelSection(std::string_view sectionPath) {
  const size_t cut = sectionPath.find(" > ");
  if (cut != std::string_view::npos && cut > 0) return sectionPath.substr(0, cut);
  return sectionPath;
}

std::vector<double> cosinesTo(const std::vector<std::vector<float>>& vecs, const std::vector<float>& c) {
  return cosinesTo(vecs, c, squaredNorm(c));
}

// Needs one vector per passage in the same order, because a vector's position is used to look up
// its passage's section; extractiveSummary checks the sizes first.
ExcerptPlan planExcerpts(const std::vector<Chunk>& chunks, const std::vector<std::vector<float>>& vecs) {
  ExcerptPlan plan;
  plan.centroid = meanOf(vecs);

  // Section of each passage, as an index into plan.sections.
  std::vector<size_t> sectionOf(chunks.size());
  // The keys are views into the section paths of chunks, which stay unchanged while the map lives.
  std::unordered_map<std::string_view, size_t> sectionIndex;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The size taken before the insertion is the index the new section gets from emplace_back, so
    // map and list stay aligned.
    auto [it, added] = sectionIndex.try_emplace(topLevelSection(chunks[i].SectionPath), plan.sections.size());
    if (added) plan.sections.emplace_back();
    plan.sections[it->second].push_back(i);
    sectionOf[i] = it->second;
  }

  const std::vector<double> scores = cosinesTo(vecs, plan.centroid);
  std::vector<std::pair<double, size_t>> ranked(vecs.size());
  for (size_t i = 0; i < vecs.size(); ++i) ranked[i] = {scores[i], i};
  // Stable, so passages with equal scores keep document order and the same input picks the same
  // excerpts.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<int> taken(plan.sections.size(), 0);
  // Takes the best passages first but passes over a section that has reached its cap, so that one
  // long section cannot fill the list. A document with few sections may therefore end with fewer
  // than maxExtractiveExcerpts.
  for (const auto& [score, i] : ranked) {
    if (plan.picked.size() >= maxExtractiveExcerpts) break;
    if (taken[sectionOf[i]] >= maxExcerptsPerSection) continue;
    ++taken[sectionOf[i]];
    plan.picked.push_back(i);
  }
  // Back from score order to document order, so the model reads the excerpts in the sequence of
  // the source.
  std::sort(plan.picked.begin(), plan.picked.end());
  return plan;
}

std::string excerptText(const std::vector<Chunk>& chunks, const std::vector<size_t>& picked) {
  std::string out;
  for (size_t i : picked) {
    fmt::format_to(std::back_inserter(out), "- ({}) {}\n\n", chunks[i].SectionPath,
                   core::TruncateAtRuneBoundary(chunks[i].Text, excerptByteLimit));
  }
  return out;
}

// Averages the overview's similarity to the mean vector of each section, so a long section weighs
// no more than a short one: similarities of 0.9 and 0.7 give 0.8.
double extractiveCoverage(const std::vector<float>& overview, const ExcerptPlan& plan,
                          const std::vector<std::vector<float>>& vecs) {
  double sum = 0;
  int counted = 0;
  std::vector<const std::vector<float>*> members;
  for (const std::vector<size_t>& section : plan.sections) {
    if (section.size() < coverageSectionMinimum) continue;
    members.clear();
    for (size_t i : section) members.push_back(&vecs[i]);
    sum += cosine(overview, meanOf(members));
    ++counted;
  }
  // With no section large enough to count, the overview is compared with the mean of the whole
  // document, which also avoids dividing by zero.
  if (counted == 0) return cosine(overview, plan.centroid);
  return sum / counted;
}

ExtractiveOutcome extractiveSummary(const Indexer& ix, const core::Context& ctx, const SummaryDoc& doc,
                                    const std::vector<Chunk>& chunks, const std::vector<std::vector<float>>& vecs) {
  ix.reportProgress("preparing_summary", 0, 1);
  // Also guards the chunks.front() calls further down, which need at least one passage.
  if (chunks.empty() || vecs.size() != chunks.size()) {
    return extractiveFailure(core::NewError("no vectors for extractive summary"));
  }
  if (core::Error err = missingClients(ix)) return extractiveFailure(err);
  const ExcerptPlan plan = planExcerpts(chunks, vecs);
  // The excerpts' words leave out a Markdown note's front matter; a first
  // passage that held only that is not an excerpt.
  std::string excerpts;
  if (markdownDocument(doc) && withoutFrontMatter(chunks.front().Text).size() != chunks.front().Text.size()) {
    std::vector<Chunk> texts = chunks;
    std::vector<size_t> picked = plan.picked;
    // Only the prompt's wording changes: the plan and the coverage still use the vectors of the
    // untrimmed passages. Emptying the text in place keeps the picked positions valid, and
    // position 0 is then dropped from the picks.
    texts.front().Text = std::string(withoutFrontMatter(chunks.front().Text));
    if (texts.front().Text.empty()) std::erase(picked, size_t{0});
    excerpts = excerptText(texts, picked);
  } else {
    excerpts = excerptText(chunks, plan.picked);
  }
  const std::string prompt = fmt::format(
      "Representative excerpts from {}:\n\n{}\nWrite an 8-12 sentence overview of this document based only on these "
      "excerpts:",
      core::Quote(doc.Title), excerpts);
  auto overview = ix.LLM->Generate(ctx, kWeaveSystem, prompt);
  if (!overview) return extractiveFailure(overview.error());
  auto vec = ix.LLM->Embed(ctx, *overview);
  if (!vec) return extractiveFailure(vec.error());
  // Computed before the vector is moved into the summary point.
  const double coverage = extractiveCoverage(*vec, plan, vecs);
  ExtractiveOutcome out;
  out.Coverage = coverage;
  // The point is written whatever the coverage, so a summary below the pass mark is stored too and
  // the caller learns of it through Passed. If the write fails, the text and coverage are still
  // returned with the error.
  if (core::Error err = writeSummaryPoint(ix, doc, *overview, std::move(*vec))) {
    out.Text = std::move(*overview);
    out.Err = err;
    return out;
  }
  ix.reportProgress("preparing_summary", 1, 1);
  ix.report("fast summary for {}: coverage {:.2f} (pass ≥ {:.2f})", core::Quote(doc.Title), coverage, coveragePassMark);
  out.Text = std::move(*overview);
  out.Passed = coverage >= coveragePassMark;
  return out;
}

// Works from the passages in the store and never opens the source, so a document without stored
// passages is an error.
core::Error SummarizeDoc(Indexer& ix, const core::Context& ctx, std::string_view docID) {
  if (!ix.Manifest) return core::Errorf("document {} not in the manifest", docID);
  std::optional<DocRecord> found = ix.Manifest->Get(docID);
  if (!found) return core::Errorf("document {} not in the manifest", docID);
  const DocRecord& rec = *found;
  if (core::Error err = missingClients(ix)) return err;
  auto payloads = ix.Store->DocChunks(docID);
  if (!payloads) return payloads.error();
  if (payloads->empty()) return core::Errorf("no stored chunks for {} — re-ingest it", core::Quote(rec.Title));

  std::vector<Chunk> chunks;
  chunks.reserve(payloads->size());
  for (const store::PayloadMap& p : *payloads) {
    Chunk c;
    c.Text = payloadText(p, payload::Text);
    c.SectionPath = payloadText(p, payload::SectionPath);
    // A missing or non-numeric index leaves the field's default; a number beyond the int range is
    // clamped before the cast, which could otherwise change its value.
    if (auto it = p.find(std::string(payload::ChunkIndex)); it != p.end() && it->second.IsNumber()) {
      c.Index = static_cast<int>(std::clamp<int64_t>(it->second.Int64(), INT_MIN, INT_MAX));
    }
    chunks.push_back(std::move(c));
  }

  SummaryDoc doc;
  doc.DocID = rec.DocID;
  doc.Title = rec.Title;
  doc.SourceType = rec.SourceType;
  doc.Hash = rec.Hash;
  // The summary opens the source the way its passages do: the leaves carry
  // the page address of a web page, the open address of a vault note and
  // nothing for a plain file.
  doc.URL = payloadText(payloads->front(), payload::URL);
  // The extension of this origin also decides whether summarize treats the document as a Markdown
  // note and strips its front matter.
  doc.Origin = rec.DisplayOrigin.empty() ? rec.Origin : rec.DisplayOrigin;
  doc.System = rec.PerspectiveName();
  // The metadata update follows only a stored summary. If that update then fails, the new summary
  // stays in place and the error is returned.
  if (core::Error err = summarize(ix, ctx, doc, chunks).Err) return err;
  ix.report("summary rebuilt for {}", core::Quote(rec.Title));

  store::PayloadMap meta = {{std::string(payload::System), Value(doc.System)},
                            {std::string(payload::Perspective), Value(doc.System)},
                            {std::string(payload::Collection), Value(rec.CollectionName())}};
  if (core::Error err = ix.Store->SetPayloadByDoc(docID, meta))
    return core::Errorf("update document metadata: {}", err);
  return {};
}

}  // namespace vemo::indexer
