// Canonical NFC normalisation beside ICU's normalizeUTF8 on the same inputs,
// in one run: throughput on already-normal and decomposed text, the cost of
// short strings, and the cost per byte from 1 KiB to 64 MiB. Each benchmark
// first checks that both give the same bytes and fails if they do not.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/core/nfc.h"

namespace {

using vemo::bench::FillTo;

constexpr size_t kKiB = 1 << 10;
constexpr size_t kMiB = 1 << 20;

// Already NFC: й and ё decompose and compose again.
constexpr std::string_view kCyrillic = "Съешь же ещё этих мягких французских булок, да выпей чаю. Йошкар-Ола. ";
// Decomposed accents: every one composes.
constexpr std::string_view kDecomposedLatin =
    "Cafe\u0301 cre\u0300me bru\u0302le\u0301e, Ma\u0308dchen, Sa\u0303o Paulo, nin\u0303o. ";
// A passage of French prose, already NFC: four of these make 1,968 bytes.
constexpr std::string_view kFrench =
    "Le système d'indexation lit chaque document, découpe le texte en passages et calcule pour chacun une "
    "représentation vectorielle. Lorsqu'une question arrive, les passages les plus proches sont retrouvés, "
    "puis la réponse est rédigée à partir d'eux, avec des références précises à la source. Les fichiers "
    "modifiés après la dernière indexation sont relus ; ceux qui ont été supprimés disparaissent de l'index. "
    "Une note rédigée à la main compte autant qu'un fichier importé. ";
// Other scripts, already NFC, each one mebibyte in the benchmarks.
constexpr std::pair<const char*, std::string_view> kScripts[] = {
    {"vietnamese", "Tiếng Việt là ngôn ngữ của người Việt và là ngôn ngữ chính thức tại Việt Nam. "},
    {"hindi", "हिन्दी विश्व की एक प्रमुख भाषा है एवं भारत की राजभाषा है। "},
    {"korean", "한국어는 대한민국과 조선민주주의인민공화국의 공용어이다. "},
    {"greek", "Η ελληνική γλώσσα ανήκει στην ινδοευρωπαϊκή οικογένεια. "},
    {"japanese", "日本語は、主に日本で使われている言語である。ひらがなとカタカナ。"},
};
// A 61-byte title.
constexpr std::string_view kTitle = "Überblick: Änderungen an den Zugriffsrechten für Ordner v2";

// Documentation-like text: ASCII prose with an accented word or a typographic
// character now and then (about one in fifty words).
std::string documentation(size_t size) {
  static const std::vector<std::string_view> words = {
      "the",     "index",   "returns", "a",         "passage", "for",     "each",   "query",   "and",
      "file",    "is",      "read",    "when",      "server",  "starts",  "with",   "options", "of",
      "config",  "path",    "to",      "folder",    "will",    "be",      "used",   "by",      "default",
      "request", "timeout", "value",   "(seconds)", "see",     "section", "below",  "in",      "order",
      "--flag",  "error:",  "field",   "name",      "list",    "string",  "number", "true,",   "false.",
  };
  static const std::vector<std::string_view> accented = {"café", "naïve", "Zürich", "résumé",  "—", "“quoted”",
                                                         "→",    "São",   "Ørsted", "fiancée", "…", "Škoda"};
  std::mt19937 rng(16);
  std::string out;
  out.reserve(size + 64);
  size_t line = 0;
  while (out.size() < size) {
    const std::string_view w = rng() % 50 == 0 ? accented[rng() % accented.size()] : words[rng() % words.size()];
    out += w;
    line += w.size() + 1;
    if (line > 90) {
      out += '\n';
      line = 0;
    } else {
      out += ' ';
    }
  }
  while (out.size() > size) out.pop_back();
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) != 0) out.pop_back();  // whole code points
  return out;
}

std::string icuNFC(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, err);
  if (U_FAILURE(err)) out = "ICU failed";
  return out;
}

std::string oursNFC(std::string_view text) { return vemo::core::canonicalNFCString(text); }

// The inputs, each made once on first use.
const std::string& input(const std::string& name, const std::function<std::string()>& make) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it == made.end()) it = made.emplace(name, make()).first;
  return it->second;
}

// Page faults this thread has taken so far.
long minorFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

