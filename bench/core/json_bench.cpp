// Throughput of core::json on a document shaped like a large document
// manifest: 20,000 records of about ten string, integer, time and list fields.
// simdjson's DOM parse of the same text runs beside the tree decoding
// (UnmarshalValue) as the yardstick:
//
//   build/bench/core/bench_json --benchmark_filter='Unmarshal|Validate|simdjson' --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/time.h"

namespace {

// Times writing, validating and reading one generated manifest, as typed records and as a generic
// tree. The Record specializations tie the structs to their JSON keys; sampleManifest builds the
// data once and sampleText keeps its compact JSON, which the reading benchmarks take as input. All
// benchmarks share these two constants, so a change to the data or to Marshal's output moves every
// figure. Setup stays outside the timed loops, and rates are in bytes of JSON text, which lets the
// reading paths be compared directly.
struct Entry {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  vemo::core::Time Modified;
  std::string SHA256;
  int ChunkCount = 0;
  std::vector<std::string> Tags;
  std::string MediaType;
  std::string Source;
  std::string Status;
  double Score = 0;
};

struct Manifest {
  int Version = 0;
  std::string Generated;
  std::vector<Entry> Entries;
  // An ordered map iterates by key, so "host" comes before "library" whatever the insertion order.
  std::map<std::string, std::string> Meta;
};

}  // namespace

// The specialization stands outside the unnamed namespace because C++ requires it in a namespace
// that encloses the primary template. It must also come before the first use that would
// instantiate Record<Entry>. Each key is paired with a member pointer, so renaming a key here
// changes the sample text and its size.
template <>
struct vemo::core::json::Record<Entry> {
  static constexpr std::string_view Name = "Entry";
  static auto Fields() {
    return std::tuple{Field("path", &Entry::Path),
                      Field("name", &Entry::Name),
                      Field("size", &Entry::Size),
                      Field("modified", &Entry::Modified),
                      Field("sha256", &Entry::SHA256),
                      Field("chunk_count", &Entry::ChunkCount),
                      Field("tags", &Entry::Tags, OmitEmpty),
                      Field("media_type", &Entry::MediaType),
                      Field("source", &Entry::Source),
                      Field("status", &Entry::Status),
                      Field("score", &Entry::Score)};
  }
};

template <>
struct vemo::core::json::Record<Manifest> {
  static constexpr std::string_view Name = "Manifest";
  static auto Fields() {
    return std::tuple{Field("version", &Manifest::Version), Field("generated", &Manifest::Generated),
                      Field("entries", &Manifest::Entries), Field("meta", &Manifest::Meta)};
  }
};

namespace {

namespace json = vemo::core::json;

// The static local is built on the first call and shared afterwards, so callers must treat it as
// read-only. They fetch it before their timed loop, which keeps the building of 20,000 entries out
// of the figures.
const Manifest& sampleManifest() {
  static const Manifest m = [] {
    Manifest m;
    m.Version = 3;
    m.Generated = "2026-03-07T09:05:29.5Z";
    m.Meta = {{"host", "desk-01"}, {"library", "Dokumente"}};
    // A fixed seed gives the same document on every run, so results can be compared. It must not
    // be zero, since shifts and XORs of zero stay zero. Entries draw from one sequence, so adding
    // or moving a rnd() call changes the values that follow.
    uint64_t x = 88172645463325252ULL;
    auto rnd = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 20000; ++i) {
      Entry e;
      // The literal is split after \xBC because a hex escape takes every hex digit that follows:
      // the "b" of "ber" and the "f" of "fungen" would otherwise join the escape.
      e.Name = "Bericht " + std::to_string(i) +
               " \xC3\xBC"
               "ber Pr\xC3\xBC"
               "fungen & Ma\xC3\x9Fnahmen.pdf";
      // The six backslashes in each path must be escaped in JSON, so writers and readers both do
      // escape work on this field.
      e.Path = "C:\\Users\\anna\\Documents\\Projekte\\" + std::to_string(i % 97) + "\\" + e.Name;
      e.Size = static_cast<int64_t>(rnd() % 50000000);
      // Odd entries carry a fraction of a second and even ones do not, so both forms of time are
      // covered. Entry 5 gets month 12, day 15, second 5 and 123456789 nanoseconds.
      e.Modified = vemo::core::Date(2025, 10 + i % 3, 10 + i % 10, 8, 15, i % 60, 123456789 * (i % 2),
                                    vemo::core::Location::Fixed("", 3600));
      // Random digits of the length of a SHA-256 in hex; they are not the hash of anything.
      for (int k = 0; k < 64; ++k) e.SHA256 += hex[rnd() % 16];
      e.ChunkCount = static_cast<int>(rnd() % 400);
      // Entries get 0 to 3 tags in turn: entry 6 has two, entry 8 none. OmitEmpty applies to the
      // 5,000 entries without tags.
      for (int k = 0; k < static_cast<int>(i % 4); ++k) e.Tags.push_back("tag-" + std::to_string(rnd() % 50));
      e.MediaType = i % 2 ? "application/pdf" : "text/plain; charset=utf-8";
      e.Source = "folder-" + std::to_string(i % 5);
      e.Status = i % 7 ? "indexed" : "skipped";
      // Scores run from 0 to 99.999 in steps of 0.001. Most, such as 12.345, have no exact binary
      // value, so number conversion gets realistic work.
      e.Score = static_cast<double>(rnd() % 100000) / 1000.0;
      m.Entries.push_back(std::move(e));
    }
    return m;
  }();
  return m;
}

