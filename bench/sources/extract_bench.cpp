// Extraction throughput on a generated corpus, and the HTML stripper on
// adversarial input (unclosed tags), which must grow linearly with its size.
// The pdf case reads a 40-page PDF through pdftotext and pdffonts (both run
// per file; they run at the same time, so its time is about the slower of
// the two, not their sum).
//
//   build/bench/bench_extract
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "bench/support/bench_util.h"
#include "internal/sources/docx.h"
#include "internal/sources/extract.h"
#include "internal/sources/html.h"
#include "tests/sources/zip_writer.h"
#include "tests/support/pdf_writer.h"

namespace {

using namespace vemo;

constexpr size_t kCorpusBytes = size_t{16} << 20;

// The corpus draws from the first 14 of the bench words.
std::string word(std::mt19937& rng) { return bench::RandomWord(rng, 14); }

std::string sentence(std::mt19937& rng) {
  std::string s;
  int n = 6 + static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word(rng);
  return s + ".";
}

const std::string& htmlCorpus() {
  static const std::string corpus = [] {
    std::mt19937 rng(1);
    std::string s =
        "<html><head><title>Bench &amp; page</title><style>p{color:red}</style></head><body>"
        "<nav><a href=/>Home</a></nav>";
    while (s.size() < kCorpusBytes) {
      s += "<h2 class=\"t\">" + sentence(rng) + "</h2>\n<p>" + sentence(rng) + " <b>" + word(rng) + "</b> &nbsp;" +
           sentence(rng) + "</p>\n<script>var x = '" + word(rng) + "';</script>\n";
    }
    return s + "<footer>(c)</footer></body></html>";
  }();
  return corpus;
}

const std::string& markdownCorpus() {
  static const std::string corpus = [] {
    std::mt19937 rng(2);
    std::string s;
    while (s.size() < kCorpusBytes) s += "## " + sentence(rng) + "\n\n" + sentence(rng) + " " + sentence(rng) + "\n\n";
    return s;
  }();
  return corpus;
}

size_t docxMainPartBytes = 0;

const std::string& docxCorpus() {
  static const std::string corpus = [] {
    std::mt19937 rng(3);
    std::string body;
    while (body.size() < kCorpusBytes) {
      body += "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>" + sentence(rng) + "</w:t></w:r></w:p>";
      body += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + sentence(rng) +
              " </w:t></w:r><w:r><w:t>" + sentence(rng) + "</w:t><w:tab/></w:r></w:p>";
    }
    std::string xml = testing::DocumentXML(body);
    docxMainPartBytes = xml.size();
    return testing::MakeDocx(xml);
  }();
  return corpus;
}

void BM_StripHTML(benchmark::State& state) {
  const std::string& doc = htmlCorpus();
  for (auto _ : state) benchmark::DoNotOptimize(sources::StripHTML(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["input_MB"] = static_cast<double>(doc.size()) / (1 << 20);
}
BENCHMARK(BM_StripHTML)->Unit(benchmark::kMillisecond);

// 40 pages of one sentence each: small, so the two tools' start-up and
// run time dominate.
const std::string& pdfCorpus() {
  static const std::string corpus = [] {
    std::mt19937 rng(4);
    std::vector<std::string> pages;
    for (int i = 0; i < 40; ++i) pages.push_back(sentence(rng));
    return testing::MakePDF(pages);
  }();
  return corpus;
}

void BM_ExtractFile(benchmark::State& state, const char* name, const std::string& (*corpus)()) {
  const std::string& bytes = corpus();
  std::string path = bench::ScratchDir().Write(name, bytes);
  for (auto _ : state) {
    auto got = sources::extractFileAtDisplayOrigin(core::Context::Background(), path, name);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / (1 << 20);
  if (corpus == docxCorpus) {
    // A .docx is mostly compressed XML: its main part's rate is the telling one.
    state.counters["main_part_MB"] = static_cast<double>(docxMainPartBytes) / (1 << 20);
    state.counters["main_part_MB_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(docxMainPartBytes) / (1 << 20),
                           benchmark::Counter::kIsRate);
  }
  std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_ExtractFile, html, "corpus.html", htmlCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtractFile, markdown, "corpus.md", markdownCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtractFile, docx, "corpus.docx", docxCorpus)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtractFile, pdf, "corpus.pdf", pdfCorpus)->Unit(benchmark::kMillisecond)->UseRealTime();

// N unclosed "<script" tags (then one "</script>" so that every start has a
// closing tag to look for) and N unclosed "<title" tags: time per byte must
// stay flat as N doubles.
void BM_StripHTMLUnclosedScripts(benchmark::State& state) {
  std::string doc;
  for (int64_t i = 0; i < state.range(0); ++i) doc += "<script";
  doc += ">x";
  for (auto _ : state) benchmark::DoNotOptimize(sources::StripHTML(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StripHTMLUnclosedScripts)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

void BM_StripHTMLUnclosedScriptsNoGt(benchmark::State& state) {
  std::string doc;
  for (int64_t i = 0; i < state.range(0); ++i) doc += "<script<title <h1 ";
  for (auto _ : state) benchmark::DoNotOptimize(sources::StripHTML(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StripHTMLUnclosedScriptsNoGt)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// N opened but never closed script elements: a backtracking engine retries
// the search for "</script>" from every one of them.
void BM_StripHTMLOpenScriptElements(benchmark::State& state) {
  std::string doc;
  for (int64_t i = 0; i < state.range(0); ++i) doc += "<script>a<h2>b";
  for (auto _ : state) benchmark::DoNotOptimize(sources::StripHTML(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StripHTMLOpenScriptElements)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
