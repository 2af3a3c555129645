// A linear HTML5 tokenizer over an in-memory document, with the token
// boundaries of Go's x/net/html Tokenizer: start, end and self-closing tags
// with their attributes, text, comments (also "<!...>" and "<?...>" bogus
// ones) and doctypes. The contents of script, style, textarea, title, xmp,
// iframe, noembed, noframes and noscript are text up to their end tag
// (script with its escaped and double-escaped states), plaintext runs to the
// end. Tokens come in document order; no tree is built, so nothing is
// reordered or cloned. Every byte is read a bounded number of times, so an
// unclosed comment, quote or script costs time linear in its length.
//
// A Tokenizer is used by one thread at a time; the document must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::net {

enum class TokenType {
  Error,  // the end of the document (the only error an in-memory read has)
  Text,
  StartTag,
  EndTag,
  SelfClosingTag,
  Comment,
  Doctype,
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view document) : buf_(document) {}

  // Scans the next token and returns its type; Error once the document is
  // exhausted, and from then on.
  TokenType Next();

  // The bytes of the current token as they stand in the document.
  std::string_view Raw() const { return buf_.substr(rawStart_, rawEnd_ - rawStart_); }

  // For tags: the name, lower-cased (ASCII), and the attributes in document
  // order (end tags report none). Keys are lower-cased; values are decoded
  // as attribute values (UnescapeAttribute). Duplicates are all reported;
  // callers take the first of a name, as a parser does.
  const std::string& TagName() const { return tagName_; }
  size_t AttrCount() const { return attrs_.size(); }
  std::string AttrKey(size_t i) const;
  std::string_view RawAttrValue(size_t i) const;
  std::string AttrValue(size_t i) const;
  // Whether attribute i's key equals lowerName (which must be lower case),
  // without building the lower-cased key.
  bool AttrKeyIs(size_t i, std::string_view lowerName) const;

 private:
  struct Span {
    size_t start = 0, end = 0;
  };

  unsigned char readByte();
  void skipWhiteSpace();
  void readUntilCloseAngle();
  TokenType readMarkupDeclaration();
  void readComment();
  bool readDoctype();
  TokenType readStartTag();
  void readTag(bool saveAttr);
  void readTagName();
  void readTagAttrKey();
  void readTagAttrVal();
  bool readRawEndTag();
  void readRawOrRCDATA();
  void readScript();
  bool startTagIn(std::initializer_list<std::string_view> names) const;

  std::string_view buf_;
  size_t rawStart_ = 0, rawEnd_ = 0;
  Span data_;
  bool eof_ = false;
  std::string rawTag_;  // the raw-text element whose content comes next
  std::string tagName_;
  Span pendingKey_, pendingVal_;
  std::vector<std::pair<Span, Span>> attrs_;
};

}  // namespace vemo::net