const std::string& sampleText() {
  static const std::string s = json::Marshal(sampleManifest()).value();
  return s;
}

void BM_Marshal(benchmark::State& state) {
  const Manifest& m = sampleManifest();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Marshal(m);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Marshal)->Unit(benchmark::kMillisecond);

// The rate counts the added white space as output too, so compare this with BM_Marshal by time
// rather than by bytes per second.
void BM_MarshalIndent(benchmark::State& state) {
  const Manifest& m = sampleManifest();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::MarshalIndent(m);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalIndent)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  const std::string& s = sampleText();
  for (auto _ : state) benchmark::DoNotOptimize(json::Validate(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRecords(benchmark::State& state) {
  const std::string& s = sampleText();
  for (auto _ : state) {
    // Declared inside the loop so that each iteration decodes into an empty manifest; freeing it
    // is timed as well.
    Manifest m;
    auto err = json::Unmarshal(s, m);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_UnmarshalRecords)->Unit(benchmark::kMillisecond);

void BM_UnmarshalValue(benchmark::State& state) {
  const std::string& s = sampleText();
  for (auto _ : state) {
    // Freeing the tree falls within the iteration, which is why the copy benchmark below frees its
    // copy there too.
    json::Value v;
    auto err = json::Unmarshal(s, v);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_UnmarshalValue)->Unit(benchmark::kMillisecond);

// simdjson's DOM parse alone (runtime-chosen kernel): a tree, no copies.
void BM_UnmarshalValue_simdjson_dom(benchmark::State& state) {
  std::string s = sampleText();
  // The parser may read up to SIMDJSON_PADDING bytes past the end of the text. The false passed to
  // parse stops it from making its own padded copy, so this spare capacity must be reserved first.
  s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
  // One parser serves all iterations and keeps its buffers between them. The root element refers
  // to memory the parser owns and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    // get returns an error code, where zero means success.
    if (parser.parse(s.data(), s.size(), false).get(root)) state.SkipWithError("simdjson refused the text");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  // The label names the kernel in use, since the figure depends on what the CPU supports.
  state.SetLabel(std::string(simdjson::get_active_implementation()->name()));
}
BENCHMARK(BM_UnmarshalValue_simdjson_dom)->Unit(benchmark::kMillisecond);

// Copying the decoded tree and freeing the copy: the least any decoding into
// json::Value can cost, since it makes and frees the same strings and
// containers and reads the text besides. Set beside simdjson_dom, it shows
// how close the tree's own representation lets UnmarshalValue come.
void BM_UnmarshalValue_copy_floor(benchmark::State& state) {
  json::Value decoded;
  if (auto err = json::Unmarshal(sampleText(), decoded)) state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    json::Value copy = decoded;
    benchmark::DoNotOptimize(copy);
  }
  // No text is read in the loop; counting its size puts the rate on the same scale as
  // BM_UnmarshalValue.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sampleText().size()));
}
BENCHMARK(BM_UnmarshalValue_copy_floor)->Unit(benchmark::kMillisecond);

// Writes the same content as BM_Marshal but from the generic tree, so the two show what typed
// records gain or cost.
void BM_MarshalValue(benchmark::State& state) {
  json::Value v;
  (void)json::Unmarshal(sampleText(), v);
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Marshal(v);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalValue)->Unit(benchmark::kMillisecond);

}  // namespace
