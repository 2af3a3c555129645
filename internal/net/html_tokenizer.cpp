/*
 * Splits an in-memory HTML document into tokens with one forward cursor, rawEnd_. Next marks where
 * a token starts, reads through readByte, and hands over to a reader for a tag, comment, doctype
 * or raw text once it knows what follows the '<'. The readers record offsets into buf_, so
 * attribute text is copied and decoded only when AttrKey or AttrValue asks for it. A script or
 * similar start tag leaves its name in rawTag_, which makes the following Next read content up to
 * the matching end tag as text. Nothing resets eof_, so the readers step rawEnd_ back only while
 * it is still false.
 */
#include "internal/net/html_tokenizer.h"

#include "internal/net/html_entities.h"

namespace vemo::net {

namespace {

// A vertical tab, which isspace accepts, is not white space here and stays part of a name or
// value.
bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

// At the end of the document readByte sets eof_ and returns 0 without
// moving; every caller tests eof_ before using the byte.
unsigned char Tokenizer::readByte() {
  // A '>' that is the last byte of the document is still returned with eof_ false; only the read
  // after it sets the flag. readStartTag relies on this to accept a tag that ends exactly where
  // the document does.
  if (rawEnd_ >= buf_.size()) {
    eof_ = true;
    return 0;
  }
  return static_cast<unsigned char>(buf_[rawEnd_++]);
}

void Tokenizer::skipWhiteSpace() {
  while (!eof_) {
    unsigned char c = readByte();
    if (eof_) return;
    if (!isSpace(c)) {
      // The first other byte goes back, since the caller has to act on it.
      --rawEnd_;
      return;
    }
  }
}

// Quotes have no effect here: the first '>' ends the data. It is consumed but left out of data_.
void Tokenizer::readUntilCloseAngle() {
  data_.start = rawEnd_;
  for (;;) {
    unsigned char c = readByte();
    if (eof_) {
      data_.end = rawEnd_;
      return;
    }
    if (c == '>') {
      data_.end = rawEnd_ - 1;
      return;
    }
  }
}

// Entered just after "<!--". dashCount is the run of dashes right before the cursor, and beginning
// stays true until a byte other than '-' is read. So "<!-->" and "<!--->" close at once, while a
// later '>' needs two dashes before it.
void Tokenizer::readComment() {
  data_.start = rawEnd_;
  int dashCount = 0;
  bool beginning = true;
  for (;;) {
    unsigned char c = readByte();
    if (eof_) {
      data_.end = rawEnd_;
      break;
    }
    if (c == '-') {
      ++dashCount;
      continue;
    }
    if (c == '>' && (dashCount >= 2 || beginning)) {
      // Cuts "-->" off the data. For "<!--a-->" at offset 0, rawEnd_ is 8 and data_ becomes [4,
      // 5), the "a".
      data_.end = rawEnd_ >= 3 ? rawEnd_ - 3 : 0;
      break;
    }
    // "--!>" closes a comment too, hence the four bytes cut off below.
    if (c == '!' && dashCount >= 2) {
      c = readByte();
      if (eof_) {
        data_.end = rawEnd_;
        break;
      }
      if (c == '>') {
        data_.end = rawEnd_ - 4;
        break;
      }
      if (c == '-') {
        // The dash after "--!" begins a new run, so "--!-->" still closes the comment.
        dashCount = 1;
        beginning = false;
        continue;
      }
    }
    dashCount = 0;
    beginning = false;
  }
  if (data_.end < data_.start) data_.end = data_.start;  // "<!-->" has no data
}

// Matches the word in either case, byte by byte. On success data_ holds what follows the word and
// its white space: "<!doctype html>" gives "html".
bool Tokenizer::readDoctype() {
  static constexpr std::string_view kDoctype = "DOCTYPE";
  for (char want : kDoctype) {
    unsigned char c = readByte();
    if (eof_) {
      data_.end = rawEnd_;
      return false;
    }
    if (c != static_cast<unsigned char>(want) && c != static_cast<unsigned char>(want + ('a' - 'A'))) {
      rawEnd_ = data_.start;  // read the fragment again as a bogus comment
      return false;
    }
  }
  skipWhiteSpace();
  if (eof_) {
    data_.start = data_.end = rawEnd_;
    return true;
  }
  readUntilCloseAngle();
  return true;
}

TokenType Tokenizer::readMarkupDeclaration() {
  data_.start = rawEnd_;
  unsigned char c[2];
  for (int i = 0; i < 2; ++i) {
    c[i] = readByte();
    if (eof_) {
      data_.end = rawEnd_;
      return TokenType::Comment;
    }
  }
  if (c[0] == '-' && c[1] == '-') {
    readComment();
    return TokenType::Comment;
  }
  // The two bytes were read only to look for "--". They go back so that readDoctype sees the whole
  // word, and so that the '>' of "<!>" can close an empty comment when more text follows it.
  rawEnd_ -= 2;
  if (readDoctype()) return TokenType::Doctype;
  readUntilCloseAngle();
  return TokenType::Comment;
}

// Only the document's side is folded, so names must be lower case. The comparison runs in place on
// the data_ span and allocates nothing.
bool Tokenizer::startTagIn(std::initializer_list<std::string_view> names) const {
  std::string_view name = buf_.substr(data_.start, data_.end - data_.start);
  for (std::string_view n : names) {
    if (name.size() != n.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) same = lower(name[i]) == n[i];
    if (same) return true;
  }
  return false;
}

TokenType Tokenizer::readStartTag() {
  readTag(true);
  // A tag cut off by the end of the document is reported as Error, not as text.
  if (eof_) return TokenType::Error;
  bool raw = false;
  // The first letter limits which names are compared. The index is in range because Next saw a
  // letter there before calling.
  switch (lower(buf_[data_.start])) {
    case 'i':
      raw = startTagIn({"iframe"});
      break;
    case 'n':
      raw = startTagIn({"noembed", "noframes", "noscript"});
      break;
    case 'p':
      raw = startTagIn({"plaintext"});
      break;
    case 's':
      raw = startTagIn({"script", "style"});
      break;
    case 't':
      raw = startTagIn({"textarea", "title"});
      break;
    case 'x':
      raw = startTagIn({"xmp"});
      break;
  }
  // Makes the next call of Next read raw text. readTag has already lower-cased tagName_, the form
  // readRawEndTag expects.
  if (raw) rawTag_ = tagName_;
  // A self-closing tag ends in "/>" (a raw-text element stays raw even so).
  if (rawEnd_ >= 2 && buf_[rawEnd_ - 2] == '/') return TokenType::SelfClosingTag;
  return TokenType::StartTag;
}

// Reads the rest of a tag whose first letter is already consumed, through its '>'. With saveAttr
// false the attributes are still scanned, so that a '>' inside a quoted value does not close an
// end tag early.
void Tokenizer::readTag(bool saveAttr) {
  attrs_.clear();
  readTagName();
  tagName_ = lowerCopy(buf_.substr(data_.start, data_.end - data_.start));
  skipWhiteSpace();
  if (eof_) return;
  for (;;) {
    unsigned char c = readByte();
    if (eof_ || c == '>') break;
    // The key reader needs this byte again. The loop still advances on a lone '/': it gives an
    // empty key, which is not stored, and readTagAttrVal then consumes it, so "<br />" reaches its
    // '>'.
    --rawEnd_;
    readTagAttrKey();
    readTagAttrVal();
    if (saveAttr && pendingKey_.start != pendingKey_.end) attrs_.emplace_back(pendingKey_, pendingVal_);
    skipWhiteSpace();
    if (eof_) break;
  }
}

void Tokenizer::readTagName() {
  // Next has consumed the first letter, hence the - 1. For "<div id=x>" at offset 0, start is 1
  // and the space moves rawEnd_ to 5, so end is 4 and the name is "div".
  data_.start = rawEnd_ - 1;
  for (;;) {
    unsigned char c = readByte();
    if (eof_) {
      data_.end = rawEnd_;
      return;
    }
    if (isSpace(c)) {
      data_.end = rawEnd_ - 1;
      return;
    }
    if (c == '/' || c == '>') {
      // '/' and '>' go back because readTag acts on them; a space has no further meaning and stays
      // consumed.
      --rawEnd_;
      data_.end = rawEnd_;
      return;
    }
  }
}

// A name runs up to '=', white space, '/' or '>', which goes back for the code that follows.
// Quotes and other bytes count as part of the name.
void Tokenizer::readTagAttrKey() {
  pendingKey_.start = rawEnd_;
  for (;;) {
    unsigned char c = readByte();
    if (eof_) {
      pendingKey_.end = rawEnd_;
      return;
    }
    // An '=' before the name begins is part of the name.
    if (c == '=' && pendingKey_.start + 1 == rawEnd_) continue;
    if (c == '=' || isSpace(c) || c == '/' || c == '>') {
      --rawEnd_;
      pendingKey_.end = rawEnd_;
      return;
    }
  }
}

void Tokenizer::readTagAttrVal() {
  // Starts with an empty span, so that a key without a value reports an empty one and not the
  // value of the attribute before it.
  pendingVal_.start = pendingVal_.end = rawEnd_;
  skipWhiteSpace();
  if (eof_) return;
  unsigned char c = readByte();
  if (eof_) return;
  if (c == '/') return;  // on to the self-closing check
  if (c != '=') {
    // This byte starts the next attribute or is the closing '>': in "a b=1" the 'b' goes back and
    // "a" stays without a value.
    --rawEnd_;
    return;
  }
  skipWhiteSpace();
  if (eof_) return;
  unsigned char quote = readByte();
  if (eof_) return;
  if (quote == '>') {
    --rawEnd_;
    return;
  }
  if (quote == '\'' || quote == '"') {
    // Only the same quote ends the value; '>', white space and the other quote are content.
    pendingVal_.start = rawEnd_;
    for (;;) {
      c = readByte();
      if (eof_) {
        pendingVal_.end = rawEnd_;
        return;
      }
      if (c == quote) {
        pendingVal_.end = rawEnd_ - 1;
        return;
      }
    }
  }
  // The byte just read is the first of an unquoted value. A '/' does not end it, so href=/a/b
  // stays whole.
  pendingVal_.start = rawEnd_ - 1;
  for (;;) {
    c = readByte();
    if (eof_) {
      pendingVal_.end = rawEnd_;
      return;
    }
    if (isSpace(c) || c == '>') {
      --rawEnd_;
      pendingVal_.end = rawEnd_;
      return;
    }
  }
}

// After "</": true when the raw-text element's name and a separator follow;
// the end tag is then left unread for the next token.
bool Tokenizer::readRawEndTag() {
  for (char want : rawTag_) {
    unsigned char c = readByte();
    if (eof_) return false;
    if (c != static_cast<unsigned char>(want) && c != static_cast<unsigned char>(want - ('a' - 'A'))) {
      // Only the byte that differs goes back, as it may be the '<' of the real end tag. The
      // matched bytes are letters and can be passed over.
      --rawEnd_;
      return false;
    }
  }
  unsigned char c = readByte();
  if (eof_) return false;
  if (isSpace(c) || c == '/' || c == '>') {
    // Steps back over "</", the name and the one-byte separator, 3 + 5 = 8 bytes for "</title>".
    // Next then reads the same bytes as an ordinary end tag.
    rawEnd_ -= 3 + rawTag_.size();
    return true;
  }
  --rawEnd_;
  return false;
}

// Leaves rawEnd_ at the '<' of the matching end tag, or at the end of the document if the element
// is never closed. Clearing rawTag_ returns Next to normal reading.
void Tokenizer::readRawOrRCDATA() {
  if (rawTag_ == "script") {
    readScript();
    data_.end = rawEnd_;
    rawTag_.clear();
    return;
  }
  for (;;) {
    unsigned char c = readByte();
    if (eof_) break;
    if (c != '<') continue;
    c = readByte();
    if (eof_) break;
    if (c != '/') {
      // In "<</style>" the second '<' has to be looked at again as a possible start.
      --rawEnd_;
      continue;
    }
    if (readRawEndTag() || eof_) break;
  }
  data_.end = rawEnd_;
  rawTag_.clear();
}

// The script data states of the HTML tokenizer, as a state machine.
void Tokenizer::readScript() {
  // Escaped is text after "<!--" within the script, DoubleEscaped the text after a further
  // "<script" inside that. The end tag closes the element from Data and Escaped, but from
  // DoubleEscaped it only leads back to Escaped. "-->" returns to Data from both.
  enum State {
    Data,
    LessThan,
    EndTagOpen,
    EscapeStart,
    EscapeStartDash,
    Escaped,
    EscapedDash,
    EscapedDashDash,
    EscapedLessThan,
    EscapedEndTagOpen,
    DoubleEscapeStart,
    DoubleEscaped,
    DoubleEscapedDash,
    DoubleEscapedDashDash,
    DoubleEscapedLessThan,
    DoubleEscapeEnd,
  };
  State s = Data;
  for (;;) {
    unsigned char c = 0;
    switch (s) {
      case Data:
        c = readByte();
        if (eof_) return;
        if (c == '<') s = LessThan;
        break;
      case LessThan:
        c = readByte();
        if (eof_) return;
        if (c == '/') {
          s = EndTagOpen;
        } else if (c == '!') {
          s = EscapeStart;
        } else {
          --rawEnd_;
          s = Data;
        }
        break;
      case EndTagOpen:
        // Compares with rawTag_, so the caller may clear it only after readScript has returned.
        if (readRawEndTag() || eof_) return;
        s = Data;
        break;
      case EscapeStart:
        c = readByte();
        if (eof_) return;
        if (c == '-') {
          s = EscapeStartDash;
        } else {
          --rawEnd_;
          s = Data;
        }
        break;
      case EscapeStartDash:
        c = readByte();
        if (eof_) return;
        if (c == '-') {
          // The dashes of "<!--" count towards "-->", so "<!-->" leads straight back to Data.
          s = EscapedDashDash;
        } else {
          --rawEnd_;
          s = Data;
        }
        break;
      case Escaped:
        c = readByte();
        if (eof_) return;
        if (c == '-') {
          s = EscapedDash;
        } else if (c == '<') {
          s = EscapedLessThan;
        }
        break;
      case EscapedDash:
        c = readByte();
        if (eof_) return;
        s = c == '-' ? EscapedDashDash : c == '<' ? EscapedLessThan : Escaped;
        break;
      case EscapedDashDash:
        c = readByte();
        if (eof_) return;
        // Further dashes stay in this state, so "--->" ends the escaped text as well.
        s = c == '-' ? EscapedDashDash : c == '<' ? EscapedLessThan : c == '>' ? Data : Escaped;
        break;
      case EscapedLessThan:
        c = readByte();
        if (eof_) return;
        if (c == '/') {
          s = EscapedEndTagOpen;
        } else if (isLetter(c)) {
          s = DoubleEscapeStart;
        } else {
          --rawEnd_;
          s = Data;
        }
        break;
      case EscapedEndTagOpen:
        if (readRawEndTag() || eof_) return;
        s = Escaped;
        break;
      case DoubleEscapeStart: {
        // The letter that led here goes back, because the comparison starts from the 's'.
        --rawEnd_;
        static constexpr std::string_view kScript = "script";
        s = DoubleEscaped;
        for (char want : kScript) {
          c = readByte();
          if (eof_) return;
          if (c != static_cast<unsigned char>(want) && c != static_cast<unsigned char>(want - ('a' - 'A'))) {
            --rawEnd_;
            s = Escaped;
            break;
          }
        }
        if (s == Escaped) break;
        // The name has to end here: "<script>" enters DoubleEscaped, "<scripts" does not.
        c = readByte();
        if (eof_) return;
        if (!(isSpace(c) || c == '/' || c == '>')) {
          --rawEnd_;
          s = Escaped;
        }
        break;
      }
      case DoubleEscaped:
        c = readByte();
        if (eof_) return;
        if (c == '-') {
          s = DoubleEscapedDash;
        } else if (c == '<') {
          s = DoubleEscapedLessThan;
        }
        break;
      case DoubleEscapedDash:
        c = readByte();
        if (eof_) return;
        s = c == '-' ? DoubleEscapedDashDash : c == '<' ? DoubleEscapedLessThan : DoubleEscaped;
        break;
      case DoubleEscapedDashDash:
        c = readByte();
        if (eof_) return;
        s = c == '-' ? DoubleEscapedDashDash : c == '<' ? DoubleEscapedLessThan : c == '>' ? Data : DoubleEscaped;
        break;
      case DoubleEscapedLessThan:
        c = readByte();
        if (eof_) return;
        if (c == '/') {
          s = DoubleEscapeEnd;
        } else {
          --rawEnd_;
          s = DoubleEscaped;
        }
        break;
      case DoubleEscapeEnd:
        if (readRawEndTag()) {
          // readRawEndTag left the cursor on the '<', so the tag is skipped as text. The length
          // also fits "</script " and "</script/", whose separator is one byte too.
          rawEnd_ += std::string_view("</script>").size();
          s = Escaped;
        } else {
          if (eof_) return;
          s = DoubleEscaped;
        }
        break;
    }
  }
}

// Drops the last tag's name and attributes and moves the start of Raw(), so callers must read
// these before the next call.
TokenType Tokenizer::Next() {
  rawStart_ = rawEnd_;
  data_.start = data_.end = rawEnd_;
  attrs_.clear();
  tagName_.clear();
  if (eof_) return TokenType::Error;
  if (!rawTag_.empty()) {
    // plaintext has no end tag: the rest becomes one Text token, and eof_ makes the call after it
    // return Error.
    if (rawTag_ == "plaintext") {
      rawEnd_ = buf_.size();
      eof_ = true;
      data_.end = rawEnd_;
    } else {
      readRawOrRCDATA();
    }
    // An empty element gives no empty Text; the loop below goes on to read its end tag in the same
    // call.
    if (data_.end > data_.start) return TokenType::Text;
  }
  for (;;) {
    unsigned char c = readByte();
    if (eof_) break;
    if (c != '<') continue;
    c = readByte();
    if (eof_) break;
    TokenType type;
    if (isLetter(c)) {
      type = TokenType::StartTag;
    } else if (c == '/') {
      type = TokenType::EndTag;
    } else if (c == '!' || c == '?') {
      type = TokenType::Comment;
    } else {
      // No tag begins here, as in "a < b". The byte goes back because it may itself be a '<'.
      --rawEnd_;
      continue;
    }
    // Text read before this tag comes first; the tag is read again next.
    if (size_t x = rawEnd_ - 2; rawStart_ < x) {
      // x is the offset of the '<'. In "hi<b>" rawEnd_ is 4 and x is 2, so this token is "hi".
      rawEnd_ = x;
      data_.end = x;
      return TokenType::Text;
    }
    switch (type) {
      case TokenType::StartTag:
        return readStartTag();
      case TokenType::EndTag:
        c = readByte();
        // A document ending in "</" leaves both the switch and the loop, and the two bytes are
        // returned as Text.
        if (eof_) break;
        if (c == '>') return TokenType::Comment;  // "</>" is no token; an empty comment stands in
        if (isLetter(c)) {
          readTag(false);
          return eof_ ? TokenType::Error : TokenType::EndTag;
        }
        --rawEnd_;
        readUntilCloseAngle();
        return TokenType::Comment;
      default:
        if (c == '!') return readMarkupDeclaration();
        // The '?' goes back to become part of the comment's data.
        --rawEnd_;
        readUntilCloseAngle();
        return TokenType::Comment;
    }
    break;
  }
  if (rawStart_ < rawEnd_) {
    data_.end = rawEnd_;
    return TokenType::Text;
  }
  return TokenType::Error;
}

std::string Tokenizer::AttrKey(size_t i) const {
  const Span& k = attrs_[i].first;
  return lowerCopy(buf_.substr(k.start, k.end - k.start));
}

bool Tokenizer::AttrKeyIs(size_t i, std::string_view lowerName) const {
  const Span& k = attrs_[i].first;
  // Checking the length first keeps the loop within the key. i must be below AttrCount(), as in
  // the other accessors.
  if (k.end - k.start != lowerName.size()) return false;
  for (size_t j = 0; j < lowerName.size(); ++j) {
    if (lower(buf_[k.start + j]) != lowerName[j]) return false;
  }
  return true;
}

std::string_view Tokenizer::RawAttrValue(size_t i) const {
  const Span& v = attrs_[i].second;
  return buf_.substr(v.start, v.end - v.start);
}

std::string Tokenizer::AttrValue(size_t i) const { return UnescapeAttribute(RawAttrValue(i)); }

}  // namespace vemo::net