void run(benchmark::State& state, const std::string& text, std::string (*normalize)(std::string_view)) {
  if (oursNFC(text) != icuNFC(text)) {
    state.SkipWithError("the two normalisers disagree on this input");
    return;
  }
  const long faultsBefore = minorFaults();
  for (auto _ : state) benchmark::DoNotOptimize(normalize(text));
  const double bytes = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Time per input byte.
  state.counters["per_byte"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Pages of the output that came fresh from the kernel on each call: when
  // the allocator hands out new pages for every result, their faults, not
  // the normalisation, set the cost per byte (the same for both
  // normalisers, which each return a new string).
  state.counters["faults_per_call"] =
      benchmark::Counter(static_cast<double>(minorFaults() - faultsBefore), benchmark::Counter::kAvgIterations);
}

struct Input {
  std::string name;
  std::function<std::string()> make;
  bool shortText;
};

void registerAll() {
  std::vector<Input> inputs = {
      {"cyrillic_nfc_1MiB", [] { return FillTo("", kCyrillic, "", kMiB); }, false},
      {"decomposed_latin_1MiB", [] { return FillTo("", kDecomposedLatin, "", kMiB); }, false},
      {"cyrillic_nfc_16MiB", [] { return FillTo("", kCyrillic, "", 16 * kMiB); }, false},
      {"documentation_10MB", [] { return documentation(10'000'000); }, false},
      {"passage_2KB", [] { return FillTo("", kFrench, "", 2048); }, true},
      {"title_61B", [] { return std::string(kTitle); }, true},
  };
  for (const auto& [script, unit] : kScripts) {
    inputs.push_back({std::string(script) + "_nfc_1MiB", [unit] { return FillTo("", unit, "", kMiB); }, false});
  }
  const std::pair<const char*, std::string (*)(std::string_view)> impls[] = {{"ours", oursNFC}, {"icu", icuNFC}};
  for (const Input& in : inputs) {
    for (const auto& [implName, impl] : impls) {
      const std::string name = "NFC/" + in.name + "/" + implName;
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(), [in, impl](benchmark::State& state) { run(state, input(in.name, in.make), impl); });
      b->Unit(in.shortText ? benchmark::kNanosecond : benchmark::kMillisecond);
    }
  }
  // Cost per byte at each size, for text that needs no change and for text
  // that changes every few characters.
  const std::pair<const char*, std::string_view> units[] = {{"cyrillic_nfc", kCyrillic},
                                                            {"decomposed_latin", kDecomposedLatin}};
  for (const auto& [unitName, unit] : units) {
    for (size_t size = kKiB; size <= 64 * kMiB; size *= 4) {
      for (const auto& [implName, impl] : impls) {
        const std::string key = std::string(unitName) + "_" + std::to_string(size);
        const std::string name = "NFCSize/" + std::string(unitName) + "/" + std::to_string(size) + "/" + implName;
        benchmark::RegisterBenchmark(name.c_str(), [key, unit, size, impl](benchmark::State& state) {
          run(state, input(key, [unit, size] { return FillTo("", unit, "", size); }), impl);
        })->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

// The same sweep over text that needs no change, without an output string:
// the rvalue overload hands the caller's buffer back, and ICU's counterpart
// is its check isNormalizedUTF8. This is the cost of the pass itself, apart
// from allocating and filling a copy (whose page faults grow the per-byte
// cost once a fresh block comes from the kernel on every call).
void inPlace(benchmark::State& state, size_t size, bool ours) {
  std::string text = input("cyrillic_nfc_" + std::to_string(size), [size] { return FillTo("", kCyrillic, "", size); });
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (!nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), err)) {
    state.SkipWithError("ICU does not take the text for NFC");
    return;
  }
  const char* buffer = text.data();
  bool sameBuffer = true;
  for (auto _ : state) {
    if (ours) {
      text = vemo::core::canonicalNFCString(std::move(text));
      sameBuffer = sameBuffer && text.data() == buffer;
      benchmark::DoNotOptimize(text.data());
    } else {
      benchmark::DoNotOptimize(
          nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), err));
    }
  }
  if (!sameBuffer) state.SkipWithError("the text did not come back in its own buffer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["per_byte"] = benchmark::Counter(
      static_cast<double>(text.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void registerInPlace() {
  for (size_t size = kKiB; size <= 64 * kMiB; size *= 4) {
    for (bool ours : {true, false}) {
      const std::string name =
          "NFCSizeNoCopy/cyrillic_nfc/" + std::to_string(size) + (ours ? "/ours_rvalue" : "/icu_is_normalized");
      benchmark::RegisterBenchmark(name.c_str(), [size, ours](benchmark::State& state) {
        inPlace(state, size, ours);
      })->Unit(benchmark::kMicrosecond);
    }
  }
}

const bool registered = (registerAll(), registerInPlace(), true);

}  // namespace
