// UTF-8 decoding and encoding with Go's rules.
//
// A byte that does not begin a valid, shortest, non-surrogate sequence up to
// U+10FFFF decodes as U+FFFD and advances exactly one byte. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::core {

inline constexpr char32_t RuneError = 0xFFFD;
inline constexpr char32_t MaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 0 only at the end of the input
};

// Decodes the code point starting at s[pos]. At the end of s gives
// {RuneError, 0}; an invalid byte gives {RuneError, 1}.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);

// Decodes the last code point of s[0:end] (Go's DecodeLastRuneInString).
DecodedRune DecodeLastRune(std::string_view s, size_t end);
inline DecodedRune DecodeLastRune(std::string_view s) { return DecodeLastRune(s, s.size()); }

// Appends the UTF-8 form of r; surrogates and values above MaxRune append U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// Bytes needed to encode r, or -1 when r is a surrogate or above MaxRune
// (Go's utf8.RuneLen; a negative Go rune arrives here above MaxRune).
int RuneLen(char32_t r);

// Code points in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// True when no byte of s is 0x80 or above.
bool IsASCII(std::string_view s);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// s with each invalid byte replaced by U+FFFD (what Go's re-encoding gives).
std::string ToValidUTF8(std::string_view s);

// Cuts s to at most n bytes without splitting a sequence: cut at n, then step
// back while the byte at the cut is a continuation byte.
std::string_view TruncateAtRuneBoundary(std::string_view s, size_t n);

// The first n code points of s (each invalid byte counts as one), bytes kept.
std::string_view TruncateRunes(std::string_view s, size_t n);

// Calls f(rune, byteOffset, size) for each code point, in order.
template <class F>
void ForEachRune(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    f(d.rune, i, d.size);
    i += d.size;
  }
}

}  // namespace vemo::core
