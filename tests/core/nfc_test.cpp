#include "internal/core/nfc.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/utf8.h"
#include "tests/core/nfc_reference.h"
#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

std::string utf8(std::initializer_list<char32_t> runes) {
  std::string out;
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

std::string nfcHex(std::string_view s) {
  std::string out;
  ForEachRune(s, [&](char32_t r, size_t, size_t) { out += fmt::format("{:04X} ", static_cast<uint32_t>(r)); });
  return out;
}

TEST(CanonicalNFC, EdgeCases) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii with controls", "a\x01\t\x7f z", "a\x01\t\x7f z"},
      {"e + acute composes", utf8({'e', 0x301}), utf8({0xE9})},
      {"precomposed stays", utf8({0xE9}), utf8({0xE9})},
      {"singleton never recomposed", utf8({0x212B}), utf8({0xC5})},
      {"composition exclusion", utf8({0x958}), utf8({0x915, 0x93C})},
      {"reorder then compose lower class", utf8({0x1E0B, 0x323}), utf8({0x1E0D, 0x307})},
      {"second acute stays", utf8({'a', 0x301, 0x301}), utf8({0xE1, 0x301})},
      {"leading mark does not move", utf8({0x301, 'a'}), utf8({0x301, 'a'})},
      {"hangul L V T", utf8({0x1100, 0x1161, 0x11A8}), utf8({0xAC01})},
      {"hangul LV T", utf8({0xAC00, 0x11A8}), utf8({0xAC01})},
      {"hangul LVT stays", utf8({0xAC01}), utf8({0xAC01})},
      {"hangul LVT does not take another T", utf8({0xAC01, 0x11A8}), utf8({0xAC01, 0x11A8})},
      {"invalid byte alone", "\xff", "\xEF\xBF\xBD"},
      {"invalid byte inside text", "a\xff\xc3\xa9", "a\xEF\xBF\xBD\xC3\xA9"},
      {"cut sequence is one U+FFFD per byte", "\xE2\x82X", "\xEF\xBF\xBD\xEF\xBF\xBDX"},
      {"surrogate bytes", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"mark after invalid byte stays apart", "e\xff\xcc\x81", "e\xEF\xBF\xBD\xCC\x81"},
      {"assigned after 15.0", utf8({0x105D2, 0x307}), utf8({0x105D2, 0x307})},
      {"two-step composition", utf8({'o', 0x31B, 0x323}), utf8({0x1EE3})},
      {"marks of equal class keep order", utf8({'a', 0x301, 0x300}), utf8({0xE1, 0x300})},
      {"blocked by equal class", utf8({'a', 0x308, 0x301, 'b'}), utf8({0xE4, 0x301, 'b'})},
      {"starter + starter composite", utf8({0x0B47, 0x0B3E}), utf8({0x0B4B})},
      {"cyrillic short i", utf8({0x438, 0x306}), utf8({0x439})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nfcHex(canonicalNFCString(c.in)), nfcHex(c.want));
  }
}

// ASCII must not load the tables. Each check runs in a fresh process, so
// tables loaded by other tests of this program cannot hide a fault.
TEST(CanonicalNFC, AsciiNeverLoadsTheTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !canonicalNFCTablesLoaded();
        ok = ok && canonicalNFCString("plain ASCII \x01\x7f") == "plain ASCII \x01\x7f";
        ok = ok && canonicalNFCString(std::string(4096, 'x')).size() == 4096;
        ok = ok && !canonicalNFCTablesLoaded();
        ok = ok && canonicalNFCString("\xc3\xa9") == "\xc3\xa9";
        ok = ok && canonicalNFCTablesLoaded();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CanonicalNFC, AsciiRvalueComesBackWithoutCopy) {
  std::string text(1000, 'a');
  const char* buffer = text.data();
  std::string out = canonicalNFCString(std::move(text));
  EXPECT_EQ(out.data(), buffer);
  EXPECT_EQ(out, std::string(1000, 'a'));
}

