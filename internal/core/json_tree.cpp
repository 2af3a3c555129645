// The single-pass parser behind Unmarshal into a json::Value and behind
// Validate: it checks the syntax and, for a Value, builds the tree in the
// same pass, with no recursion (the containers still open are a stack on
// the heap). It refuses anything it does not take exactly as the checked
// path would (Go's byte-at-a-time scanner, then the Reader), which then
// gives the tree or Go's error.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/json_lexer.h"
#include "internal/core/json_scanner.h"

namespace vemo::core::json::detail {

// Stores into a null Value in place, so that no temporary Value is built and
// moved for each node.
struct TreeAccess {
  static void setString(Value& v, std::string_view s) {
    // Built first and moved in: emplace from a view would build a temporary
    // Value and move-assign it.
    std::string text(s);
    v.data_.emplace<std::string>(std::move(text));
  }
  static void setBool(Value& v, bool b) { v.data_.emplace<bool>(b); }
  static void setNumber(Value& v, double d) { v.data_.emplace<double>(d); }
  static void setArray(Value& v, Value::Array&& items) { v.data_.emplace<Value::Array>(std::move(items)); }
  static Value::Members sortedUnique(Value::Member* first, Value::Member* last) {
    return Value::sortedUnique(first, last);
  }
  static void setMap(Value& v, Value::Members&& members) {
    v.data_.emplace<Value::Object>(Value::Object{std::move(members), true});
  }
};

namespace {

struct treeFrame {
  bool isArray;
  size_t start;  // first element / member of this container in the scratch
};

// Elements and members of the containers still open, innermost last.
struct treeScratch {
  std::vector<treeFrame> frames;
  std::vector<Value> items;
  std::vector<Value::Member> members;
  std::string text;  // a string literal being unquoted

  // Empties the scratch, keeping up to about 1 MiB of each vector.
  void trim() {
    constexpr size_t kKeepBytes = size_t{1} << 20;
    frames.clear();
    items.clear();
    members.clear();
    if (frames.capacity() * sizeof(treeFrame) > kKeepBytes) frames.shrink_to_fit();
    if (items.capacity() * sizeof(Value) > kKeepBytes) items.shrink_to_fit();
    if (members.capacity() * sizeof(Value::Member) > kKeepBytes) members.shrink_to_fit();
    if (text.capacity() > kKeepBytes) std::string().swap(text);
  }
};

treeScratch& threadScratch() {
  // The scratch stays with the thread between calls, so that a large
  // document does not grow it again each time.
  thread_local treeScratch scratch;
  return scratch;
}

// kBuild: build the tree; otherwise only check the syntax.
template <bool kBuild>
class treeParser {
 public:
  treeParser(std::string_view data, treeScratch& scratch)
      : p_(data.data()),
        end_(data.data() + data.size()),
        frames_(scratch.frames),
        items_(scratch.items),
        members_(scratch.members),
        text_(scratch.text) {}

  bool parse(Value& out) {
    skipSpace();
    for (;;) {
      if (p_ >= end_) return false;
      const char c = *p_;
      if (c == '[' || c == '{') {
        const bool isArray = c == '[';
        if (!open(isArray)) return false;
        skipSpace();
        if (p_ < end_ && *p_ == (isArray ? ']' : '}')) {
          ++p_;
          close();
        } else {
          if (!isArray && !key()) return false;
          continue;  // at the first element or member value
        }
      } else if (!scalar()) {
        return false;
      }
      // The value just read is complete: read what follows it, closing
      // every container that ends here.
      for (;;) {
        skipSpace();
        if (frames_.empty()) {
          if (p_ != end_) return false;
          if constexpr (kBuild) out = std::move(result_);
          return true;
        }
        if (p_ >= end_) return false;
        const char d = *p_++;
        const bool inArray = frames_.back().isArray;
        if (d == ',') {
          skipSpace();
          if (!inArray && !key()) return false;
          break;
        }
        if (d != (inArray ? ']' : '}')) return false;
        close();
      }
    }
  }

