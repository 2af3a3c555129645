/*
 * Tests MultipartReader first on in-memory bodies and then behind a running server. The in-memory
 * sources control how many bytes each read returns, because a delimiter cut across two reads is
 * the hard case for a streaming parser. Most of these tests drain the reader through readAll and
 * compare the collected parts or the error text. A part must be reached with NextPart before
 * CopyPart or SavePart can take its data. The remaining tests cover media type parsing, the
 * Content-Type check on requests, and memory use during a large upload.
 */
#include "internal/httpserver/multipart.h"
#include "internal/net/mime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/httpserver/running.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"
#include "tests/support/temp_dir.h"

namespace vemo::httpserver {
namespace {

using namespace std::chrono_literals;

// A source handing out a fixed body in pieces of at most `piece` bytes.
MultipartReader::Source stringSource(std::string body, size_t piece) {
  // The read position lives behind a shared pointer, so a copy of the lambda carries on from the
  // same place instead of starting again.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(body), 0);
  return [state, piece](std::span<char> out) -> core::Result<size_t> {
    auto& [data, pos] = *state;
    // Once the body is used up the remainder is 0, and returning 0 bytes signals the end. A
    // 10-byte body with piece 4 gives 4, 4, 2, then 0.
    size_t n = std::min({out.size(), piece, data.size() - pos});
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  };
}

// Holds copies of one part's fields, so they stay valid after the reader moves on.
struct SeenPart {
  std::string form, file, type, data;
};

// Drains the reader into a list. NextPart's result has two layers: the outer one carries an error,
// and an empty inner one means there are no more parts. An error discards the parts collected
// before it, so callers see either the whole list or just the error.
core::Result<std::vector<SeenPart>> readAll(MultipartReader& mr) {
  std::vector<SeenPart> out;
  for (;;) {
    auto p = mr.NextPart();
    if (!p) return std::unexpected(p.error());
    if (!*p) return out;
    SeenPart s{(*p)->FormName, (*p)->FileName, (*p)->Headers.Get("Content-Type"), ""};
    // Appends, because the data of one part may arrive over several calls.
    auto n = mr.CopyPart([&](std::string_view d) -> core::Error {
      s.data += d;
      return {};
    });
    if (!n) return std::unexpected(n.error());
    out.push_back(std::move(s));
  }
}

// Packs the awkward cases into one body: a preamble and epilogue to ignore, a file name with a
// directory path, data lines that nearly match the delimiter, an escaped quote, a percent-encoded
// name, an empty part, a folded header, and a part that isn't form-data. The CRLF before a
// delimiter belongs to the delimiter, so the first part is "hello" without a line end.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "hello\r\n"
    "--XyZ  \r\n"  // white space after a boundary is allowed
    "Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/notes.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyZa looks like a boundary but is data\r\n--Xy\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"q\\\"uoted\"; filename*=UTF-8''na%C3%AFve.txt\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: attachment; name=\"ignored\"\r\n"
    "X-Folded: a\r\n"
    " b\r\n"
    "\r\n"
    "x\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, PartsSurviveEveryPieceSize) {
  // Size 1 splits every delimiter across reads, while 1 << 20 is larger than the whole body and so
  // leaves the reader's own buffer as the only limit.
  for (size_t piece : {1ul, 2ul, 3ul, 7ul, 64ul, 1ul << 20}) {
    SCOPED_TRACE(piece);
    MultipartReader mr(stringSource(kBody, piece), "XyZ");
    auto parts = readAll(mr);
    ASSERT_OK(parts);
    ASSERT_EQ(parts->size(), 4u);
    EXPECT_EQ((*parts)[0].form, "title");
    EXPECT_EQ((*parts)[0].data, "hello");
    EXPECT_EQ((*parts)[1].form, "file");
    // Only the last path element survives, so a client can't choose a directory through the file
    // name.
    EXPECT_EQ((*parts)[1].file, "notes.txt");
    EXPECT_EQ((*parts)[1].type, "text/plain");
    EXPECT_EQ((*parts)[1].data, "line one\r\n--XyZa looks like a boundary but is data\r\n--Xy");
    EXPECT_EQ((*parts)[2].form, "q\"uoted");
    // The bytes C3 AF are the UTF-8 form of the percent-encoded %C3%AF.
    EXPECT_EQ((*parts)[2].file, "na\xC3\xAFve.txt");
    EXPECT_EQ((*parts)[2].data, "");
    EXPECT_EQ((*parts)[3].form, "") << "not form-data";
    EXPECT_EQ((*parts)[3].data, "x");
    // After the end, NextPart keeps saying so.
    auto again = mr.NextPart();
    ASSERT_OK(again);
    EXPECT_FALSE(*again);
  }
}

TEST(Multipart, SkippingUnreadPartsAndMalformedBodies) {
  // Parts whose data is never read are skipped.
  MultipartReader skip(stringSource(kBody, 5), "XyZ");
  std::vector<std::string> names;
  for (;;) {
    auto p = skip.NextPart();
    ASSERT_OK(p);
    if (!*p) break;
    names.push_back((*p)->FormName);
  }
  // The last name is empty because that part's disposition is attachment, although it carries a
  // name parameter.
  EXPECT_EQ(names, (std::vector<std::string>{"title", "file", "q\"uoted", ""}));

  struct BCase {
    const char* name;
    std::string body;
    std::string err;
  };
  // The end of input reads differently by position: plain EOF when no boundary was found,
  // unexpected EOF once a part has begun. Text after a later boundary is an error, whereas after
  // the first one it merely makes the line part of the preamble, as the split test below shows.
  const BCase cases[] = {
      {"no closing boundary", "--B\r\n\r\nabc", "multipart: NextPart: unexpected EOF"},
      {"cut in the head", "--B\r\nContent-Type: x", "multipart: NextPart: unexpected EOF"},
      {"no boundary at all", "just text", "multipart: NextPart: EOF"},
      {"bad header line", "--B\r\nno colon here\r\n\r\nx\r\n--B--",
       "multipart: NextPart: malformed MIME header line: no colon here"},
      {"garbage after boundary", "--B\r\n\r\nx\r\n--B junk\r\n\r\ny\r\n--B--",
       "multipart: NextPart: malformed boundary line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartReader mr(stringSource(c.body, 3), "B");
    auto parts = readAll(mr);
    ASSERT_ERR(parts);
    EXPECT_EQ(parts.error().message(), c.err);
  }
}

// Reads the body in pieces of the given sizes (the last one repeated) and
// sums up what came out: "name=data;…" or "error: <text>".
std::string partsOf(const std::string& body, std::vector<size_t> pieces) {
  auto state = std::make_shared<std::pair<size_t, size_t>>(0, 0);  // position, piece index
  // Capturing body by reference works because the reader doesn't outlive this call.
  MultipartReader mr(
      [&body, state, pieces](std::span<char> out) -> core::Result<size_t> {
        auto& [pos, i] = *state;
        // The index advances on each read and then stays on the last entry: {5, 65536} offers at
        // most 5 bytes first and large reads afterwards. The list must not be empty, since there
        // would be no entry to use.
        size_t piece = pieces[std::min(i++, pieces.size() - 1)];
        size_t n = std::min({out.size(), piece, body.size() - pos});
        std::memcpy(out.data(), body.data() + pos, n);
        pos += n;
        return n;
      },
      "b");
  auto parts = readAll(mr);
  if (!parts) return "error: " + parts.error().message();
  std::string sum;
  for (const SeenPart& p : *parts) sum += p.form + "=" + p.data + ";";
  return sum;
}

// The parts of a body never depend on how the network splits it: every
// piece size, and a cut at every position, give the same outcome.
TEST(Multipart, PartsDoNotDependOnHowTheBodyIsSplit) {
  // A complete body with one part, a=1. Cases put text in front of it to show whether the reader
  // still finds the real first boundary.
  const std::string a = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // A boundary counts only at a line start, so "x--b" and the headers after it are preamble and
  // the name "hidden" never shows up. A final boundary ends the body at once, which is why the
  // valid part behind it yields nothing. In the last case the trailing CRLF and dashes could begin
  // a delimiter, and the input stops before that is settled.
  const Case cases[] = {
      {"boundary inside a preamble line", "x--b\r\nContent-Disposition: form-data; name=\"hidden\"\r\n\r\nh\r\n" + a,
       "a=1;"},
      {"look-alike at a line start", "--bX\r\n--b-\r\n" + a, "a=1;"},
      {"boundary after a CRLF in the preamble", "pre\r\n" + a, "a=1;"},
      {"boundary after a bare LF in the preamble", "pre\n" + a, "a=1;"},
      {"white space after the first boundary", "--b \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--",
       "a=1;"},
      {"first boundary with garbage is preamble", "--b junk\r\n" + a, "a=1;"},
      {"final boundary first", "pre\r\n--b--\r\n" + a, ""},
      {"final boundary at the very end", "--b\r\n\r\n1\r\n--b--", "=1;"},
      {"delimiter look-alikes in data",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--bX\r\n--b-x\r\n-\r\n--b--\r\n",
       "a=1\r\n--bX\r\n--b-x\r\n-;"},
      {"two parts",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"c\"\r\n\r\n\r\n--b--",
       "a=1;c=;"},
      {"no boundary line", "x--b\r\n--bb\r\n", "error: multipart: NextPart: EOF"},
      {"boundary without its line end", "--b", "error: multipart: NextPart: EOF"},
      {"cut in a part", "--b\r\n\r\n12\r\n--", "error: multipart: NextPart: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unsplit run comes first, so a wrong expectation shows up before the splitting loops do.
    EXPECT_EQ(partsOf(c.body, {64 * 1024}), c.want);
    for (size_t piece = 1; piece <= c.body.size(); ++piece) {
      ASSERT_EQ(partsOf(c.body, {piece}), c.want) << "pieces of " << piece;
    }
    // Stops one short of the size, because a cut at the very end would split nothing.
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      ASSERT_EQ(partsOf(c.body, {cut, 64 * 1024}), c.want) << "cut at " << cut;
    }
  }
}

TEST(Multipart, SavePartWritesAPrivateFile) {
  std::string payload(300000, '\0');
  // Steps of 7 run through all 256 byte values, including NUL. CR (13) is followed by 20 and never
  // by LF, so the payload can't contain a delimiter.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" + payload + "\r\n--b--\r\n";
  vemo::testing::TempDir dir;
  const std::string path = dir / "a.bin";
  MultipartReader mr(stringSource(body, 4096), "b");
  ASSERT_OK(mr.NextPart());
  auto n = mr.SavePart(path);
  ASSERT_OK(n);
  EXPECT_EQ(*n, static_cast<int64_t>(payload.size()));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), payload);
  // The mask keeps just the permission bits, and the comparison is exact: any access for group or
  // others fails the test.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // An existing file is never overwritten.
  MultipartReader again(stringSource(body, 4096), "b");
  ASSERT_OK(again.NextPart());
  // A fresh reader is needed, as the first has consumed its part. The target still exists from the
  // first save, so this one must fail with ErrExist.
  auto err = again.SavePart(path);
  ASSERT_ERR(err);
  EXPECT_ERR_IS(err, core::ErrExist);
}

