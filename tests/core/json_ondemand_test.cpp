// The on-demand readers' number parsing and key matching against the
// Go-compatible decoder's.
#include "internal/core/json_ondemand.h"

#include "internal/core/json_float32.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vemo::core::json::ondemand {
namespace {

// Reads a float array with ReadFloat32s from a body {"v":<array>}: nullopt
// when the reader refuses it.
std::optional<std::vector<float>> readFloats(std::string_view array) {
  std::string body = fmt::format(R"({{"v":{}}})", array);
  std::vector<float> out;
  bool ok = ParseObject(body, [&](std::string_view, OnDemandValue v) { return ReadFloat32s(v, out); });
  if (!ok) return std::nullopt;
  return out;
}

// Room after a literal for the readers that take 16 bytes and more at once.
const std::string kRoom(24, ' ');

// A literal read by ParseNumber and by the decoder's Go ParseFloat: both
// refuse it or both give the same bits. It is read alone, with room after
// it, and as the elements of an array.
void expectSameFloat32(const std::string& lit) {
  float want = 0;
  bool wantOK = json::detail::ParseFloat32(lit, want);
  for (const std::string& token : {lit, lit + kRoom}) {
    float got = 0;
    bool gotOK = ParseNumber(token, got);
    EXPECT_EQ(gotOK, wantOK) << lit << " with " << token.size() - lit.size() << " spaces after it";
    if (gotOK && wantOK) {
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << lit;
    }
  }
  auto got = readFloats("[" + lit + "," + lit + kRoom + "]");
  EXPECT_EQ(got.has_value(), wantOK) << "[" << lit << "]";
  if (got && wantOK) {
    ASSERT_EQ(got->size(), 2u) << lit;
    EXPECT_EQ(std::bit_cast<uint32_t>((*got)[0]), std::bit_cast<uint32_t>(want)) << "[" << lit << "]";
    EXPECT_EQ(std::bit_cast<uint32_t>((*got)[1]), std::bit_cast<uint32_t>(want)) << "[" << lit << "]";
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
      "0",
      "-0",
      "0.0",
      "-0.0e5",
      "1",
      "-1",
      "0.1",
      "1e0",
      "1E+2",
      "1e-2",
      "2.5e-8",
      "123456789",
      "16777216",
      "16777217",  // tie between two floats: to even
      "16777219",
      "1.6777217e7",
      "3.4028235e38",
      "3.4028236e38",
      "3.5e38",
      "-3.5e38",
      "1e39",
      "1e-45",
      "1e-46",
      "1.17549435e-38",
      "1.1754942e-38",
      "9007199254740993",
      "18446744073709551616",
      "1e22",
      "1e23",
      "1e-22",
      "1e-23",
      "0.000000000000000000000000000001",
      "12345678901234567890123",
      "4.9e-324",
      "1e-400",
      "1e400",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "0.30000000000000004",
      "100000000000000000000000",
  };
  for (const auto& lit : literals) {
    expectSameFloat32(lit);
    expectSameFloat64(lit);
  }
}

TEST(OnDemandNumber, TextThatIsNotAJSONNumberIsRefused) {
  for (std::string bad : {"",    "-",   "+1",  "01",       "-01", "1.", ".5",  "1e",    "1e+",   "1.e5",        "0x1",
                          "1_0", "inf", "nan", "Infinity", "1 2", "1,", "--1", "1.5.5", "1e5e5", "\xef\xbc\x91"}) {
    float f = 0;
    double d = 0;
    EXPECT_FALSE(ParseNumber(bad, f)) << bad;
    EXPECT_FALSE(ParseNumber(bad, d)) << bad;
    EXPECT_FALSE(ParseNumber(bad + kRoom, f)) << bad;
    EXPECT_FALSE(readFloats("[" + bad + ",0.5" + kRoom + "]")) << bad;
  }
  // Literals of the vector elements' shape, wrong in one place.
  for (std::string bad : {"00.5", "-01.25", "00", "-00", "0.", "-0.e1", "0.5e", "0.5e+", "-0.5E-", "0.5.5", "0.5x", "-",
                          "-.5", "0.5e1.5", "0..5", "0.1234567890123456789e+x"}) {
    float f = 0;
    EXPECT_FALSE(ParseNumber(bad + kRoom, f)) << bad;
    EXPECT_FALSE(readFloats("[" + bad + "," + bad + kRoom + "]")) << bad;
    EXPECT_FALSE(readFloats("[0.5," + bad + kRoom + "]")) << bad;
  }
  // simdjson's raw token carries the space up to the next token.
  float f = 0;
  EXPECT_TRUE(ParseNumber("1.5 \n\t", f));
  EXPECT_EQ(f, 1.5f);
}

// Float32 literals where a shortcut would go wrong: ties between two floats
// (to even) and literals a unit of their last digit beside them, in the
// exponent form a reply writes; the largest mantissas of 9 to 15 digits;
// the float range's ends and subnormals; exponents at the ends of the
// powers of ten kept as doubles; signed zeros; one and two whole digits.
TEST(OnDemandNumber, HardFloat32LiteralsReadAsGoReadsThem) {
  const std::vector<std::string> literals = {
      // 2^24 + 1 and 2^24 + 3: ties, to 2^24 and 2^24 + 4.
      "1.6777217e7",
      "1.6777219e7",
      "1.6777216e7",
      "1.6777218e7",
      "1.67772170e+7",
      "1.6777217000001e7",
      "1.6777216999999e7",
      "16.777217e6",
      "-1.6777217e7",
      // 8388608.5 and 8388609.5: ties between floats one apart; 1048576.0625
      // and 0.5 + 2^-25 at finer spacings.
      "8.3886085e6",
      "8.3886095e6",
      "8.3886085000001e6",
      "8.3886084999999e6",
      "1.0485760625e6",
      "1.0485761875e6",
      "5.0000002980232e-1",
      "0.50000002980232",
      "0.50000005960464",
      // The largest mantissas the shape takes.
      "9.99999999",
      "0.999999999",
      "99.9999999",
      "0.9999999999999",
      "9.9999999999999",
      "99.999999999999",
      "0.0000000000001",
      "-99.999999999999e-38",
      "3.40282346e38",
      "3.4028234663852886e38",
      "3.4028235e38",
      "3.4028235677973366e38",
      "3.4028236e38",
      "3.40282357e38",
      "34.028235e37",
      "1.70141183e38",
      // The bottom of the float range.
      "1.17549435e-38",
      "1.1754942e-38",
      "1.17549421e-38",
      "1.4e-45",
      "1e-45",
      "7.0064923e-46",
      "7.006492321624e-46",
      "7.0064924e-46",
      "3e-46",
      "2.8e-45",
      "0.0000001e-38",
      // Beside the subnormal ties 2^-150 and 3 * 2^-150, closer than a double
      // tells apart at that magnitude.
      "7.006492321624085354e-46",
      "7.006492321624085355e-46",
      "2.101947696487225606e-45",
      "2.101947696487225607e-45",
      // Long literals whose product of doubles lands on a tie or one unit of
      // the double beside it, on the wrong side of it.
      "2.37403599001595467e-08",
      "2.6246108307687261e+22",
      "1.44537044176101316e-32",
      "2.06208847052800000e+12",
      "5.683554473334249804e-18",
      "4.143748037948528455e-25",
      // Exponents where the powers of ten kept as doubles end (10^-64 and
      // 10^64 after the sixteen fraction digits are counted).
      "1.5e-48",
      "1.5e-49",
      "15.0e-49",
      "1.5e80",
      "1.5e81",
      "0.0e-49",
      "0.0e81",
      "0.0e+99999",
      "0.0e-99999",
      "1e38",
      "1e39",
      "9.9e37",
      // Zeros.
      "0",
      "-0",
      "0.0",
      "-0.0",
      "-0.0000000000000",
      "-0e5",
      "-0.0e-5",
      "0e-400",
      // One and two whole digits, with and without a fraction or exponent.
      "7",
      "-7",
      "42",
      "-42",
      "9.5",
      "10.25",
      "-10.25e3",
      "99e-2",
      "5e0",
      "5E+0",
      "5e-0",
  };
  for (const auto& lit : literals) expectSameFloat32(lit);
}

// A float slice takes numbers and nulls between commas, with JSON space
// around them, and nothing else; each case is also read after a run of
// elements long enough for the readers that take 16 bytes and more at once.
TEST(OnDemandFloatArray, NumbersAndNullsOnly) {
  struct Case {
    std::string elements;  // between the brackets
    std::optional<std::vector<float>> want;
  };
  const std::vector<Case> cases = {
      {"", std::vector<float>{}},
      {" \n ", std::vector<float>{}},
      {"null", std::vector<float>{0}},
      {"0.5,null,-1.25e1", std::vector<float>{0.5f, 0, -12.5f}},
      {" 0.5 ,\tnull\r,\n-1.25e1 ", std::vector<float>{0.5f, 0, -12.5f}},
      {"nul", std::nullopt},
      {"nulx", std::nullopt},
      {"nullx", std::nullopt},
      {"null null", std::nullopt},
      {"Null", std::nullopt},
      {"0.5,", std::nullopt},
      {",0.5", std::nullopt},
      {"0.5,,1", std::nullopt},
      {"0.5 1", std::nullopt},
      {"0.5-1", std::nullopt},
      {"\"0.5\"", std::nullopt},
      {"[0.5]", std::nullopt},
      {"true", std::nullopt},
      {"0.5,{}", std::nullopt},
  };
  auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
    return out;
  };
  std::string run;
  std::vector<float> runValues;
  for (int i = 0; i < 8; ++i) {
    const std::string lit = fmt::format("0.12345678{}", i);
    run += lit + ",";
    float f = 0;
    std::from_chars(lit.data(), lit.data() + lit.size(), f);
    runValues.push_back(f);
  }
  for (const auto& tc : cases) {
    const bool empty = tc.elements.find_first_not_of(" \n") == std::string::npos;
    for (bool longer : {false, true}) {
      // After the run an empty case would leave a trailing comma: the run ends without one.
      const std::string before = longer ? (empty ? run.substr(0, run.size() - 1) : run) : "";
      const std::string array = "[" + before + tc.elements + "]";
      auto got = readFloats(array);
      ASSERT_EQ(got.has_value(), tc.want.has_value()) << array;
      if (!got) continue;
      std::vector<float> want = longer ? runValues : std::vector<float>{};
      want.insert(want.end(), tc.want->begin(), tc.want->end());
      EXPECT_EQ(bits(*got), bits(want)) << array;
    }
  }
}