 private:
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  // Where the next value goes: a new element, the member whose key was just
  // read, or the top.
  Value& slot() {
    if (frames_.empty()) return result_;
    if (frames_.back().isArray) return items_.emplace_back();
    return members_.back().second;
  }

  bool open(bool isArray) {
    // Go refuses nesting deeper than its limit; the checked path gives the
    // error.
    if (frames_.size() >= MaxNestingDepth) return false;
    ++p_;
    frames_.push_back(treeFrame{isArray, isArray ? items_.size() : members_.size()});
    return true;
  }

  // Ends the innermost container and stores it where its parent takes it.
  void close() {
    const treeFrame f = frames_.back();
    frames_.pop_back();
    if constexpr (kBuild) {
      // The children leave the scratch before the parent's slot is taken,
      // which may be a new element of the same scratch.
      if (f.isArray) {
        auto first = items_.begin() + static_cast<std::ptrdiff_t>(f.start);
        Value::Array a(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
        items_.erase(first, items_.end());
        TreeAccess::setArray(slot(), std::move(a));
      } else {
        Value::Members m = TreeAccess::sortedUnique(members_.data() + f.start, members_.data() + members_.size());
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(f.start), members_.end());
        TreeAccess::setMap(slot(), std::move(m));
      }
    }
  }

  // A key and its ':' (p_ at the key's opening quote).
  bool key() {
    if (p_ >= end_ || *p_ != '"') return false;
    if constexpr (kBuild) {
      std::string_view k;
      if (!string(k)) return false;
      members_.emplace_back().first.assign(k);
    } else if (!skipString()) {
      return false;
    }
    skipSpace();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return true;
  }

  // A string literal at p_: out views its bytes in the input when they need
  // no unquoting, else the unquoted text in the scratch, valid until the
  // next string.
  bool string(std::string_view& out) {
    ++p_;
    return ReadStringLiteral(p_, end_, text_, out);
  }

  // A string literal at p_, checked only: any byte from 0x80 up is taken as
  // Go's scanner takes it.
  bool skipString() {
    ++p_;
    for (;;) {
      p_ += StringRun<false>(p_, end_);
      if (end_ - p_ < 2) {
        if (p_ < end_ && *p_ == '"') {
          ++p_;
          return true;
        }
        return false;
      }
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control byte
      switch (p_[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p_ += 2;
          break;
        case 'u':
          if (FourHex(p_ + 2, end_) < 0) return false;
          p_ += 6;
          break;
        default:
          return false;
      }
    }
  }

  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        if constexpr (kBuild) {
          std::string_view s;
          if (!string(s)) return false;
          TreeAccess::setString(slot(), s);
          return true;
        } else {
          return skipString();
        }
      case 't':
        if (!literal("true", 4)) return false;
        if constexpr (kBuild) TreeAccess::setBool(slot(), true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        if constexpr (kBuild) TreeAccess::setBool(slot(), false);
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        if constexpr (kBuild) slot();
        return true;
      default: {
        const char* start = p_;
        ScannedNumber n;
        if (!ScanNumberAt(p_, end_, n)) return false;
        if constexpr (kBuild) {
          double d = 0;
          if (!FastDouble(n, d) && !ParseFloat64(std::string_view(start, static_cast<size_t>(p_ - start)), d)) {
            return false;
          }
          TreeAccess::setNumber(slot(), d);
        }
        return true;
      }
    }
  }

  const char* p_;
  const char* end_;
  Value result_;
  std::vector<treeFrame>& frames_;
  std::vector<Value>& items_;
  std::vector<Value::Member>& members_;
  std::string& text_;
};

}  // namespace

bool ParseTree(std::string_view data, Value& out) {
  treeScratch& scratch = threadScratch();
  bool ok = treeParser<true>(data, scratch).parse(out);
  scratch.trim();
  return ok;
}

bool CheckSyntax(std::string_view data) {
  treeScratch& scratch = threadScratch();
  Value unused;
  bool ok = treeParser<false>(data, scratch).parse(unused);
  scratch.trim();
  return ok;
}

}  // namespace vemo::core::json::detail
