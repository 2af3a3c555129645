/*
 * Checks JSON text byte by byte with a state machine and rewrites it in compact or indented form.
 * Scanner::Step takes one byte, moves state_ and returns an op saying what the byte meant, while
 * stack_ holds, for each open container, the part being read. The caller keeps bytes up to date,
 * since errors take their offset from it, and calls Eof after the last byte. scanAll is such a
 * driver; AppendCompact and AppendIndent give it callbacks that turn ops into output, and cut dst
 * back on an error. AppendIndentCompact works without the scanner, on text already valid and
 * compact.
 */
#include "internal/core/json_scanner.h"

#include "internal/core/json.h"
#include "internal/core/quote.h"

namespace vemo::core::json::detail {

namespace {

// JSON allows just these four; a form feed or vertical tab between tokens is an error.
constexpr bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

Error NewSyntaxError(std::string message, int64_t offset) {
  return NewTypedError(SyntaxError{offset}, std::move(message));
}

// A multi-byte character is thus reported by its first byte: for C3 A9 the message names U+00C3.
std::string QuoteChar(unsigned char c) {
  // Go quotes the byte read as a Latin-1 code point.
  return QuoteRune(static_cast<char32_t>(c));
}

// Clears the saved error and the byte count too, so the same scanner can start on another text.
void Scanner::Reset() {
  state_ = State::BeginValue;
  endTop_ = false;
  stack_.clear();
  err_ = Error();
  bytes = 0;
}

bool Scanner::InString() const { return state_ == State::InString; }

// Measures string bytes for which Step would return Continue and stay in the same state, so they
// can be passed over in one go. It changes nothing itself: the caller must add the result to
// bytes. The byte that ends the run still has to go through Step.
size_t Scanner::SkipStringRun(const unsigned char* p, size_t n) const {
  if (state_ != State::InString) return 0;
  size_t i = 0;
  while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) ++i;
  return i;
}

// Moves to State::Error, from which every later Step returns Error, so the first message and
// offset stay in place.
ScanOp Scanner::fail(unsigned char c, std::string_view context) {
  state_ = State::Error;
  std::string msg = "invalid character " + QuoteChar(c);
  msg += ' ';
  msg += context;
  err_ = NewSyntaxError(std::move(msg), bytes);
  return ScanOp::Error;
}

// The caller sets state_ before pushing; when the limit is passed, fail replaces that state with
// Error.
ScanOp Scanner::push(unsigned char c, Parse p, ScanOp ok) {
  stack_.push_back(p);
  if (stack_.size() <= MaxNestingDepth) return ok;
  return fail(c, "exceeded max depth");
}

// Closing the outermost container ends the whole text, after which only space may follow. Closing
// an inner one finishes a value of its parent, so the parent's comma or bracket is expected next.
void Scanner::pop() {
  stack_.pop_back();
  if (stack_.empty()) {
    state_ = State::EndTop;
    endTop_ = true;
  } else {
    state_ = State::EndValue;
  }
}

ScanOp Scanner::beginValue(unsigned char c) {
  if (isSpace(c)) return ScanOp::SkipSpace;
  switch (c) {
    case '{':
      state_ = State::BeginStringOrEmpty;
      return push(c, Parse::ObjectKey, ScanOp::BeginObject);
    case '[':
      state_ = State::BeginValueOrEmpty;
      return push(c, Parse::ArrayValue, ScanOp::BeginArray);
    case '"':
      state_ = State::InString;
      return ScanOp::BeginLiteral;
    case '-':
      state_ = State::Neg;
      return ScanOp::BeginLiteral;
    case '0':
      state_ = State::Zero;
      return ScanOp::BeginLiteral;
    case 't':
      state_ = State::T;
      return ScanOp::BeginLiteral;
    case 'f':
      state_ = State::F;
      return ScanOp::BeginLiteral;
    case 'n':
      state_ = State::N;
      return ScanOp::BeginLiteral;
    default:
      break;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::One;
    return ScanOp::BeginLiteral;
  }
  return fail(c, "looking for beginning of value");
}

ScanOp Scanner::beginString(unsigned char c) {
  if (isSpace(c)) return ScanOp::SkipSpace;
  if (c == '"') {
    state_ = State::InString;
    return ScanOp::BeginLiteral;
  }
  return fail(c, "looking for beginning of object key string");
}

// A stray byte still returns End, not Error. The error is already stored with the right offset,
// and callers learn of it from the next Step or from Eof.
ScanOp Scanner::endTop(unsigned char c) {
  // Complain about a non-space byte; the value itself has ended either way.
  if (!isSpace(c)) fail(c, "after top-level value");
  return ScanOp::End;
}

// Handles the byte after a complete value, with the top of stack_ deciding what may follow. A
// number has no closing byte of its own, so its states pass the first byte that is not part of it
// here: in [12,3] the comma both ends 12 and separates the elements.
ScanOp Scanner::endValue(unsigned char c) {
  if (stack_.empty()) {
    state_ = State::EndTop;
    endTop_ = true;
    return endTop(c);
  }
  if (isSpace(c)) {
    state_ = State::EndValue;
    return ScanOp::SkipSpace;
  }
  switch (stack_.back()) {
    // Keys and string values share the same string states; this entry on the stack is what makes a
    // colon required after a key.
    case Parse::ObjectKey:
      if (c == ':') {
        stack_.back() = Parse::ObjectValue;
        state_ = State::BeginValue;
        return ScanOp::ObjectKey;
      }
      return fail(c, "after object key");
    case Parse::ObjectValue:
      if (c == ',') {
        stack_.back() = Parse::ObjectKey;
        // BeginString, unlike BeginStringOrEmpty, does not take a closing brace, so {"a":1,} is
        // refused.
        state_ = State::BeginString;
        return ScanOp::ObjectValue;
      }
      if (c == '}') {
        pop();
        return ScanOp::EndObject;
      }
      return fail(c, "after object key:value pair");
    case Parse::ArrayValue:
      if (c == ',') {
        state_ = State::BeginValue;
        return ScanOp::ArrayValue;
      }
      if (c == ']') {
        pop();
        return ScanOp::EndArray;
      }
      return fail(c, "after array element");
  }
  return fail(c, "");
}

// Shared by a lone 0 and by the end of a longer integer part. No digit is accepted here, so in 01
// the 1 is treated as a byte after a finished value and fails.
ScanOp Scanner::zero(unsigned char c) {
  if (c == '.') {
    state_ = State::Dot;
    return ScanOp::Continue;
  }
  if (c == 'e' || c == 'E') {
    state_ = State::E;
    return ScanOp::Continue;
  }
  return endValue(c);
}

ScanOp Scanner::eSign(unsigned char c) {
  if (isDigit(c)) {
    state_ = State::E0;
    return ScanOp::Continue;
  }
  return fail(c, "in exponent of numeric literal");
}

// Matches one letter of true, false or null. The last letter leads to EndValue, so the literal
// counts as finished before the next byte is seen.
ScanOp Scanner::literal(unsigned char c, char want, State next, const char* context) {
  if (c == static_cast<unsigned char>(want)) {
    state_ = next;
    return ScanOp::Continue;
  }
  return fail(c, context);
}

ScanOp Scanner::Step(unsigned char c) {
  switch (state_) {
    case State::BeginValueOrEmpty:
      if (isSpace(c)) return ScanOp::SkipSpace;
      // An empty array closes here, with ArrayValue already on the stack. After a comma the state
      // is BeginValue instead, so [1,] fails at its bracket with offset 4.
      if (c == ']') return endValue(c);
      return beginValue(c);
    case State::BeginValue:
      return beginValue(c);
    case State::BeginStringOrEmpty:
      if (isSpace(c)) return ScanOp::SkipSpace;
      if (c == '}') {
        // The entry still says ObjectKey, under which endValue would demand a colon. Switching it
        // lets {} close by the same path as an object with members.
        stack_.back() = Parse::ObjectValue;
        return endValue(c);
      }
      return beginString(c);
    case State::BeginString:
      return beginString(c);
    case State::EndValue:
      return endValue(c);
    case State::EndTop:
      return endTop(c);
    case State::InString:
      if (c == '"') {
        state_ = State::EndValue;
        return ScanOp::Continue;
      }
      if (c == '\\') {
        state_ = State::InStringEsc;
        return ScanOp::Continue;
      }
      if (c < 0x20) return fail(c, "in string literal");
      return ScanOp::Continue;
    case State::InStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = State::InString;
          return ScanOp::Continue;
        case 'u':
          state_ = State::InStringEscU;
          return ScanOp::Continue;
        default:
          return fail(c, "in string escape code");
      }
    case State::InStringEscU:
    case State::InStringEscU1:
    case State::InStringEscU12:
    case State::InStringEscU123:
      if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
      state_ = state_ == State::InStringEscU     ? State::InStringEscU1
               : state_ == State::InStringEscU1  ? State::InStringEscU12
               : state_ == State::InStringEscU12 ? State::InStringEscU123
                                                 : State::InString;
      return ScanOp::Continue;
    case State::Neg:
      if (c == '0') {
        state_ = State::Zero;
        return ScanOp::Continue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::One;
        return ScanOp::Continue;
      }
      return fail(c, "in numeric literal");
    case State::One:
      if (isDigit(c)) return ScanOp::Continue;
      return zero(c);
    case State::Zero:
      return zero(c);
    case State::Dot:
      if (isDigit(c)) {
        state_ = State::Dot0;
        return ScanOp::Continue;
      }
      return fail(c, "after decimal point in numeric literal");
    case State::Dot0:
      if (isDigit(c)) return ScanOp::Continue;
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return ScanOp::Continue;
      }
      return endValue(c);
    case State::E:
      if (c == '+' || c == '-') {
        state_ = State::ESign;
        return ScanOp::Continue;
      }
      // The sign is optional, but at least one digit is not: 1e5 and 1e+5 pass while 1e+ fails.
      return eSign(c);
    case State::ESign:
      return eSign(c);
    case State::E0:
      if (isDigit(c)) return ScanOp::Continue;
      return endValue(c);
    case State::T:
      return literal(c, 'r', State::Tr, "in literal true (expecting 'r')");
    case State::Tr:
      return literal(c, 'u', State::Tru, "in literal true (expecting 'u')");
    case State::Tru:
      return literal(c, 'e', State::EndValue, "in literal true (expecting 'e')");
    case State::F:
      return literal(c, 'a', State::Fa, "in literal false (expecting 'a')");
    case State::Fa:
      return literal(c, 'l', State::Fal, "in literal false (expecting 'l')");
    case State::Fal:
      return literal(c, 's', State::Fals, "in literal false (expecting 's')");
    case State::Fals:
      return literal(c, 'e', State::EndValue, "in literal false (expecting 'e')");
    case State::N:
      return literal(c, 'u', State::Nu, "in literal null (expecting 'u')");
    case State::Nu:
      return literal(c, 'l', State::Nul, "in literal null (expecting 'l')");
    case State::Nul:
      return literal(c, 'l', State::EndValue, "in literal null (expecting 'l')");
    case State::Error:
      return ScanOp::Error;
  }
  return ScanOp::Error;
}

