// The byte-at-a-time JSON syntax checker behind core::json, private to it:
// Go's scanner, with its accepted language, its error texts and its delayed
// end-of-value signal for top-level scalars. A Scanner is a plain value used
// by one thread at a time; the free functions are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::core::json::detail {

// What a byte meant to the scanner.
enum class ScanOp : uint8_t {
  Continue,      // uninteresting byte (inside a literal)
  BeginLiteral,  // first byte of a string, number or true/false/null
  BeginObject,
  ObjectKey,    // ':' after a key
  ObjectValue,  // ',' after a member
  EndObject,
  BeginArray,
  ArrayValue,  // ',' after an element
  EndArray,
  SkipSpace,
  End,  // the top-level value ended before this byte
  Error,
};

inline constexpr size_t MaxNestingDepth = 10000;

class Scanner {
 public:
  Scanner() { Reset(); }

  void Reset();

  // Feeds one byte.
  ScanOp Step(unsigned char c);

  // Ends the input: End when a complete value was seen, Error otherwise
  // (the error is then available from Err()).
  ScanOp Eof();

  // Skips bytes inside a string literal that need no state change; returns
  // the number of bytes consumed from p (possibly 0).
  size_t SkipStringRun(const unsigned char* p, size_t n) const;

  bool InString() const;
  bool EndTop() const { return endTop_; }
  const Error& Err() const { return err_; }
  // Bytes consumed so far (Go's SyntaxError offset).
  int64_t bytes = 0;

 private:
  enum class State : uint8_t {
    BeginValueOrEmpty,
    BeginValue,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    EndTop,
    InString,
    InStringEsc,
    InStringEscU,
    InStringEscU1,
    InStringEscU12,
    InStringEscU123,
    Neg,
    One,
    Zero,
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    T,
    Tr,
    Tru,
    F,
    Fa,
    Fal,
    Fals,
    N,
    Nu,
    Nul,
    Error,
  };
  enum class Parse : uint8_t { ObjectKey, ObjectValue, ArrayValue };

  ScanOp beginValue(unsigned char c);
  ScanOp beginString(unsigned char c);
  ScanOp endValue(unsigned char c);
  ScanOp endTop(unsigned char c);
  ScanOp zero(unsigned char c);
  ScanOp eSign(unsigned char c);
  ScanOp literal(unsigned char c, char want, State next, const char* context);
  ScanOp push(unsigned char c, Parse p, ScanOp ok);
  void pop();
  ScanOp fail(unsigned char c, std::string_view context);

  State state_ = State::BeginValue;
  bool endTop_ = false;
  std::vector<Parse> stack_;
  Error err_;
};

// A syntax error with Go's text and the byte offset where it was found.
Error NewSyntaxError(std::string message, int64_t offset);

// Go's quoteChar: a byte shown as a single-quoted character ('x', '\n', 'ï').
std::string QuoteChar(unsigned char c);

// Appends src without insignificant space, escaping <, >, & and U+2028/9
// when html is set. On a syntax error dst is left as it was.
Error AppendCompact(std::string& dst, std::string_view src, bool html);

// Appends src re-indented as Go's json.Indent does. On a syntax error dst is
// left as it was.
Error AppendIndent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent);

// Re-indents src, which must be compact, valid JSON (our own writer's output).
void AppendIndentCompact(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent);

}  // namespace vemo::core::json::detail
