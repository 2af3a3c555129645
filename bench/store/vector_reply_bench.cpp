// Decoding the replies that carry vectors, in memory: an embedding reply of
// 16 vectors of 1,024 floats (as the model server writes it) and a scroll
// page of 256 points with 1,024-float vectors and passage payloads (as the
// vector store writes it). Each is read four ways in the same run:
//
//   ondemand   the clients' decoding (simdjson on demand into the records)
//   decoder    the Go-compatible json::Decoder alone (the fallback)
//   simdjson   simdjson alone: on demand, its own number parser, floats
//              pushed into plain vectors (no payloads kept)
//   simdjson_dom  simdjson's DOM parse alone (runtime-chosen kernel), no records
//
//   build/bench/store/bench_vector_reply --benchmark_repetitions=3
//
// bytes_per_second is reply JSON decoded.
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/llm/embed_reply.h"
#include "internal/store/reply.h"

namespace {

using namespace vemo;

// Both bodies and the reserve calls in the simdjson loops take their width from here, so they
// change together. The count checks cover rows or points only, not the length of a vector.
constexpr int kDim = 1024;

// Writes the shortest decimal text that parses back to the same float, so digit counts vary from
// number to number. to_chars adds no terminating zero; r.ptr marks the end. The longest results,
// such as -1.17549435e-38, fit well within 32 bytes.
void appendFloat(std::string& out, float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, r.ptr);
}

// The generator belongs to the caller, so successive calls continue one random sequence and give
// different vectors. The norm is summed in double to keep rounding small over the 1,024 squares.
std::vector<float> unitVector(std::mt19937& rng) {
  std::normal_distribution<float> g(0, 1);
  std::vector<float> v(kDim);
  double norm = 0;
  for (auto& x : v) {
    x = g(rng);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Built on the first call and kept for the whole process. The fixed seed and the single copy give
// all the embedding benchmarks the same bytes, so their rates can be compared. Each benchmark
// calls it before its loop, which keeps the building out of the timing.
const std::string& embedReply() {
  static const std::string body = [] {
    std::mt19937 rng(16);
    std::string s = R"({"model":"bge-m3:latest","embeddings":[)";
    for (int i = 0; i < 16; ++i) {
      if (i) s += ',';
      s += '[';
      auto v = unitVector(rng);
      for (int j = 0; j < kDim; ++j) {
        if (j) s += ',';
        appendFloat(s, v[j]);
      }
      s += ']';
    }
    s += R"(],"total_duration":48217539,"load_duration":1205733,"prompt_eval_count":412})";
    return s;
  }();
  return body;
}

// Built once from a fixed seed, like embedReply, and shared by the scroll benchmarks.
const std::string& scrollPage() {
  static const std::string body = [] {
    std::mt19937 rng(256);
    std::string s = R"({"result":{"points":[)";
    for (int i = 0; i < 256; ++i) {
      if (i) s += ',';
      // Twenty passages share a document: i = 25 gives document 1, chunk_index 5 and an id ending
      // in 0001-0000001a0000, as i + 1 = 26 is 1a in hex.
      s += fmt::format(R"({{"id":"01234567-89ab-cdef-{:04x}-{:08x}0000","payload":{{"chunk_index":{},"doc_id":"{:032x}",)",
                       i / 20, i + 1, i % 20, i / 20);
      s += R"("level":"leaf","path":"/home/ana/Notes/tax law.md","section_path":"Tax law > Notes","text":")";
      // Adds 21 bytes at a time until the text has at least 700: "Passage 0: " is 11 bytes, and 33
      // rounds bring it to 704.
      std::string text = fmt::format("Passage {}: ", i);
      while (text.size() < 700) text += "the tax law of notes ";
      // The vector follows the payload, so a reader has to get past the passage text before it
      // reaches the numbers.
      s += text + R"(","title":"Tax law"},"vector":[)";
      auto v = unitVector(rng);
      for (int j = 0; j < kDim; ++j) {
        if (j) s += ',';
        appendFloat(s, v[j]);
      }
      s += "]}";
    }
    // The offset is the id that i = 256, the first point after this page, would have: 256 / 20 =
    // 12 is 000c, and 257 is 00000101.
    s += R"(],"next_page_offset":"01234567-89ab-cdef-000c-000001010000"},"status":"ok","time":0.012345})";
    return s;
  }();
  return body;
}

// The body as a client holds it: with spare room past the end.
std::string heldBody(const std::string& body) {
  std::string s;
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input. Reserving before the
  // assignment leaves that room in the capacity; a plain copy of the body need not have it.
  s.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  s = body;
  return s;
}