ScanOp Scanner::Eof() {
  if (err_) return ScanOp::Error;
  if (endTop_) return ScanOp::End;
  // A number at top level is ended only by what follows it, so a space is fed in to finish it: 12
  // then completes. For [1 the space is merely skipped, no error is set, and the unexpected end is
  // reported below. Empty input takes that path too, with offset 0.
  Step(' ');
  if (endTop_) return ScanOp::End;
  if (!err_) err_ = NewSyntaxError("unexpected end of JSON input", bytes);
  return ScanOp::Error;
}

namespace {

// Runs the scanner over all of src; calls f(op, index) for each byte that is
// not skipped inside a string. Returns the syntax error, if any.
template <class F>
Error scanAll(std::string_view src, F&& f) {
  Scanner s;
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  size_t n = src.size();
  for (size_t i = 0; i < n;) {
    size_t run = s.SkipStringRun(p + i, n - i);
    if (run > 0) {
      // Runs are reported as Continue with their length. A run can be one byte long, so f cannot
      // tell it from a single step.
      f(ScanOp::Continue, i, run);
      i += run;
      s.bytes += static_cast<int64_t>(run);
      continue;
    }
    s.bytes++;
    ScanOp op = s.Step(p[i]);
    if (op == ScanOp::Error) return s.Err();
    f(op, i, 1);
    ++i;
  }
  // Needed even after a loop without errors: it catches unfinished text and a stray last byte
  // after the value, for which Step returned End.
  if (s.Eof() == ScanOp::Error) return s.Err();
  return {};
}

}  // namespace

