// The on-demand readers' number parsing and key matching against the
// Go-compatible decoder's.
#include "internal/core/json_ondemand.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vemo::core::json::ondemand {
namespace {

// A literal read by ParseNumber and by the decoder's Go ParseFloat: both
// refuse it or both give the same bits.
void expectSameFloat32(const std::string& lit) {
  float want = 0;
  bool wantOK = json::detail::ParseFloat32(lit, want);
  float got = 0;
  bool gotOK = ParseNumber(lit, got);
  EXPECT_EQ(gotOK, wantOK) << lit;
  if (gotOK && wantOK) {
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << lit;
  }
}
void expectSameFloat64(const std::string& lit) {
  double want = 0;
  bool wantOK = json::detail::ParseFloat64(lit, want);
  double got = 0;
  bool gotOK = ParseNumber(lit, got);
  EXPECT_EQ(gotOK, wantOK) << lit;
  if (gotOK && wantOK) {
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << lit;
  }
}

TEST(OnDemandNumber, EdgeLiteralsReadAsGoReadsThem) {
  const std::vector<std::string> literals = {
      "0", "-0", "0.0", "-0.0e5", "1", "-1", "0.1", "1e0", "1E+2", "1e-2", "2.5e-8", "123456789", "16777216",
      "16777217",  // tie between two floats: to even
      "16777219", "1.6777217e7", "3.4028235e38", "3.4028236e38", "3.5e38", "-3.5e38", "1e39", "1e-45", "1e-46",
      "1.17549435e-38", "1.1754942e-38", "9007199254740993", "18446744073709551616", "1e22", "1e23", "1e-22",
      "1e-23", "0.000000000000000000000000000001", "12345678901234567890123", "4.9e-324", "1e-400", "1e400",
      "1.7976931348623157e308", "1.7976931348623159e308", "0.30000000000000004", "100000000000000000000000",
  };
  for (const auto& lit : literals) {
    expectSameFloat32(lit);
    expectSameFloat64(lit);
  }
}

TEST(OnDemandNumber, TextThatIsNotAJSONNumberIsRefused) {
  for (std::string bad : {"", "-", "+1", "01", "-01", "1.", ".5", "1e", "1e+", "1.e5", "0x1", "1_0", "inf", "nan",
                          "Infinity", "1 2", "1,", "--1", "1.5.5", "1e5e5", "\xef\xbc\x91"}) {
    float f = 0;
    double d = 0;
    EXPECT_FALSE(ParseNumber(bad, f)) << bad;
    EXPECT_FALSE(ParseNumber(bad, d)) << bad;
  }
  // simdjson's raw token carries the space up to the next token.
  float f = 0;
  EXPECT_TRUE(ParseNumber("1.5 \n\t", f));
  EXPECT_EQ(f, 1.5f);
}

// Literals on which rounding to double first lands exactly on a tie between
// two floats although the number is not the tie: the float must still be the
// number's nearest.
TEST(OnDemandNumber, ADoubleOnAFloatTieIsNotRoundedTwice) {
  std::mt19937 rng(7);
  int found = 0;
  for (int i = 0; i < 200000 && found < 20; ++i) {
    float lo = std::bit_cast<float>(static_cast<uint32_t>(0x3f800000u + rng() % 0x01000000u));
    double tie = (static_cast<double>(lo) + static_cast<double>(std::nextafter(lo, 2.0f))) / 2;
    // The tie cut to 16 significant digits, on either side.
    for (int digits : {15, 16}) {
      std::string lit = fmt::format("{:.{}e}", tie, digits - 1);
      double d = 0;
      std::from_chars(lit.data(), lit.data() + lit.size(), d);
      if (d != tie) continue;  // a tie has 25 bits: never 16 digits or fewer
      ++found;
      expectSameFloat32(lit);
    }
  }
  EXPECT_GT(found, 0) << "no literal that rounds onto a tie was found";
}

// Literals a few units of their last digit from a tie between two floats,
// at the magnitudes of vector elements: the float is the number's nearest on
// either side of the tie, however close the double product lands to it.
TEST(OnDemandNumber, LiteralsBesideAFloatTieRoundToTheNearest) {
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // A float between about 2^-10 and 1, and the tie above it.
    float lo = std::bit_cast<float>(static_cast<uint32_t>(0x3a800000u + rng() % 0x05000000u));
    double tie = (static_cast<double>(lo) + static_cast<double>(std::nextafter(lo, 2.0f))) / 2;
    for (int digits : {9, 12, 15, 16}) {
      std::string lit = fmt::format("{:.{}e}", tie, digits - 1);
      // Step the last digit of the mantissa down and up.
      const size_t e = lit.find('e');
      for (int step : {-3, -1, 0, 1, 3}) {
        std::string nudged = lit;
        int last = nudged[e - 1] - '0' + step;
        if (last < 0 || last > 9) continue;
        nudged[e - 1] = static_cast<char>('0' + last);
        expectSameFloat32(nudged);
        expectSameFloat32("-" + nudged);
      }
    }
  }
}

