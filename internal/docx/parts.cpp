/*
 * Builds the XML of each package part as strings and packs the parts into a ZIP archive. The
 * append functions nest: appendRow calls appendPara, which calls appendRuns, and each line of text
 * ends in appendEscaped, the one place where text is escaped; style ids, names and colours go in
 * as given. Fixed parts are built on first use and kept in function-local statics. packageBytes
 * completes the path: it builds the footer, lists the six parts and feeds them to one zipWriter,
 * stopping at the first error.
 */
#include "internal/docx/parts.h"

#include <array>
#include <span>

#include "internal/core/utf8.h"
#include "internal/docx/zip.h"

namespace vemo::docx {
namespace {

constexpr std::string_view nsMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view nsRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A character XML 1.0 allows and the document keeps (U+FFFD is dropped: it
// stands for the bytes that were not UTF-8).
bool keptRune(char32_t r) {
  // ASCII is absent because appendEscaped decides those bytes itself and asks only about
  // characters from 0x80 up. The gaps leave out the surrogates and U+FFFD to U+FFFF.
  return (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFC) || (r >= 0x10000 && r <= 0x10FFFF);
}

void appendBoldProperties(std::string& out, bool bold) {
  if (bold) out += "<w:rPr><w:b/></w:rPr>";
}

// One line's text run.
void appendTextRun(std::string& out, std::string_view line, bool bold) {
  out += "<w:r>";
  appendBoldProperties(out, bold);
  // Without the preserve attribute, spaces at either end of the line may be lost.
  out += "<w:t xml:space=\"preserve\">";
  appendEscaped(out, line);
  out += "</w:t></w:r>";
}

void appendBreakRun(std::string& out, bool bold) {
  out += "<w:r>";
  appendBoldProperties(out, bold);
  out += "<w:br/></w:r>";
}

// The paragraph properties of the styles: indent, spacing (before left out
// when negative), keep with next.
std::string paragraphProperties(int indentLeft, int before, int after, bool keepNext) {
  std::string out;
  if (indentLeft > 0) out += "<w:ind w:left=\"" + std::to_string(indentLeft) + "\"/>";
  out += "<w:spacing";
  // Zero is written, as it overrides an inherited value; -1 leaves the attribute out so that the
  // inherited value stands. Lengths are twentieths of a point: 140 is 7 pt.
  if (before >= 0) out += " w:before=\"" + std::to_string(before) + "\"";
  out += " w:after=\"" + std::to_string(after) + "\"/>";
  if (keepNext) out += "<w:keepNext/>";
  return out;
}

// The run properties of the styles: bold or italic, size (both w:sz and
// w:szCs; 0 leaves it out), colour (empty leaves it out).
std::string runProperties(bool bold, bool italic, int size, std::string_view colour) {
  std::string out;
  if (bold) out += "<w:b/>";
  if (italic) out += "<w:i/>";
  if (size > 0) {
    // Sizes count half points, so 21 means 10.5 pt.
    std::string n = std::to_string(size);
    out += "<w:sz w:val=\"" + n + "\"/><w:szCs w:val=\"" + n + "\"/>";
  }
  if (!colour.empty()) out += "<w:color w:val=\"" + std::string(colour) + "\"/>";
  return out;
}

std::string buildStyles() {
  std::string out(xmlDeclaration);
  out += "<w:styles xmlns:w=\"";
  out += nsMain;
  out += "\"><w:docDefaults><w:rPrDefault><w:rPr>"
         "<w:rFonts w:ascii=\"Helvetica\" w:hAnsi=\"Helvetica\" w:cs=\"Helvetica\"/>";
  out += runProperties(false, false, 21, "1A1A1A");
  out += "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
         "<w:spacing w:after=\"140\" w:line=\"276\" w:lineRule=\"auto\"/>"
         "</w:pPr></w:pPrDefault></w:docDefaults>";
  // The ids given here are what appendPara writes into w:pStyle, so renaming one means changing
  // its callers too.
  out += style("Normal", "Normal", "", paragraphProperties(0, -1, 140, false), "");
  out += style("Title", "Title", "Normal", paragraphProperties(0, 0, 80, false), runProperties(true, false, 40, ""));
  out += style("Heading1", "heading 1", "Normal", paragraphProperties(0, 320, 120, true),
               runProperties(true, false, 28, ""));
  out += style("Heading2", "heading 2", "Normal", paragraphProperties(0, 240, 100, true),
               runProperties(true, false, 24, ""));
  out += style("Quote", "Quote", "Normal", paragraphProperties(454, 80, 80, false),
               runProperties(false, true, 0, "333333"));
  out += style("Small", "Small", "Normal", paragraphProperties(0, 0, 140, false),
               runProperties(false, false, 17, "595959"));
  // A gap of 20 (1 pt) above and below replaces the default 140 after, which would make rows tall.
  out += style("Cell", "Table cell", "Normal", paragraphProperties(0, 20, 20, false),
               runProperties(false, false, 19, ""));
  out += style("CellHead", "Table heading", "Normal", paragraphProperties(0, 20, 20, false),
               runProperties(true, false, 19, ""));
  out += "</w:styles>";
  return out;
}

// Defaults type parts by extension; the Overrides give three parts their own types. Each PartName
// is the entry's name with a leading slash, so renaming an entry means changing it here as well.
std::string buildContentTypes() {
  std::string out(xmlDeclaration);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "<Override PartName=\"/word/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
      "<Override PartName=\"/word/footer1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml\"/>"
      "</Types>";
  return out;
}

std::string buildPackageRels() {
  std::string out(xmlDeclaration);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"";
  out += nsRelationships;
  out += "/officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  return out;
}

// Targets are relative to the folder of document.xml, so styles.xml means word/styles.xml. The id
// rId2 must equal the one in the footerReference of documentXMLTail, or the footer is not found.
std::string buildDocumentRels() {
  std::string out(xmlDeclaration);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"";
  out += nsRelationships;
  out += "/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" Type=\"";
  out += nsRelationships;
  out += "/footer\" Target=\"footer1.xml\"/></Relationships>";
  return out;
}

// Leaves w:document and w:body open for documentXMLTail to close. The r prefix is declared for the
// r:id used there.
std::string buildDocumentHead() {
  std::string out(xmlDeclaration);
  out += "<w:document xmlns:w=\"";
  out += nsMain;
  out += "\" xmlns:r=\"";
  out += nsRelationships;
  out += "\"><w:body>";
  return out;
}

}  // namespace

// Copies unchanged stretches in one append instead of byte by byte. For R&D, the & at index 1
// flushes R, adds its entity and sets plain to 2; the last flush copies D.
void appendEscaped(std::string& out, std::string_view text) {
  size_t i = 0;
  size_t plain = 0;  // start of the bytes not yet copied that need no change
  auto flush = [&](size_t end) {
    if (end > plain) out.append(text.data() + plain, end - plain);
  };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // A kept character simply stays in the pending stretch; a dropped one is cut out by flushing
    // up to it and moving plain past it. The loop advances by d.size, so that must be at least 1.
    if (c >= 0x80) {
      core::DecodedRune d = core::DecodeRune(text, i);
      if (!keptRune(d.rune)) {
        flush(i);
        plain = i + d.size;
      }
      i += d.size;
      continue;
    }
    std::string_view replacement;
    bool drop = false;
    switch (c) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      case '\t':
      case '\n': replacement = " "; break;
      // A carriage return ends up here and vanishes. Text that comes through appendRuns holds no
      // line feed any more.
      default: drop = c < 0x20 || c == 0x7F; break;
    }
    if (drop || !replacement.empty()) {
      flush(i);
      out += replacement;
      plain = i + 1;
    }
    ++i;
  }
  flush(text.size());
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

// Makes at least one pass. The text a, line feed, b gives run, break, run; a trailing line feed
// gives a last break with no text run after it; empty text gives nothing.
void appendRuns(std::string& out, std::string_view text, bool bold) {
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A CR LF pair reads as one line feed.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) appendBreakRun(out, bold);
    if (!line.empty()) appendTextRun(out, line, bold);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string runs(std::string_view text, bool bold) {
  std::string out;
  appendRuns(out, text, bold);
  return out;
}

// Empty text still yields a paragraph, with its style but no runs; blank footer lines and empty
// cells rely on this.
void appendPara(std::string& out, std::string_view style, std::string_view text, bool bold) {
  out += "<w:p><w:pPr><w:pStyle w:val=\"";
  out += style;
  out += "\"/></w:pPr>";
  appendRuns(out, text, bold);
  out += "</w:p>";
}

std::string para(std::string_view style, std::string_view text, bool bold) {
  std::string out;
  appendPara(out, style, text, bold);
  return out;
}

void appendRow(std::string& out, const std::vector<std::string>& cells, size_t width, bool header) {
  out += "<w:tr>";
  for (size_t i = 0; i < width; ++i) {
    out += "<w:tc><w:tcPr><w:tcW w:w=\"0\" w:type=\"auto\"/></w:tcPr>";
    // A missing cell still gets an empty paragraph, because a table cell must contain one to be
    // valid.
    appendPara(out, header ? "CellHead" : "Cell", i < cells.size() ? std::string_view(cells[i]) : "", header);
    out += "</w:tc>";
  }
  out += "</w:tr>";
}

// The side becomes the element's name, so it must be one the format knows, such as top. Border
// sizes count eighths of a point: 4 is half a point.
std::string tableBorder(std::string_view side) {
  std::string out = "<w:";
  out += side;
  out += " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>";
  return out;
}

std::string style(std::string_view id, std::string_view name, std::string_view base, std::string_view pPr,
                  std::string_view rPr) {
  std::string out = "<w:style w:type=\"paragraph\" w:styleId=\"";
  out += id;
  out += "\"><w:name w:val=\"";
  out += name;
  out += "\"/>";
  if (!base.empty()) {
    out += "<w:basedOn w:val=\"";
    out += base;
    out += "\"/>";
  }
  if (!pPr.empty()) {
    out += "<w:pPr>";
    out += pPr;
    out += "</w:pPr>";
  }
  if (!rPr.empty()) {
    out += "<w:rPr>";
    out += rPr;
    out += "</w:rPr>";
  }
  out += "</w:style>";
  return out;
}

// The static is filled on the first call, once even with several threads, as the language
// guarantees; the other fixed parts below work alike.
const std::string& styles() {
  static const std::string text = buildStyles();
  return text;
}

std::string_view contentTypesXML() {
  static const std::string text = buildContentTypes();
  return text;
}

std::string_view packageRelsXML() {
  static const std::string text = buildPackageRels();
  return text;
}

std::string_view documentRelsXML() {
  static const std::string text = buildDocumentRels();
  return text;
}

std::string footerXML(const std::vector<std::string>& lines) {
  std::string out(xmlDeclaration);
  out += "<w:ftr xmlns:w=\"";
  out += nsMain;
  out += "\" xmlns:r=\"";
  out += nsRelationships;
  out += "\">";
  for (const auto& line : lines) appendPara(out, "Small", line, false);
  // The part is written even without lines, since documentXMLTail refers to it in any case, and a
  // footer needs some content.
  if (lines.empty()) out += "<w:p/>";
  out += "</w:ftr>";
  return out;
}

std::string_view documentXMLHead() {
  static const std::string text = buildDocumentHead();
  return text;
}

std::string_view documentXMLTail() {
  // The section properties must come last in the body. In twentieths of a point, the page is A4
  // (210 by 297 mm), the margins are about 25 mm and the footer sits about 10 mm from the edge.
  return "<w:sectPr><w:footerReference w:type=\"default\" r:id=\"rId2\"/>"
         "<w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
         "<w:pgMar w:top=\"1418\" w:right=\"1418\" w:bottom=\"1418\" w:left=\"1418\" w:header=\"709\" "
         "w:footer=\"567\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
}

std::string documentXML(std::string_view body) {
  std::string out(documentXMLHead());
  out += body;
  out += documentXMLTail();
  return out;
}

core::Result<std::string> packageBytes(std::string_view body, const std::vector<std::string>& footer,
                                       uint64_t limit) {
  // Must stay alive until the loop is done, as the parts table holds only views.
  const std::string footerPart = footerXML(footer);
  struct part {
    std::string_view name;
    std::array<std::string_view, 3> pieces;
    size_t count;
  };
  // The document part is written from its three pieces, so the body is
  // never copied.
  const part parts[] = {
      {entryContentTypes, {contentTypesXML()}, 1},
      {entryPackageRels, {packageRelsXML()}, 1},
      {entryDocumentRels, {documentRelsXML()}, 1},
      {entryStyles, {styles()}, 1},
      {entryFooter, {footerPart}, 1},
      {entryDocument, {documentXMLHead(), body, documentXMLTail()}, 3},
  };
  zipWriter zip(limit);
  for (const part& p : parts) {
    // An early return discards the partial archive, so a caller gets the whole file or an error.
    // Create also ends the entry before it, so a late compression error of one part is reported
    // under the next part's name.
    if (auto err = zip.Create(p.name)) return std::unexpected(core::Errorf("cannot start {} in the document: {}", p.name, err));
    if (auto err = zip.Write(std::span(p.pieces.data(), p.count))) return std::unexpected(core::Errorf("cannot write {} in the document: {}", p.name, err));
  }
  auto archive = zip.Close();
  if (!archive) return std::unexpected(core::Errorf("cannot finish the document: {}", archive.error()));
  return archive;
}

}  // namespace vemo::docx