// Copies lazily: start is the first byte of src not yet written, and text is flushed when
// something must be dropped or escaped. For [1, 2] the space flushes "[1," and the final append
// adds "2]". src must not view dst's own buffer, since growing dst may move it.
Error AppendCompact(std::string& dst, std::string_view src, bool html) {
  size_t origLen = dst.size();
  size_t start = 0;
  Error err = scanAll(src, [&](ScanOp op, size_t i, size_t run) {
    if (op == ScanOp::Continue && run > 1) {
      // The run stays pending and goes out with the next flush.
      if (!html) return;
      // Escape inside the run; the run never holds '"', '\\' or controls.
      for (size_t j = i; j < i + run; ++j) {
        unsigned char c = static_cast<unsigned char>(src[j]);
        if (c == '<' || c == '>' || c == '&') {
          dst.append(src, start, j - start);
          dst += "\\u00";
          dst += hexDigits[c >> 4];
          dst += hexDigits[c & 0xF];
          start = j + 1;
        } else if (c == 0xE2 && j + 2 < src.size() && static_cast<unsigned char>(src[j + 1]) == 0x80 &&
                   (static_cast<unsigned char>(src[j + 2]) & ~1u) == 0xA8) {
          dst.append(src, start, j - start);
          dst += "\\u202";
          // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. The mask above accepts both, and the low
          // four bits supply the last digit, 8 or 9.
          dst += hexDigits[static_cast<unsigned char>(src[j + 2]) & 0xF];
          start = j + 3;
          j += 2;
        }
      }
      return;
    }
    unsigned char c = static_cast<unsigned char>(src[i]);
    // Reached by string runs of a single byte, which the branch above leaves out.
    if (html && (c == '<' || c == '>' || c == '&')) {
      dst.append(src, start, i - start);
      dst += "\\u00";
      dst += hexDigits[c >> 4];
      dst += hexDigits[c & 0xF];
      start = i + 1;
    }
    if (op == ScanOp::SkipSpace || op == ScanOp::End) {
      if (start < i) dst.append(src, start, i - start);
      start = i + 1;
    }
  });
  if (err) {
    // Part of the output may already be written, so dst goes back to its old length.
    dst.resize(origLen);
    return err;
  }
  if (start < src.size()) dst.append(src, start, src.size() - start);
  return {};
}

