/*
 * Builds a Word document as one growing string of body markup: content calls append to body_, so
 * call order is document order, and Bytes packages it with the footer lines.
 */
#include "internal/docx/docx.h"

#include "internal/core/strings.h"
#include "internal/docx/parts.h"

namespace vemo::docx {

Doc New(std::string_view title) {
  Doc d;
  if (!core::TrimSpace(title).empty()) appendPara(d.body_, "Title", title, false);
  return d;
}

void Doc::Heading(int level, std::string_view text) {
  // Every level but 1 becomes Heading2, 0 and 3 included.
  appendPara(body_, level == 1 ? "Heading1" : "Heading2", text, false);
}

void Doc::Para(std::string_view text) { appendPara(body_, "Normal", text, false); }

void Doc::Small(std::string_view text) { appendPara(body_, "Small", text, false); }

void Doc::Quote(std::string_view text) { appendPara(body_, "Quote", text, false); }

void Doc::Bullet(std::string_view text) {
  std::string line = "\u2022 ";
  line += text;
  appendPara(body_, "Normal", line, false);
}

void Doc::Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  // The header sets the column count, so without one the rows are dropped too.
  if (header.empty()) return;
  // Type pct counts fiftieths of a percent: 5000 / 50 = 100% width.
  body_ += "<w:tbl><w:tblPr><w:tblStyle w:val=\"Plain\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>";
  for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"}) body_ += tableBorder(side);
  body_ +=
      "</w:tblBorders><w:tblCellMar><w:top w:w=\"60\" w:type=\"dxa\"/><w:left w:w=\"90\" w:type=\"dxa\"/>"
      "<w:bottom w:w=\"60\" w:type=\"dxa\"/><w:right w:w=\"90\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr>";
  appendRow(body_, header, header.size(), true);
  for (const auto& row : rows) appendRow(body_, row, header.size(), false);
  // The empty paragraph keeps Word from joining this table to one that directly follows.
  body_ += "</w:tbl><w:p/>";
}

// Replaces any earlier footer lines.
void Doc::Footer(const std::vector<std::string>& lines) { footer_ = lines; }

core::Result<std::string> Doc::Bytes() const { return packageBytes(body_, footer_); }

}  // namespace vemo::docx
