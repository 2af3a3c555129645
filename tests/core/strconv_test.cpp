/*
 * Pins number parsing and formatting to exact values and exact error texts that follow Go's
 * strconv. Most tests walk a table of rows: an input goes through one function, and the outcome is
 * compared with either a value or a complete message. Failures come back inside a Result, so a
 * test establishes success or failure before it reads the value or the error. The round-trip test
 * joins the two halves by feeding FormatFloat output back into ParseFloat. The tests share no
 * state and can run in any order.
 */
#include "internal/core/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

// Base 0 lets the prefix pick the base: 0x1F gives 31, -0b101 gives -5, and both 0o17 and 017 give
// 15, which is why 08 is a syntax error. Underscores are accepted in base 0 between digits or
// right after the prefix, so 1_000 is 1000 there but invalid syntax in base 10.
TEST(ParseInt, GoRulesAndTexts) {
  struct Case {
    std::string in;
    int base;
    // The width that the value must fit, although the result type stays int64_t. With 8 the range
    // is -128 to 127, so 128 and -129 are out of range; 0 is accepted as well, while 65 is refused
    // as a bit size.
    int bits;
    // Not compared when err is set; those rows hold 0 as a filler.
    int64_t want;
    const char* err;  // nullptr when it parses
  };
  // The two ends of the range are not symmetric: 9223372036854775808 fails as a positive number
  // but is valid with a minus sign, so the sign has to be known before the range is judged.
  const Case cases[] = {
      {"+3", 10, 64, 3, nullptr},
      {"007", 10, 64, 7, nullptr},
      {"-1", 10, 64, -1, nullptr},
      {"0", 10, 64, 0, nullptr},
      {"-0", 10, 64, 0, nullptr},
      {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 10, 64, INT64_MIN, nullptr},
      {"9223372036854775808", 10, 64, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 64, 0, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", 10, 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"1.0", 10, 64, 0, R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {" 1", 10, 64, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", 10, 64, 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"3e2", 10, 64, 0, R"(strconv.ParseInt: parsing "3e2": invalid syntax)"},
      {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 10, 64, 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"-", 10, 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"--1", 10, 64, 0, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"\xff", 10, 64, 0, R"(strconv.ParseInt: parsing "\xff": invalid syntax)"},
      {"127", 10, 8, 127, nullptr},
      {"128", 10, 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 10, 8, -128, nullptr},
      {"-129", 10, 8, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"2147483648", 10, 32, 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"123", 10, 0, 123, nullptr},
      {"ff", 16, 64, 255, nullptr},
      {"-FF", 16, 64, -255, nullptr},
      {"z", 36, 64, 35, nullptr},
      {"12", 2, 64, 0, R"(strconv.ParseInt: parsing "12": invalid syntax)"},
      {"0x1F", 0, 64, 31, nullptr},
      {"-0b101", 0, 64, -5, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"017", 0, 64, 15, nullptr},
      {"1_000", 0, 64, 1000, nullptr},
      {"0x_1f", 0, 64, 31, nullptr},
      {"_1000", 0, 64, 0, R"(strconv.ParseInt: parsing "_1000": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_", 0, 64, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"1", 10, 65, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const Case& c : cases) {
    // The trace names the row, because a failed comparison in the loop body would otherwise print
    // values without the input, base and width behind them.
    SCOPED_TRACE(c.in + " base " + std::to_string(c.base) + " bits " + std::to_string(c.bits));
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    if (c.err == nullptr) {
      // Success is asserted before the dereference, since a Result that holds an error has no
      // value to read. A failing ASSERT also leaves the test, so later rows do not run.
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    } else {
      // The streamed *r is read when the assertion fails, which is the case where r does hold a
      // value.
      ASSERT_ERR(r) << *r;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Callers can tell failures apart in two ways: by the cause (ErrSyntax or ErrRange) and by the
// NumError around it, which records the function name and the input.
TEST(ParseInt, ErrorsAreTypedAndWrapTheCause) {
  Result<int64_t> syntax = ParseInt("x");
  ASSERT_ERR(syntax);
  EXPECT_ERR_IS(syntax, ErrSyntax);
  EXPECT_FALSE(syntax.error().Is(ErrRange));
  const NumError* ne = syntax.error().As<NumError>();
  // As gives a null pointer when the error is of another type, so this must stop the test before
  // the fields are read.
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->Func, "ParseInt");
  EXPECT_EQ(ne->Num, "x");
  EXPECT_EQ(ne->Err, ErrSyntax);

  // The value lies below INT64_MIN. Func must then name the function that was called, Atoi, and
  // not ParseInt.
  Result<int64_t> range = Atoi("-99999999999999999999");
  ASSERT_ERR(range);
  EXPECT_ERR_IS(range, ErrRange);
  EXPECT_EQ(range.error().As<NumError>()->Func, "Atoi");
}

// Atoi reads base 10 without prefixes: 0x10 is a syntax error, and the leading zeros of -007 do
// not switch to octal.
TEST(Atoi, UsesItsOwnName) {
  // The fallback given to value_or differs from the expected number, so a parse error shows up as
  // a mismatch instead of passing unnoticed.
  EXPECT_EQ(Atoi("12").value_or(-1), 12);
  EXPECT_EQ(Atoi("-007").value_or(-1), -7);
  EXPECT_EQ(Atoi("1.0").error().message(), R"(strconv.Atoi: parsing "1.0": invalid syntax)");
  EXPECT_EQ(Atoi("").error().message(), R"(strconv.Atoi: parsing "": invalid syntax)");
  EXPECT_EQ(Atoi("0x10").error().message(), R"(strconv.Atoi: parsing "0x10": invalid syntax)");
  EXPECT_EQ(Atoi("9223372036854775808").error().message(),
            R"(strconv.Atoi: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(Atoi("9223372036854775807").value_or(0), INT64_MAX);
}

// A sign is a syntax error here, even a plus, whereas ParseInt takes +3. Too large a number is a
// range error instead.
TEST(ParseUint, RangeAndSign) {
  EXPECT_EQ(ParseUint("18446744073709551615").value_or(0), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").error().message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(ParseUint("-1").error().message(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseUint("+1").error().message(), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
  EXPECT_EQ(ParseUint("255", 10, 8).value_or(0), 255u);
  EXPECT_EQ(ParseUint("256", 10, 8).error().message(), R"(strconv.ParseUint: parsing "256": value out of range)");
  EXPECT_EQ(ParseUint("ffffffffffffffff", 16).value_or(0), UINT64_MAX);
  // Sixteen f digits are 2^64 - 1, the largest value; a 1 followed by sixteen zeros is 2^64, one
  // more than fits.
  EXPECT_ERR(ParseUint("10000000000000000", 16));
}

TEST(ParseBool, ExactSpellingsOnly) {
  // The fallback is the opposite of the expected value in this loop and the next, so a failed
  // parse cannot look like a correct answer.
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(s).value_or(false), true) << s;
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(s).value_or(true), false) << s;
  // Mixed case such as tRUE, surrounding spaces and numbers other than 0 and 1 are refused;
  // nothing is trimmed or folded first.
  for (const char* s : {"", "x", "yes", "tRUE", " true", "true ", "2", "on"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_ERR(r) << s;
    EXPECT_EQ(r.error().message(), std::string("strconv.ParseBool: parsing \"") + s + "\": invalid syntax");
  }
}

// Hexadecimal input scales by a power of two after the p: 0x1.8p3 is 1.5 * 8 = 12, and 0x1_0p-4 is
// 16 / 16 = 1. Underscores work in decimal input too, so 1_23.50_0_0e+1_2 is 123.5e12.
TEST(ParseFloat, AcceptsGoForms) {
  struct Case {
    const char* in;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Underflow is not an error: 1e-400 becomes 0. A zero mantissa also wins over a huge exponent,
  // as in 0e99999999999. The long 0.1000000000000000055... row spells out the double nearest to
  // 0.1 and has to give that same double.
  const Case cases[] = {
      {"1", 1},
      {"-.5", -0.5},
      {"5.", 5},
      {"+0.25", 0.25},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1e+3", 1000},
      {"1e-3", 0.001},
      {"3e2", 300},
      {"0.1", 0.1},
      {"1_000.5", 1000.5},
      {"1_23.50_0_0e+1_2", 1.235e14},
      {"0x1.8p3", 12},
      {"0X1P-2", 0.25},
      {"-0x_1p0", -1},
      {"0x.8p1", 1},
      {"0x1_0p-4", 1},
      {"0x1.fffffffffffffp1023", std::numeric_limits<double>::max()},
      {"inf", inf},
      {"+Inf", inf},
      {"-infinity", -inf},
      {"INFINITY", inf},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0},
      {"0e99999999999", 0},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"00000000000000000000000000000000000000001", 1},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const Case& c : cases) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_OK(r) << c.in;
    // The comparison is exact on purpose: a parser that is off in the last bit must fail, so no
    // tolerance belongs here.
    EXPECT_EQ(*r, c.want) << c.in;
  }
  ASSERT_OK(ParseFloat("NaN"));
  // NaN compares unequal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  // Minus zero equals plus zero under ==, so the sign has to be read from the sign bit. It
  // survives even when the value underflows.
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400")));
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  // bitSize 32 rounds to the nearest float.
  EXPECT_EQ(*ParseFloat("1.1", 32), static_cast<double>(1.1f));
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
  // one with the even mantissa.
  EXPECT_EQ(*ParseFloat("16777217", 32), 16777216.0);
}

// An underscore needs a digit on both sides, hexadecimal input needs a p exponent (0x1.8 fails,
// 0x1.8p3 parses), and nan takes no sign although inf does.
TEST(ParseFloat, RejectsWithGoTexts) {
  for (const char* s : {"",
                        ".",
                        "e5",
                        "1e",
                        "1e+",
                        "0x1.8",
                        "0x",
                        "0xp1",
                        "_1",
                        "1__2",
                        "1_",
                        "1_.5",
                        " 1",
                        "1 ",
                        "1,5",
                        "+nan",
                        "infin",
                        "infx",
                        "--1",
                        "1e5.5",
                        "1.5.3",
                        "0x1p",
                        "1f",
                        "\xff",
                        "-_123.5e+12",
                        "+_123.5e+12",
                        "123_.5e+12",
                        "123._5e+12",
                        "123.5_e+12",
                        "123.5__0e+12",
                        "123.5e_+12",
                        "123.5e+_12",
                        "123.5e-_12",
                        "123.5e+1__2",
                        "123.5e+12_"}) {
    Result<double> r = ParseFloat(s);
    ASSERT_ERR(r) << s << " gave " << *r;
    EXPECT_ERR_IS(r, ErrSyntax) << s;
    // The error keeps the complete input, not just the part where parsing stopped.
    EXPECT_EQ(r.error().As<NumError>()->Num, s);
  }
  EXPECT_EQ(ParseFloat("1.0x").error().message(), R"(strconv.ParseFloat: parsing "1.0x": invalid syntax)");
  // The largest double is about 1.7976931348623157e308. The row ending in 159 lies more than half
  // a step above it and so rounds out of range, and 0x1p1024 is exactly one step above it.
  for (const char* s : {"1e400", "-1e400", "1.7976931348623159e308", "0x1p1024", "1e99999999999"}) {
    Result<double> r = ParseFloat(s);
    ASSERT_ERR(r) << s;
    EXPECT_EQ(r.error().message(), std::string("strconv.ParseFloat: parsing \"") + s + "\": value out of range");
  }
  // With 32 bits the limit is the largest float, about 3.4028235e38: 3.4028236e38 rounds past it,
  // while 3.4028234e38 still rounds to a finite float.
  EXPECT_ERR_IS(ParseFloat("3.4028236e38", 32), ErrRange);
  EXPECT_OK(ParseFloat("3.4028234e38", 32));
}

// Shortest 'g' output switches to an exponent below 1e-4 and from 1e6 up: 0.0001 and 123456 stay
// plain, 0.00001 and 1234567 do not. With an explicit precision the upper limit follows it, so at
// 3 digits 100 is plain and 1234.5 becomes 1.23e+03.
TEST(FormatFloat, MatchesGo) {
  struct Case {
    double x;
    char fmt;
    // -1 asks for the fewest digits that read back as the same number. Otherwise it counts
    // decimals for 'e' and 'f' but significant digits for 'g', where 0 acts like 1.
    int prec;
    // The type whose precision decides the shortest digits: 1.1f prints as 1.1 with 32 and as
    // 1.100000023841858 with 64.
    int bits;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding works on the exact binary value. 0.5 and 2.5 are true ties and go to the even digit,
  // giving 0 and 2; 0.35 is stored slightly below its decimal and gives 0.3, while 0.45 is stored
  // slightly above and gives 0.5. An unknown verb yields a percent sign and that character, not an
  // error.
  const Case cases[] = {
      {0.35, 'g', -1, 64, "0.35"},
      {100000.0, 'g', -1, 64, "100000"},
      {1e6, 'g', -1, 64, "1e+06"},
      {123456789.0, 'g', -1, 64, "1.23456789e+08"},
      {123456, 'g', -1, 64, "123456"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {1e20, 'g', -1, 64, "1e+20"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e100, 'g', -1, 64, "1e+100"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {0.0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {-2.5, 'g', -1, 64, "-2.5"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {inf, 'g', -1, 64, "+Inf"},
      {-inf, 'f', 2, 64, "-Inf"},
      {std::nan(""), 'e', -1, 64, "NaN"},
      {1e-7, 'G', -1, 64, "1E-07"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e23, 'f', -1, 64, "100000000000000000000000"},
      {0.000001, 'f', -1, 64, "0.000001"},
      {1.5, 'f', -1, 64, "1.5"},
      {100, 'f', -1, 64, "100"},
      {0.5, 'f', 0, 64, "0"},
      {1.5, 'f', 0, 64, "2"},
      {2.5, 'f', 0, 64, "2"},
      {0.25, 'f', 1, 64, "0.2"},
      {0.35, 'f', 1, 64, "0.3"},
      {0.45, 'f', 1, 64, "0.5"},
      {1.005, 'f', 2, 64, "1.00"},
      {-0.0, 'f', 1, 64, "-0.0"},
      {1234.5, 'e', -1, 64, "1.2345e+03"},
      {1234.5, 'e', 3, 64, "1.234e+03"},
      {1234.5, 'E', 2, 64, "1.23E+03"},
      {0.0, 'e', -1, 64, "0e+00"},
      {0.0, 'e', 2, 64, "0.00e+00"},
      {1234.5, 'g', 3, 64, "1.23e+03"},
      {100, 'g', 3, 64, "100"},
      {1, 'g', 5, 64, "1"},
      {0.5, 'g', 0, 64, "0.5"},
      {0.0001234, 'g', 2, 64, "0.00012"},
      {0.00001234, 'g', 2, 64, "1.2e-05"},
      {123456789, 'g', 4, 64, "1.235e+08"},
      {static_cast<double>(1.1f), 'g', -1, 32, "1.1"},
      {static_cast<double>(1.1f), 'g', -1, 64, "1.100000023841858"},
      {static_cast<double>(16777216.0f), 'e', -1, 32, "1.6777216e+07"},
      {1, 'z', -1, 64, "%z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.x, c.fmt, c.prec, c.bits), c.want) << c.x << " " << c.fmt << " " << c.prec << " " << c.bits;
  }
}

TEST(FormatFloat, VerbVAndLargePrecisions) {
  EXPECT_EQ(FormatFloatV(0.35), "0.35");
  EXPECT_EQ(FormatFloatV(100000.0), "100000");
  EXPECT_EQ(FormatFloatV(1e6), "1e+06");
  EXPECT_EQ(FormatFloatV(123456789.0), "1.23456789e+08");
  // The exact binary value of 0.1 has 55 decimals; more precision pads with zeros.
  EXPECT_EQ(FormatFloat(0.1, 'f', 60, 64), "0.100000000000000005551115123125782702118158340454101562500000");
  EXPECT_EQ(FormatFloat(1e308, 'f', 0, 64).size(), 309u);
  // One digit, the point, 2000 decimals and the four characters of e+00 make 2006, so the output
  // has to grow with the requested precision.
  EXPECT_EQ(FormatFloat(1, 'e', 2000, 64).size(), 2006u);
}

TEST(FormatFloat, ShortestRoundTrips) {
  // The fixed seed gives the same numbers on each run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double x;
    // Copying random bits into the double spreads the samples over signs and exponents, tiny and
    // huge values included; converting the integer would give whole numbers only.
    std::memcpy(&x, &bits, sizeof x);
    // Infinities and NaNs are not part of this check, and a NaN could not pass the equality below.
    if (!std::isfinite(x)) continue;
    for (char fmt : {'g', 'e', 'f'}) {
      const std::string s = FormatFloat(x, fmt, -1, 64);
      Result<double> back = ParseFloat(s);
      ASSERT_OK(back) << s;
      // Bit-for-bit agreement is the promise of precision -1: dropping one digit too many in any
      // of the three formats would land on a neighbouring double.
      ASSERT_EQ(*back, x) << s;
    }
  }
}

TEST(FormatInt, Bases) {
  // Negative numbers print as a minus sign and the magnitude, so -255 is -ff and not a two's
  // complement pattern.
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatInt(255, 2), "11111111");
  EXPECT_EQ(FormatInt(35, 36), "z");
  // The magnitude of INT64_MIN is one larger than INT64_MAX, so simply negating the int64_t would
  // overflow.
  EXPECT_EQ(FormatInt(INT64_MIN, 10), "-9223372036854775808");
  EXPECT_EQ(FormatUint(UINT64_MAX, 10), "18446744073709551615");
  EXPECT_EQ(Itoa(-7), "-7");
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

// The accepted shape is a lower-case v, optional blanks, an optional sign, digits and then .json.
// Scanning ends once that is matched, so v7.json.old still gives 7. Blanks before the v or after
// the number fail, and so does a newline.
TEST(ScanVersionFileName, FollowsSscanf) {
  struct Case {
    std::string in;
    int64_t want;  // ignored when it fails
    bool ok;
  };
  const Case cases[] = {
      {"v7.json", 7, true},
      {"v07.json", 7, true},
      {"v 7.json", 7, true},
      {"v\t 12.json", 12, true},
      {"v\u00a07.json", 7, true},
      {"v+7.json", 7, true},
      {"v-3.json", -3, true},
      {"v7.json.old", 7, true},
      {"v9223372036854775807.json", INT64_MAX, true},
      {"V7.json", 0, false},
      {"v7.jso", 0, false},
      {"v7.JSON", 0, false},
      {"v7", 0, false},
      {"vx.json", 0, false},
      {"v.json", 0, false},
      {"v+.json", 0, false},
      {"v", 0, false},
      {"", 0, false},
      {"7.json", 0, false},
      {" v7.json", 0, false},
      {"v\n7.json", 0, false},
      {"v7 .json", 0, false},
      {"v99999999999999999999.json", 0, false},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ScanVersionFileName(c.in);
    if (c.ok) {
      ASSERT_OK(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_ERR(r) << c.in << " gave " << *r;
    }
  }
  // The message depends on where matching stops: a wrong character, input that ends inside .json,
  // or no digit where the number should begin.
  EXPECT_EQ(ScanVersionFileName("V7.json").error().message(), "input does not match format");
  EXPECT_EQ(ScanVersionFileName("v7.jso").error().message(), "unexpected EOF");
  EXPECT_EQ(ScanVersionFileName("vx.json").error().message(), "expected integer");
  // Too many digits is reported as a range error, distinct from a name of the wrong shape.
  EXPECT_ERR_IS(ScanVersionFileName("v99999999999999999999.json"), ErrRange);
}

}  // namespace
}  // namespace vemo::core