// The powers of ten the fast conversion multiplies by are the doubles
// nearest to them, as its error bound assumes.
TEST(OnDemandNumber, PowersOfTenAreTheNearestDoubles) {
  for (int e = json::detail::kNearPow10Min; e <= json::detail::kNearPow10Max; ++e) {
    const std::string lit = fmt::format("1e{}", e);
    double want = 0;
    std::from_chars(lit.data(), lit.data() + lit.size(), want);
    EXPECT_EQ(json::detail::kNearPow10[e - json::detail::kNearPow10Min], want) << lit;
  }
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

// Millions of float32 literals read as the elements of long arrays, each
// compared bit for bit with Go's ParseFloat(s, 32) as the decoder gives it:
// every float's shortest form, elements of unit vectors in the forms replies
// write, random decimals of the vector elements' shape at every exponent,
// and literals of 9 to 15 digits a unit of the last digit from a tie between
// two floats.
TEST(OnDemandNumber, MillionsOfFloat32LiteralsReadAsGoReadsThem) {
  std::mt19937_64 rng(2026);
  std::normal_distribution<float> normal(0, 1);
  char buf[64];
  auto shortest = [&](float f) {
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
  };
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t k = 0; k < n; ++k) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  using Generator = std::function<std::string()>;
  const std::vector<std::pair<std::string, Generator>> generators = {
      {"any float, shortest",
       [&] {
         float f;
         do f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
         while (!std::isfinite(f));
         return shortest(f);
       }},
      {"vector element",
       [&] {
         const float f = normal(rng) / 32;
         switch (rng() % 3) {
           case 0:
             return shortest(f);
           case 1:
             return fmt::format("{:.8e}", f);
           default:
             return fmt::format("{:.9f}", f);
         }
       }},
      {"decimal of the element shape",
       [&] {
         std::string lit = rng() % 2 ? "-" : "";
         lit += rng() % 4 ? digits(1) : std::to_string(10 + rng() % 90);
         if (rng() % 8) lit += "." + digits(1 + rng() % 13);
         if (rng() % 2) {
           lit += rng() % 2 ? "e" : "E";
           const int e = static_cast<int>(rng() % 97) - 60;  // up to 99.9e36: none overflows
           lit += e < 0 ? "-" : (rng() % 2 ? "+" : "");
           lit += std::to_string(std::abs(e));
         }
         return lit;
       }},
      {"beside a tie",
       [&] {
         const float lo = std::bit_cast<float>(static_cast<uint32_t>(0x34000000u + rng() % 0x0E000000u));
         const double tie = (static_cast<double>(lo) + static_cast<double>(std::nextafter(lo, 1e30f))) / 2;
         std::string lit = fmt::format("{:.{}e}", tie, 8 + rng() % 7);
         const size_t e = lit.find('e');
         const int last = lit[e - 1] - '0' + static_cast<int>(rng() % 3) - 1;
         if (last >= 0 && last <= 9) lit[e - 1] = static_cast<char>('0' + last);
         return lit;
       }},
  };
  constexpr int kArrays = 20;
  constexpr int kPerArray = 50000;
  for (const auto& [name, next] : generators) {
    for (int a = 0; a < kArrays; ++a) {
      std::vector<std::string> lits;
      std::string array = "[";
      for (int i = 0; i < kPerArray; ++i) {
        lits.push_back(next());
        if (i) array += rng() % 16 ? "," : " , ";
        array += lits.back();
      }
      array += "]";
      auto got = readFloats(array);
      std::vector<float> want(lits.size());
      bool allOK = true;
      for (size_t i = 0; i < lits.size(); ++i) allOK &= json::detail::ParseFloat32(lits[i], want[i]);
      ASSERT_TRUE(allOK) << name << ": a literal Go refuses";
      ASSERT_TRUE(got.has_value()) << name;
      ASSERT_EQ(got->size(), lits.size()) << name;
      int wrong = 0;
      for (size_t i = 0; i < lits.size() && wrong < 10; ++i) {
        if (std::bit_cast<uint32_t>((*got)[i]) != std::bit_cast<uint32_t>(want[i])) {
          ++wrong;
          ADD_FAILURE() << name << ": " << lits[i] << " read as " << fmt::format("{:a}", (*got)[i]) << ", Go gives "
                        << fmt::format("{:a}", want[i]);
        }
      }
    }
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
  std::string shallow =
      R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"y":{"a":{"b":[1,{"c":null}]}}})";
  run r = skipOnSmallStack(shallow);
  EXPECT_TRUE(r.parsed);
  EXPECT_EQ(r.members, 2);
}

}  // namespace
}  // namespace vemo::core::json::ondemand