TEST(CanonicalNFC, ConcurrentFirstCallersShareOneLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::string> results(8);
        {
          std::vector<std::jthread> threads;
          for (size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back(
                [&results, i] { results[i] = canonicalNFCString("A\xcc\x8a\xe1\x84\x80\xe1\x85\xa1"); });
          }
        }
        bool ok = true;
        for (const auto& r : results) ok = ok && r == "\xc3\x85\xea\xb0\x80";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CanonicalNFC, EmbeddedTableHasTheCanonicalData) {
  Result<std::string> raw = inflateCanonicalNFCData(canonicalNFCEmbeddedData());
  ASSERT_OK(raw);
  EXPECT_EQ(raw->size(), 41910u);
  CanonicalNFCTables t;
  ASSERT_OK(loadCanonicalNFCTablesFrom(canonicalNFCEmbeddedData(), t));
  EXPECT_EQ(t.canonicalNFCDecompositions.size(), 2061u);
  EXPECT_EQ(t.canonicalNFCCombiningClass.size(), 922u);
  EXPECT_EQ(t.canonicalNFCCompositions.size(), 941u);
  size_t byLength[5] = {};
  for (const auto& [cp, d] : t.canonicalNFCDecompositions) {
    ASSERT_TRUE(d.size() >= 1 && d.size() <= 4) << cp;
    ++byLength[d.size()];
    EXPECT_FALSE(cp >= 0xAC00 && cp <= 0xD7A3);
  }
  EXPECT_EQ(byLength[1], 1017u);
  EXPECT_EQ(byLength[2], 779u);
  EXPECT_EQ(byLength[3], 229u);
  EXPECT_EQ(byLength[4], 36u);
  EXPECT_EQ(t.canonicalNFCDecompositions.at(0x1E09), (std::vector<int32_t>{'c', 0x327, 0x301}));
  EXPECT_EQ(t.canonicalNFCCombiningClass.at(0x301), 230);
  EXPECT_EQ(t.canonicalNFCCompositions.at({0xE7, 0x301}), 0x1E09);    // single-step pair
  EXPECT_FALSE(t.canonicalNFCCompositions.contains({0x915, 0x93C}));  // excluded
}

// ---- Corrupted table texts ----

std::string base64(std::string_view in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[v >> s & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    for (int s : {18, 12, 6}) out += alphabet[v >> s & 63];
    out += "=";
  }
  return out;
}

std::string gzip(std::string_view raw) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string zeros(size_t n) { return std::string(n, '\0'); }

std::string pack(std::string_view raw) { return base64(gzip(raw)); }