namespace {

void newline(std::string& dst, std::string_view prefix, std::string_view indent, int depth) {
  dst += '\n';
  dst += prefix;
  for (int i = 0; i < depth; ++i) dst += indent;
}

}  // namespace

Error AppendIndent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent) {
  size_t origLen = dst.size();
  bool needIndent = false;
  int depth = 0;
  Error err = scanAll(src, [&](ScanOp op, size_t i, size_t run) {
    // Trailing space after the value is kept, as Go's Indent does.
    if (op == ScanOp::SkipSpace) return;
    // The first thing inside a container, other than its closing bracket, pays the delayed newline
    // and raises depth.
    if (needIndent && op != ScanOp::EndObject && op != ScanOp::EndArray) {
      needIndent = false;
      ++depth;
      newline(dst, prefix, indent, depth);
    }
    if (op == ScanOp::Continue) {
      dst.append(src, i, run);
      return;
    }
    char c = src[i];
    switch (c) {
      case '{':
      case '[':
        // Delay the newline so that empty containers stay {} and [].
        needIndent = true;
        dst += c;
        break;
      case ',':
        dst += c;
        newline(dst, prefix, indent, depth);
        break;
      case ':':
        dst += c;
        dst += ' ';
        break;
      case '}':
      case ']':
        // With the newline still pending the container was empty and depth was never raised, so it
        // must not be lowered.
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(dst, prefix, indent, depth);
        }
        dst += c;
        break;
      default:
        dst += c;
    }
  });
  if (err) {
    dst.resize(origLen);
    return err;
  }
  return {};
}

// Expects valid JSON without space between tokens and checks neither. With a two-space indent and
// no prefix, [1,{}] becomes "[", "  1,", "  {}" and "]" on four lines.
void AppendIndentCompact(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent) {
  dst.reserve(dst.size() + src.size() + src.size() / 2);
  int depth = 0;
  size_t i = 0, n = src.size();
  while (i < n) {
    char c = src[i];
    switch (c) {
      case '"': {
        // A backslash skips two bytes, so an escaped quote does not end the string. Strings are
        // copied whole, which keeps commas and brackets inside them from being laid out.
        size_t j = i + 1;
        while (j < n && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        dst.append(src, i, j + 1 - i);
        i = j + 1;
        continue;
      }
      case '{':
      case '[':
        dst += c;
        // In compact text an empty container has its closing bracket right after the opening one,
        // so both are written together and depth stays as it is.
        if (i + 1 < n && (src[i + 1] == '}' || src[i + 1] == ']')) {
          dst += src[i + 1];
          i += 2;
          continue;
        }
        newline(dst, prefix, indent, ++depth);
        break;
      case ',':
        dst += c;
        newline(dst, prefix, indent, depth);
        break;
      case ':':
        dst += ": ";
        break;
      case '}':
      case ']':
        newline(dst, prefix, indent, --depth);
        dst += c;
        break;
      default: {
        // Copies a number, true, false or null. The delimiters tested have cases of their own
        // above, so at least one byte is taken and the outer loop moves on.
        size_t j = i;
        while (j < n && src[j] != ',' && src[j] != '}' && src[j] != ']' && src[j] != ':') ++j;
        dst.append(src, i, j - i);
        i = j;
        continue;
      }
    }
    ++i;
  }
}

}  // namespace vemo::core::json::detail