TEST(Multipart, MediaParams) {
  struct MCase {
    const char* in;
    bool ok;
    const char* type;
    const char* key;
    const char* value;
  };
  // The type and parameter names are lowercased, but quoted values keep their case and may hold a
  // semicolon. When both forms are given, filename* wins over filename. Refused are an empty type,
  // a parameter without a value, an open quote, a repeated parameter and a missing subtype.
  const MCase cases[] = {
      {"multipart/form-data; boundary=abc", true, "multipart/form-data", "boundary", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", true, "multipart/form-data", "boundary", "a b;c"},
      {"form-data; name=x;", true, "form-data", "name", "x"},
      {"form-data; name=\"a\\\\b\"", true, "form-data", "name", "a\\b"},
      {"form-data; filename=\"plain\"; filename*=utf-8''%E2%82%AC", true, "form-data", "filename", "\xE2\x82\xAC"},
      {"", false, "", "", ""},
      {"form-data; name", false, "", "", ""},
      {"form-data; name=\"open", false, "", "", ""},
      {"form-data; a=1; a=2", false, "", "", ""},
      {"text/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    net::MediaType mt = net::ParseMediaType(c.in);
    ASSERT_EQ(mt.err.ok(), c.ok) << mt.err.message();
    // Refused inputs have no parsed values to compare; their table fields are just fillers.
    if (!c.ok) continue;
    EXPECT_EQ(mt.mediaType, c.type);
    EXPECT_EQ(mt.params[c.key], c.value);
  }
}

TEST(Multipart, RequestContentTypeChecks) {
  // The handler sends the outcome back as the response body, which lets the client side compare
  // it. FromRequest judges the header alone here: the body "x" is no multipart data, yet the last
  // case is "ok".
  testing::Running srv([](ResponseWriter& w, Request& r) {
    auto mr = MultipartReader::FromRequest(r);
    (void)w.Write(mr ? "ok" : mr.error().message());
  });
  struct RCase {
    const char* header;
    const char* want;
  };
  const RCase cases[] = {
      {"", "request Content-Type isn't multipart/form-data"},
      {"Content-Type: application/json\r\n", "request Content-Type isn't multipart/form-data"},
      {"Content-Type: multipart/form-data\r\n", "no multipart boundary param in Content-Type"},
      {"Content-Type: multipart/form-data; boundary=x\r\n", "ok"},
  };
  for (const auto& c : cases) {
    auto r = testsupport::RawRequest(srv.port(), "POST", "/", c.header, "x");
    ASSERT_OK(r);
    EXPECT_EQ(r->Body, c.want) << c.header;
  }
}

// Linux reports this peak in KiB. It never falls, so a difference of two readings shows how far
// the peak rose, not what is in use now.
long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A 128 MiB upload streams through the reader: the process's peak memory
// grows by far less than the upload.
TEST(Multipart, LargeUploadStreamsWithBoundedMemory) {
  constexpr size_t kSize = 128u << 20;
  struct Got {
    size_t bytes = 0;
    uint64_t sum = 0;
    std::string name;
    std::string err;
  };
  // Carries the handler's findings to the test thread. It is declared before the server and
  // therefore outlives it, and it can be set just once, so the test sends a single request.
  std::promise<Got> got;
  testing::Running srv([&](ResponseWriter& w, Request& r) {
    Got g;
    auto mr = MultipartReader::FromRequest(r);
    if (!mr) {
      g.err = mr.error().message();
    } else {
      auto part = mr->NextPart();
      if (part && *part) {
        g.name = (*part)->FileName;
        auto n = mr->CopyPart([&](std::string_view d) -> core::Error {
          // A running hash that depends on byte order and wraps at 64 bits. The sender computes
          // the same one, so neither side has to keep the upload for comparison.
          for (unsigned char c : d) g.sum = g.sum * 31 + c;
          g.bytes += d.size();
          return {};
        });
        if (!n) g.err = n.error().message();
        // Asking once more proves that the closing boundary was recognised and not taken for file
        // data.
        auto end = mr->NextPart();
        if (!end || *end) g.err += "; expected the end";
      } else {
        g.err = part ? "no part" : part.error().message();
      }
    }
    (void)w.Write(g.err.empty() ? "stored" : g.err);
    got.set_value(g);
  });

  long before = maxRSSKiB();
  auto c = testsupport::RawConn::Dial(srv.port(), 20s);
  ASSERT_OK(c);
  std::string head = "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  std::string tail = "\r\n--bnd--\r\n";
  ASSERT_OK(
      c->Send("POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=bnd\r\n"
              "Content-Length: " +
              std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head));
  uint64_t sum = 0;
  std::string piece(64 * 1024, '\0');
  // kSize is exactly 2048 pieces of 64 KiB, so the bytes sent match the announced Content-Length.
  // One buffer is refilled each time, because the client shares the process whose memory is
  // measured.
  for (size_t off = 0; off < kSize; off += piece.size()) {
    for (size_t i = 0; i < piece.size(); ++i) {
      // The pattern repeats every 251 bytes, which doesn't divide 64 KiB, so neighbouring pieces
      // differ and a lost or swapped one changes the hash. CR (13) is followed by 144, so no
      // delimiter can appear.
      unsigned char b = static_cast<unsigned char>((off + i) * 131 % 251);
      piece[i] = static_cast<char>(b);
      sum = sum * 31 + b;
    }
    ASSERT_OK(c->Send(piece));
  }
  ASSERT_OK(c->Send(tail));
  auto r = c->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "stored");
  // The handler sets the promise after writing its reply, so this may still have to wait although
  // the response has arrived.
  Got g = got.get_future().get();
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.name, "big.bin");
  EXPECT_EQ(g.bytes, kSize);
  EXPECT_EQ(g.sum, sum);
  long grew = maxRSSKiB() - before;
  // The limit is 16 MiB, an eighth of the upload, so buffering the whole body would fail.
  EXPECT_LT(grew, 16 * 1024) << "peak memory grew by " << grew << " KiB for a 128 MiB upload";
}

}  // namespace
}  // namespace vemo::httpserver
