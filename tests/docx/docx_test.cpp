/*
 * Checks the Word document writer from single strings up to the finished zip package. Small
 * helpers rebuild the expected XML by hand, and the DocxParts tests compare it byte for byte with
 * what the part functions and Doc's body return, so attribute and element order count. The
 * DocxPackage tests then pack whole documents, read the archive back, and check entries, headers,
 * size limits and well-formedness. The last one passes the bytes to the project's own docx
 * extractor and compares the plain text.
 */
#include "internal/docx/docx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/docx/parts.h"
#include "internal/sources/docx.h"
#include "tests/docx/package_reader.h"
#include "tests/support/assertions.h"

namespace vemo::docx {
namespace {

using testing::ReadArchive;
using testing::ReadCentralDirectory;
using testing::XMLError;

const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string nsW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// Serves twice: as the r: namespace of the document and footer parts, and as the prefix of
// relationship types, as in nsR + "/styles".
const std::string nsR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The expected runs of a text, spelled out: T(x) a text run, BR a break run.
std::string T(const std::string& content, bool bold = false) {
  return std::string("<w:r>") + (bold ? "<w:rPr><w:b/></w:rPr>" : "") + "<w:t xml:space=\"preserve\">" + content +
         "</w:t></w:r>";
}
std::string BR(bool bold = false) {
  return std::string("<w:r>") + (bold ? "<w:rPr><w:b/></w:rPr>" : "") + "<w:br/></w:r>";
}
// With empty runs this gives a paragraph holding only its style, which is what an empty table cell
// is expected to contain.
std::string P(const std::string& style, const std::string& runs) {
  return "<w:p><w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>" + runs + "</w:p>";
}

// The paragraph styles as the writer's style table lists them.
struct styleRow {
  std::string id, name, base;
  int indentLeft, before, after;  // -1: not written
  bool keepNext, bold, italic;
  int size;  // 0: not written
  std::string colour;
};
const std::vector<styleRow> styleTable = {
    {"Normal", "Normal", "", -1, -1, 140, false, false, false, 0, ""},
    {"Title", "Title", "Normal", -1, 0, 80, false, true, false, 40, ""},
    {"Heading1", "heading 1", "Normal", -1, 320, 120, true, true, false, 28, ""},
    {"Heading2", "heading 2", "Normal", -1, 240, 100, true, true, false, 24, ""},
    {"Quote", "Quote", "Normal", 454, 80, 80, false, false, true, 0, "333333"},
    {"Small", "Small", "Normal", -1, 0, 140, false, false, false, 17, "595959"},
    {"Cell", "Table cell", "Normal", -1, 20, 20, false, false, false, 19, ""},
    {"CellHead", "Table heading", "Normal", -1, 20, 20, false, true, false, 19, ""},
};

// Writes the size twice because WordprocessingML keeps a separate one, szCs, for complex scripts
// such as Arabic.
std::string sizeXML(int n) {
  return "<w:sz w:val=\"" + std::to_string(n) + "\"/><w:szCs w:val=\"" + std::to_string(n) + "\"/>";
}

// The document defaults come first, then one style per table row. Line spacing with the "auto"
// rule counts in 240ths of a line, so 276 is 1.15 lines.
std::string expectedStyles() {
  std::string out = decl + "<w:styles xmlns:w=\"" + nsW +
                    "\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Helvetica\" w:hAnsi=\"Helvetica\" "
                    "w:cs=\"Helvetica\"/>" +
                    sizeXML(21) +
                    "<w:color w:val=\"1A1A1A\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing "
                    "w:after=\"140\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>";
  // Normal gives no basedOn, a spacing element with only w:after="140", and no rPr. Title gives
  // basedOn Normal, w:before="0" w:after="80", then bold and size 40. A before of 0 is therefore
  // written, and overrides an inherited value; only a negative one is left out.
  for (const auto& s : styleTable) {
    out += "<w:style w:type=\"paragraph\" w:styleId=\"" + s.id + "\"><w:name w:val=\"" + s.name + "\"/>";
    if (!s.base.empty()) out += "<w:basedOn w:val=\"" + s.base + "\"/>";
    out += "<w:pPr>";
    if (s.indentLeft >= 0) out += "<w:ind w:left=\"" + std::to_string(s.indentLeft) + "\"/>";
    out += "<w:spacing";
    if (s.before >= 0) out += " w:before=\"" + std::to_string(s.before) + "\"";
    out += " w:after=\"" + std::to_string(s.after) + "\"/>";
    if (s.keepNext) out += "<w:keepNext/>";
    out += "</w:pPr>";
    std::string r;
    if (s.bold) r += "<w:b/>";
    if (s.italic) r += "<w:i/>";
    if (s.size > 0) r += sizeXML(s.size);
    if (!s.colour.empty()) r += "<w:color w:val=\"" + s.colour + "\"/>";
    // Run properties are collected separately so that a style without any gets no empty rPr
    // element.
    if (!r.empty()) out += "<w:rPr>" + r + "</w:rPr>";
    out += "</w:style>";
  }
  return out + "</w:styles>";
}

// rId2 has to match the footer relationship in documentRelsXML; with another id the page setup
// would point at the wrong part or at none. The page is A4 in twentieths of a point, and 1418 is a
// margin of about 2.5 cm.
const std::string sectPr =
    "<w:sectPr><w:footerReference w:type=\"default\" r:id=\"rId2\"/><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1418\" w:right=\"1418\" w:bottom=\"1418\" w:left=\"1418\" w:header=\"709\" w:footer=\"567\" "
    "w:gutter=\"0\"/></w:sectPr>";

// The section properties come after all content, since the format wants them as the last child of
// the body.
std::string expectedDocument(const std::string& body) {
  return decl + "<w:document xmlns:w=\"" + nsW + "\" xmlns:r=\"" + nsR + "\"><w:body>" + body + sectPr +
         "</w:body></w:document>";
}

std::string expectedFooter(const std::string& paragraphs) {
  return decl + "<w:ftr xmlns:w=\"" + nsW + "\" xmlns:r=\"" + nsR + "\">" + paragraphs + "</w:ftr>";
}

TEST(DocxParts, StylesFollowTheStyleTable) {
  EXPECT_EQ(styles(), expectedStyles());
  // Comparing addresses shows that both calls return a reference to the same string, which
  // comparing the text could not.
  EXPECT_EQ(&styles(), &styles());  // built once
  EXPECT_EQ(XMLError(styles()), "");
}

TEST(DocxParts, PackagePartsNameTheThreeParts) {
  // The word override is special only in certain places of a declaration, so it can name a type
  // here.
  struct override {
    std::string part, type;
  };
  const std::vector<override> overrides = {
      {"/word/document.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
      {"/word/styles.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"},
      {"/word/footer1.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"},
  };
  // The two defaults assign types by file extension. The three parts under /word would otherwise
  // count as plain application/xml, so each needs an override, named by its absolute path in the
  // package.
  std::string types = decl +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  for (const auto& o : overrides) types += "<Override PartName=\"" + o.part + "\" ContentType=\"" + o.type + "\"/>";
  types += "</Types>";
  EXPECT_EQ(contentTypesXML(), types);

  // Relationship targets are relative to the part that owns them: the package's file says
  // word/document.xml, while the document's file says just styles.xml and footer1.xml.
  const std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  EXPECT_EQ(packageRelsXML(), decl + rels + "<Relationship Id=\"rId1\" Type=\"" + nsR +
                                  "/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  EXPECT_EQ(documentRelsXML(), decl + rels + "<Relationship Id=\"rId1\" Type=\"" + nsR +
                                   "/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" Type=\"" + nsR +
                                   "/footer\" Target=\"footer1.xml\"/></Relationships>");
}

TEST(DocxParts, DocumentAndFooterParts) {
  Doc d = New("Report & <notes>");
  d.Heading(1, "One");
  d.Heading(2, "Two");
  d.Heading(3, "Three");  // any other level is a second-level heading
  d.Para("Plain");
  d.Small("small");
  d.Quote("\"quoted\"");
  d.Bullet("item");
  // A bullet is expected as a Normal paragraph whose text starts with U+2022 and a space, not as a
  // Word list, so no numbering part is needed.
  std::string body = P("Title", T("Report &amp; &lt;notes&gt;")) + P("Heading1", T("One")) +
                     P("Heading2", T("Two")) + P("Heading2", T("Three")) + P("Normal", T("Plain")) +
                     P("Small", T("small")) + P("Quote", T("&quot;quoted&quot;")) + P("Normal", T("\u2022 item"));
  EXPECT_EQ(d.body(), body);
  EXPECT_EQ(documentXML(d.body()), expectedDocument(body));

  // No lines still give one bare paragraph. Otherwise each line becomes its own Small paragraph,
  // and a line feed inside a line becomes a break rather than a new paragraph.
  EXPECT_EQ(footerXML({}), expectedFooter("<w:p/>"));
  EXPECT_EQ(footerXML({"first", "second\nline"}),
            expectedFooter(P("Small", T("first")) + P("Small", T("second") + BR() + T("line"))));

  // Footer keeps a copy, and a later call replaces the lines.
  std::vector<std::string> lines = {"a", "b"};
  d.Footer(lines);
  lines[0] = "changed";
  EXPECT_EQ(d.footer(), (std::vector<std::string>{"a", "b"}));
  d.Footer({"c"});
  EXPECT_EQ(d.footer(), (std::vector<std::string>{"c"}));
}

TEST(DocxParts, TitleOnlyWhenNotBlank) {
  EXPECT_EQ(New("").body(), "");
  EXPECT_EQ(New(" \t\n").body(), "");
  // Blankness only decides whether a title is written; the text itself isn't trimmed, so the outer
  // spaces stay.
  EXPECT_EQ(New(" Padded ").body(), P("Title", T(" Padded ")));
  Doc empty;
  EXPECT_EQ(empty.body(), "");
}

TEST(DocxParts, Escape) {
  struct tc {
    const char* name;
    std::string in, want;
  };
  // Bytes that don't form valid UTF-8 are dropped, not replaced, and so is U+FFFD itself. U+10FFFF
  // is the last code point kept, while F4 90 80 80 would be U+110000 and vanishes. Some literals
  // are split because a hex escape swallows following hex digits: "\x7fc" would be read as one
  // number. The NUL case passes a length, since the string would otherwise end at the NUL.
  const std::vector<tc> cases = {
      {"markup", "&<>\"'", "&amp;&lt;&gt;&quot;'"},
      {"tab and line feed", "a\tb\nc", "a b c"},
      {"carriage return and controls", "a\rb\x01\x1f\x7f" "c", "abc"},
      {"nul", std::string("a\0b", 3), "ab"},
      {"cut multi-byte character", "ab\xe2\x82", "ab"},
      {"invalid bytes", "\xff" "x\xc0\xaf" "y\x80", "xy"},
      {"encoded surrogate", "a\xed\xa0\x80" "b", "ab"},
      {"noncharacters FFFE FFFF", "a\xef\xbf\xbe\xef\xbf\xbf" "b", "ab"},
      {"replacement character", "a\xef\xbf\xbd" "b", "ab"},
      {"kept: Cyrillic, astral, C1, private use, FFFC",
       "\xd0\x9c\xd0\xb0\xf0\x9d\x84\x9e\xc2\x85\xee\x80\x80\xef\xbf\xbc",
       "\xd0\x9c\xd0\xb0\xf0\x9d\x84\x9e\xc2\x85\xee\x80\x80\xef\xbf\xbc"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", ""},
  };
  // A line feed turns into a space here, so line breaks survive only because runs splits the text
  // before escaping it.
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.want) << c.name;
}

TEST(DocxParts, Runs) {
  struct tc {
    const char* name;
    std::string in, want;
  };
  // Text is split at line feeds, with a break between pieces, and one CR before a line feed goes
  // with it. A piece of length zero gets no text run, so "a\n\nb" gives two breaks in a row. The
  // test is made before escaping: "\r" has length one, and leaves an empty run once the CR is
  // dropped.
  const std::vector<tc> cases = {
      {"empty", "", ""},
      {"one line", "word", T("word")},
      {"two lines", "one\ntwo", T("one") + BR() + T("two")},
      {"CR LF", "one\r\ntwo", T("one") + BR() + T("two")},
      {"CR CR LF keeps one CR, which escaping drops", "one\r\r\ntwo", T("one") + BR() + T("two")},
      {"leading line feeds", "\n\nx", BR() + BR() + T("x")},
      {"trailing line feed", "x\n", T("x") + BR()},
      {"line of dropped characters still runs", "\r", T("")},
      {"blank middle line", "a\n\nb", T("a") + BR() + BR() + T("b")},
  };
  for (const auto& c : cases) EXPECT_EQ(runs(c.in, false), c.want) << c.name;
  // Bold is repeated on the break run as well as on the text runs.
  EXPECT_EQ(runs("a\nb", true), T("a", true) + BR(true) + T("b", true));
  EXPECT_EQ(para("Normal", "", false), "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr></w:p>");
}

TEST(DocxParts, Table) {
  // A width of 5000 in "pct" units is fiftieths of a percent, thus the full text width. Border
  // sizes are eighths of a point, so 4 draws half a point.
  const std::string tblPr =
      "<w:tblPr><w:tblStyle w:val=\"Plain\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>"
      "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>"
      "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>"
      "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>"
      "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>"
      "</w:tblBorders><w:tblCellMar><w:top w:w=\"60\" w:type=\"dxa\"/><w:left w:w=\"90\" w:type=\"dxa\"/>"
      "<w:bottom w:w=\"60\" w:type=\"dxa\"/><w:right w:w=\"90\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr>";
  // Each cell wraps one paragraph even if it has no text, because the format requires a cell to
  // end with a paragraph.
  auto cell = [](const std::string& paragraph) {
    return "<w:tc><w:tcPr><w:tcW w:w=\"0\" w:type=\"auto\"/></w:tcPr>" + paragraph + "</w:tc>";
  };

  Doc d;
  d.Table({}, {{"ignored"}});
  EXPECT_EQ(d.body(), "") << "an empty header writes nothing, not even the empty paragraph";

  // The header fixes the width at two columns: {"only"} is padded with an empty cell, "dropped" is
  // cut from the second row, and {} becomes two empty cells. The bare paragraph after the table
  // belongs to the expected output too.
  d.Table({"A", "B"}, {{"only"}, {"x", "y", "dropped"}, {}});
  std::string want = "<w:tbl>" + tblPr + "<w:tr>" + cell(P("CellHead", T("A", true))) +
                     cell(P("CellHead", T("B", true))) + "</w:tr>" + "<w:tr>" + cell(P("Cell", T("only"))) +
                     cell(P("Cell", "")) + "</w:tr>" + "<w:tr>" + cell(P("Cell", T("x"))) + cell(P("Cell", T("y"))) +
                     "</w:tr>" + "<w:tr>" + cell(P("Cell", "")) + cell(P("Cell", "")) + "</w:tr>" + "</w:tbl><w:p/>";
  EXPECT_EQ(d.body(), want);
  EXPECT_EQ(XMLError(documentXML(d.body())), "");
}

// A document touching every operation, with text in several scripts.
Doc sampleDoc() {
  Doc d = New("Преглед — 𝄞 notes");
  d.Heading(1, "Overview");
  d.Para("First paragraph & more.");
  d.Para("Second line one\nSecond line two");
  d.Heading(2, "[1] Договор");
  d.Small("no section named in the source");
  d.Quote("Рокот е 15 март 2026. 😀");
  d.Bullet("bullet one");
  d.Table({"Passage", "Read for"}, {{"[1]", "рок"}, {"[2]", "astral 𝄞"}});
  d.Footer({"Generated by VE MO.", "Sentences without a citation were not included."});
  return d;
}

// Other tests index into this order: position 4 is the footer and position 5 the document.
const std::vector<std::string> entryOrder = {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                             "word/styles.xml", "word/footer1.xml", "word/document.xml"};

TEST(DocxPackage, SixDeflatedEntriesInOrder) {
  Doc d = sampleDoc();
  auto bytes = d.Bytes();
  ASSERT_OK(bytes);

  auto listing = ReadArchive(*bytes);
  ASSERT_EQ(listing.error, "");
  ASSERT_EQ(listing.files.size(), entryOrder.size());
  // Same order as entryOrder, since the loop below uses one index for names, contents and roots.
  // The contents come from the part functions, so this test checks the packing and leaves the XML
  // itself to the DocxParts tests.
  const std::vector<std::string> parts = {std::string(contentTypesXML()), std::string(packageRelsXML()),
                                          std::string(documentRelsXML()), styles(), footerXML(d.footer()),
                                          documentXML(d.body())};
  const std::vector<std::string> roots = {
      "http://schemas.openxmlformats.org/package/2006/content-types Types",
      "http://schemas.openxmlformats.org/package/2006/relationships Relationships",
      "http://schemas.openxmlformats.org/package/2006/relationships Relationships",
      nsW + " styles",
      nsW + " ftr",
      nsW + " document",
  };
  for (size_t i = 0; i < entryOrder.size(); ++i) {
    EXPECT_EQ(listing.files[i].name, entryOrder[i]);
    EXPECT_EQ(listing.files[i].data, parts[i]) << entryOrder[i];
    std::string root;
    EXPECT_EQ(XMLError(listing.files[i].data, &root), "") << entryOrder[i];
    EXPECT_EQ(root, roots[i]) << entryOrder[i];
  }

  // The archive is read a second time at header level, because unpacked contents say nothing about
  // compression method, flags or timestamps.
  auto dir = ReadCentralDirectory(*bytes);
  ASSERT_TRUE(dir.ok);
  EXPECT_EQ(dir.entries, 6);
  EXPECT_EQ(dir.entriesOnDisk, 6);
  ASSERT_EQ(dir.headers.size(), 6u);
  uint32_t lastOffset = 0;
  for (size_t i = 0; i < dir.headers.size(); ++i) {
    const auto& h = dir.headers[i];
    SCOPED_TRACE(h.name);
    EXPECT_EQ(h.name, entryOrder[i]);
    EXPECT_FALSE(h.name.ends_with('/'));
    // Method 8 is deflate. Zero flags also mean that no data descriptor follows the data, so
    // checksum and sizes have to be in the local header, as checked below.
    EXPECT_EQ(h.method, 8);
    EXPECT_EQ(h.localMethod, 8);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.localFlags, 0);
    EXPECT_EQ(h.extraLength, 0);
    // One fixed DOS time for every entry: 1980-01-01 00:00:00.
    EXPECT_EQ(h.time, 0);
    // DOS dates pack the years since 1980, the month shifted left by 5 and the day: 0 + (1 << 5) +
    // 1 = 33 = 0x21.
    EXPECT_EQ(h.date, 0x21);
    EXPECT_EQ(h.localTime, h.time);
    EXPECT_EQ(h.localDate, h.date);
    // The local header carries the checksum and sizes itself.
    EXPECT_EQ(h.localCrc, h.crc);
    EXPECT_EQ(h.localCompressed, h.compressed);
    EXPECT_EQ(h.localSize, h.size);
    EXPECT_EQ(h.size, parts[i].size());
    EXPECT_LT(h.compressed, h.size);
    // The first entry starts at offset 0, equal to the initial lastOffset, so the strict
    // comparison can only begin with the second.
    if (i > 0) {
      EXPECT_GT(h.offset, lastOffset);
    }
    lastOffset = h.offset;
  }
  EXPECT_EQ(dir.headers[0].offset, 0u);
}

TEST(DocxPackage, BytesLeavesTheDocUsable) {
  Doc d = sampleDoc();
  auto first = d.Bytes();
  auto again = d.Bytes();
  ASSERT_OK(first);
  ASSERT_OK(again);
  // Equal bytes show that packing doesn't use up the document and puts nothing in that varies
  // between calls, such as the current time.
  EXPECT_EQ(*first, *again);
  d.Para("added after");
  auto later = d.Bytes();
  ASSERT_OK(later);
  auto listing = ReadArchive(*later);
  ASSERT_EQ(listing.files.size(), 6u);
  EXPECT_NE(listing.files[5].data.find("added after"), std::string::npos);

  // An empty document still has every part, the footer one empty paragraph.
  auto empty = Doc().Bytes();
  ASSERT_OK(empty);
  auto parts = ReadArchive(*empty);
  ASSERT_EQ(parts.files.size(), 6u);
  EXPECT_EQ(parts.files[4].data, expectedFooter("<w:p/>"));
  EXPECT_EQ(parts.files[5].data, expectedDocument(""));
}

TEST(DocxPackage, FailuresNameTheStepAndGiveNoBytes) {
  // Text deflate cannot shrink much, so the document entry's compressed
  // bytes pass a limit while they are written, not only when it ends.
  Doc d;
  std::string noise;
  // A fixed seed gives the same noise on each run, and unsigned overflow simply wraps. The high
  // half modulo 90 is 0 to 89, so characters run from '!' (33) to 'z' (122), with no line feed
  // that would split the paragraph.
  uint32_t x = 12345;
  for (int i = 0; i < 400000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>('!' + (x >> 16) % 90));
  }
  d.Para(noise);
  d.Footer({"footer"});
  // Packed without an explicit limit first, to learn the exact size from which the limits below
  // are derived.
  auto whole = packageBytes(d.body(), d.footer());
  ASSERT_OK(whole);
  const uint64_t size = whole->size();