TEST(OnDemandNumber, RandomLiteralsReadAsGoReadsThem) {
  std::mt19937_64 rng(41);
  char buf[64];
  for (int i = 0; i < 100000; ++i) {
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    expectSameFloat32(std::string(buf, r.ptr));
    expectSameFloat64(std::string(buf, r.ptr));
    // Short decimals of every magnitude a vector carries.
    std::string lit = fmt::format("{}{}.{}e{}", rng() % 2 ? "-" : "", rng() % 10, rng() % 100000000,
                                  static_cast<int>(rng() % 90) - 45);
    expectSameFloat32(lit);
    expectSameFloat64(lit);
    // Digit runs of every length around the eight read at once, and past
    // the nineteen a mantissa holds.
    auto digitRun = [&](size_t n) {
      std::string d;
      for (size_t k = 0; k < n; ++k) d += static_cast<char>('0' + rng() % 10);
      return d;
    };
    std::string whole = digitRun(1 + rng() % 26);
    if (whole.size() > 1 && whole[0] == '0') whole[0] = '7';
    lit = whole + "." + digitRun(1 + rng() % 26);
    if (rng() % 2) lit += fmt::format("e-{}", rng() % 40);
    expectSameFloat32(lit);
    expectSameFloat64(lit);
  }
}

TEST(OnDemandKeys, KeysGoCouldMatchByFoldingAreRefused) {
  constexpr std::string_view fields[] = {"points", "next_page_offset"};
  EXPECT_EQ(MatchField("points", fields), 0);
  EXPECT_EQ(MatchField("next_page_offset", fields), 1);
  EXPECT_EQ(MatchField("status", fields), kSkipField);
  EXPECT_EQ(MatchField("point", fields), kSkipField);
  EXPECT_EQ(MatchField("", fields), kSkipField);
  EXPECT_EQ(MatchField("Points", fields), kRefuseField);
  EXPECT_EQ(MatchField("NEXT_PAGE_OFFSET", fields), kRefuseField);
  EXPECT_EQ(MatchField("point\xc5\xbf", fields), kRefuseField);  // ſ folds to s
  EXPECT_EQ(MatchField("\xc3\xa9", fields), kRefuseField);
}

// The small stack the deep-nesting test skips on. AddressSanitizer gives
// every local of a frame its own red zones: a level of the skip then takes
// about 7 KiB instead of a few hundred bytes, so its bounded depth needs
// 2 MiB. 4 MiB still overflows many times over on 9,000 unbounded levels.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 4 << 20;
#else
constexpr size_t kSmallStack = 256 << 10;
#endif

// An unknown member nested 9,000 deep (the decoder takes up to 10,000) is
// skipped on a thread with a small stack (256 KiB in a plain build): the
// reader refuses it past its own depth, for the decoder to read, instead of
// recursing off the stack.
TEST(OnDemandSkip, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  struct run {
    std::string body;
    bool parsed = true;
    int members = 0;
    static void* go(void* arg) {
      auto* r = static_cast<run*>(arg);
      r->parsed = ParseObject(r->body, [&](std::string_view, OnDemandValue v) {
        ++r->members;
        return Skip(v);
      });
      return nullptr;
    }
  };
  const auto skipOnSmallStack = [](std::string body) {
    run r{std::move(body)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStack);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, &attr, &run::go, &r), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return r;
  };
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    std::string deep = R"({"x":)";
    for (int i = 0; i < 9000; ++i) deep += open;
    deep += "1";
    for (int i = 0; i < 9000; ++i) deep += close;
    deep += "}";
    run r = skipOnSmallStack(deep);
    EXPECT_FALSE(r.parsed) << open;
    EXPECT_EQ(r.members, 1);
  }
  // Nesting within the bound is skipped as before.
  std::string shallow = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"y":{"a":{"b":[1,{"c":null}]}}})";
  run r = skipOnSmallStack(shallow);
  EXPECT_TRUE(r.parsed);
  EXPECT_EQ(r.members, 2);
}

}  // namespace
}  // namespace vemo::core::json::ondemand
