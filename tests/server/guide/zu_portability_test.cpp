// Export and import of the guide's record: the canonical encoding and its
// fingerprint, the export route over a real ledger and the stand-ins, the
// reading and verifying of a file (every refusal, the size limit, files
// that are not files), the plan and its counts, the confirmation, and the
// failures that must put every added line back out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_portability.h"
#include "tests/server/guide/learn_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/sim_fs.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using demo::OllamaStandIn;

// Binary mode keeps the bytes as they lie on disk, so the size of the result can be compared with
// the byte count an export reports. A path that cannot be opened yields an empty string, not an
// error, so a caller notices it when its own checks on the text fail.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter file written over a longer one leaves no old tail behind. The
// stream closes when the function returns, which flushes the bytes before the next reader opens
// the path.
void writeAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The status and text of a refusal.
std::pair<int, std::string> refusal(const core::Error& err) {
  // Any other kind of error gets status 0, which matches none of the expected statuses, so a
  // comparison fails and prints the error's own message.
  if (const zuActError* e = err.As<zuActError>()) return {e->Status, e->Text};
  return {0, err.message()};
}

// The decision is filled in here because a ledger line without one is refused on import. The id
// stays empty, and a time passed as {} stays the zero time.
ZURecord ledgerLine(std::string action, std::string what, core::Time at) {
  ZURecord r;
  r.Action = std::move(action);
  r.What = std::move(what);
  r.Decision = "confirmed";
  r.At = at;
  return r;
}

ZUEvent event(std::string kind, std::string what, core::Time at, std::string detail = "") {
  ZUEvent e;
  e.Kind = std::move(kind);
  e.What = std::move(what);
  e.Detail = std::move(detail);
  e.At = at;
  return e;
}

