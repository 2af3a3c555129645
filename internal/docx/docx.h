// The system's own writer of Word documents: a document is built in memory
// as styled paragraphs and plain tables with a footer, and Bytes() turns it
// into a complete .docx file (a WordprocessingML package in a ZIP archive).
// Every style, size and part is fixed here; nothing is read or configured.
// A Doc has one owner at a time and is not shared between threads; the
// package's functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::docx {

class Doc {
 public:
  Doc() = default;

  // A paragraph in style Heading1 for level 1, Heading2 for any other level.
  void Heading(int level, std::string_view text);
  // A paragraph in style Normal.
  void Para(std::string_view text);
  // A paragraph in style Small.
  void Small(std::string_view text);
  // A paragraph in style Quote.
  void Quote(std::string_view text);
  // A paragraph in style Normal reading "• " and the text.
  void Bullet(std::string_view text);
  // A table of the header row and the rows, each row cut or padded to the
  // header's width, followed by one empty paragraph. An empty header writes
  // nothing at all.
  void Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);
  // Replaces the footer's lines (one paragraph each) with a copy of lines.
  void Footer(const std::vector<std::string>& lines);

  // The complete .docx file. The Doc stays usable. An error ("cannot start
  // <entry> in the document: …", "cannot write <entry> in the document: …",
  // "cannot finish the document: …") comes with no bytes.
  core::Result<std::string> Bytes() const;

  // The body's XML as built so far and the footer's lines.
  const std::string& body() const { return body_; }
  const std::vector<std::string>& footer() const { return footer_; }

 private:
  friend Doc New(std::string_view title);
  std::string body_;
  std::vector<std::string> footer_;
};

// A new, empty document; when the title is not blank once trimmed, its first
// paragraph is the title, untrimmed, in style Title.
Doc New(std::string_view title);

}  // namespace vemo::docx
