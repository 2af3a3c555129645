// Document summaries and the machine tier. Every stored document has one
// summary point: a model summary (the passages in parts of about 12,000
// bytes, one generation per part, then a merge) or a cheaper extractive
// summary (the passages nearest the document's mean vector woven into one
// overview, with a coverage score). The machine tier says which one an
// import makes now; it follows the import mode, the document's size and the
// generation model's measured speed, kept in bench.json.
//
// The operations on an Indexer run on the job's task with the job's own
// copy (machineTier caches on it) and take no lock. ReadBenchmark and the
// pure helpers are safe from any thread; a reader that meets a partly
// written bench.json finds no benchmark.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/indexer/chunk.h"

namespace vemo::indexer {

struct Indexer;

// One measurement of the generation model. JSON keys, in this order:
// model, tok_s, at (RFC 3339 with the local offset).
struct Benchmark {
  std::string Model;
  double TokS = 0;  // generated tokens per second
  core::Time At;
};

inline constexpr std::string_view benchFileName = "bench.json";
inline constexpr std::string_view TierFast = "fast";
inline constexpr std::string_view TierSlow = "slow";

// A measured speed at or above this gives the fast tier.
inline constexpr double FastTokensPerSecond = 25;
// A document of more parts than this gets the slow tier.
inline constexpr int maxEagerSummaryParts = 4;
// A summary part is closed as soon as its text is longer than this.
inline constexpr size_t summaryGroupCharLimit = 12000;
// An older measurement is repeated.
inline constexpr core::Duration benchmarkMaxAge = 30 * 24 * core::Hour;
// Extractive summary: most excerpts, most per top-level section, bytes per
// excerpt, the coverage pass mark, and the passages a section needs to count
// for coverage.
inline constexpr size_t maxExtractiveExcerpts = 8;
inline constexpr int maxExcerptsPerSection = 2;
inline constexpr size_t excerptByteLimit = 700;
inline constexpr double coveragePassMark = 0.55;
inline constexpr size_t coverageSectionMinimum = 3;

// The prompt of the speed measurement.
inline constexpr std::string_view benchmarkPrompt = "Count from one to twenty in words, comma separated.";

// Reads dataDir/bench.json; nullopt when it cannot be read or does not parse.
std::optional<Benchmark> ReadBenchmark(const std::string& dataDir);
// Writes dataDir/bench.json in place (mode 0644, no temporary file, no
// flush), indented by two spaces. A failed write is ignored: the next job
// measures again.
void writeBenchmark(const std::string& dataDir, const Benchmark& b);

// "fast" at or above FastTokensPerSecond, else "slow".
std::string_view tierName(double tokS);

// The number of parts summarize makes of these passages: each passage adds
// its length plus 2; a part ends as soon as the running length passes
// summaryGroupCharLimit; a non-empty remainder is one more part.
int summaryPartCount(const std::vector<Chunk>& chunks);

// "fast" or "slow" for a document of summaryParts parts. import_mode "fast"
// gives "slow" and "full" gives "fast"; otherwise more than 4 parts gives
// "slow", else the tier cached on ix, else the stored benchmark of the
// current generation model when at most 30 days old, else a new measurement
// (written to bench.json when it succeeds). A failed measurement caches
// "slow". Lines and stage "benchmarking" go to ix's progress.
std::string machineTier(Indexer& ix, const core::Context& ctx, int summaryParts);

// What summarize returns: the summary (empty when nothing was written) and
// the error. A failed upsert comes back with the summary it was writing.
struct SummaryOutcome {
  std::string Text;
  core::Error Err;
};

// What extractiveSummary returns: the overview, whether its coverage
// reached coveragePassMark, and the error.
struct ExtractiveOutcome {
  std::string Text;
  bool Passed = false;
  double Coverage = 0;
  core::Error Err;
};

// The descriptive fields every summary point carries.
struct SummaryDoc {
  std::string DocID;
  std::string Title;
  std::string SourceType;
  std::string Origin;  // the display origin, payload "origin"
  std::string URL;     // payload "url"
  std::string Hash;    // the document's content hash
  std::string System;  // the perspective name
};

// The model summary (map-reduce) of chunks, embedded and written as the
// document's summary point. Sets ix.progressContext to ctx. Errors: "no text
// to summarize"; model-server and store errors unchanged. Nothing is written
// when a generation or the embedding fails.
SummaryOutcome summarize(Indexer& ix, const core::Context& ctx, const SummaryDoc& doc,
                         const std::vector<Chunk>& chunks);

// The extractive summary of chunks with their stored vectors (one per
// passage, same order), written as the summary point whatever its coverage.
// Errors: "no vectors for extractive summary"; model-server and store errors
// unchanged.
ExtractiveOutcome extractiveSummary(const Indexer& ix, const core::Context& ctx, const SummaryDoc& doc,
                                    const std::vector<Chunk>& chunks, const std::vector<std::vector<float>>& vecs);

// Rebuilds the model summary of a stored document from its stored passages
// and sets system, perspective and collection on all its points. Errors:
// "document %s not in the manifest", "no stored chunks for %q — re-ingest
// it", "update document metadata: %w"; summarize's errors unchanged.
core::Error SummarizeDoc(Indexer& ix, const core::Context& ctx, std::string_view docID);

// --- The extractive summary's own computation, apart from the model calls.

// The mean of vecs: the first vector's dimension, components summed in
// float32 (a shorter vector adds what it has), divided by the count. Empty
// for no vectors.
std::vector<float> meanOf(const std::vector<const std::vector<float>*>& vecs);
std::vector<float> meanOf(const std::vector<std::vector<float>>& vecs);

// The top-level section of a heading path: the text before the first " > "
// when that separator starts after the first character, else the whole path.
std::string_view topLevelSection(std::string_view sectionPath);

// cosine(v, c) for every v in vecs, the same values computed several
// vectors at a time.
std::vector<double> cosinesTo(const std::vector<std::vector<float>>& vecs, const std::vector<float>& c);

// The passages chosen for an extractive summary, and what coverage needs.
struct ExcerptPlan {
  std::vector<float> centroid;
  // Positions in chunks of the chosen passages, in document order.
  std::vector<size_t> picked;
  // Positions of the passages of each top-level section, sections in order
  // of first appearance.
  std::vector<std::vector<size_t>> sections;
};

// Ranks the passages by cosine similarity to the centroid (highest first,
// ties in document order) and takes at most 2 per top-level section and 8
// in all. chunks and vecs must have equal, non-zero lengths.
ExcerptPlan planExcerpts(const std::vector<Chunk>& chunks, const std::vector<std::vector<float>>& vecs);

// The excerpt list of the weaving prompt: "- (<section path>) <text cut to
// 700 bytes on a character boundary>\n\n" per chosen passage.
std::string excerptText(const std::vector<Chunk>& chunks, const std::vector<size_t>& picked);

// The average cosine similarity between the overview's vector and the mean
// of each section of at least 3 passages; without such a section, the
// similarity to the centroid.
double extractiveCoverage(const std::vector<float>& overview, const ExcerptPlan& plan,
                          const std::vector<std::vector<float>>& vecs);

}  // namespace vemo::indexer
