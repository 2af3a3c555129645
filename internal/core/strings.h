// Text helpers with the semantics of Go's strings package over UTF-8 in
// std::string / std::string_view.
//
// Functions that only slice (TrimSpace, Fields, Split, Cut, Index, prefix
// tests) pass invalid UTF-8 bytes through unchanged; functions that re-encode
// (ToLower, ToUpper, Map) write U+FFFD for each invalid byte. Comparisons are
// bytewise and unsigned. Pure functions, safe from any thread. Returned views
// point into the argument.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::core {

// Case mapping and comparison (simple mappings, per code point).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under simple Unicode case folding, code point by code point; two
// invalid bytes compare equal (both read as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);
// Equal when ASCII letters are compared without regard to case; every
// other byte must match exactly (HTTP header names, schemes, tokens).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Only the ASCII letters mapped; every other byte kept as it is (names
// compared the way a case-insensitive file system or protocol does).
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Each code point replaced by f(r); a negative result drops it.
std::string Map(const std::function<long(char32_t)>& f, std::string_view s);

// Trimming.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimFunc(std::string_view s, const std::function<bool(char32_t)>& f);
std::string_view TrimLeftFunc(std::string_view s, const std::function<bool(char32_t)>& f);
std::string_view TrimRightFunc(std::string_view s, const std::function<bool(char32_t)>& f);
// Trim* with a set of code points (not a prefix): TrimRight("a//\\", "/\\") is "a".
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// One exact occurrence removed.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Splitting.
std::vector<std::string_view> Fields(std::string_view s);
std::vector<std::string_view> FieldsFunc(std::string_view s, const std::function<bool(char32_t)>& f);
// Split("", ",") is [""]; Split("a,", ",") is ["a", ""]; an empty sep splits
// into code points.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found;
};
CutResult Cut(std::string_view s, std::string_view sep);

// Searching: bytewise, case-sensitive, byte offsets; npos when absent.
inline constexpr size_t npos = std::string_view::npos;
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
inline bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
bool ContainsRune(std::string_view s, char32_t r);
bool ContainsFunc(std::string_view s, const std::function<bool(char32_t)>& f);
size_t Index(std::string_view s, std::string_view sub);
size_t LastIndex(std::string_view s, std::string_view sub);
size_t IndexRune(std::string_view s, char32_t r);
size_t IndexFunc(std::string_view s, const std::function<bool(char32_t)>& f);
size_t Count(std::string_view s, std::string_view sub);

// Building.
// Non-overlapping, left to right: ReplaceAll("aaa", "aa", "b") is "ba".
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl);
std::string Replace(std::string_view s, std::string_view old, std::string_view repl, int n);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string JoinStrings(const std::vector<std::string_view>& parts, std::string_view sep);
// Empty when the result would not fit in a std::string (Go panics there).
std::string Repeat(std::string_view s, size_t count);

}  // namespace vemo::core
