#include "internal/indexer/summary.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/chunk.h"
#include "internal/indexer/summary_json.h"
#include "internal/indexer/systems.h"
#include "internal/platform/file.h"
#include "tests/indexer/engine_fixture.h"

namespace vemo::indexer {
namespace {

using demo::OllamaStandIn;
using SummaryReply = OllamaStandIn::GenerateReply;
using core::json::Value;
using testing::EngineTest;
using testing::kGenModel;

// The measured speed is tokens divided by seconds, so a case sets it through these two counters
// alone: 2499 tokens in 100,000,000,000 nanoseconds make 24.99 tokens a second.
SummaryReply speedReply(int64_t tokens, int64_t nanos) {
  SummaryReply r = SummaryReply::WithText("one, two, three");
  r.EvalCount = tokens;
  r.EvalDurationNanos = nanos;
  return r;
}

// Sections may be shorter than texts: passages past its end get an empty section path. The
// position in the list becomes the passage's index.
std::vector<Chunk> chunksOf(const std::vector<std::string>& texts, const std::vector<std::string>& sections = {}) {
  std::vector<Chunk> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    out.push_back(Chunk{texts[i], i < sections.size() ? sections[i] : "", static_cast<int>(i)});
  }
  return out;
}

// --- Machine tier ---

class TierTest : public EngineTest {
 protected:
  std::string benchPath() const { return dir_ / "bench.json"; }
  // O_TRUNC drops the former bytes, so a short case is not followed by the tail of a longer one.
  // The ASSERT macros need a function that returns nothing, and a failure here ends only this
  // helper, not the calling test.
  void writeBench(const std::string& bytes) {
    auto f = platform::OpenFile(benchPath(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_OK(f);
    ASSERT_OK(f->Write(bytes));
    ASSERT_OK(f->Close());
  }
  // Returns the text instead of writing it, so a case can later compare the file with the same
  // bytes. The age is subtracted from the current time, which lets cases sit on both sides of the
  // 30-day limit: 29 days is fresh, 31 days is stale.
  std::string benchOf(const std::string& model, double tokS, core::Duration age) {
    auto b = core::json::MarshalIndent(Benchmark{model, tokS, core::Now().Add(-age)}, "", "  ");
    EXPECT_OK(b);
    return b ? *b : "";
  }
  // A failed read gives nullopt, the same value the case table uses for no file.
  std::optional<std::string> readBench() const {
    auto r = platform::ReadFile(benchPath());
    if (!r) return std::nullopt;
    return *r;
  }
};

// The cases show the order of the decision. A mode of full or fast settles it, then five parts
// mean slow, then a fresh benchmark of the same model is used, and only after that is the model
// measured. A speed of 25 tokens a second is fast and 24.99 is slow.
TEST_F(TierTest, ModePartsAndBenchmarkFile) {
  const std::string fresh40 = benchOf(kGenModel, 40, 29 * 24 * core::Hour);
  const std::string fresh10 = benchOf(kGenModel, 10, core::Hour);
  const std::string otherModel = benchOf("llama3.2:3b", 40, core::Hour);
  const std::string old40 = benchOf(kGenModel, 40, 31 * 24 * core::Hour);
  // Unchanged also covers a measurement that yields no speed: with zero output seconds there is
  // nothing to divide by, so the other model's file stays as it was.
  enum class After { Missing, Unchanged, Written };
  struct Case {
    const char* name;
    // Mode full gives the tier fast, and mode fast gives the tier slow. Both auto and an empty
    // mode leave the choice to the part count and the speed.
    const char* mode;
    int parts;
    std::optional<std::string> bench;  // nullopt: no file
    std::optional<SummaryReply> reply;        // the measurement's answer
    const char* wantTier;
    bool wantMeasured;
    After after;
    // Read only by the Written cases. For example, 20 tokens in two seconds expect 10.
    double wantTokS = 0;
  } cases[] = {
      {"full mode, 10 parts", "full", 10, std::nullopt, std::nullopt, "fast", false, After::Missing},
      {"fast mode, 1 part", "fast", 1, fresh40, std::nullopt, "slow", false, After::Unchanged},
      {"auto, 5 parts", "", 5, std::nullopt, std::nullopt, "slow", false, After::Missing},
      {"4 parts, no file, 50 tok/s", "auto", 4, std::nullopt, speedReply(50, 1'000'000'000), "fast", true,
       After::Written, 50},
      {"unparsable file, 24.99 tok/s", "", 1, "{\"model\": ", speedReply(2499, 100'000'000'000), "slow", true,
       After::Written, 24.99},
      {"another model, exactly 25 tok/s", "", 1, otherModel, speedReply(25, 1'000'000'000), "fast", true,
       After::Written, 25},
      {"older than 30 days, 10 tok/s", "", 2, old40, speedReply(20, 2'000'000'000), "slow", true, After::Written, 10},
      {"fresh file of 40 tok/s", "", 4, fresh40, std::nullopt, "fast", false, After::Unchanged},
      {"fresh file of 10 tok/s", "auto", 1, fresh10, std::nullopt, "slow", false, After::Unchanged},
      {"zero output seconds", "", 1, otherModel, speedReply(30, 0), "slow", true, After::Unchanged},
      {"measurement fails", "", 1, std::nullopt, SummaryReply::Failure(500, "model crashed"), "slow", true, After::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole loop shares one fixture, so a benchmark file or an unused reply left by one case
    // would decide the next.
    std::filesystem::remove(benchPath());
    if (c.bench) writeBench(*c.bench);
    ollama_->ResetGenerate();
    markCalls();
    if (c.reply) ollama_->QueueGenerate({*c.reply});
    lines_.clear();
    stages_.clear();
    // The tier is remembered in the Indexer, so the call works on a copy; a decision kept in ix_
    // would carry over to the following cases.
    Indexer job = ix_;
    job.ImportMode = c.mode;

    EXPECT_EQ(machineTier(job, core::Context::Background(), c.parts), c.wantTier);

    auto sent = calls();
    EXPECT_EQ(sent.size(), c.wantMeasured ? 1u : 0u);
    // The EXPECT above does not stop the test, so the check for an empty list keeps sent[0] from
    // reading past the end.
    if (c.wantMeasured && !sent.empty()) {
      EXPECT_EQ(sent[0].Model, kGenModel);
      EXPECT_EQ(sent[0].System, "");
      EXPECT_EQ(sent[0].Prompt, "Count from one to twenty in words, comma separated.");
      EXPECT_TRUE(sent[0].Stream);
      EXPECT_TRUE(logged("measuring how fast qwen2.5:3b writes (once)…")) << log();
      EXPECT_EQ(stages_.front(), "benchmarking 0/1");
    }
    std::optional<std::string> after = readBench();
    switch (c.after) {
      case After::Missing:
        EXPECT_FALSE(after.has_value());
        break;
      case After::Unchanged:
        // Compares the bytes, so a file rewritten with the same speed but a new time would also be
        // noticed.
        EXPECT_EQ(after, c.bench);
        break;
      case After::Written: {
        std::optional<Benchmark> b = ReadBenchmark(dir_.path());
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->Model, kGenModel);
        EXPECT_DOUBLE_EQ(b->TokS, c.wantTokS);
        // The exact time cannot be predicted. Being less than a minute old is enough to tell the
        // new file from the one of 31 days.
        EXPECT_LT(core::Since(b->At), core::Minute);
        EXPECT_EQ(stages_.back(), "benchmarking 1/1");
        EXPECT_TRUE(logged(fmt::format("qwen2.5:3b writes {:.1f} tokens a second: {}", c.wantTokS,
                                       std::string_view(c.wantTier) == "fast" ? "short documents get a summary written by the local AI"
                                                            : "documents get a summary of their own excerpts")))
            << log();
        break;
      }
    }
    // The tier is decided once per Indexer copy, also after a failed
    // measurement; the import mode and the part count still come first.
    if (c.wantMeasured) {
      EXPECT_EQ(machineTier(job, core::Context::Background(), c.parts), c.wantTier);
      EXPECT_EQ(calls().size(), 1u);
      // After the case with 50 tokens a second the remembered tier is fast, and five parts must
      // still give slow.
      EXPECT_EQ(machineTier(job, core::Context::Background(), 5), "slow");
    }
  }
}

// 75 tokens in two seconds make 37.5, a number with a short exact decimal form, so the pattern can
// fix the whole layout: key order, two-space indent and no newline at the end. The time is matched
// by shape only, with an optional fraction and either Z or an offset.
TEST_F(TierTest, BenchFileLayout) {
  ollama_->QueueGenerate({speedReply(75, 2'000'000'000)});
  EXPECT_EQ(machineTier(ix_, core::Context::Background(), 1), "fast");
  std::optional<std::string> text = readBench();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(RE2::FullMatch(*text, R"re(\{\n  "model": "qwen2\.5:3b",\n  "tok_s": 37\.5,\n  "at": "\d{4}-\d\d-\d\dT)re"
                                    R"re(\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"\n\})re"))
      << *text;

  // A second job reads the file instead of measuring.
  Indexer job = ix_;
  // The first call left its tier in ix_ and the copy took it over. Without clearing it, the answer
  // would come from memory and the file would not be tested.
  job.tier.clear();
  markCalls();
  EXPECT_EQ(machineTier(job, core::Context::Background(), 1), "fast");
  EXPECT_TRUE(calls().empty());
}

// A wrong type, an unreadable time or text after the object counts the same as no file. The caller
// then measures again, as the case of the unparsable file in the tier table shows.
TEST(ReadBenchmark, MissingOrDamagedIsNoBenchmark) {
  vemo::testing::TempDir dir;
  EXPECT_FALSE(ReadBenchmark(dir.path()).has_value());
  for (const char* bytes : {"", "{", "[]", "{\"tok_s\": \"fast\"}", "{\"at\": \"yesterday\"}", "{} x"}) {
    dir.Write("bench.json", bytes);
    EXPECT_FALSE(ReadBenchmark(dir.path()).has_value()) << bytes;
  }
  // An unknown key does not make the file invalid, and the time keeps its fraction and its +01:00
  // offset instead of being converted to UTC.
  dir.Write("bench.json", R"({"model": "m", "tok_s": 12.5, "at": "2026-03-07T10:05:29.5+01:00", "extra": 1})");
  std::optional<Benchmark> b = ReadBenchmark(dir.path());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Model, "m");
  EXPECT_EQ(b->TokS, 12.5);
  EXPECT_EQ(b->At.FormatRFC3339Nano(), "2026-03-07T10:05:29.5+01:00");
}

// --- Parts and model summaries ---

TEST(SummaryPartCount, Table) {
  // Each passage counts its bytes plus two for the blank line after it, and the sum is tested
  // after the passage is added. Three of 5,000 reach 15,006 and close the part, so seven of them
  // fall into groups of 3, 3 and 1. A passage of 11,999 comes to 12,001, which closes the part and
  // sends the next single byte to a second one.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int want;
  } cases[] = {
      {"none", {}, 0},
      {"one passage of 30,000 bytes", {30000}, 1},
      {"three of 5,000 close one part", {5000, 5000, 5000}, 1},
      {"a fourth starts the next part", {5000, 5000, 5000, 5000}, 2},
      {"seven of 5,000", {5000, 5000, 5000, 5000, 5000, 5000, 5000}, 3},
      {"12,000 with its separator stays open", {11998}, 1},
      {"one byte more closes it", {11999, 1}, 2},
      {"empty passages still count their separator", {0, 0}, 1},
  };
  for (const Case& c : cases) {
    std::vector<Chunk> chunks;
    for (size_t n : c.sizes) chunks.push_back(Chunk{std::string(n, 'x'), "", 0});
    EXPECT_EQ(summaryPartCount(chunks), c.want) << c.name;
  }
}

class SummarizeTest : public EngineTest {
 protected:
  // Also sets rec_, which the tests read for the document ID and the hash, so call this before
  // using rec_. The quotes in the title make the expected prompts and log lines show that it is
  // escaped.
  SummaryDoc doc() {
    rec_ = record("/notes/plan.md", "Plan \"B\"", "Law");
    SummaryDoc d;
    d.DocID = rec_.DocID;
    d.Title = rec_.Title;
    d.SourceType = "book";
    d.Origin = "notes/plan.md";
    d.URL = "obsidian://open?vault=notes&file=plan";
    d.Hash = rec_.Hash;
    d.System = "Law";
    return d;
  }
  DocRecord rec_;
};

TEST_F(SummarizeTest, PartsOf12000BytesAndMerge) {
  const std::string a(5000, 'a'), b(5000, 'b'), c(5000, 'c'), d(5000, 'd');
  // Replies are taken in the order queued, so the first two answer the parts and the third answers
  // the merge.
  ollama_->QueueGenerate(
      {SummaryReply::WithText("first part"), SummaryReply::WithText("second part"), SummaryReply::WithText("merged overview")});
  SummaryOutcome out = summarize(ix_, core::Context::Background(), doc(), chunksOf({a, b, c, d}));
  ASSERT_OK(out.Err);
  EXPECT_EQ(out.Text, "merged overview");

  auto calls = ollama_->GenerateCalls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string prefix = "Summarize the key ideas of this material in 5-8 sentences:\n\n";
  EXPECT_EQ(calls[0].System, "You summarize document sections faithfully and concisely.");
  EXPECT_EQ(calls[0].Prompt, prefix + a + "\n\n" + b + "\n\n" + c + "\n\n");
  // Three passages with two separator bytes each give 3 × 5,002 = 15,006. A part can therefore
  // exceed 12,000 bytes by up to the passage that closed it.
  EXPECT_EQ(calls[0].Prompt.size() - prefix.size(), 15006u);
  EXPECT_EQ(calls[1].Prompt, prefix + d + "\n\n");
  EXPECT_FALSE(calls[0].Stream);
  EXPECT_EQ(calls[0].Format, "");
  EXPECT_EQ(calls[2].System, "You merge partial summaries into one faithful overview.");
  // The partial summaries are separated by a line of three dashes, with none after the last. The
  // model gets only these summaries here, not the passages again.
  EXPECT_EQ(calls[2].Prompt,
            "Merge these partial summaries of \"Plan \\\"B\\\"\" into one coherent overview (8-12 "
            "sentences):\n\nfirst part\n---\nsecond part");
  // Each stage begins at 0 and then counts finished steps. Merging is a stage of its own, and it
  // is absent when there is a single part.
  EXPECT_EQ(stages_, (std::vector<std::string>{"summarizing 0/2", "summarizing 1/2", "summarizing 2/2",
                                               "merging_summary 0/1", "merging_summary 1/1"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"summarizing \"Plan \\\"B\\\"\" from its 4 passages, in 2 parts…",
                                              "  \"Plan \\\"B\\\"\": summary part 1/2 done",
                                              "  \"Plan \\\"B\\\"\": summary part 2/2 done"}));
  EXPECT_EQ(summaryPayload(rec_.DocID)["text"], Value("merged overview"));
}

// A passage is not split to fit the limit. The 30,000 bytes go out whole with their two separator
// bytes, the part closes, and the short passage gets a call of its own, so three replies are
// needed with the merge.
TEST_F(SummarizeTest, LongPassageIsAPartOfItsOwn) {
  const std::string big(30000, 'z');
  ollama_->QueueGenerate({SummaryReply::WithText("big"), SummaryReply::WithText("tail"), SummaryReply::WithText("both")});
  SummaryOutcome out = summarize(ix_, core::Context::Background(), doc(), chunksOf({big, "tail words"}));
  ASSERT_OK(out.Err);
  auto calls = ollama_->GenerateCalls();
  ASSERT_EQ(calls.size(), 3u);
  const size_t prefix = std::string_view("Summarize the key ideas of this material in 5-8 sentences:\n\n").size();
  EXPECT_EQ(calls[0].Prompt.size() - prefix, 30002u);
  EXPECT_TRUE(calls[1].Prompt.ends_with("\n\ntail words\n\n"));
}

TEST_F(SummarizeTest, OnePartNoMergeAndTheSummaryPoint) {
  // An earlier summary point with link lists is replaced as a whole.
  const SummaryDoc d = doc();
  storeSummary(rec_, "old summary",
               {{"related_docs", Value::NewArray({Value::NewMap({{"doc_id", Value("x")}})})},
                {"contradicts", Value::NewArray()}});
  const std::string reply = "  The plan, summarised.\n";
  ollama_->SetGenerateText(reply);
  SummaryOutcome out = summarize(ix_, core::Context::Background(), d, chunksOf({"alpha beta", "gamma delta"}));
  ASSERT_OK(out.Err);
  // The leading spaces and the final newline of the reply are kept, both in the result and in the
  // stored text.
  EXPECT_EQ(out.Text, reply);
  EXPECT_EQ(ollama_->GenerateCalls().size(), 1u);
  EXPECT_EQ(stages_, (std::vector<std::string>{"summarizing 0/1", "summarizing 1/1"}));
  ASSERT_TRUE(ix_.progressContext.has_value());

  auto points = qdrant_->Points(testing::kCollection);
  ASSERT_TRUE(points.has_value());
  // One point remains although a summary was stored before, because the new one is written under
  // the same ID, made from the document ID and the index -1.
  ASSERT_EQ(points->size(), 1u);
  const auto& p = points->front();
  EXPECT_EQ(p.ID, Value(pointID(rec_.DocID, -1)));
  // Comparing the full set of keys shows that the link lists of the earlier point are gone.
  // Checking single keys would miss them if the payloads had been merged.
  std::set<std::string> keys;
  for (const auto& [k, v] : p.Payload.Fields()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"doc_id", "source_type", "title", "url", "origin", "section_path",
                                         "chunk_index", "level", "text", "content_hash", "date", "system"}));
  const Value& pl = p.Payload;
  EXPECT_EQ(*pl.Find("doc_id"), Value(rec_.DocID));
  EXPECT_EQ(*pl.Find("source_type"), Value("book"));
  EXPECT_EQ(*pl.Find("title"), Value("Plan \"B\""));
  EXPECT_EQ(*pl.Find("url"), Value("obsidian://open?vault=notes&file=plan"));
  EXPECT_EQ(*pl.Find("origin"), Value("notes/plan.md"));
  EXPECT_EQ(*pl.Find("section_path"), Value("(document summary)"));
  EXPECT_TRUE(pl.Find("chunk_index")->IsNumber());
  EXPECT_EQ(pl.Find("chunk_index")->Int64(), -1);
  EXPECT_EQ(*pl.Find("level"), Value("doc_summary"));
  EXPECT_EQ(*pl.Find("text"), Value(reply));
  EXPECT_EQ(*pl.Find("content_hash"), Value(rec_.Hash));
  EXPECT_EQ(*pl.Find("date"), Value(core::Now().Format("2006-01-02")));
  EXPECT_EQ(*pl.Find("system"), Value("Law"));
  // The vector must be that of the summary text itself, not one derived from the passages. It is
  // compared within a small tolerance instead of exactly.
  const std::vector<float> want = embed(reply);
  ASSERT_EQ(p.Vector.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(p.Vector[i], want[i], 1e-6) << i;
}

// The failures come one step later each time: no passages, a failed generation, a failed embedding
// and a failed write.
TEST_F(SummarizeTest, FailuresWriteNothing) {
  const SummaryDoc d = doc();
  SummaryOutcome none = summarize(ix_, core::Context::Background(), d, {});
  EXPECT_EQ(none.Err.message(), "no text to summarize");

  ollama_->QueueGenerate({SummaryReply::WithText("first"), SummaryReply::Failure(500, "out of memory")});
  // At 13,000 bytes each passage fills a part, so there are two calls, and the error strikes after
  // the first part has already succeeded.
  const std::string big(13000, 'q');
  SummaryOutcome gen = summarize(ix_, core::Context::Background(), d, chunksOf({big, big}));
  ASSERT_ERR(gen.Err);
  EXPECT_NE(gen.Err.message().find("out of memory"), std::string::npos) << gen.Err.message();

  ollama_->FailWith(OllamaStandIn::kEmbed, 0, 500, "embedder down");
  SummaryOutcome emb = summarize(ix_, core::Context::Background(), d, chunksOf({"short"}));
  ASSERT_ERR(emb.Err);
  EXPECT_NE(emb.Err.message().find("embedder down"), std::string::npos) << emb.Err.message();
  // Checked before the upsert failure is set up, so it covers the first three: neither a partial
  // summary nor one without a vector may reach the store.
  EXPECT_EQ(qdrant_->PointCount(testing::kCollection), 0);

  // A failed upsert comes back with the summary.
  ollama_->ClearFaults(OllamaStandIn::kEmbed);
  // The embedder has to work again before this, or the run would stop ahead of the write. The
  // model's text is complete by the time the store refuses it, which is why the outcome can carry
  // both an error and a text.
  qdrant_->FailWith(demo::QdrantStandIn::kUpsert, 0, 500, "disk full");
  ollama_->SetGenerateText("written later");
  SummaryOutcome up = summarize(ix_, core::Context::Background(), d, chunksOf({"short"}));
  ASSERT_ERR(up.Err);
  EXPECT_EQ(up.Text, "written later");
}

// --- Extractive summaries ---

class ExtractiveTest : public SummarizeTest {
 protected:
  // Resets the replies and marks the call list first, so prompt() sees only this run. The vectors
  // must match the passages one to one and in the same order. Embedding a text again gives the
  // same vector, which lets tests recompute the expected choice and coverage.
  ExtractiveOutcome run(const std::vector<Chunk>& chunks, const std::string& overview) {
    ollama_->ResetGenerate();
    markCalls();
    ollama_->SetGenerateText(overview);
    std::vector<std::vector<float>> vecs;
    for (const Chunk& c : chunks) vecs.push_back(embed(c.Text));
    return extractiveSummary(ix_, core::Context::Background(), doc(), chunks, vecs);
  }
  // The excerpts go out in a single request without a merge, so exactly one call since the last
  // mark is expected. With no call it returns an empty text, and the checks that follow fail
  // instead of reading past the end.
  std::string prompt() {
    auto sent = calls();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : sent[0].Prompt;
  }
  // Counts the line starts that open an excerpt. The heading before them ends in a blank line, so
  // the first excerpt is also preceded by a newline and gets counted.
  static int excerptCount(const std::string& prompt) {
    int n = 0;
    for (size_t at = prompt.find("\n- ("); at != std::string::npos; at = prompt.find("\n- (", at + 1)) ++n;
    return n;
  }
  // The mean as the summary computes it: float32 sums divided by the count.
  static std::vector<float> mean(const std::vector<std::vector<float>>& vs) {
    // The length comes from the first vector, so vs must not be empty and its vectors must be
    // equally long.
    std::vector<float> m(vs[0].size(), 0);
    for (const auto& v : vs)
      for (size_t i = 0; i < m.size(); ++i) m[i] += v[i];
    for (float& x : m) x /= static_cast<float>(vs.size());
    return m;
  }
  // Reads b up to the length of a and does not test for a zero norm, so pass two non-zero vectors
  // of one length; otherwise the division gives NaN.
  static double cos(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      d += double(a[i]) * b[i];
      na += double(a[i]) * a[i];
      nb += double(b[i]) * b[i];
    }
    return d / (std::sqrt(na) * std::sqrt(nb));
  }
};

TEST_F(ExtractiveTest, ExcerptTextCutAndEmptySection) {
  // Bytes 700 and 701 (counted from 1) are the two bytes of "é".
  const std::string long701 = std::string(699, 'a') + "é";
  ASSERT_EQ(long701.size(), 701u);
  ExtractiveOutcome out = run(chunksOf({"plain words here", long701}, {"", "Intro > Details"}), "overview");
  ASSERT_OK(out.Err);
  EXPECT_EQ(calls().at(0).System,
            "You weave representative excerpts into one faithful overview. Do not invent content.");
  // A cut at 700 bytes would keep half of the "é", so it moves back to 699 and the excerpt ends
  // with the last "a". A passage without a section still gets its empty parentheses. Each excerpt
  // ends in a blank line, and the closing instruction adds one more newline.
  EXPECT_EQ(prompt(),
            "Representative excerpts from \"Plan \\\"B\\\"\":\n\n- () plain words here\n\n- (Intro > Details) " +
                std::string(699, 'a') +
                "\n\n\nWrite an 8-12 sentence overview of this document based only on these excerpts:");
  EXPECT_EQ(stages_, (std::vector<std::string>{"preparing_summary 0/1", "preparing_summary 1/1"}));
}

// A Markdown note's YAML front matter is no content: neither summary
// begins with it, and a passage that held only the block is left out. A
// file of another kind keeps a first passage that merely looks like one.
TEST_F(ExtractiveTest, BothSummariesLeaveOutAMarkdownNotesFrontMatter) {
  const std::string body = "The plan moves the office to the river side before winter.";
  struct Case {
    const char* name;
    std::string note;
    std::string origin;
    std::string firstWords;  // how the material sent to the model begins
  };
  // The third note opens with dashes but no key follows, and the fourth has a real block but a
  // .txt origin, so both keep their first lines. The second shows that three dots also close a
  // block. Expected beginnings are on one line because the passages have their line breaks turned
  // into spaces.
  const Case cases[] = {
      {"front matter then a heading", "---\ntitle: Plan B\ntags: [office, move]\n---\n# Move\n" + body,
       "notes/plan.md", body},
      {"front matter then text", "---\ntitle: Plan B\ndate: 2026-01-02\n...\n" + body, "notes/plan.markdown", body},
      {"a rule, not front matter", "---\nNot a key line\n---\n" + body, "notes/plan.md", "--- Not a key line"},
      {"not a Markdown note", "---\ntitle: Plan B\n---\n" + body, "notes/plan.txt", "--- title: Plan B ---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The passages come from the real chunker, so the test sees front matter in the form in which
    // it reaches the summaries.
    const std::vector<Chunk> chunks = ChunkText(c.note, 400, 0);
    ASSERT_FALSE(chunks.empty());
    SummaryDoc d = doc();
    d.Origin = c.origin;

    ollama_->ResetGenerate();
    markCalls();
    ollama_->SetGenerateText("overview");
    ASSERT_OK(summarize(ix_, core::Context::Background(), d, chunks).Err);
    const std::string partPrefix = "Summarize the key ideas of this material in 5-8 sentences:\n\n";
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_TRUE(calls()[0].Prompt.starts_with(partPrefix + c.firstWords)) << calls()[0].Prompt;

    ollama_->ResetGenerate();
    markCalls();
    ollama_->SetGenerateText("overview");
    // One vector per passage is required, even for a passage that the summary then leaves out.
    std::vector<std::vector<float>> vecs;
    for (const Chunk& ch : chunks) vecs.push_back(embed(ch.Text));
    ASSERT_OK(extractiveSummary(ix_, core::Context::Background(), d, chunks, vecs).Err);
    const std::string sent = prompt();
    // The title holds no parenthesis, so the first one closed in the prompt belongs to the section
    // label, and the excerpt's text starts two bytes after it.
    const size_t first = sent.find(") ");
    ASSERT_NE(first, std::string::npos) << sent;
    EXPECT_TRUE(sent.substr(first + 2).starts_with(c.firstWords)) << sent;
    // Only the first two cases have front matter to drop. The last one rightly still contains its
    // title line.
    if (c.firstWords == body) {
      EXPECT_FALSE(core::Contains(sent, "title:")) << sent;
    }
  }
}

TEST_F(ExtractiveTest, TwoPerSectionEightInAll) {
  std::vector<std::string> texts, sections;
  for (int i = 0; i < 10; ++i) {
    texts.push_back(fmt::format("tax law passage {} about deductions and {} more", i, i % 3 ? "income" : "audits"));
    // Both paths have Tax as their top-level section, so all ten passages count as one section and
    // just two of them may be quoted.
    sections.push_back(i % 2 ? "Tax > Detail" : "Tax");
  }
  ExtractiveOutcome one = run(chunksOf(texts, sections), "tax law overview");
  ASSERT_OK(one.Err);
  const std::string p1 = prompt();
  EXPECT_EQ(excerptCount(p1), 2) << p1;

  // The two nearest the centroid, in document order.
  std::vector<std::vector<float>> vecs;
  for (const auto& t : texts) vecs.push_back(embed(t));
  const std::vector<float> c = mean(vecs);
  std::vector<size_t> order(texts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ranks by similarity to the mean of all passages. The stable sort keeps document order between
  // equal values.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cos(vecs[a], c) > cos(vecs[b], c); });
  // The ranking picks the two passages, but the prompt lists them as they stand in the document,
  // so the lower index has to be found first.
  size_t first = std::min(order[0], order[1]), second = std::max(order[0], order[1]);
  const size_t at1 = p1.find(texts[first] + "\n\n"), at2 = p1.find(texts[second] + "\n\n");
  EXPECT_NE(at1, std::string::npos);
  EXPECT_NE(at2, std::string::npos);
  EXPECT_LT(at1, at2);

  texts.clear();
  sections.clear();
  // Six sections of three passages would give twelve excerpts at two a section, so here the limit
  // of eight in all has to cut.
  for (int s = 0; s < 6; ++s) {
    for (int i = 0; i < 3; ++i) {
      texts.push_back(fmt::format("section {} passage {} shared words", s, i));
      sections.push_back(fmt::format("S{} > sub {}", s, i));
    }
  }
  ExtractiveOutcome many = run(chunksOf(texts, sections), "sections overview");
  ASSERT_OK(many.Err);
  const std::string p2 = prompt();
  EXPECT_EQ(excerptCount(p2), 8) << p2;
  for (int s = 0; s < 6; ++s) {
    int n = 0;
    for (size_t at = p2.find(fmt::format("- (S{} > ", s)); at != std::string::npos;
         at = p2.find(fmt::format("- (S{} > ", s), at + 1))
      ++n;
    // Which sections fill the eight places depends on the similarities, so only the upper bound
    // for each section is fixed.
    EXPECT_LE(n, 2) << "section " << s;
  }
}

TEST_F(ExtractiveTest, CoverageAgainstSectionsOrCentroid) {
  struct Case {
    const char* name;
    std::vector<std::string> sections;
    std::string overview;
    // Which passages form each section of at least 3; empty: the centroid.
    std::vector<std::vector<size_t>> counted;
  };
  const std::vector<std::string> texts = {
      "contract law offer acceptance", "contract law consideration", "tort negligence duty", "tort negligence breach",
      "tort damages remoteness",       "tort defences consent",      "equity trusts"};
  // In the first case Contract, Tort and Equity have two passages each and Misc one, so none
  // reaches three and the mean of all seven is used. In the second only Tort counts, with four. In
  // the third A and B count with three each, C is ignored, and the coverage is the average of two
  // cosines.
  const Case cases[] = {
      {"three sections of one or two passages",
       {"Contract", "Contract > Offer", "Tort", "Tort", "Equity", "Equity > Trusts", "Misc"},
       "contract law and tort negligence",
       {}},
      {"sections of 2, 4 and 1 passages",
       {"Contract", "Contract", "Tort > A", "Tort > B", "Tort", "Tort", "Equity"},
       "tort negligence breach damages",
       {{2, 3, 4, 5}}},
      {"unrelated overview",
       {"A", "A", "A", "B", "B", "B", "C"},
       "astronomy telescopes galaxies",
       {{0, 1, 2}, {3, 4, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    ExtractiveOutcome out = run(chunksOf(texts, c.sections), c.overview);
    ASSERT_OK(out.Err);
    std::vector<std::vector<float>> vecs;
    for (const auto& t : texts) vecs.push_back(embed(t));
    const std::vector<float> ov = embed(c.overview);
    double want = 0;
    if (c.counted.empty()) {
      want = cos(ov, mean(vecs));
    } else {
      // Each section is reduced to its mean vector before the comparison, and the sum is divided
      // by the number of sections, so a long section weighs no more than a short one.
      for (const auto& members : c.counted) {
        std::vector<std::vector<float>> vs;
        for (size_t i : members) vs.push_back(vecs[i]);
        want += cos(ov, mean(vs));
      }
      want /= static_cast<double>(c.counted.size());
    }
    EXPECT_NEAR(out.Coverage, want, 1e-6);
    // Exactly 0.55 passes. The comparison uses the unrounded value while the log shows two
    // decimals, so 0.549 would be logged as 0.55 and still not pass.
    EXPECT_EQ(out.Passed, want >= 0.55);
    EXPECT_TRUE(logged(fmt::format("fast summary for \"Plan \\\"B\\\"\": coverage {:.2f} (pass ≥ 0.55)", want)))
        << log();
    // Stored whether or not it passed.
    EXPECT_EQ(summaryPayload(rec_.DocID)["text"], Value(c.overview));
  }
}

TEST_F(ExtractiveTest, VectorsMustMatchPassages) {
  const SummaryDoc d = doc();
  auto chunks = chunksOf({"one", "two"});
  // Covers no vectors at all and one vector for two passages. Both are refused before the model is
  // called, as the empty call list below confirms.
  for (const auto& vecs : {std::vector<std::vector<float>>{}, std::vector<std::vector<float>>{embed("one")}}) {
    ExtractiveOutcome out = extractiveSummary(ix_, core::Context::Background(), d, chunks, vecs);
    EXPECT_EQ(out.Err.message(), "no vectors for extractive summary");
  }
  ExtractiveOutcome none = extractiveSummary(ix_, core::Context::Background(), d, {}, {});
  EXPECT_EQ(none.Err.message(), "no vectors for extractive summary");
  EXPECT_TRUE(ollama_->GenerateCalls().empty());
  EXPECT_EQ(qdrant_->PointCount(testing::kCollection), 0);
}

// Compares the batch function with the single one. Neither 23 vectors nor 37 numbers is a multiple
// of 4 or 8, so code that works in blocks has a remainder to handle. The fixed seed repeats the
// same values on each run.
TEST(CosinesTo, SameValuesAsCosine) {
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  auto random = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = nd(rng);
    return v;
  };
  const std::vector<float> c = random(37);
  std::vector<std::vector<float>> vecs;
  for (int i = 0; i < 23; ++i) vecs.push_back(random(37));
  vecs[5] = random(36);                     // another length
  vecs[9] = {};                             // empty
  vecs[14] = std::vector<float>(37, 0.0f);  // zero norm
  vecs[15] = c;
  const std::vector<double> got = cosinesTo(vecs, c);
  ASSERT_EQ(got.size(), vecs.size());
  for (size_t i = 0; i < vecs.size(); ++i) EXPECT_EQ(got[i], cosine(vecs[i], c)) << i;  // bit for bit
  // A reference vector of zero norm gives 0 for every entry, not NaN.
  EXPECT_EQ(cosinesTo(vecs, std::vector<float>(37, 0.0f)), std::vector<double>(vecs.size(), 0.0));
  EXPECT_TRUE(cosinesTo({}, c).empty());
}

// The separator is " > " with its spaces, so "A>B" is a single name. A path that begins with the
// separator is returned whole, since the part before it would be empty.
TEST(TopLevelSection, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", ""}, {"A", "A"}, {"A > B > C", "A"}, {" > B", " > B"}, {"A>B", "A>B"}, {"Über > x", "Über"},
  };
  for (const Case& c : cases) EXPECT_EQ(topLevelSection(c.path), c.want) << c.path;
}

// --- SummarizeDoc ---

TEST_F(SummarizeTest, SummarizeDocTakesUrlFromTheLeaves) {
  // The summary is rebuilt from the manifest record and the stored passages. The URL is taken from
  // those passages, and the origin is the display origin when one is set, otherwise the record's
  // own.
  struct Case {
    const char* name;
    std::string origin;
    std::string display;
    std::string sourceType;
    std::string leafURL;
    std::string wantURL;
    std::string wantOrigin;
  } cases[] = {
      {"web page", "https://example.org/guide", "", "web", "https://example.org/guide", "https://example.org/guide",
       "https://example.org/guide"},
      {"plain file", "upload://upload-stable/tax.md", "tax.md", "book", "", "", "tax.md"},
      {"vault note", "obsidian-vault://notes/plan.md", "notes/plan.md", "book", "obsidian://open?vault=notes&file=plan",
       "obsidian://open?vault=notes&file=plan", "notes/plan.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocRecord r = record(c.origin, std::string("Doc ") + c.name, "Research");
    r.SourceType = c.sourceType;
    r.DisplayOrigin = c.display;
    // The perspective takes the place of the Research given above, so system and perspective must
    // both read Law. The collection loses its outer spaces.
    r.Perspective = "Law";
    r.Collection = "  Cases ";
    ASSERT_OK(ix_.Manifest->Record(r));
    // The texts are named against their order, so the prompt check shows that passages are joined
    // in stored order and not sorted by their text.
    storeLeaves(r, {"second passage text", "first passage text"}, c.leafURL);
    storeSummary(r, "old", {{"related_docs", Value::NewArray()}});
    ollama_->SetGenerateText("fresh summary");
    markCalls();
    lines_.clear();

    ASSERT_OK(SummarizeDoc(ix_, core::Context::Background(), r.DocID));
    auto sent = calls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].Prompt.ends_with("second passage text\n\nfirst passage text\n\n"));
    store::PayloadMap p = summaryPayload(r.DocID);
    EXPECT_EQ(p["url"], Value(c.wantURL));
    EXPECT_EQ(p["origin"], Value(c.wantOrigin));
    EXPECT_EQ(p["source_type"], Value(c.sourceType));
    EXPECT_EQ(p["system"], Value("Law"));
    EXPECT_EQ(p["perspective"], Value("Law"));
    EXPECT_EQ(p["collection"], Value("Cases"));
    EXPECT_EQ(p.count("related_docs"), 0u);
    EXPECT_TRUE(logged(fmt::format("summary rebuilt for {}", core::Quote(r.Title)))) << log();
    auto leaves = ix_.Store->DocChunks(r.DocID);
    ASSERT_OK(leaves);
    // The rebuild updates the passages too, not just the summary point, so both carry the same
    // system and collection.
    for (const auto& leaf : *leaves) {
      EXPECT_EQ(leaf.at("system"), Value("Law"));
      EXPECT_EQ(leaf.at("collection"), Value("Cases"));
    }
  }
}

// The steps fail in the order in which they run: the manifest lookup, the stored passages, the
// generation and the metadata update. Each block prepares what the earlier step lacked.
TEST_F(SummarizeTest, SummarizeDocErrors) {
  core::Error missing = SummarizeDoc(ix_, core::Context::Background(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(missing.message(), "document 0123456789abcdef0123456789abcdef not in the manifest");

  DocRecord r = record("/empty.md", "Empty \"one\"");
  ASSERT_OK(ix_.Manifest->Record(r));
  EXPECT_EQ(SummarizeDoc(ix_, core::Context::Background(), r.DocID).message(),
            "no stored chunks for \"Empty \\\"one\\\"\" — re-ingest it");

  // With one stored passage the document gets beyond the check above, and the queued failure is
  // what stops it.
  storeLeaves(r, {"text"});
  ollama_->QueueGenerate({SummaryReply::Failure(500, "busy")});
  core::Error gen = SummarizeDoc(ix_, core::Context::Background(), r.DocID);
  ASSERT_ERR(gen);
  EXPECT_NE(gen.message().find("busy"), std::string::npos) << gen.message();

  ollama_->SetGenerateText("ok");
  // This fault hits the payload update, not the upsert, so the model must answer properly for the
  // run to get that far.
  qdrant_->FailWith(demo::QdrantStandIn::kSetPayload, 0, 500, "locked");
  core::Error meta = SummarizeDoc(ix_, core::Context::Background(), r.DocID);
  ASSERT_ERR(meta);
  EXPECT_TRUE(meta.message().starts_with("update document metadata: ")) << meta.message();
  // The added prefix must not hide the cause: the store's status error can still be found inside
  // the returned one.
  EXPECT_NE(meta.As<store::StatusError>(), nullptr);
}

}  // namespace
}  // namespace vemo::indexer
