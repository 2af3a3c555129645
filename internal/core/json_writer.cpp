// Encoding side of core::json: Go's string escaping and number formats.
#include <charconv>
#include <cmath>

#include "internal/core/json.h"
#include "internal/core/json_scanner.h"
#include "internal/core/utf8.h"

namespace vemo::core::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// safe[html][b]: ASCII byte b is written as is inside a string.
struct SafeTable {
  bool safe[2][128];
  constexpr SafeTable() : safe{} {
    for (int h = 0; h < 2; ++h) {
      for (int b = 0; b < 128; ++b) {
        bool ok = b >= 0x20 && b != '"' && b != '\\';
        if (h && (b == '<' || b == '>' || b == '&')) ok = false;
        safe[h][b] = ok;
      }
    }
  }
};
constexpr SafeTable safeTable;

// Bytes that need no escape are not copied one at a time: s[start, i) is the pending run, flushed
// in one append when an escape interrupts it. Each escaping branch must flush first and then set
// start past the bytes it replaced, or text would be lost or written twice.
void appendString(std::string& out, std::string_view s, bool html) {
  const bool* safe = safeTable.safe[html ? 1 : 0];
  out += '"';
  size_t start = 0, i = 0, n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      out += '\\';
      switch (b) {
        case '"':
        case '\\':
          out += static_cast<char>(b);
          break;
        case '\b':
          out += 'b';
          break;
        case '\f':
          out += 'f';
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          out += hexDigits[b >> 4];
          out += hexDigits[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // The size tells an invalid byte from a genuine U+FFFD in the text, which takes three bytes
    // and is copied unchanged.
    if (d.rune == RuneError && d.size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += hexDigits[d.rune & 0xF];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s, start, n - start);
  out += '"';
}

template <class F>
void appendFloat(Writer& w, std::string& out, F f) {
  // JSON has no form for NaN or the infinities, so the writer is failed and nothing is appended.
  if (!std::isfinite(f)) {
    w.Fail(NewError(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf")));
    return;
  }
  // Plain decimal for 1e-6 <= |f| < 1e21 (tested in the value's own
  // precision), exponent form otherwise, shortest round-trip digits.
  F abs = std::fabs(f);
  // Zero is below 1e-6 but must take the plain path, where it comes out as "0", or "-0" for
  // negative zero.
  bool exp = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  // Shortest round-trip digits come from the scientific form; the fixed form
  // of std::to_chars would print the exact binary value of large numbers
  // (1e20f as 100000002004087734272) where Go pads the shortest digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    size_t n = sci.size();
    // std::to_chars writes at least two exponent digits, while Go drops the leading zero. Only
    // negative exponents need this, as a positive one here is at least 21; e-10 stays as it is.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      // e-07 → e-7
      out.append(sci.data(), n - 2);
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  size_t e = sci.find('e');
  int exponent = 0;
  // std::from_chars accepts a minus sign but not a plus, so a '+' is skipped and a '-' is left for
  // it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  // The first digit stands at 10^exponent, so exponent + 1 digits belong before the point. 1.5e+02
  // has digits "15" and intLen 3, giving "150"; 1.2345e+02 gives "123.45".
  if (exponent >= 0) {
    size_t intLen = static_cast<size_t>(exponent) + 1;
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out += '.';
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    // 1.5e-03 has exponent -3, so two zeros follow the point: "0.0015".
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, nd);
  }
}

}  // namespace

namespace detail {

namespace {
// Buffers above this are freed after use rather than kept per thread.
constexpr size_t maxKeptScratch = 16 << 20;
}  // namespace

struct ThreadScratch {
  std::string buf;
  bool busy = false;
};
thread_local ThreadScratch threadScratch;

// The first lease on a thread borrows that thread's buffer and keeps its capacity for the next
// one. A lease taken while it is still out gets its own string instead, so nested encoding cannot
// overwrite the outer text.
ScratchLease::ScratchLease() : shared_(!threadScratch.busy) {
  if (shared_) {
    threadScratch.busy = true;
    buf_ = &threadScratch.buf;
    buf_->clear();
  } else {
    buf_ = &own_;
  }
}

ScratchLease::~ScratchLease() {
  if (!shared_) return;
  if (buf_->capacity() > maxKeptScratch) {
    // Swapping with a temporary releases the memory; clear() would keep the capacity.
    std::string().swap(*buf_);
  } else {
    buf_->clear();
  }
  threadScratch.busy = false;
}

}  // namespace detail

void Writer::Int(int64_t i) {
  // The longest results, the lowest int64_t and the highest uint64_t, take 20 characters, so 24
  // always suffice.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t u) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
}

void Writer::Float64(double d) { appendFloat(*this, out_, d); }
void Writer::Float32(float f) { appendFloat(*this, out_, f); }

void Writer::String(std::string_view s) { appendString(out_, s, html_); }

void Writer::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  if (Error err = detail::AppendCompact(out_, json, html_)) {
    Fail(NewError("json: error calling MarshalJSON for type json.RawMessage: " + err.message()));
  }
}

void Writer::Any(const Value& root) {
  // Iterative, so that nesting depth costs heap rather than stack.
  struct Frame {
    // Points into the tree under root, which must not change while it is being written.
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Value::Kind::Null:
        Null();
        break;
      case Value::Kind::Bool:
        Bool(v->Bool());
        break;
      case Value::Kind::Number:
        // Integers keep their own path because a double is exact only up to 2^53: 9007199254740993
        // would come out as 9007199254740992.
        switch (v->numberForm()) {
          case Value::NumberForm::Int:
            Int(v->rawInt());
            break;
          case Value::NumberForm::Uint:
            Uint(v->rawUint());
            break;
          case Value::NumberForm::Float:
            Float64(v->Float64());
            break;
        }
        break;
      case Value::Kind::String:
        String(v->String());
        break;
      case Value::Kind::Array:
        out_ += '[';
        stack.push_back({v, 0});
        break;
      case Value::Kind::Object:
        out_ += '{';
        stack.push_back({v, 0});
        break;
    }
    // Find the next value to write, closing finished containers.
    v = nullptr;
    // Climbs from the innermost open container until one has a child left. For [1,[]], the inner
    // array is pushed, found empty, closed and popped, then the outer one closes. A scalar root
    // pushes no frame, so the function returns right after writing it.
    while (!stack.empty() && !v) {
      Frame& f = stack.back();
      if (f.v->IsArray()) {
        const auto& items = f.v->Items();
        if (f.next < items.size()) {
          if (f.next > 0) out_ += ',';
          // next moves on before the child is written, so this frame resumes at the following
          // sibling once the child is closed.
          v = &items[f.next++];
        } else {
          out_ += ']';
          stack.pop_back();
        }
      } else {
        const auto& members = f.v->Fields();
        if (f.next < members.size()) {
          if (f.next > 0) out_ += ',';
          Key(members[f.next].first);
          v = &members[f.next++].second;
        } else {
          out_ += '}';
          stack.pop_back();
        }
      }
    }
    if (!v) return;
  }
}

}  // namespace vemo::core::json