void BM_EmbedReply_ondemand(benchmark::State& state) {
  std::string body = heldBody(embedReply());
  for (auto _ : state) {
    // A fresh record each round, so allocating and freeing the vectors is part of the measured
    // time.
    llm::EmbedReply out;
    if (core::Error err = llm::DecodeEmbedReply(body, out); err || out.Embeddings.size() != 16) std::abort();
    benchmark::DoNotOptimize(out.Embeddings.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EmbedReply_ondemand)->Unit(benchmark::kMicrosecond);

void BM_EmbedReply_decoder(benchmark::State& state) {
  // Reads the shared string in place, without the padded copy the simdjson runs make.
  const std::string& body = embedReply();
  for (auto _ : state) {
    llm::EmbedReply out;
    if (core::Error err = llm::DecodeEmbedReplyReference(body, out); err || out.Embeddings.size() != 16) std::abort();
    benchmark::DoNotOptimize(out.Embeddings.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EmbedReply_decoder)->Unit(benchmark::kMicrosecond);

void BM_EmbedReply_simdjson(benchmark::State& state) {
  std::string body = heldBody(embedReply());
  // Kept outside the loop so that its internal buffers are reused between rounds. A document
  // refers to its parser, and a parser serves one document at a time, hence the document declared
  // inside the loop.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::vector<std::vector<float>> out;
    simdjson::ondemand::document doc;
    // Passing the capacity lets simdjson see the spare room from heldBody; with too little,
    // iterate returns an error and the run aborts.
    if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity())).get(doc)) std::abort();
    simdjson::ondemand::array rows;
    if (doc["embeddings"].get_array().get(rows)) std::abort();
    // On-demand values are parsed as the loop reaches them and can only be walked forward, so each
    // row is used up before the next begins.
    for (auto row : rows) {
      auto& v = out.emplace_back();
      v.reserve(kDim);
      for (auto x : row.get_array()) {
        double d = 0;
        // Each number is parsed as a double and then narrowed to float.
        if (x.get_double().get(d)) std::abort();
        v.push_back(static_cast<float>(d));
      }
    }
    if (out.size() != 16) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EmbedReply_simdjson)->Unit(benchmark::kMicrosecond);

void BM_EmbedReply_simdjson_dom(benchmark::State& state) {
  std::string body = heldBody(embedReply());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    // The false says the padding is already there, so simdjson does not copy the body first.
    // Unlike the on-demand runs, this parses the whole document, including fields nobody reads.
    if (parser.parse(body.data(), body.size(), false).get(root)) std::abort();
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // Names the kernel picked for this CPU, since the rate depends on it.
  state.SetLabel(std::string(simdjson::get_active_implementation()->name()));
}
BENCHMARK(BM_EmbedReply_simdjson_dom)->Unit(benchmark::kMicrosecond);

void BM_ScrollPage_ondemand(benchmark::State& state) {
  std::string body = heldBody(scrollPage());
  for (auto _ : state) {
    // Declared inside the loop, so building and freeing all 256 records is timed too.
    store::ScrollPage out;
    if (core::Error err = store::DecodeScrollReply(body, out); err || out.Points.size() != 256) std::abort();
    benchmark::DoNotOptimize(out.Points.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ScrollPage_ondemand)->Unit(benchmark::kMicrosecond);

void BM_ScrollPage_decoder(benchmark::State& state) {
  const std::string& body = scrollPage();
  for (auto _ : state) {
    store::ScrollPage out;
    if (core::Error err = store::DecodeScrollReplyReference(body, out); err || out.Points.size() != 256) std::abort();
    benchmark::DoNotOptimize(out.Points.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ScrollPage_decoder)->Unit(benchmark::kMicrosecond);

void BM_ScrollPage_simdjson(benchmark::State& state) {
  std::string body = heldBody(scrollPage());
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::vector<std::vector<float>> vectors;
    simdjson::ondemand::document doc;
    if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity())).get(doc)) std::abort();
    simdjson::ondemand::array points;
    // Only this path is followed; the next_page_offset and status after the points are not looked
    // up.
    if (doc["result"]["points"].get_array().get(points)) std::abort();
    for (auto point : points) {
      simdjson::ondemand::array vec;
      // Looking up "vector" skips the payload without decoding its strings, so this run does less
      // work per point than one that fills records.
      if (point["vector"].get_array().get(vec)) std::abort();
      auto& v = vectors.emplace_back();
      v.reserve(kDim);
      for (auto x : vec) {
        double d = 0;
        if (x.get_double().get(d)) std::abort();
        v.push_back(static_cast<float>(d));
      }
    }
    if (vectors.size() != 256) std::abort();
    benchmark::DoNotOptimize(vectors.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ScrollPage_simdjson)->Unit(benchmark::kMicrosecond);

void BM_ScrollPage_simdjson_dom(benchmark::State& state) {
  std::string body = heldBody(scrollPage());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The element points into the parser's own storage, which the next parse overwrites, so it is
    // good for one round only.
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size(), false).get(root)) std::abort();
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetLabel(std::string(simdjson::get_active_implementation()->name()));
}
BENCHMARK(BM_ScrollPage_simdjson_dom)->Unit(benchmark::kMicrosecond);

}  // namespace