TEST(CanonicalNFC, LoaderReportsEachKindOfCorruption) {
  const std::string shipped = *inflateCanonicalNFCData(canonicalNFCEmbeddedData());
  const std::string gz = gzip(shipped);
  std::string badCrc = gz;
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badDeflate = gz;
  badDeflate[10] = '\xff';
  badDeflate[11] = '\xff';
  const std::string empty = "VNFC01" + be32(0) + be32(0) + be32(0);
  struct Case {
    const char* name;
    std::string encoded;
    std::string want;  // a message, or a prefix when it ends with '*'
  };
  const Case cases[] = {
      {"not base64", "@@@@", "decode embedded Unicode NFC data: illegal base64 data at input byte 0"},
      {"base64 cut short", pack(shipped).substr(0, 10) + "A",
       "decode embedded Unicode NFC data: illegal base64 data at input byte 8"},
      {"no gzip header", base64("not gzip data"), "open embedded Unicode NFC data: gzip: invalid header"},
      {"nothing at all", "", "open embedded Unicode NFC data: EOF"},
      {"gzip header cut", base64(gz.substr(0, 5)), "open embedded Unicode NFC data: unexpected EOF"},
      {"corrupt deflate data", base64(badDeflate), "read embedded Unicode NFC data: flate: corrupt input*"},
      {"deflate stream cut", base64(gz.substr(0, gz.size() / 2)), "read embedded Unicode NFC data: unexpected EOF"},
      {"checksum", base64(badCrc), "read embedded Unicode NFC data: gzip: invalid checksum"},
      {"garbage after the member", base64(gz + "xxxxxxxxxxxx"), "read embedded Unicode NFC data: gzip: invalid header"},
      {"short header", pack("VNFC0"), "embedded Unicode NFC data has an invalid header"},
      {"wrong magic", pack("VNFC02" + be32(0) + be32(0) + be32(0)), "embedded Unicode NFC data has an invalid header"},
      {"no count", pack("VNFC01"), "decode embedded Unicode NFC data: EOF"},
      {"count cut mid", pack("VNFC01" + zeros(2)), "decode embedded Unicode NFC data: unexpected EOF"},
      {"decomposition code point cut", pack("VNFC01" + be32(1) + zeros(2)),
       "decode embedded Unicode NFC data: unexpected EOF"},
      {"decomposition length cut", pack("VNFC01" + be32(1) + be32(0xC0) + zeros(1)),
       "decode embedded Unicode NFC decomposition: unexpected EOF"},
      {"decomposition points cut", pack("VNFC01" + be32(1) + be32(0xC0) + zeros(1) + "\2" + be32('A')),
       "decode embedded Unicode NFC data: EOF"},
      {"class count missing", pack("VNFC01" + be32(0)), "decode embedded Unicode NFC data: EOF"},
      {"class byte missing", pack("VNFC01" + be32(0) + be32(1) + be32(0x301)),
       "decode embedded Unicode NFC combining class: EOF"},
      {"composition field cut", pack("VNFC01" + be32(0) + be32(0) + be32(1) + be32('A') + zeros(2)),
       "decode embedded Unicode NFC data: unexpected EOF"},
      {"trailing byte", pack(shipped + "x"), "embedded Unicode NFC data has trailing bytes"},
      {"trailing byte after empty tables", pack(empty + "x"), "embedded Unicode NFC data has trailing bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanonicalNFCTables t;
    Error err = loadCanonicalNFCTablesFrom(c.encoded, t);
    ASSERT_ERR(err);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(err.message().starts_with(c.want.substr(0, c.want.size() - 1))) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(CanonicalNFC, LoaderAcceptsEquivalentEncodings) {
  const std::string shipped = *inflateCanonicalNFCData(canonicalNFCEmbeddedData());
  // Line breaks in the text, and the table split over two gzip members.
  std::string wrapped = pack(shipped);
  for (size_t i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, "\n");
  std::string twoMembers = base64(gzip(shipped.substr(0, 1000)) + gzip(shipped.substr(1000)));
  for (const std::string& encoded : {wrapped, twoMembers}) {
    CanonicalNFCTables t;
    Error err = loadCanonicalNFCTablesFrom(encoded, t);
    ASSERT_OK(err);
    EXPECT_EQ(t.canonicalNFCCompositions.size(), 941u);
  }
  CanonicalNFCTables t;
  EXPECT_OK(loadCanonicalNFCTablesFrom(pack("VNFC01" + be32(0) + be32(0) + be32(0)), t));
  EXPECT_TRUE(t.canonicalNFCDecompositions.empty());
}

// ---- Conformance ----

// The text of NormalizationTest.txt, plain or bzip2-compressed as Debian
// ships it; empty when neither is present.
std::string readNormalizationTest() {
  const std::filesystem::path dir = "/usr/share/unicode";
  if (std::ifstream plain(dir / "NormalizationTest.txt", std::ios::binary); plain) {
    std::ostringstream s;
    s << plain.rdbuf();
    return s.str();
  }
  FILE* f = std::fopen((dir / "NormalizationTest.txt.bz2").c_str(), "rb");
  if (!f) return {};
  std::string out;
  int bzerr = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&bzerr, f, 0, 0, nullptr, 0);
  char buf[1 << 16];
  while (bzerr == BZ_OK) {
    int n = BZ2_bzRead(&bzerr, bz, buf, sizeof buf);
    if (n > 0) out.append(buf, n);
  }
  BZ2_bzReadClose(&bzerr, bz);
  std::fclose(f);
  return out;
}

std::string parseColumn(std::string_view column) {
  std::string out;
  size_t i = 0;
  while (i < column.size()) {
    while (i < column.size() && column[i] == ' ') ++i;
    size_t end = column.find(' ', i);
    if (end == std::string_view::npos) end = column.size();
    if (end > i)
      AppendRune(out, static_cast<char32_t>(std::stoul(std::string(column.substr(i, end - i)), nullptr, 16)));
    i = end;
  }
  return out;
}

TEST(CanonicalNFC, NormalizationTestFile) {
  const std::string text = readNormalizationTest();
  if (text.empty()) GTEST_SKIP() << "NormalizationTest.txt is not installed";
  std::istringstream lines(text);
  std::string line;
  int part = -1;
  size_t checked = 0, failures = 0;
  std::vector<bool> inPart1(0x110000);
  while (std::getline(lines, line)) {
    if (line.starts_with("@Part")) {
      part = line[5] - '0';
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> c;
    std::string_view rest = line;
    for (int k = 0; k < 5; ++k) {
      size_t semi = rest.find(';');
      ASSERT_NE(semi, std::string_view::npos) << line;
      c.push_back(parseColumn(rest.substr(0, semi)));
      rest.remove_prefix(semi + 1);
    }
    if (part == 1) inPart1[DecodeRune(c[0]).rune] = true;
    ++checked;
    auto expect = [&](const std::string& got, const std::string& want, const char* what) {
      if (got != want && failures++ < 20) ADD_FAILURE() << what << " of " << line << ": got " << nfcHex(got);
    };
    expect(canonicalNFCString(c[0]), c[1], "NFC(c1)");
    expect(canonicalNFCString(c[1]), c[1], "NFC(c2)");
    expect(canonicalNFCString(c[2]), c[1], "NFC(c3)");
    expect(canonicalNFCString(c[3]), c[3], "NFC(c4)");
    expect(canonicalNFCString(c[4]), c[3], "NFC(c5)");
  }
  EXPECT_GT(checked, 19000u);
  // Every code point not listed in part 1 is its own NFC form.
  for (char32_t r = 0x80; r <= MaxRune; ++r) {
    if (inPart1[r] || (r >= 0xD800 && r <= 0xDFFF)) continue;
    std::string s = EncodeRune(r);
    if (canonicalNFCString(s) != s && failures++ < 20) ADD_FAILURE() << "U+" << std::hex << uint32_t(r) << " changed";
  }
  EXPECT_EQ(failures, 0u);
}

// ---- Differential test against ICU ----

std::string icuNFC(const std::string& s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  EXPECT_TRUE(U_SUCCESS(err));
  icu::UnicodeString out = nfc->normalize(icu::UnicodeString::fromUTF8(s), err);
  EXPECT_TRUE(U_SUCCESS(err));
  std::string bytes;
  out.toUTF8String(bytes);
  return bytes;
}

// ICU's NFC of s with each invalid byte read as U+FFFD, a starter that never
// composes: the valid stretches between invalid bytes normalise on their own.
std::string icuNFCReadingInvalidAsReplacement(const std::string& s) {
  std::string want, segment;
  ForEachRune(s, [&](char32_t r, size_t at, size_t size) {
    if (r == RuneError && size == 1) {
      want += icuNFC(segment) + "\xEF\xBF\xBD";
      segment.clear();
    } else {
      segment.append(s, at, size);
    }
  });
  return want + icuNFC(segment);
}

// Code points that exercise normalisation: decomposable letters, marks of
// many classes, Hangul jamo and syllables, starters that compose, plus
// anything at all.
char32_t interestingRune(std::mt19937& rng) {
  static const std::vector<char32_t> pool = [] {
    std::vector<char32_t> p;
    CanonicalNFCTables t;
    EXPECT_OK(loadCanonicalNFCTablesFrom(canonicalNFCEmbeddedData(), t));
    for (const auto& [c, d] : t.canonicalNFCDecompositions) p.push_back(c);
    for (const auto& [c, k] : t.canonicalNFCCombiningClass) p.push_back(c);
    for (const auto& [pair, c] : t.canonicalNFCCompositions) {
      p.push_back(pair.first);
      p.push_back(pair.second);
    }
    for (char32_t c = 0x1100; c <= 0x11FF; ++c) p.push_back(c);
    std::sort(p.begin(), p.end());
    return p;
  }();
  switch (rng() % 8) {
    case 0:
      return 0x20 + rng() % 0x5F;
    case 1:
      return 0xAC00 + rng() % 11172;
    case 2: {
      char32_t r = rng() % 0x110000;
      return (r >= 0xD800 && r <= 0xDFFF) ? 0xFFFD : r;
    }
    default:
      return pool[rng() % pool.size()];
  }
}

TEST(CanonicalNFC, MatchesICUOnRandomText) {
  std::mt19937 rng(20260101);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = 1 + rng() % 12;
    for (int i = 0; i < n; ++i) AppendRune(s, interestingRune(rng));
    ASSERT_EQ(nfcHex(canonicalNFCString(s)), nfcHex(icuNFC(s))) << "input " << nfcHex(s);
  }
}

// With invalid bytes, each invalid byte becomes U+FFFD, a starter that never
// composes; the valid stretches between them normalise on their own.
TEST(CanonicalNFC, MatchesICUBetweenInvalidBytes) {
  std::mt19937 rng(7);
  const std::string invalid[] = {"\xff", "\x80", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    const int n = 1 + rng() % 12;
    for (int i = 0; i < n; ++i) {
      if (rng() % 4 == 0) {
        s += invalid[rng() % std::size(invalid)];
      } else {
        AppendRune(s, interestingRune(rng));
      }
    }
    ASSERT_EQ(nfcHex(canonicalNFCString(s)), nfcHex(icuNFCReadingInvalidAsReplacement(s))) << "input bytes " << s.size();
  }
}

TEST(CanonicalNFC, LongRunOfMarksIsOrderedStably) {
  // 200,000 marks of three classes, interleaved: 1 (U+0334), 220 (U+0323),
  // 230 (U+0301 and U+0300, which must keep their relative order).
  std::string in = "a";
  std::string wantLow, want220, want230;
  const char32_t marks[] = {0x301, 0x334, 0x323, 0x300};
  for (int i = 0; i < 200000; ++i) {
    char32_t m = marks[i % 4];
    AppendRune(in, m);
    std::string& bucket = m == 0x334 ? wantLow : m == 0x323 ? want220 : want230;
    AppendRune(bucket, m);
  }
  // 'a' takes the first U+0323 (class 220 is not blocked by class 1) and
  // then nothing more: every later mark is blocked or has no composite.
  std::string want = utf8({0x1EA1}) + wantLow + want220.substr(2) + want230;
  EXPECT_TRUE(canonicalNFCString(in) == want);
  // ICU reorders long runs in quadratic time; a shorter run suffices there.
  const std::string shorter = in.substr(0, 1 + 2 * 4000);
  EXPECT_TRUE(canonicalNFCString(shorter) == icuNFC(shorter));
}

// ---- Stable runs and the stretches that change ----
//
// The normaliser copies runs that cannot change and normalises only the
// stretches around code points that can. These tests put such stretches at
// the edges of long runs, next to invalid bytes and at both ends of the
// text, and compare the bytes with the plain whole-text normaliser kept in
// nfc_reference.cpp and with ICU.

// A run of 1 to 120 code points of one script, none of which changes.
std::string stableRun(std::mt19937& rng) {
  std::string out;
  const int n = 1 + rng() % 120;
  const int script = rng() % 9;
  for (int i = 0; i < n; ++i) {
    char32_t r = 0;
    switch (script) {
      case 0:  // ASCII
        r = 0x20 + rng() % 0x5F;
        break;
      case 1:  // Cyrillic, with й and ё, and a space now and then
        r = rng() % 7 == 0 ? U' ' : rng() % 5 == 0 ? U'й' : 0x410 + rng() % 0x50;
        break;
      case 2:  // Latin-1 letters, precomposed, mixed with ASCII
        r = rng() % 3 == 0 ? 0xC0 + rng() % 0x40 : U'a' + rng() % 26;
        if (r == 0xD7 || r == 0xF7) r = U'x';
        break;
      case 3:  // Greek with tonos, precomposed
        r = rng() % 2 ? 0x3AC + rng() % 4 : 0x3B1 + rng() % 17;
        break;
      case 4:  // CJK ideographs
        r = 0x4E00 + rng() % 0x5000;
        break;
      case 5:  // Hangul syllables
        r = 0xAC00 + rng() % 11172;
        break;
      case 6:  // emoji and other four-byte code points
        r = 0x1F600 + rng() % 0x50;
        break;
      case 7:  // Hebrew and Arabic letters
        r = rng() % 2 ? 0x5D0 + rng() % 27 : 0x627 + rng() % 20;
        break;
      default:  // a literal U+FFFD among ASCII
        r = rng() % 4 == 0 ? RuneError : U'a' + rng() % 26;
        break;
    }
    AppendRune(out, r);
  }
  return out;
}

// A few bytes that normalisation changes or that interact with what is
// around them.
std::string changingPiece(std::mt19937& rng) {
  static const std::string invalid[] = {"\xff",         "\x80",         "\xc3",     "\xd0",
                                        "\xe2\x82",     "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
                                        "\xf0\x9f\x98", "\xe0\x80\x80", "\xc1\xbf"};
  static const char32_t marks[] = {0x300, 0x301,  0x306, 0x308, 0x323, 0x327, 0x334,
                                   0x31B, 0x3099, 0x5B0, 0x5B8, 0x93C, 0x94D, 0xE38};
  static const char32_t bases[] = {'a', 'e', 'o', 'A', 0x438, 0x435, 0xE9, 0x3B1, 0x304B, 0x5D0, 0x1100, 0x915, 0x928};
  std::string out;
  switch (rng() % 8) {
    case 0:
    case 1:  // a base with marks in any order, or marks alone
      if (rng() % 4 != 0) AppendRune(out, bases[rng() % std::size(bases)]);
      for (int k = 1 + rng() % 3; k > 0; --k) AppendRune(out, marks[rng() % std::size(marks)]);
      break;
    case 2:  // singletons, exclusions and other code points that never stay
      AppendRune(out, std::array<char32_t, 6>{0x212B, 0x2126, 0x387, 0x958, 0xFB1D, 0x340}[rng() % 6]);
      break;
    case 3:  // Hangul jamo, and a syllable that takes a trailing consonant
      if (rng() % 2) {
        AppendRune(out, 0x1100 + rng() % 19);
        AppendRune(out, 0x1161 + rng() % 21);
        if (rng() % 2) AppendRune(out, 0x11A8 + rng() % 27);
      } else {
        AppendRune(out, 0xAC00 + 28 * (rng() % 399));
        AppendRune(out, 0x11A8 + rng() % 27);
      }
      break;
    case 4:  // a starter that merges into the starter before it
      AppendRune(out, 0xB47);
      AppendRune(out, 0xB3E);
      break;
    case 5:
    case 6:
      out = invalid[rng() % std::size(invalid)];
      break;
    default:
      AppendRune(out, interestingRune(rng));
      break;
  }
  return out;
}

// Checks one input against the reference and ICU, through both overloads.
void expectSameAsReference(const std::string& in) {
  const std::string want = referenceCanonicalNFCString(in);
  ASSERT_EQ(nfcHex(canonicalNFCString(in)), nfcHex(want)) << "input " << nfcHex(in) << " (" << in.size() << " bytes)";
  ASSERT_EQ(canonicalNFCString(std::string(in)), want);
  ASSERT_EQ(nfcHex(icuNFCReadingInvalidAsReplacement(in)), nfcHex(want)) << "ICU disagrees on " << nfcHex(in);
}

TEST(CanonicalNFC, MatchesReferenceOnLongRunsWithShortChanges) {
  std::mt19937 rng(16);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    if (rng() % 4 == 0) in += changingPiece(rng);
    for (int pieces = 1 + rng() % 10; pieces > 0; --pieces) {
      in += stableRun(rng);
      for (int k = rng() % 3; k > 0; --k) in += changingPiece(rng);
    }
    ASSERT_NO_FATAL_FAILURE(expectSameAsReference(in));
  }
}

// Every insertion point of a run, so that the changing bytes land at each
// place of the 8- and 16-byte steps the fast passes take, including the last
// bytes of the text.
TEST(CanonicalNFC, MatchesReferenceAtEveryOffsetOfARun) {
  const std::string runs[] = {
      "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
      "Grüße aus München, déjà vu à la française, naïve señor. ",
      "plain ASCII text that goes on for a while, 0123456789. ",
      "日本語のテキストと한국어 텍스트가 섞여 있습니다 😀🎉. ",
      "हिन्दी विश्व की एक प्रमुख भाषा है। ",  // viramas and vowel signs: marks already in order
      "Η ελληνική γλώσσα ανήκει στην ινδοευρωπαϊκή οικογένεια. ",
      "Tiếng Việt là ngôn ngữ của người Việt, ừ ờ ở đây. ",  // two-byte letters just before three-byte ones
  };
  const std::string inserts[] = {
      "\xcc\x81",  // U+0301 alone: merges into the code point before
      "\xcc\x86",  // U+0306: й from и, a no-op after other letters
      "\xcc\xa3\xcc\x81",
      "\xe2\x84\xab",  // U+212B
      "\xce\x87",      // U+0387, a singleton among stable Greek lead bytes
      "\xe1\x85\xa1",  // U+1161, a Hangul vowel
      "\xff",
      "\xd0",      // a lead byte without its continuation
      "\xe3\x82",  // a three-byte sequence cut short
      "\xcc",
      "\xe0\xa5\x8d",  // U+094D, a virama: a mark that composes with nothing
      "\xe0\xa4\xbc",  // U+093C, a nukta, which composes
  };
  for (const std::string& run : runs) {
    for (const std::string& insert : inserts) {
      for (size_t at = 0; at <= run.size(); ++at) {
        if (at < run.size() && (static_cast<unsigned char>(run[at]) & 0xC0) == 0x80) continue;
        const std::string in = run.substr(0, at) + insert + run.substr(at);
        ASSERT_NO_FATAL_FAILURE(expectSameAsReference(in));
        ASSERT_NO_FATAL_FAILURE(expectSameAsReference(run + in));
      }
    }
  }
}

TEST(CanonicalNFC, TextAlreadyInNFCComesBackInTheCallersBuffer) {
  const std::string texts[] = {
      "Съешь же ещё этих мягких французских булок, да выпей чаю. Йошкар-Ола.",
      "Grüße aus München \xe2\x80\x94 한국어 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      utf8({0xE1, 0x301}),          // a second acute that stays after its stretch is normalised
      utf8({'x', 0x323, 0x301}),    // marks already in order that do not compose
      utf8({0xAC01, 0x11A8}),       // LVT followed by a trailing consonant
      utf8({0x915, 0x93C, 0x94D}),  // nukta and virama, both non-starters, in order
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(nfcHex(text));
    ASSERT_EQ(referenceCanonicalNFCString(text), text);
    std::string copy = text + std::string(64, 'x');  // too long for the small-string buffer
    const char* buffer = copy.data();
    std::string out = canonicalNFCString(std::move(copy));
    EXPECT_EQ(out.data(), buffer);
    EXPECT_EQ(out, text + std::string(64, 'x'));
  }
}

}  // namespace
}  // namespace vemo::core
