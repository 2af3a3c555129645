/*
 * Checks how text is taken from .docx files, from the XML of the main part up to whole archives.
 * The first tests hand XML straight to docxText, the later ones build an archive in memory and
 * pass its bytes to extractDocx with a size limit. Most failures must come back as one of two
 * fixed errors, unreadable or encrypted, and are compared with those objects; the size limit has a
 * message of its own. The archive builders can also write wrong checksums, sizes and offsets, so
 * damaged files need no fixtures on disk.
 */
#include "internal/sources/docx.h"

#include <gtest/gtest.h>

#include "internal/sources/extract.h"
#include "tests/sources/zip_writer.h"
#include "tests/support/assertions.h"

namespace vemo::sources {
namespace {

using vemo::testing::DocumentXML;
using vemo::testing::MakeDocx;
using vemo::testing::WriteZip;
using vemo::testing::ZipItem;

// Pastes both arguments in as raw XML, properties before runs, so the heading or list mark is
// known before the text arrives.
std::string para(std::string_view props, std::string_view runs) {
  return "<w:p><w:pPr>" + std::string(props) + "</w:pPr>" + std::string(runs) + "</w:p>";
}
// The text is not escaped on purpose: rows pass entities, bare ampersands and control bytes
// through here to the parser.
std::string run(std::string_view text) { return "<w:r><w:t>" + std::string(text) + "</w:t></w:r>"; }

// A heading gets as many # signs as its depth. The first property that yields a depth decides:
// outline level 3 ahead of Heading1 gives four signs, while BodyText yields none and leaves the
// choice to the outline level after it. A heading wins over list numbering, and a blank one gets
// no mark.
TEST(DocxText, Paragraphs) {
  // Up to 120 characters a styled paragraph is marked as a heading. With 121 it keeps its text but
  // loses the mark, so a long paragraph in a heading style stays body text.
  const std::string long121(121, 'x');
  const std::string long120(120, 'x');
  struct Case {
    const char* name;
    std::string body;
    // Each closed paragraph adds one line feed. That is why the text box row ends in two, one for
    // the boxed paragraph and one for the paragraph around it, and why a heading that follows text
    // starts on its own line.
    std::string want;
  } cases[] = {
      {"plain paragraphs", run("One").insert(0, "<w:p>") + "</w:p><w:p>" + run("Two") + "</w:p>", "One\nTwo\n"},
      {"heading style", para(R"(<w:pStyle w:val="Heading2"/>)", run("Title")), "## Title\n"},
      {"heading after text gets its own line",
       "<w:p>" + run("Intro") + "</w:p>" + para(R"(<w:pStyle w:val="heading 3"/>)", run("Deep")), "Intro\n### Deep\n"},
      {"heading text at the limit", para(R"(<w:pStyle w:val="Heading1"/>)", run(long120)), "# " + long120 + "\n"},
      {"heading text over the limit stays plain", para(R"(<w:pStyle w:val="Heading1"/>)", run(long121)),
       long121 + "\n"},
      {"blank heading is not marked", para(R"(<w:pStyle w:val="Heading1"/>)", run("  ")), "  \n"},
      {"heading with numbering is a heading only",
       para(R"(<w:pStyle w:val="Heading2"/><w:numPr><w:ilvl w:val="0"/><w:numId w:val="4"/></w:numPr>)", run("H")),
       "## H\n"},
      {"bullet", para(R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>)", run("item")), "- item\n"},
      {"numbering id 0 removes numbering", para(R"(<w:numPr><w:numId w:val=" 0 "/></w:numPr>)", run("plain")),
       "plain\n"},
      {"outline level", para(R"(<w:outlineLvl w:val="0"/>)", run("Top")), "# Top\n"},
      {"first heading source wins", para(R"(<w:outlineLvl w:val="3"/><w:pStyle w:val="Heading1"/>)", run("X")),
       "#### X\n"},
      {"non-heading style lets outline level decide",
       para(R"(<w:pStyle w:val="BodyText"/><w:outlineLvl w:val="1"/>)", run("Y")), "## Y\n"},
      {"line break inside a run", "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>", "a\nb\n"},
      {"tab stop definitions add nothing, a run tab adds one",
       para(R"(<w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs>)", "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r>"),
       "a\tb\n"},
      {"no-break hyphen", "<w:p><w:r><w:t>e</w:t><w:noBreakHyphen/><w:t>mail</w:t></w:r></w:p>", "e-mail\n"},
      {"deleted text and field codes are skipped",
       "<w:p><w:r><w:delText>gone</w:delText></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>" + run("kept") + "</w:p>",
       "kept\n"},
      {"table cells end with a line feed each",
       "<w:tbl><w:tr><w:tc><w:p>" + run("a") + "</w:p></w:tc><w:tc><w:p>" + run("b") + "</w:p></w:tc></w:tr></w:tbl>",
       "a\nb\n"},
      {"text box paragraphs come with the body",
       "<w:p>" + run("before") + "<w:r><w:pict><v:shape><v:textbox><w:txbxContent><w:p>" + run("boxed") +
           "</w:p></w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>",
       "beforeboxed\n\n"},
      {"entities and character references", "<w:p>" + run("a &amp; b &lt;c&gt; &#233;&#x20AC; &quot;&apos;") + "</w:p>",
       "a & b <c> é€ \"'\n"},
      {"CDATA text", "<w:p><w:r><w:t><![CDATA[<raw> & text]]></w:t></w:r></w:p>", "<raw> & text\n"},
      {"preserved spaces", "<w:p><w:r><w:t xml:space=\"preserve\"> </w:t></w:r></w:p>", " \n"},
      {"any namespace prefix", "<x:p><x:r><x:t>ns</x:t></x:r></x:p>", "ns\n"},
      {"entity in the style id", para(R"(<w:pStyle w:val="Heading&#x32;"/>)", run("E")), "## E\n"},
  };
  for (const Case& c : cases) {
    auto got = docxText(DocumentXML(c.body));
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The rows put one defect each into otherwise plain XML, and all must end in the same error. A
// DOCTYPE is refused even when it defines nothing, so entity definitions, whether nested or
// pointing to a local file, are not expanded.
TEST(DocxText, MalformedOrUnsafeXMLIsRefused) {
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"mismatched tags", "<w:document><w:p></w:r></w:document>"},
      {"unclosed element", "<w:document><w:p>"},
      {"undefined entity", DocumentXML("<w:p>" + run("&nbsp;") + "</w:p>")},
      {"entity without semicolon", DocumentXML("<w:p>" + run("a &amp b") + "</w:p>")},
      {"bare ampersand", DocumentXML("<w:p>" + run("a & b") + "</w:p>")},
      {"reference to NUL", DocumentXML("<w:p>" + run("&#0;") + "</w:p>")},
      {"reference beyond Unicode", DocumentXML("<w:p>" + run("&#x110000;") + "</w:p>")},
      {"empty reference", DocumentXML("<w:p>" + run("&#;") + "</w:p>")},
      {"control character", DocumentXML("<w:p>" + run("a\x01") + "</w:p>")},
      {"invalid UTF-8", DocumentXML("<w:p>" + run("a\xff") + "</w:p>")},
      {"undefined entity in an attribute", DocumentXML(R"(<w:p><w:pPr><w:pStyle w:val="&x;"/></w:pPr></w:p>)")},
      {"raw < in an attribute", DocumentXML(R"(<w:p><w:pPr><w:pStyle w:val="a<b"/></w:pPr></w:p>)")},
      {"internal entity definition",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
       "<w:document><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:document>"},
      {"external entity",
       "<!DOCTYPE d [<!ENTITY x SYSTEM "
       "\"file:///etc/passwd\">]><w:document><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:document>"},
      {"a DOCTYPE even without entities", "<!DOCTYPE d><w:document/>"},
      {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><w:document/>"},
      {"version 1.1", "<?xml version=\"1.1\"?><w:document/>"},
  };
  for (const Case& c : cases) {
    auto got = docxText(c.xml);
    ASSERT_ERR(got) << c.name << " gave " << *got;
    EXPECT_TRUE(got.error() == errUnreadableDocx) << c.name << ": " << got.error().message();
  }
}

// A part with no element at all is a success with empty text, in contrast to an element left open,
// which is refused above.
TEST(DocxText, PartsWithoutElementsHoldNoText) {
  for (const char* xml : {"", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", "<!-- nothing -->  "}) {
    auto got = docxText(xml);
    ASSERT_OK(got) << xml;
    EXPECT_EQ(*got, "") << xml;
  }
}

// At 200,000 levels a function calling itself once per element would be likely to exhaust the
// stack. The closing tags must match in number, as an unclosed element is an error, and the
// paragraph is found although no w:document encloses it.
TEST(DocxText, DeepNestingIsWalkedWithoutRecursion) {
  std::string xml;
  constexpr int kDepth = 200000;
  for (int i = 0; i < kDepth; ++i) xml += "<a>";
  xml += "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";
  for (int i = 0; i < kDepth; ++i) xml += "</a>";
  auto got = docxText(xml);
  ASSERT_OK(got);
  EXPECT_EQ(*got, "deep\n");
}

// A depth of 0 means no heading, and 6 is the deepest that either function returns.
TEST(DocxHeadingDepth, FromStyleAndOutline) {
  struct StyleCase {
    const char* id;
    int want;
  } styles[] = {{"Heading1", 1},   {"heading 3", 3}, {"Heading9", 6}, {"Heading", 2}, {"HeadingChar", 2},
                {"HEADING_-4", 4}, {"Heading0", 2},  {"Headin", 0},   {"Title", 0},   {"SubHeading1", 0}};
  // The id must begin with "heading" in any letter case, so SubHeading1 gives 0. The digits after
  // it set the depth, even behind other characters as in HEADING_-4. Without digits, or with 0,
  // the depth is 2, and 9 is cut to 6.
  for (const StyleCase& c : styles) EXPECT_EQ(docxHeadingDepthFromStyle(c.id), c.want) << c.id;
  struct OutlineCase {
    const char* val;
    int want;
  } outlines[] = {{"0", 1}, {" 4 ", 5}, {"5", 6}, {"8", 6}, {"9", 0}, {"-1", 0}, {"x", 0}, {"", 0}, {"+2", 3}};
  // Outline levels count from zero, so "0" is depth 1 and " 4 " is depth 5. Levels up to 8 are
  // accepted but end at depth 6; 9, negative numbers and text that is no number give 0.
  for (const OutlineCase& c : outlines) EXPECT_EQ(docxHeadingDepthFromOutline(c.val), c.want) << c.val;
}

// A main part with a single paragraph, whose extracted text is the given text plus a line feed.
std::string mainPart(std::string_view text) { return DocumentXML("<w:p>" + run(text) + "</w:p>"); }

TEST(ExtractDocx, Packages) {
  const std::string doc = mainPart("Body");
  struct Case {
    const char* name;
    // The values after an item's content are the compression method (0 stored, 8 deflate, 12
    // bzip2), the flag bits (0x1 encrypted, 0x8 data descriptor), then a false checksum and a
    // false size. std::nullopt skips the checksum so that a row can falsify the size alone.
    std::string bytes;
    std::string want;  // empty: expect an error
    core::Error wantErr;
  } cases[] = {
      {"deflated", MakeDocx(doc), "Body\n", {}},
      {"stored", WriteZip({{"word/document.xml", doc, 0}}), "Body\n", {}},
      {"with a data descriptor", WriteZip({{"word/document.xml", doc, 8, 0x8}}), "Body\n", {}},
      {"first of duplicate entries wins",
       WriteZip({{"word/document.xml", mainPart("First")}, {"word/document.xml", mainPart("Second")}}),
       "First\n",
       {}},
      {"data prepended to the archive", WriteZip({{"word/document.xml", doc}}, "MZ-stub-bytes"), "Body\n", {}},
      {"name is case-sensitive", WriteZip({{"Word/Document.xml", doc}}), "", errUnreadableDocx},
      {"no main part", WriteZip({{"word/styles.xml", doc}}), "", errUnreadableDocx},
      {"not an archive", "PK but not really a zip file", "", errUnreadableDocx},
      {"empty file", "", "", errUnreadableDocx},
      {"encrypted entry", WriteZip({{"word/document.xml", doc, 8, 0x1}}), "", errEncryptedDocx},
      {"bzip2 method is unreadable", WriteZip({{"word/document.xml", doc, 12}}), "", errUnreadableDocx},
      {"checksum mismatch", WriteZip({{"word/document.xml", doc, 8, 0, 0x12345678}}), "", errUnreadableDocx},
      {"data descriptor checksum mismatch", WriteZip({{"word/document.xml", doc, 8, 0x8, 0x12345678}}), "",
       errUnreadableDocx},
      {"more data than declared", WriteZip({{"word/document.xml", doc, 8, 0, std::nullopt, 10}}), "",
       errUnreadableDocx},
      {"less data than declared", WriteZip({{"word/document.xml", doc, 0, 0, std::nullopt, 100000}}), "",
       errUnreadableDocx},
      {"malformed main part", MakeDocx("<w:document><w:p>"), "", errUnreadableDocx},
  };
  for (const Case& c : cases) {
    auto got = extractDocx(c.bytes, maxLocalImportBytes);
    // An empty core::Error marks a row that must succeed. In the other rows the error has to be
    // the expected object, so an encrypted entry cannot pass as merely unreadable.
    if (!c.wantErr) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_ERR(got) << c.name;
      EXPECT_TRUE(got.error() == c.wantErr) << c.name << ": " << got.error().message();
    }
  }
}

TEST(ExtractDocx, CutArchiveIsUnreadable) {
  std::string zip = MakeDocx(mainPart(std::string(5000, 'a')));
  // A zip reader starts from the end record at the end of the file, so even the cut of a single
  // byte damages what it needs first.
  for (size_t cut : {size_t{10}, zip.size() / 2, zip.size() - 1}) {
    auto got = extractDocx(std::string_view(zip).substr(0, cut), maxLocalImportBytes);
    ASSERT_ERR(got) << cut;
    EXPECT_TRUE(got.error() == errUnreadableDocx) << cut;
  }
  // A damaged deflate stream inside an intact directory.
  std::string damaged = zip;
  // Steps over the first entry (30 bytes of local header, its 19-character name and 8 more bytes)
  // and then the second header with the 17 characters of word/document.xml, 104 in all. The sum
  // depends on the order and size of what MakeDocx writes and must be changed with it.
  size_t body = 30 + std::string_view("[Content_Types].xml").size() + 8 + 30 + 17;
  // Overwrites at most 40 bytes and stops at the end of the file, so the write stays in range for
  // a short archive too.
  for (size_t i = body; i < body + 40 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(0xff);
  auto got = extractDocx(damaged, maxLocalImportBytes);
  ASSERT_ERR(got);
  EXPECT_TRUE(got.error() == errUnreadableDocx) << got.error().message();
}

// A one-entry stored archive whose directory gives the entry's offset in a
// zip64 field and whose end record places the directory slack bytes further
// on than it is (a negative base offset of -slack).
std::string zip64OffsetArchive(std::string_view document, uint64_t entryOffset, uint64_t slack) {
  using vemo::testing::putLE;
  const std::string name = "word/document.xml";
  // The checksum is the true one, so a refusal of this archive comes from its offsets and not from
  // its content.
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(document.data()), static_cast<uInt>(document.size())));
  std::string out;
  // putLE appends a value with the given number of bytes, low byte first, which makes this
  // signature start with the letters PK. The local header has to match the zip layout field by
  // field, since a reader finds the name and data by counting bytes.
  putLE(out, 0x04034b50, 4);
  putLE(out, 20, 2);
  putLE(out, 0, 2);  // flags
  putLE(out, 0, 2);  // stored
  putLE(out, 0, 4);  // time and date
  putLE(out, crc, 4);
  putLE(out, document.size(), 4);
  putLE(out, document.size(), 4);
  putLE(out, name.size(), 2);
  putLE(out, 0, 2);
  out += name;
  out += document;
  // Taken before the directory is appended, so it is the directory's true position; the end record
  // below gives this plus slack.
  const uint64_t dirOffset = out.size();
  // The directory is built apart from the rest because the end record needs its size.
  std::string dir;
  putLE(dir, 0x02014b50, 4);
  putLE(dir, 45, 2);
  putLE(dir, 45, 2);
  putLE(dir, 0, 2);
  putLE(dir, 0, 2);
  putLE(dir, 0, 4);
  putLE(dir, crc, 4);
  putLE(dir, document.size(), 4);
  putLE(dir, document.size(), 4);
  putLE(dir, name.size(), 2);
  putLE(dir, 12, 2);  // extra: one zip64 field holding the offset
  putLE(dir, 0, 2);
  putLE(dir, 0, 2);
  putLE(dir, 0, 2);
  putLE(dir, 0, 4);
  // All ones in the 32-bit offset tell the reader to take the real offset from the zip64 field.
  putLE(dir, 0xffffffff, 4);
  dir += name;
  // Field id 1 and its length of 8 take two bytes each and the offset takes eight, which makes the
  // 12 bytes of extra data announced above.
  putLE(dir, 0x0001, 2);
  putLE(dir, 8, 2);
  putLE(dir, entryOffset, 8);
  out += dir;
  // End record: one entry on this disk and one in total, then the size and the stated position of
  // the directory.
  putLE(out, 0x06054b50, 4);
  putLE(out, 0, 2);
  putLE(out, 0, 2);
  putLE(out, 1, 2);
  putLE(out, 1, 2);
  putLE(out, dir.size(), 4);
  // A reader that works out where the directory really lies finds it slack bytes earlier than
  // stated and shifts the entry offsets by the same amount.
  putLE(out, dirOffset + slack, 4);
  putLE(out, 0, 2);
  return out;
}

// Entry offsets are added to the archive's base offset; an offset that
// overflows that sum (near INT64_MIN with a negative base) names no place in
// the file and is refused, where the plain sum would be undefined.
TEST(ExtractDocx, EntryOffsetsThatOverflowWithTheBaseAreRefused) {
  const std::string doc = mainPart("Moved");
  // The valid case: offset 16 with a base of -16 gives 0, where the local header really is. It
  // shows that negative bases are supported and that the refusals below are due to the offsets.
  auto shifted = extractDocx(zip64OffsetArchive(doc, 16, 16), maxLocalImportBytes);
  ASSERT_OK(shifted);
  EXPECT_EQ(*shifted, "Moved\n");
  // As signed numbers the first two are INT64_MIN and INT64_MIN + 15, the lowest and the highest
  // value that overflow when 16 is taken away. The last is -1, where the sum does not overflow but
  // gives -17, which lies before the start of the file.
  for (uint64_t offset : {uint64_t{1} << 63, (uint64_t{1} << 63) + 15, ~uint64_t{0}}) {
    auto got = extractDocx(zip64OffsetArchive(doc, offset, 16), maxLocalImportBytes);
    EXPECT_ERR_IS(got, errUnreadableDocx) << offset;
  }
}

TEST(ExtractDocx, ZipBombStopsAtTheLimit) {
  // 4 MiB of one repeated paragraph compresses to about 4 KiB.
  std::string big = mainPart(std::string(4 << 20, 'a'));
  std::string bomb = MakeDocx(big);
  // Keeps the archive far below the 256 KB limit used next, so a check of the archive's own size
  // could not refuse it; the unpacked size has to be what counts.
  ASSERT_LT(bomb.size(), size_t{16} << 10);
  constexpr int64_t kLimit = 256 << 10;
  auto got = extractDocx(bomb, kLimit);
  ASSERT_ERR(got);
  EXPECT_EQ(got.error().message(), "this file is too large to import — the limit is 256 KB");
  // Exactly at the limit is fine.
  auto exact = extractDocx(bomb, static_cast<int64_t>(big.size()));
  ASSERT_OK(exact);
  // The 4 MiB of letters and the line feed that ends the paragraph.
  EXPECT_EQ(exact->size(), (4u << 20) + 1);
  // A bomb that understates its size is caught as soon as it passes it.
  std::string liar = WriteZip({{"word/document.xml", big, 8, 0, std::nullopt, 1000}});
  auto lied = extractDocx(liar, maxLocalImportBytes);
  ASSERT_ERR(lied);
  EXPECT_TRUE(lied.error() == errUnreadableDocx);
}

// Builds the least that the check for the old format looks at: the eight signature bytes, zeros up
// to 512 bytes, then a stream name with a zero after each character, as UTF-16 stores ASCII text.
std::string oleFile(std::string_view streamName) {
  // The explicit length fixes the signature at its eight bytes.
  std::string b("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  b.append(504, '\0');
  for (char c : streamName) {
    b.push_back(c);
    b.push_back('\0');
  }
  b.append(100, '\0');
  return b;
}

// Either of the two stream names is enough to call a file password protected. An old Word file has
// the same signature but neither name, so it counts as unreadable.
TEST(ExtractDocx, OldFormatAndPasswordProtectedFiles) {
  auto encrypted = extractDocx(oleFile("EncryptionInfo"), maxLocalImportBytes);
  ASSERT_ERR(encrypted);
  EXPECT_TRUE(encrypted.error() == errEncryptedDocx);
  auto package = extractDocx(oleFile("EncryptedPackage"), maxLocalImportBytes);
  ASSERT_ERR(package);
  EXPECT_TRUE(package.error() == errEncryptedDocx);
  auto oldWord = extractDocx(oleFile("WordDocument"), maxLocalImportBytes);
  ASSERT_ERR(oldWord);
  EXPECT_TRUE(oldWord.error() == errUnreadableDocx);
  // The stream name in 8-bit form is not the directory entry.
  std::string ascii("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 EncryptionInfo", 23);
  auto plain = extractDocx(ascii, maxLocalImportBytes);
  ASSERT_ERR(plain);
  EXPECT_TRUE(plain.error() == errUnreadableDocx);
}

}  // namespace
}  // namespace vemo::sources