  struct tc {
    const char* name;
    uint64_t limit;
    std::string prefix;
  };
  // Ten bytes are less than a zip local header, which has 30 fixed bytes before the name. Half the
  // size leaves room for the small parts but not for the noise, which makes up nearly the whole
  // archive. One byte short lets all entries through and fails only at the closing directory.
  const std::vector<tc> cases = {
      {"no room for the first header", 10, "cannot start [Content_Types].xml in the document: "},
      {"no room for the document part", size / 2, "cannot write word/document.xml in the document: "},
      {"no room for the central directory", size - 1, "cannot finish the document: "},
  };
  for (const auto& c : cases) {
    auto got = packageBytes(d.body(), d.footer(), c.limit);
    ASSERT_ERR(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << c.name << ": " << got.error().message();
    EXPECT_NE(got.error().message().find("limit of"), std::string::npos) << c.name;
  }
  // The limit is inclusive: an archive of exactly that many bytes still succeeds.
  EXPECT_OK(packageBytes(d.body(), d.footer(), size));
}

TEST(DocxPackage, AnyTextKeepsEveryPartWellFormed) {
  // Every byte value, broken sequences and characters XML refuses, through
  // each operation that takes text.
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The second text holds U+FFFE, U+FFFF, a surrogate and a value past U+10FFFF. The third
  // contains "]]>", which XML forbids in plain character data, and the fourth looks like markup
  // that is already escaped.
  const std::vector<std::string> texts = {
      all, "\xef\xbf\xbe\xef\xbf\xbf\xed\xbf\xbf\xf4\x90\x80\x80", "]]><![CDATA[", "<w:p>&amp;</w:t>", "\r\n\r\r\n"};
  Doc d = New(all);
  for (const auto& t : texts) {
    d.Heading(1, t);
    d.Para(t);
    d.Small(t);
    d.Quote(t);
    d.Bullet(t);
    d.Table({t, t}, {{t, t, t}});
  }
  d.Footer(texts);
  EXPECT_EQ(XMLError(documentXML(d.body())), "");
  EXPECT_EQ(XMLError(footerXML(d.footer())), "");
  auto bytes = d.Bytes();
  ASSERT_OK(bytes);
  auto listing = ReadArchive(*bytes);
  ASSERT_EQ(listing.files.size(), 6u);
  // Parsing again after unpacking also covers the parts that take no text, and the bytes as they
  // were really stored.
  for (const auto& f : listing.files) EXPECT_EQ(XMLError(f.data), "") << f.name;
  EXPECT_OK(sources::extractDocx(*bytes, 1 << 24));
}

TEST(DocxPackage, ReadBackByTheDocxReader) {
  auto bytes = sampleDoc().Bytes();
  ASSERT_OK(bytes);
  auto text = sources::extractDocx(*bytes, 1 << 20);
  ASSERT_OK(text);
  // Level 1 headings come back with "# " and level 2 with "## ", while the title has no mark.
  // Breaks inside a paragraph and ends of paragraphs both read as line feeds, and each table cell
  // gets its own line. The final lone line feed is the empty paragraph after the table; the footer
  // lines don't appear.
  EXPECT_EQ(*text,
            "Преглед — 𝄞 notes\n"
            "# Overview\n"
            "First paragraph & more.\n"
            "Second line one\nSecond line two\n"
            "## [1] Договор\n"
            "no section named in the source\n"
            "Рокот е 15 март 2026. 😀\n"
            "• bullet one\n"
            "Passage\nRead for\n"
            "[1]\nрок\n"
            "[2]\nastral 𝄞\n"
            "\n");
}

}  // namespace
}  // namespace vemo::docx