// A well-formed export file of base (fingerprint filled in).
zuExportFile fileOf(zuExportBase base, core::Time at = core::Unix(1'780'000'000, 0)) {
  // The header's counts and the fingerprint are both taken from base before it is moved into the
  // file in the last step; taken after the move, they could describe an empty base. The fixed
  // default time makes two calls with equal bases produce identical bytes, which tests that put a
  // file back rely on.
  zuExportFile f;
  f.WhatThisIs = zuExportHeader(static_cast<int64_t>(base.Records.size()), static_cast<int64_t>(base.Events.size()), at);
  f.SchemaVersion = 1;
  f.LedgerSchemaVersion = 3;
  f.WrittenBy = "VE MO test";
  f.ExportedAt = at.UTC();
  // A base that cannot be encoded leaves the fingerprint empty, and verification refuses such a
  // file, so a mistake here shows up as a refusal in the test that uses the file.
  f.ContentHash = zuExportHash(base).value_or("");
  f.Base = std::move(base);
  return f;
}

std::string bytesOf(const zuExportFile& f) { return zuEncodeExportFile(f).value_or(""); }

// A base with two ledger lines and three noticed lines of which one kind is
// not a notice kind.
zuExportBase sampleBase() {
  // This is 2026-03-31T23:33:20.12Z. The fraction is there so that times with a part of a second
  // pass through the encoding and back.
  const core::Time t = core::Unix(1'775'000'000, 120'000'000);
  zuExportBase b;
  b.Records.push_back(ledgerLine("open", "Settings", t));
  // The text holds <, > and &, the characters the encoder writes as escapes, so every file made
  // from this sample exercises them.
  ZURecord r = ledgerLine("file", "Put 3 sources on <Research> & co", t.Add(core::Duration(5'000'000'000)));
  r.Facts.push_back(ZUFact{"3 sources", "from your library"});
  b.Records.push_back(r);
  b.Learning.Kinds.push_back(zuLearnedCount{"filing", 1, t, t});
  // The noticed lines run newest first, at three, two and one seconds after t, and tests edit them
  // by position: index 1 is the unknown kind and index 2 is the question.
  b.Events.push_back(event("filing", "Research", t.Add(core::Duration(3'000'000'000)), "3 sources"));
  b.Events.push_back(event("weather", "sunny", t.Add(core::Duration(2'000'000'000))));
  b.Events.push_back(event("question", "Where are my notes?", t.Add(core::Duration(1'000'000'000))));
  return b;
}

// --- The canonical encoding and the fingerprint. ---

TEST(ZUExportFormat, CanonicalEncodingAndFingerprint) {
  // The empty base is exactly 57 characters.
  zuExportBase empty;
  const std::string canon = R"({"records":[],"learning":{"recording":false},"events":[]})";
  ASSERT_EQ(canon.size(), 57u);
  EXPECT_EQ(core::json::Marshal(empty).value_or(""), canon);
  // The fingerprint is the literal prefix "sha256:" followed by the hex digest of the compact
  // encoding, without the indentation used in the file itself.
  EXPECT_EQ(zuExportHash(empty).value_or(""), "sha256:" + core::SHA256Hex(canon));

  // Times in UTC with the fraction's trailing zeros dropped; an offset is
  // the same instant in UTC; <, > and & escaped; the since time normalised.
  const core::Location plus2 = core::Location::Fixed("", 2 * 3600);
  // The three records cover the three shapes of a time: 120,000,000 ns becomes .12, a zero
  // fraction disappears together with its point, and 22:14:29.5 at two hours ahead becomes
  // 20:14:29.5Z. The since time goes from 09:00 to 07:00Z in the same way.
  zuExportBase b;
  b.Records.push_back(ledgerLine("a<b>&c", "x", core::Date(2026, 12, 13, 20, 14, 29, 120'000'000, core::Location::UTC())));
  b.Records.push_back(ledgerLine("open", "y", core::Date(2026, 12, 13, 20, 14, 29, 0, core::Location::UTC())));
  b.Records.push_back(ledgerLine("open", "z", core::Date(2026, 12, 13, 22, 14, 29, 500'000'000, plus2)));
  b.Learning.Since = core::Date(2026, 12, 1, 9, 0, 0, 0, plus2);
  const std::string want =
      R"({"records":[{"id":"","at":"2026-12-13T20:14:29.12Z","action":"a\u003cb\u003e\u0026c","what":"x","decision":"confirmed"},)"
      R"({"id":"","at":"2026-12-13T20:14:29Z","action":"open","what":"y","decision":"confirmed"},)"
      R"({"id":"","at":"2026-12-13T20:14:29.5Z","action":"open","what":"z","decision":"confirmed"}],)"
      R"("learning":{"recording":false,"since":"2026-12-01T07:00:00Z"},"events":[]})";
  zuExportBase copy = b;
  EXPECT_EQ(zuExportHash(copy).value_or(""), "sha256:" + core::SHA256Hex(want));
  // Taken from the base that has just been hashed, so normalising here starts from whatever state
  // hashing left it in and must still give the expected text.
  zuExportBase twice = copy;
  zuExportNormalize(twice);
  EXPECT_EQ(core::json::Marshal(twice).value_or(""), want) << "normalising twice changes nothing";

  // A base larger than the digest's pieces is fingerprinted as its whole
  // compact encoding.
  zuExportBase big = sampleBase();
  for (int i = 0; i < 3000; ++i) {
    // The text mixes two-byte letters, a four-byte character and U+2028, so characters longer than
    // one byte are spread over the whole encoding and may fall where one piece ends and the next
    // begins. The time's fraction is i nanoseconds, so its printed length varies from line to line
    // as well.
    big.Records.push_back(ledgerLine("ask", "question " + std::to_string(i) + " ДЖ 𝄞 \u2028", core::Unix(1'770'000'000 + i, i)));
    big.Events.push_back(event("screen", "Screen " + std::to_string(i), core::Unix(1'770'000'000 + i, 0), "d"));
  }
  // Normalised and encoded in one go, apart from the base handed to the hash, so the two ways of
  // reaching the digest are compared without sharing state.
  zuExportBase normal = big;
  zuExportNormalize(normal);
  const std::string whole = core::json::Marshal(normal).value_or("");
  // Guards the premise of this part: if the sample shrank below this size, the comparison could
  // pass without the encoding being split at all.
  ASSERT_GT(whole.size(), 200'000u);
  EXPECT_EQ(zuExportHash(big).value_or(""), "sha256:" + core::SHA256Hex(whole));

  // A time with no RFC 3339 form fails with the encoder's text.
  zuExportBase bad;
  // RFC 3339 gives a year four digits, so 10000 is the first year it cannot write.
  bad.Events.push_back(event("screen", "x", core::Date(10000, 1, 1, 0, 0, 0, 0, core::Location::UTC())));
  auto h = zuExportHash(bad);
  ASSERT_ERR(h);
  EXPECT_NE(h.error().message().find("year outside of range"), std::string::npos) << h.error().message();
}

TEST(ZUExportFormat, TextsOfTheFile) {
  // A blank version leaves just the app's name with no space after it; otherwise the version is
  // trimmed, so " 1.4.0\n" adds "1.4.0" and no line break reaches the file.
  EXPECT_EQ(zuExportWrittenBy(""), "VE MO");
  EXPECT_EQ(zuExportWrittenBy(" \t"), "VE MO");
  EXPECT_EQ(zuExportWrittenBy(" 1.4.0\n"), "VE MO 1.4.0");

  // Built in local time because the file's name and the date in its header are local; the expected
  // texts therefore hold in whatever time zone the test runs. The 999 milliseconds are cut off,
  // not rounded: the name ends in 090503, not 090504.
  const core::Time local = core::Date(2026, 3, 7, 9, 5, 3, 999'000'000, core::Location::Local());
  EXPECT_EQ(zuExportName(local), "zu-base-20260307-090503.json");
  // The counts 0 and 1 are chosen for the grammar: zero takes "lines" and one takes "line".
  std::vector<std::string> head = zuExportHeader(0, 1, local);
  ASSERT_EQ(head.size(), 7u);
  EXPECT_EQ(head[0], "This is ZU's own record from VE MO, written on this computer on 7 March 2026.");
  EXPECT_TRUE(core::HasPrefix(head[1], "It holds 0 lines of what ZU did and what you decided, and 1 line ZU noticed"));
  EXPECT_EQ(head[5],
            "To bring it back: open ZU, then \"What ZU has learned about me\", then Import. ZU reads this file, shows "
            "you what is in it, and adds nothing until you confirm.");

  // The short form trims the text, puts the prefix on if it is missing, and keeps the first twelve
  // digits: 0123456789abcdef becomes 0123456789ab. A shorter digest still gets the ellipsis, and a
  // prefix with no digits after it counts as no fingerprint at all.
  struct {
    std::string in, want;
  } shorts[] = {
      {"sha256:0123456789abcdef0123", "sha256:0123456789ab…"},
      {"  sha256:0123456789abcdef  ", "sha256:0123456789ab…"},
      {"0123456789abcdef", "sha256:0123456789ab…"},
      {"sha256:abc", "sha256:abc…"},
      {"sha256:", "nothing at all"},
      {"", "nothing at all"},
      {" ", "nothing at all"},
  };
  for (const auto& c : shorts) EXPECT_EQ(zuShortHash(c.in), c.want) << c.in;

  // The file is encoded a line at a time; the bytes are those of indenting
  // the whole file at once, with one line feed after it.
  zuExportBase kindsOnly;
  // This base and the next fill one list each and leave the others empty. Together with the empty
  // base and the sample they cover the places where writing line by line has to choose between []
  // and an opened list, and where a comma is due.
  kindsOnly.Learning.Kinds.push_back(zuLearnedCount{"screen", 2, core::Unix(1, 0), core::Unix(2, 0)});
  zuExportBase eventsOnly;
  eventsOnly.Events.push_back(event("screen", "a\"b\\c <x>", core::Unix(3, 5)));
  for (zuExportBase b : {zuExportBase{}, sampleBase(), kindsOnly, eventsOnly}) {
    zuExportFile whole = fileOf(b);
    // Byte for byte, so the line-by-line writer must agree with the ordinary indenting encoder on
    // escapes, commas and closing brackets, not merely produce equivalent JSON.
    EXPECT_EQ(bytesOf(whole), core::json::MarshalIndent(whole, "", "  ").value_or("") + "\n");
  }

  // Two-space indent, [] for empty lists.
  zuExportFile f = fileOf(zuExportBase{});
  const std::string bytes = bytesOf(f);
  EXPECT_TRUE(core::HasSuffix(bytes, "\n}\n")) << bytes;
  EXPECT_NE(bytes.find("\n  \"base\": {\n    \"records\": [],\n    \"learning\": {\n      \"recording\": false\n"),
            std::string::npos)
      << bytes;
}

// --- Reading and verifying a file. ---

class ZUImportRead : public ::testing::Test {
 protected:
  // Plain joining without any cleaning, so a test can add slashes, blanks or odd characters itself
  // and know exactly what the reader receives.
  std::string path(std::string_view name) const { return dir.path() + "/" + std::string(name); }
  std::string put(std::string_view name, std::string_view bytes) {
    writeAll(path(name), bytes);
    return path(name);
  }
  vemo::testing::TempDir dir;
};

// Each case is a path as a person might give it. The expected texts are compared whole, because
// they repeat the path: a relative one is quoted as received, with its leading blank and escaped
// quotes, while a folder is named without its trailing slash.
TEST_F(ZUImportRead, PathsAndFilesThatAreNotExportFiles) {
  const std::string good = put("good.json", bytesOf(fileOf(sampleBase())));
  std::filesystem::create_directory(path("folder"));
  // Opening a fifo for reading normally waits until a writer appears, and none does here. A reader
  // that opened it that way before looking at its type would hang the test, not fail it.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // The device never runs out of bytes and reports no useful size, so a size limit checked
  // beforehand would not stop a read; the file's type has to be what refuses it.
  std::filesystem::create_symlink("/dev/zero", path("zero-link"));
  // A link is judged by what it points to: this one is read like the file itself, while the link
  // above is refused like the device.
  std::filesystem::create_symlink(good, path("good-link"));

  // The NUL case appends the byte and ".x" to a path that does exist. Handed to the system as a C
  // string, the name would end at the NUL and open the good file, so the case expects a refusal
  // that repeats the full name.
  struct Case {
    const char* name;
    std::string path;
    int status;  // 0: read
    std::string text;
  } cases[] = {
      {"blank", " \t", 400, "Name the file ZU exported and I will read it. I do not go looking for one."},
      {"relative, quoted as received", " zu-base.json", 400,
       "Give me the whole path to the file, starting at the top of this computer's disk. I will not guess which "
       "folder \" zu-base.json\" is in."},
      {"dot-dot stays relative", "../x/\"q\".json", 400,
       "Give me the whole path to the file, starting at the top of this computer's disk. I will not guess which "
       "folder \"../x/\\\"q\\\".json\" is in."},
      {"missing", path("none.json"), 400,
       "There is no file at " + path("none.json") + ", so there is nothing for me to read."},
      {"folder", path("folder") + "/", 400,
       path("folder") + " is a folder. Name the file ZU exported, not the folder it is in."},
      {"fifo with no writer", path("fifo"), 400, "I could not read " + path("fifo") + ": not a regular file"},
      {"/dev/zero", "/dev/zero", 400, "I could not read /dev/zero: not a regular file"},
      {"a link to /dev/zero", path("zero-link"), 400, "I could not read " + path("zero-link") + ": not a regular file"},
      {"a NUL byte inside", good + std::string(1, '\0') + ".x", 400,
       "I could not read " + good + std::string(1, '\0') + ".x: open " + good + std::string(1, '\0') +
           ".x: invalid argument"},
      {"blanks and dots cleaned", "  " + dir.path() + "//./good.json \n", 0, ""},
      {"a link to an export file", path("good-link"), 0, ""},
  };
  for (const Case& c : cases) {
    auto r = zuReadExportFile(c.path);
    if (c.status == 0) {
      ASSERT_OK(r) << c.name;
      EXPECT_EQ(r->File.Base.Events.size(), 3u) << c.name;
      // The path in the result must be absolute, since the confirming request sends that path back
      // to the server.
      EXPECT_TRUE(core::filepath::IsAbs(r->Path)) << c.name;
      continue;
    }
    ASSERT_ERR(r) << c.name;
    EXPECT_EQ(refusal(r.error()), std::make_pair(c.status, c.text)) << c.name;
  }
  // Repeats the cleaning case to look at the result: outer blanks, the doubled slash and the "."
  // step are gone, and the name is the last part of the cleaned path.
  auto r = zuReadExportFile("  " + dir.path() + "//./good.json \n");
  ASSERT_OK(r);
  EXPECT_EQ(r->Path, good);
  EXPECT_EQ(r->Name, "good.json");
}

// A valid file padded with white space to exactly the limit is read; one
// byte more is refused before it is read.
TEST_F(ZUImportRead, SixtyFourMebibytesExactlyAndOneByteMore) {
  std::string bytes = bytesOf(fileOf(sampleBase()));
  // Blanks after the closing brace are legal JSON and lie outside the fingerprinted values, so the
  // file can grow to the limit of 67,108,864 bytes and still verify.
  bytes.resize(static_cast<size_t>(zuImportMaxBytes), ' ');
  const std::string exact = put("exact.json", bytes);
  bytes += ' ';
  const std::string over = put("over.json", bytes);
  bytes = {};
  auto r = zuReadExportFile(exact);
  ASSERT_OK(r);
  EXPECT_EQ(r->File.Base.Records.size(), 2u);
  auto o = zuReadExportFile(over);
  ASSERT_ERR(o);
  // The size in the text is in whole KB: one byte over the limit is 67,108,865 bytes, which
  // divided by 1024 still reads as 65536.
  EXPECT_EQ(refusal(o.error()),
            std::make_pair(400, over + " is 65536 KB, which is far larger than a record of what one person did. I "
                                       "will not read it as one."));
}

TEST_F(ZUImportRead, ContentThatIsNotWhatZUWrote) {
  // Every case below starts from this one valid file and spoils a single thing, so the refusal it
  // gets can be put down to that edit.
  const zuExportFile good = fileOf(sampleBase());
  const std::string goodBytes = bytesOf(good);
  // Keeps the old fingerprint unless the edit replaces it. That is enough for the version fields,
  // because the fingerprint covers the base and nothing outside it.
  auto changed = [&](auto edit) {
    zuExportFile f = good;
    edit(f);
    return bytesOf(f);
  };
  // An edit inside the base would normally be stopped at the fingerprint. Taking it again lets the
  // file past that check, so the checks of single lines are the ones that answer.
  auto refitted = [&](auto edit) {  // changed, then fingerprinted again
    zuExportFile f = good;
    edit(f);
    f.ContentHash = zuExportHash(f.Base).value_or("");
    return bytesOf(f);
  };
  // Changes the bytes of the finished file and keeps the length, so the JSON stays valid and just
  // one value differs from what was fingerprinted.
  std::string oneLetter = goodBytes;
  oneLetter.replace(oneLetter.find("Where are my notes?"), 5, "where");
  const std::string invalidUTF8 = changed([](zuExportFile& f) {
    f.Base.Records[0].What = "Sett\xffings";
    f.ContentHash = zuExportHash(f.Base).value_or("");  // taken over the raw byte, written as \ufffd
  });
  // The refusal quotes the short form of what the file really holds, so the expected texts need
  // the digests of both the untouched and the altered base, worked out here on separate copies.
  zuExportBase actualBase = good.Base;
  const std::string actual = zuExportHash(actualBase).value_or("");
  zuExportBase oneLetterBase = good.Base;
  oneLetterBase.Events[2].What = "where are my notes?";
  const std::string oneLetterHash = zuExportHash(oneLetterBase).value_or("");

  const std::string nn = "f.json";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string text;  // a prefix for the JSON reader's texts
  } cases[] = {
      {"trailing data", goodBytes + "{}", 400,
       nn + " is not a file ZU wrote: it is not even the kind of file this format is. invalid character"},
      {"not JSON", "zu-base", 400,
       nn + " is not a file ZU wrote: it is not even the kind of file this format is. invalid character"},
      {"a list", "[]", 400,
       nn + " is not a file ZU wrote: it is not even the kind of file this format is. json: cannot unmarshal array"},
      {"text as a version", R"({"schema_version":"1"})", 400,
       nn + " is not a file ZU wrote: it is not even the kind of file this format is. json: cannot unmarshal string"},
      {"a time that is not one", R"({"schema_version":1,"exported_at":"yesterday"})", 400,
       nn + " is not a file ZU wrote: it is not even the kind of file this format is."},
      {"null", "null", 409, nn + " says it is format 0, and this build reads format 1. It is not a file ZU wrote."},
      {"format 0", changed([](zuExportFile& f) { f.SchemaVersion = 0; }), 409,
       nn + " says it is format 0, and this build reads format 1. It is not a file ZU wrote."},
      {"format 2", changed([](zuExportFile& f) { f.SchemaVersion = 2; }), 409,
       nn + " was written by a newer version of VE MO: it says format 2 and this build keeps format 1. I would rather "
            "refuse the whole file than import the half of it I understand. Update this app and try again."},
      {"ledger version 0", changed([](zuExportFile& f) { f.LedgerSchemaVersion = 0; }), 409,
       "The record inside " + nn + " is version 0, and this build keeps version 3. Nothing was imported."},
      {"ledger version 4", changed([](zuExportFile& f) { f.LedgerSchemaVersion = 4; }), 409,
       "The record inside " + nn + " is version 4, and this build keeps version 3. Nothing was imported."},
      {"empty content_hash", changed([](zuExportFile& f) { f.ContentHash = ""; }), 409,
       "What is inside " + nn + " does not match the fingerprint written into it: it says nothing at all and what "
                                "it holds is " + zuShortHash(actual) + "."},
      {"one letter changed", oneLetter, 409,
       "What is inside " + nn + " does not match the fingerprint written into it: it says " +
           zuShortHash(good.ContentHash) + " and what it holds is " + zuShortHash(oneLetterHash) +
           ". The file was changed after it was exported, or it did not finish copying. Nothing was imported."},
      {"fingerprint with a blank around it", changed([](zuExportFile& f) { f.ContentHash += " "; }), 409,
       "What is inside " + nn + " does not match"},
      {"invalid UTF-8 exported as \\ufffd", invalidUTF8, 409, "What is inside " + nn + " does not match"},
      {"noticed line 2 without words", refitted([](zuExportFile& f) { f.Base.Events[1].What = " "; }), 409,
       "Line 2 of what " + nn + " says ZU noticed has no kind or no words, so the file is not one ZU wrote. Nothing "
                                "was imported."},
      {"noticed line 3 without a kind", refitted([](zuExportFile& f) { f.Base.Events[2].Kind = ""; }), 409,
       "Line 3 of what " + nn + " says ZU noticed"},
      {"ledger line 2 without a decision", refitted([](zuExportFile& f) { f.Base.Records[1].Decision = ""; }), 409,
       "Line 2 of what " + nn + " says ZU did has no action or no decision, so the file is not one ZU wrote. "
                                "Nothing was imported."},
      {"ledger line 1 without an action", refitted([](zuExportFile& f) { f.Base.Records[0].Action = "\t"; }), 409,
       "Line 1 of what " + nn + " says ZU did has no action"},
  };
  for (const Case& c : cases) {
    auto r = zuVerifyExportBytes(c.bytes, nn);
    ASSERT_ERR(r) << c.name;
    auto [status, text] = refusal(r.error());
    EXPECT_EQ(status, c.status) << c.name << ": " << text;
    // Just the start is compared, which leaves out the JSON reader's detail and, where a case
    // gives a shortened text, the rest of the sentence.
    EXPECT_TRUE(core::HasPrefix(text, c.text)) << c.name << ":\n  got  " << text << "\n  want " << c.text;
  }

  // White space and key order changed by hand, values not: it verifies.
  core::json::Value tree;
  // Going through a generic tree loses the order in which the fields were written, which is what
  // an editor that rewrites JSON would do to the file.
  ASSERT_OK(core::json::Unmarshal(goodBytes, tree));
  std::string resorted = core::json::MarshalIndent(tree, "\t", "    ").value_or("");  // keys sorted
  // Without this check the test could pass on a file whose order had not changed, since the
  // original has "what_this_is" ahead of "base".
  ASSERT_LT(resorted.find("\"base\""), resorted.find("\"what_this_is\"")) << "the keys were reordered";
  auto ok = zuVerifyExportBytes("\n  " + resorted + " \r\n", nn);
  ASSERT_OK(ok);
  // That the file verifies shows the fingerprint is recomputed from the decoded values, not from
  // the bytes on disk.
  EXPECT_EQ(ok->ContentHash, good.ContentHash);
  // Escapes written another way verify too (\u0041 is A).
  std::string escaped = goodBytes;
  // The search includes the quotes, so it replaces the whole ten-character value. 0x53 is the
  // letter S, and the decoded text is therefore unchanged.
  escaped.replace(escaped.find("\"Settings\""), 10, "\"\\u0053ettings\"");
  EXPECT_OK(zuVerifyExportBytes(escaped, nn));
}

// --- The export and the import over the stand-ins and a real ledger. ---

class ZUPort : public ::testing::Test {
 protected:
  // The base folder is set to the test's own directory before any request, because an export
  // writes into a "documents" folder beneath it.
  explicit ZUPort(LearnOptions o = {}) : l(o) { l.srv().BaseDir = l.h.dir.path(); }

  // Three noticed lines while noticing is on, then two ledger lines.
  void fill() {
    // Noticing has to be on before the three lines are sent. The ledger lines come afterwards, and
    // between them they give the counts the tests expect: two lines done, three noticed, one of
    // each kind.
    l.recording(true);
    ASSERT_OK(l.notice("screen", "Settings"));
    ASSERT_OK(l.notice("question", "Where are my notes?", "guided, answered on this computer"));
    ASSERT_OK(l.notice("filing", "Research", "3 sources"));
    ASSERT_OK(l.ledger().Open(ledgerLine("open", "Settings", {})));
    ASSERT_OK(l.ledger().Open(ledgerLine("file", "Research <&>", {})));
  }

  // A failed connection comes back as an error and a refusal by the server as a status, so callers
  // check the first before they look at the second.
  core::Result<RawResponse> post(std::string_view route, const std::string& body) {
    return l.h.send("POST", route, body);
  }
  // Uses EXPECT where a test body would use ASSERT, because ASSERT returns without a value and
  // cannot stand in a function that has a result. On failure the caller gets a default object and
  // goes on, so its own checks fail as well.
  ZUExport exportOK() {
    auto r = post("/api/zu/export", "{}");
    EXPECT_OK(r);
    ZUExport out;
    if (r) {
      EXPECT_EQ(r->Status, 200) << r->Body;
      EXPECT_OK(core::json::Unmarshal(r->Body, out));
    }
    return out;
  }
  ZUImportPlan read(const std::string& path) {
    // An empty confirmation and an empty token ask for the plan alone; nothing is imported by this
    // request.
    auto r = post("/api/zu/import", core::json::Marshal(zuImportRequest{path, "", ""}).value_or(""));
    EXPECT_OK(r);
    zuImportPlanReply out;
    if (r) {
      EXPECT_EQ(r->Status, 200) << r->Body;
      EXPECT_OK(core::json::Unmarshal(r->Body, out));
      EXPECT_EQ(out.Route, zuImportRoute);
    }
    return out.Plan;
  }
  // Sends the word with blanks around it and a capital letter, so each successful confirmation
  // through this helper also shows that the server accepts it in that form. The path is the
  // cleaned one from the plan, not the text first typed.
  core::Result<RawResponse> confirm(const ZUImportPlan& plan) {
    return post("/api/zu/import",
                core::json::Marshal(zuImportRequest{plan.Path, " Confirmed ", plan.ApprovalToken}).value_or(""));
  }
  ZUImportOutcome confirmOK(const ZUImportPlan& plan) {
    auto r = confirm(plan);
    EXPECT_OK(r);
    ZUImportOutcome out;
    if (r) {
      EXPECT_EQ(r->Status, 200) << r->Body;
      EXPECT_OK(core::json::Unmarshal(r->Body, out));
    }
    return out;
  }
  // Sorted, so two sets of stored points can be compared without depending on the order in which
  // the store returns them.
  std::vector<std::string> pointIDs() {
    std::vector<std::string> ids;
    for (const auto& p : l.points()) ids.push_back(p.Find("doc_id")->String());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  LearnHarness l;
};

// One full circle in a single installation: export, check the file, read it back, confirm it.
// Since every line is already held, the checks after the import are mostly that ledger, points,
// counts and embeddings stand where they did.
TEST_F(ZUPort, ExportWritesTheWholeRecordAndARoundTripAddsNothing) {
  fill();
  ZUExport ex = exportOK();
  EXPECT_EQ(ex.Folder, l.h.dir.path() + "/documents");
  EXPECT_EQ(ex.Path, ex.Folder + "/" + ex.Name);
  EXPECT_TRUE(core::HasPrefix(ex.Name, "zu-base-")) << ex.Name;
  EXPECT_EQ(ex.Records, 2);
  EXPECT_EQ(ex.Events, 3);
  EXPECT_EQ(ex.Kinds, 3);
  EXPECT_EQ(ex.Note, zuExportNote);
  EXPECT_EQ(ex.Route, zuExportRoute);
  // The two ledger lines from fill come first, so the export's own line is the third.
  EXPECT_EQ(ex.RecordID, "zu-3");
  const std::string bytes = readAll(ex.Path);
  EXPECT_EQ(ex.Bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(core::HasPrefix(ex.Outcome, "Wrote " + ex.Name + " (")) << ex.Outcome;
  EXPECT_NE(ex.Outcome.find("It holds 2 lines of what ZU did and 3 lines it noticed. The file holds no embeddings"),
            std::string::npos)
      << ex.Outcome;

  // The file: its own fingerprint, "exported_at" in UTC, the export's own
  // line not in it, escapes of < > &.
  auto file = zuVerifyExportBytes(bytes, ex.Name);
  ASSERT_OK(file);
  EXPECT_EQ(file->ContentHash, ex.ContentHash);
  // Compares instants, since the file holds the time in UTC and the reply may carry the same
  // moment with another offset.
  EXPECT_TRUE(file->ExportedAt.Equal(ex.ExportedAt));
  EXPECT_NE(bytes.find(R"("exported_at": ")" + ex.ExportedAt.UTC().FormatRFC3339Nano() + "\""), std::string::npos);
  EXPECT_EQ(file->Base.Records.size(), 2u);
  EXPECT_EQ(file->Base.Events.size(), 3u);
  // The filing line was noticed last, so it comes first in the file.
  EXPECT_EQ(file->Base.Events[0].What, "Research") << "newest first";
  EXPECT_NE(bytes.find(R"(Research \u003c\u0026\u003e)"), std::string::npos);
  EXPECT_EQ(file->WrittenBy, "VE MO dev");
  // The ledger now has three lines while the file has two: the record was gathered without the
  // export's own line, which is why that line's text also speaks of 2 and not 3.
  std::vector<ZURecord> lines = l.ledger().List();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].Action, "export");
  EXPECT_EQ(lines[2].What, ex.Name);
  EXPECT_EQ(lines[2].Why, "you asked for a copy of everything ZU has: 2 lines of what it did and 3 lines it noticed");
  EXPECT_EQ(lines[2].Outcome, ex.Outcome);

  // Read back at once: everything is already here.
  const std::vector<std::string> points = pointIDs();
  const int embeds = l.embeds();
  ZUImportPlan plan = read("  " + ex.Path + " ");
  EXPECT_EQ(plan.Path, ex.Path);
  EXPECT_EQ(plan.Name, ex.Name);
  EXPECT_EQ(plan.ContentHash, ex.ContentHash);
  EXPECT_EQ(plan.WrittenBy, "VE MO dev");
  EXPECT_EQ(plan.Records, 2);
  EXPECT_EQ(plan.RecordsNew, 0);
  EXPECT_EQ(plan.RecordsDuplicate, 2);
  EXPECT_EQ(plan.Events, 3);
  EXPECT_EQ(plan.EventsNew, 0);
  EXPECT_EQ(plan.EventsDuplicate, 3);
  ASSERT_EQ(plan.Kinds.size(), 3u);
  // The three numbers are lines in the file, lines already here and lines that are new. The kinds
  // come in the order screen, question, filing, although the file, newest first, has them the
  // other way round.
  EXPECT_EQ(plan.Kinds[0], (ZUImportKind{"screen", "Screens you opened", 1, 1, 0}));
  EXPECT_EQ(plan.Kinds[1].Kind, "question");
  EXPECT_EQ(plan.Kinds[2].Kind, "filing");
  EXPECT_EQ(plan.Changes.size(), 3u);
  EXPECT_EQ(plan.Changes[0], "Adds 0 lines to ZU's record of what it did, and skips 2 lines already here.");
  EXPECT_FALSE(plan.ApprovalToken.empty());

  // A plan that adds nothing can still be confirmed: it runs to the end, writes its own ledger
  // line and reports the 2 and 3 skipped lines as 5.
  ZUImportOutcome out = confirmOK(plan);
  EXPECT_EQ(out.RecordsAdded, 0);
  EXPECT_EQ(out.RecordsSkipped, 2);
  EXPECT_EQ(out.EventsAdded, 0);
  EXPECT_EQ(out.EventsSkipped, 3);
  EXPECT_EQ(out.Outcome,
            "Imported " + ex.Name + ": 0 lines added to what ZU did and 0 lines added to what it noticed, 5 lines "
            "skipped as already here. The lines were read again by the model on this computer. The switch was not "
            "changed, and your sources, notes, instructions and settings were not touched.");
  EXPECT_TRUE(out.View.Recording);
  EXPECT_EQ(out.View.Total, 3);
  EXPECT_EQ(pointIDs(), points);
  EXPECT_EQ(l.embeds(), embeds) << "nothing was embedded";
  lines = l.ledger().List();
  ASSERT_EQ(lines.size(), 4u) << "only the import's own line was added";
  EXPECT_EQ(lines[3].Action, "import");
  EXPECT_EQ(lines[3].Request, ex.Path);
  EXPECT_EQ(lines[3].Why, "you confirmed this file: 2 lines of what ZU did and 3 lines it noticed, 5 lines of it "
                          "already here");
  EXPECT_EQ(lines[3].Outcome, out.Outcome);
  // The count must stay at 1; counting a skipped line again would make it 2.
  EXPECT_EQ(l.counted("screen"), 1);

  // The token was spent.
  auto again = confirm(plan);
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, 409);
  EXPECT_TRUE(core::HasPrefix(again->Body, "Read what is in the file first.")) << again->Body;
}

// Brought to another computer: every line is new, the noticed lines are
// embedded again under their content ids and counted, and the switch stays
// off.
TEST_F(ZUPort, ImportIntoAnotherComputerKeepsNoticingOff) {
  fill();
  ZUExport ex = exportOK();
  const std::vector<std::string> points = pointIDs();

  // A second harness with a server, ledger and store of its own plays the other computer; the
  // exported file is what passes between the two.
  LearnHarness other;
  other.srv().BaseDir = other.h.dir.path();
  // This line and the dismissal below belong to the receiving side and must both survive the
  // import. The line also takes an id before the imported ones arrive.
  ASSERT_OK(other.ledger().Open(ledgerLine("open", "Library", {})));
  ASSERT_OK(other.ledger().Dismiss("tidy"));
  // Leaves out the confirmation and token fields altogether, where the fixture's helper sends them
  // empty; both forms ask for a plan.
  auto r = other.h.send("POST", "/api/zu/import", R"({"path":")" + ex.Path + "\"}");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  zuImportPlanReply reply;
  ASSERT_OK(core::json::Unmarshal(r->Body, reply));
  EXPECT_EQ(reply.Plan.RecordsNew, 2);
  EXPECT_EQ(reply.Plan.EventsNew, 3);
  EXPECT_EQ(reply.Plan.EventsDuplicate, 0);
  r = other.h.send("POST", "/api/zu/import",
                   core::json::Marshal(zuImportRequest{reply.Plan.Path, "confirmed", reply.Plan.ApprovalToken}).value_or(""));
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  ZUImportOutcome out;
  ASSERT_OK(core::json::Unmarshal(r->Body, out));
  EXPECT_EQ(out.RecordsAdded, 2);
  EXPECT_EQ(out.EventsAdded, 3);
  EXPECT_TRUE(out.RecordingUnchanged);
  EXPECT_FALSE(out.View.Recording);
  EXPECT_FALSE(other.ledger().Recording()) << "an import never turns noticing on";
  EXPECT_EQ(out.View.Total, 3);
  EXPECT_EQ(other.counted("filing"), 1);
  // One embedding for each of the three noticed lines; the two ledger lines need none.
  EXPECT_EQ(other.embeds(), 3);
  std::vector<std::string> ids;
  for (const auto& p : other.points()) ids.push_back(p.Find("doc_id")->String());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, points) << "the same content ids on both computers";
  // Ledger: its own line, the two imported under new ids, the import line.
  std::vector<ZURecord> lines = other.ledger().List();
  ASSERT_EQ(lines.size(), 4u);
  std::set<std::string> seen;
  // Each ledger numbers its own lines, so an imported line that kept its old id could meet one
  // already in use here. Inserting into the set fails on the first repeat.
  for (const ZURecord& line : lines) EXPECT_TRUE(seen.insert(line.ID).second) << "id used twice: " << line.ID;
  EXPECT_EQ(other.ledger().Dismissals().at("tidy"), 1);
}

TEST_F(ZUPort, PlanCountsDuplicatesKindsAndTimes) {
  l.recording(true);
  ASSERT_OK(l.notice("question", "Where are my notes?", "guided, answered on this computer"));
  // The line is fetched back from the store so that the file can carry an exact copy, time
  // included; one rebuilt by hand could differ in its time and count as new.
  std::vector<ZUEvent> held = *l.srv().zuRecalls()->List("");
  ASSERT_EQ(held.size(), 1u);

  zuExportBase b;
  const core::Time t = core::Date(2026, 1, 10, 12, 0, 0, 0, core::Location::UTC());
  b.Records.push_back(ledgerLine("open", "A", t));
  b.Records.push_back(ledgerLine("open", "A", t));  // repeated in the file
  // 86,400,000,000,000 nanoseconds are one day, so this is forty days after 10 January, 19
  // February, and the weather line below is three days before it, 7 January.
  b.Records.push_back(ledgerLine("open", "B", t.Add(core::Duration(86'400'000'000'000LL * 40))));
  b.Events.push_back(event("weather", "sunny", t.Add(core::Duration(-86'400'000'000'000LL * 3))));
  b.Events.push_back(held[0]);  // already held
  b.Events.push_back(event("filing", "Research", t));
  b.Events.push_back(event("filing", "Research", t));  // repeated
  b.Events.push_back(event("almanac", "x", t));
  const std::string p = l.h.dir.path() + "/plan.json";
  writeAll(p, bytesOf(fileOf(b)));
  // Asks the server object directly, since the plan is all that matters here and no HTTP reply
  // needs checking.
  auto plan = l.srv().zuImportPlanFor(p);
  ASSERT_OK(plan);
  EXPECT_EQ(plan->Records, 3);
  EXPECT_EQ(plan->RecordsNew, 2);
  EXPECT_EQ(plan->RecordsDuplicate, 1);
  EXPECT_EQ(plan->Events, 5);
  EXPECT_EQ(plan->EventsNew, 3);
  EXPECT_EQ(plan->EventsDuplicate, 2);
  // Known kinds come first with their readable labels. Kinds without a label follow under their
  // own name, here weather before almanac as in the file, and are counted like the others.
  const std::vector<ZUImportKind> kinds = {
      {"question", "Questions you asked", 1, 1, 0},
      {"filing", "Filing you chose", 2, 1, 1},
      {"weather", "weather", 1, 0, 1},
      {"almanac", "almanac", 1, 0, 1},
  };
  EXPECT_EQ(plan->Kinds, kinds);
  // The earliest is the unknown kind's line three days before t; the
  // latest is the held line (7 March), later than the ledger's 19 February.
  ASSERT_TRUE(plan->First && plan->Last);
  EXPECT_EQ(plan->First->FormatRFC3339Nano(), "2026-01-07T12:00:00Z");
  EXPECT_EQ(plan->Last->FormatRFC3339Nano(), held[0].At.UTC().FormatRFC3339Nano());
  // Checks the premise of the line above: the held line really is later than the last ledger line,
  // so the latest time is taken across both lists.
  EXPECT_TRUE(held[0].At.After(t.Add(core::Duration(86'400'000'000'000LL * 40))));
  ASSERT_EQ(plan->Changes.size(), 3u);
  EXPECT_TRUE(core::HasPrefix(plan->Changes[2], "What is in the file runs from ")) << plan->Changes[2];
  EXPECT_EQ(plan->Unchanged.size(), 4u);

  // A file without any time: no first or last, two texts of changes.
  zuExportBase timeless;
  // The zero time counts as no time at all. Were it treated as a real moment, the plan would claim
  // a range starting there and add its third text.
  timeless.Records.push_back(ledgerLine("open", "A", {}));
  writeAll(p, bytesOf(fileOf(timeless)));
  plan = l.srv().zuImportPlanFor(p);
  ASSERT_OK(plan);
  EXPECT_FALSE(plan->First || plan->Last);
  EXPECT_EQ(plan->Changes.size(), 2u);
  std::string js = core::json::Marshal(*plan).value_or("");
  // The key is left out of the reply, not sent as null, so a reader has to test for its presence.
  EXPECT_EQ(js.find("\"first\""), std::string::npos) << js;
}

TEST_F(ZUPort, AConfirmationCoversTheFileAsItWasRead) {
  const std::string p = l.h.dir.path() + "/base.json";
  writeAll(p, bytesOf(fileOf(sampleBase())));
  // Two readings of one unchanged file give equal plans but different tokens. The test needs both:
  // one is spent on the changed file, the other is used after the file has been put back.
  ZUImportPlan first = read(p);
  ZUImportPlan second = read(p);
  ASSERT_NE(first.ApprovalToken, second.ApprovalToken);

  // Replaced between reading and confirming: the fresh plan differs, and
  // the attempt spends the token.
  zuExportBase other = sampleBase();
  // The altered file is valid in itself, with a fingerprint that fits. The refusal therefore comes
  // from comparing it with what was approved, not from verifying it.
  other.Records.push_back(ledgerLine("open", "Extra", core::Unix(1'775'100'000, 0)));
  writeAll(p, bytesOf(fileOf(other)));
  auto r = confirm(second);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(r->Body,
            "Read what is in the file first. A confirmation covers one file as I read it, expires after ten minutes, "
            "and stops matching if the file has changed since you saw what was in it. Nothing was imported.\n");
  EXPECT_EQ(l.ledger().List().size(), 0u) << "nothing recorded before the approval matched";

  // Put back: a blank token never matches; the first reading's token,
  // presented after the second reading, does (the plans are equal), once.
  writeAll(p, bytesOf(fileOf(sampleBase())));
  ZUImportPlan blank = first;
  blank.ApprovalToken = "";
  // This attempt must not use up the first token, because the confirmation right after it depends
  // on that token still being good.
  r = confirm(blank);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  ZUImportOutcome out = confirmOK(first);
  EXPECT_EQ(out.RecordsAdded, 2);
  EXPECT_EQ(out.EventsAdded, 3);
  r = confirm(first);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  // Refusals are plain text, unlike the JSON of a successful reply.
  EXPECT_EQ(r->Headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The file changes after the approval matched its fresh plan: what is
// imported is what was approved, never the new bytes.
TEST_F(ZUPort, TheApprovedLinesOrNothing) {
  const std::string p = l.h.dir.path() + "/base.json";
  writeAll(p, bytesOf(fileOf(sampleBase())));
  ZUImportPlan plan = read(p);
  // The replacement would verify if it were read again, so the test would catch an import that
  // went back to the disk after the approval.
  zuExportBase swapped;
  swapped.Records.push_back(ledgerLine("open", "Slipped in", core::Unix(1'775'200'000, 0)));
  swapped.Events.push_back(event("screen", "Slipped in", core::Unix(1'775'200'000, 0)));
  int calls = 0;
  // The callback holds references to locals of this test, so it must not run after the test body
  // has ended. It fires inside the confirming request below.
  l.srv().zuImportApproved = [&] {
    ++calls;
    writeAll(p, bytesOf(fileOf(swapped)));
  };
  ZUImportOutcome out = confirmOK(plan);
  // Shows that the swap did happen; without it the checks below could pass on a file nobody had
  // replaced.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.RecordsAdded, 2);
  EXPECT_EQ(out.EventsAdded, 3);
  // Both destinations are searched, since the swapped file carries one ledger line and one noticed
  // line and either could have slipped through alone.
  for (const ZURecord& line : l.ledger().List()) EXPECT_NE(line.What, "Slipped in");
  for (const auto& pt : l.points()) EXPECT_NE(pt.Find("text")->String(), "Slipped in");
}

TEST_F(ZUPort, FailuresPutEveryAddedLineBackOut) {
  const std::string p = l.h.dir.path() + "/base.json";
  zuExportBase b = sampleBase();
  // A fourth noticed line, so that the failure at the third has two stored lines before it to undo
  // and one after it that must not be tried.
  b.Events.push_back(event("screen", "Library", core::Unix(1'775'000'100, 0)));
  writeAll(p, bytesOf(fileOf(b)));
  // A line held beforehand, to show that undoing removes what the import added and leaves the rest
  // alone.
  ASSERT_OK(l.ledger().Open(ledgerLine("open", "Held", core::Unix(1'774'000'000, 0))));

  // The third embedding fails: the two points stored before it are removed.
  ZUImportPlan plan = read(p);
  const int embeds = l.embeds();
  l.h.ollama->FailCall(OllamaStandIn::kEmbed, embeds + 3, demo::Fault{.Status = 500});
  auto r = confirm(plan);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_TRUE(core::HasPrefix(r->Body,
                              "I could not read one of the lines back into ZU's memory, so I put every line I had just "
                              "added back out and imported nothing. ZU could not keep that: "))
      << r->Body;
  // The failing call is counted and nothing follows it: the import neither tries it again nor goes
  // on to the fourth line.
  EXPECT_EQ(l.embeds(), embeds + 3);
  EXPECT_TRUE(l.points().empty()) << "the two stored lines were removed again";
  std::vector<ZURecord> lines = l.ledger().List();
  // The held line and the import's own line; the sample's two ledger lines were not merged.
  ASSERT_EQ(lines.size(), 2u) << "only the import's own line";
  EXPECT_EQ(lines[1].Action, "import");
  EXPECT_TRUE(core::HasPrefix(lines[1].Outcome, "Nothing was imported: ZU could not keep that: ")) << lines[1].Outcome;
  EXPECT_TRUE(l.ledger().Learning().Kinds.empty());

  // No recall store: reading is refused with the store's reason.
  LearnHarness bare(LearnOptions{.agent = false});
  // The file at this path is valid, so the refusal is about the store: without knowing what is
  // held, new lines cannot be told from duplicates.
  auto none = bare.srv().zuImportPlanFor(p);
  ASSERT_ERR(none);
  EXPECT_EQ(refusal(none.error()),
            std::make_pair(503, "I could not read what ZU already holds, so I cannot say what this file would add and "
                                "what it would repeat. Nothing was imported. " +
                                    std::string(zuNoStoreReason)));
}

// The merge write fails on the simulated disk: every stored line is
// removed, the ledger keeps only the import's line and no count.
TEST_F(ZUPort, TheMergeWriteFailing) {
  // Declared ahead of the harness because the rename below keeps a reference to it; locals are
  // destroyed in reverse order, so it outlives the server that uses it.
  testsupport::SimFS sim;
  persist::fileOps ops = sim.Ops();
  // The simulator's own rename is kept as a copy before the member is replaced. Calling ops.rename
  // from inside the new function would call itself without end.
  auto simRename = ops.rename;
  ops.rename = [&sim, simRename](const std::string& from, const std::string& to) -> core::Error {
    std::optional<std::string> body = sim.Read(from);
    // The sample's first ledger line says "Settings" and the import's own line does not, so the
    // write that opens that line goes through, the one carrying the merged lines fails, and the
    // later one recording the outcome goes through again.
    if (body && body->find("\"Settings\"") != std::string::npos) return core::NewError("rename: input/output error");
    return simRename(from, to);
  };
  LearnHarness s;
  s.srv().zuRecordFileOps = ops;
  s.srv().BaseDir = s.h.dir.path();
  const std::string p = s.h.dir.path() + "/base.json";
  writeAll(p, bytesOf(fileOf(sampleBase())));
  auto plan = s.srv().zuImportPlanFor(p);
  ASSERT_OK(plan);
  // The plan, its token and the import are called one after the other as the route would need
  // them; the token is issued for this very plan and the import checks it against the file at the
  // same path.
  auto token = s.srv().zuImportApproval(*plan);
  ASSERT_OK(token);
  auto out = s.srv().zuImport(core::Context::Background(), p, *token);
  ASSERT_ERR(out);
  auto [status, text] = refusal(out.error());
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(core::HasPrefix(text, "I could not write the imported lines into my own record, so I put every line I "
                                    "had added back out and imported nothing. "))
      << text;
  // All three noticed lines had been embedded by the time the write failed, so the empty store
  // checked next is the result of undoing, not of never having started.
  EXPECT_EQ(s.embeds(), 3);
  EXPECT_TRUE(s.points().empty());
  std::vector<ZURecord> lines = s.ledger().List();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(core::HasPrefix(lines[0].Outcome, "Nothing was imported: ")) << lines[0].Outcome;
  EXPECT_TRUE(s.ledger().Learning().Kinds.empty());
}

// The client goes away while a line is being embedded: the request's end
// ends the embedding and the import undoes itself.
TEST_F(ZUPort, TheClientLeavingMidImport) {
  const std::string p = l.h.dir.path() + "/base.json";
  writeAll(p, bytesOf(fileOf(sampleBase())));
  ZUImportPlan plan = read(p);
  const int embeds = l.embeds();
  // The first embedding succeeds and the second hangs, which holds the import halfway, with one
  // line stored, until the connection goes.
  l.h.ollama->FailCall(OllamaStandIn::kEmbed, embeds + 2, demo::Fault{.Stall = true});
  const std::string body =
      core::json::Marshal(zuImportRequest{plan.Path, "confirmed", plan.ApprovalToken}).value_or("");
  {
    // A raw connection, because the test has to send a whole request and then drop the line
    // without waiting for a reply.
    auto c = testsupport::RawConn::Dial(l.h.port, 10s);
    ASSERT_OK(c);
    // The length is counted from the body so that the server has the complete request before the
    // client leaves; what is broken off is the work, not the sending.
    ASSERT_OK(c->Send("POST /api/zu/import HTTP/1.1\r\nHost: " + l.h.host() + "\r\nOrigin: http://" + l.h.host() +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body));
    // Waits until the second embedding has been asked for. Closing earlier could end the request
    // before anything was stored.
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return l.embeds() >= embeds + 2; }));
    // Confirms there is something to undo; otherwise an empty store at the end would prove
    // nothing.
    ASSERT_EQ(l.points().size(), 1u);
  }  // the connection closes here
  auto importLine = [&]() -> std::optional<ZURecord> {
    for (const ZURecord& line : l.ledger().List()) {
      if (line.Action == "import") return line;
    }
    return std::nullopt;
  };
  // The import goes on in the server after the client has left, so the test polls. The line can be
  // there with its outcome still empty, and the wait therefore covers both.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] {
    auto line = importLine();
    return line && !line->Outcome.empty();
  }));
  EXPECT_TRUE(core::HasPrefix(importLine()->Outcome, "Nothing was imported: ")) << importLine()->Outcome;
  // Read after the outcome has appeared, so the stored line must already be gone by the time the
  // ledger says that nothing was imported.
  EXPECT_TRUE(l.points().empty());
  EXPECT_EQ(l.ledger().List().size(), 1u);
}

TEST_F(ZUPort, ExportRefusalsAndTheFailedWrite) {
  // No counts: the recall store is not asked, so no store is needed.
  LearnHarness bare(LearnOptions{.agent = false});
  bare.srv().BaseDir = bare.h.dir.path();
  // With nothing counted, an export of an empty record succeeds and gives a file that verifies,
  // with both lists empty.
  auto ex = bare.srv().zuExport();
  ASSERT_OK(ex);
  EXPECT_EQ(ex->Events, 0);
  EXPECT_NE(readAll(ex->Path).find("\"events\": []"), std::string::npos);
  EXPECT_EQ(bare.ledger().List().size(), 1u) << "the export's own line is the first";
  auto f = zuVerifyExportBytes(readAll(ex->Path), ex->Name);
  ASSERT_OK(f);
  EXPECT_TRUE(f->Base.Records.empty());
  EXPECT_TRUE(core::HasPrefix(f->WhatThisIs[1], "It holds 0 lines of what ZU did and what you decided, and 0 lines "));

  // Counted lines the store cannot list: 503, nothing written.
  for (int n : {1, 5}) {
    LearnHarness counted(LearnOptions{.agent = false});
    counted.srv().BaseDir = counted.h.dir.path();
    // Raises the count in the ledger directly without storing a line, so the record claims n lines
    // that cannot be listed. Exporting anyway would produce a file that quietly lacks them.
    for (int i = 0; i < n; ++i) ASSERT_OK(counted.ledger().Noticed("screen", core::Unix(1'775'000'000 + i, 0)));
    auto r = counted.srv().zuExport();
    ASSERT_ERR(r);
    // One and five are tried because the sentence changes with the number: "line was" and "it", or
    // "lines were" and "them".
    const std::string want = n == 1 ? "my record says 1 line was noticed, and I could not read it just now."
                                    : "my record says 5 lines were noticed, and I could not read them just now.";
    auto [status, text] = refusal(r.error());
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(core::HasPrefix(text, want)) << text;
    EXPECT_TRUE(core::HasSuffix(text, std::string(zuNoStoreReason))) << text;
    // This refusal comes before the export opens its ledger line, unlike the failed write below,
    // which leaves a line saying so.
    EXPECT_TRUE(counted.ledger().List().empty());
  }

  // The folder cannot be made: 503 with the writer's text, and the line
  // says nothing was written.
  writeAll(l.h.dir.path() + "/blocked", "a file where the folder should be");
  l.srv().BaseDir = l.h.dir.path() + "/blocked";
  auto r = post("/api/zu/export", "{}");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  std::vector<ZURecord> lines = l.ledger().List();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Action, "export");
  // The HTTP text ends in a line feed and the ledger's outcome does not; with that added, the two
  // must be the same sentence.
  EXPECT_EQ(lines[0].Outcome + "\n", "Nothing was written: " + r->Body);

  // A blank state folder.
  l.srv().BaseDir = " ";
  // An empty body is accepted here: the answer is the 503 about the folder, not a complaint about
  // the request.
  r = post("/api/zu/export", "");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->Body,
            "this app could not work out where it keeps the files it makes for you, so I will not write one anywhere\n");

  // The import route's bad bodies.
  for (const char* body : {"", "[1]", "{\"path\":3}", "{"}) {
    // Nothing at all, a list, a number as the path and a broken object get the same short
    // sentence, so a person never sees the JSON reader's text for the request itself.
    auto bad = post("/api/zu/import", body);
    ASSERT_OK(bad);
    EXPECT_EQ(bad->Status, 400) << body;
    EXPECT_EQ(bad->Body, "name the file ZU exported\n") << body;
  }
}

}  // namespace
}  // namespace vemo::server::testing
