// The XML pieces of a .docx package and the archive around them, as Doc
// writes them: text escaping, runs, paragraphs, table rows, the styles part
// and the other fixed parts. Doc is the caller; the pieces are declared here
// so that tests can check each one. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::docx {

// The names of the package's entries, in the order they are written.
inline constexpr std::string_view entryContentTypes = "[Content_Types].xml";
inline constexpr std::string_view entryPackageRels = "_rels/.rels";
inline constexpr std::string_view entryDocumentRels = "word/_rels/document.xml.rels";
inline constexpr std::string_view entryStyles = "word/styles.xml";
inline constexpr std::string_view entryFooter = "word/footer1.xml";
inline constexpr std::string_view entryDocument = "word/document.xml";

// The declaration every part begins with, line feed included.
inline constexpr std::string_view xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// The text as XML character data, read as UTF-8 (an invalid byte counts as
// U+FFFD): & < > " become entity references, a tab or line feed one space;
// every other character XML 1.0 does not allow (controls below U+0020, a
// carriage return included, surrogates, U+FFFE, U+FFFF), U+007F and U+FFFD
// are dropped; everything else, the apostrophe included, is kept.
std::string escape(std::string_view text);
void appendEscaped(std::string& out, std::string_view text);

// The runs of a text: CR LF pairs read as LF, one text run per non-empty
// line, one break run before every line but the first; bold runs carry
// <w:rPr><w:b/></w:rPr>.
std::string runs(std::string_view text, bool bold);
void appendRuns(std::string& out, std::string_view text, bool bold);

// One paragraph in the style (written unescaped) holding the text's runs.
std::string para(std::string_view style, std::string_view text, bool bold);
void appendPara(std::string& out, std::string_view style, std::string_view text, bool bold);

// One table row of exactly width cells: missing cells empty, extra ones
// dropped; header cells in style CellHead and bold, others in style Cell.
void appendRow(std::string& out, const std::vector<std::string>& cells, size_t width, bool header);

// One border of the table's borders, named for its side.
std::string tableBorder(std::string_view side);

// One paragraph style element; base, paragraph and run properties are left
// out when empty.
std::string style(std::string_view id, std::string_view name, std::string_view base, std::string_view pPr,
                  std::string_view rPr);

// The styles part, built once and shared by every document.
const std::string& styles();

// The fixed package parts.
std::string_view contentTypesXML();
std::string_view packageRelsXML();
std::string_view documentRelsXML();

// The footer part: one Small paragraph per line, or one empty paragraph.
std::string footerXML(const std::vector<std::string>& lines);

// The document part around a body: what comes before it and after it.
std::string_view documentXMLHead();
std::string_view documentXMLTail();
std::string documentXML(std::string_view body);

// The largest archive a package may be: offsets and sizes of an archive
// without the ZIP64 extension are 32 bits.
inline constexpr uint64_t maxArchiveBytes = 0xFFFFFFFFu;

// The .docx archive of a body and footer lines, at most limit bytes long
// (Doc::Bytes uses maxArchiveBytes; tests pass smaller limits to reach the
// failures). Errors as Doc::Bytes.
core::Result<std::string> packageBytes(std::string_view body, const std::vector<std::string>& footer,
                                       uint64_t limit = maxArchiveBytes);

}  // namespace vemo::docx
