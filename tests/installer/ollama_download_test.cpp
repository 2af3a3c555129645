// The pinned archive's download against the loopback HTTPS release stand-in
// (its names reached through connect-to rules, never looked up): a first
// download, resumption, the server faults the stage must survive or be
// discarded for, the redirect policy, and the stage file's own rules.
#include "internal/installer/ollama_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/core/crypto.h"
#include "tests/support/assertions.h"
#include "tests/support/https_release_standin.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::HTTPSReleaseStandIn;

constexpr std::string_view kPath = "/ollama/ollama/releases/download/v0.32.0/ollama-linux-amd64.tar.zst";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a stage as an earlier run would have left it. The mode matters: the download refuses a
// stage with mode 0644, so a fixture without the chmod could fail for the wrong reason.
void writePrivate(const std::string& path, std::string_view data) {
  {
    // The inner block closes and flushes the stream before chmod, so the file is complete once
    // this helper returns.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ::chmod(path.c_str(), 0600);
}

class OllamaDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp.Err());
    ASSERT_OK(server.Err());
    // Each byte depends on its position, so a resumed part written at the wrong offset shows up
    // when the stage is compared with the archive. For example, index 0 gives 0, and index 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i * 2654435761u) >> 13);
    HTTPSReleaseStandIn::Knobs k;
    k.archivePath = std::string(kPath);
    k.archive = archive;
    server.Set(k);
    asset.GOOS = "linux";
    asset.GOARCH = "amd64";
    asset.URL = "https://releases.test" + std::string(kPath);
    asset.ArchiveName = "ollama-linux-amd64.tar.zst";
    // Size and digest are taken from the filled archive, so these lines must stay after the loop
    // above.
    asset.ArchiveBytes = static_cast<int64_t>(archive.size());
    asset.ArchiveSHA256 = core::SHA256Hex(archive);
    asset.ReceiptSHA256 = std::string(64, 'a');
    asset.Kind = "tar.zst";
    asset.InstallDirectory = "ollama-v0.32.0-linux-amd64";
    asset.Executable = "bin/ollama";
    policy.AllowedSchemes = {"https"};
    policy.AllowedHosts = {"releases.test", "assets.test"};
    client = newOllamaDownloadClient(policy, {server.CAFile(), server.ConnectTo(), true});
    stagePath = tmp / ".ollama-linux-amd64.tar.zst.0123456789abcdef.partial";
  }

  // Runs one download with the fixture's current client, asset and policy. The printed text is
  // cleared first, so out holds what the latest call printed and nothing from earlier ones.
  core::Error download() {
    out.clear();
    return downloadPinnedOllamaArchive(core::Context::Background(), stagePath, asset,
                                       [this](std::string_view s) { out += s; }, client.get(), policy);
  }
  // Reads the current settings, changes some and puts them back, so the others carry over to later
  // calls in the same test. A fault such as dropAfter has to be reset explicitly, here with -1.
  void knobs(const std::function<void(HTTPSReleaseStandIn::Knobs&)>& change) {
    auto k = server.Get();
    change(k);
    server.Set(k);
  }

  testing::TempDir tmp;
  // The third name is served here but missing from the policy's AllowedHosts, so a redirect to it
  // is refused by the policy and not because the host cannot be reached.
  HTTPSReleaseStandIn server{{"releases.test", "assets.test", "elsewhere.test"}};
  // 3145851 bytes: large enough to be cut at several offsets, and not a whole number of mebibytes,
  // so the last piece is a short one.
  std::string archive = std::string(3 * 1024 * 1024 + 123, '\0');
  pinnedOllamaAsset asset;
  ollamaDownloadPolicy policy;
  std::shared_ptr<httpclient::Client> client;
  std::string stagePath;
  std::string out;
};

TEST_F(OllamaDownload, AFirstDownloadIsStreamedVerifiedAndPrivate) {
  ASSERT_OK(download());
  EXPECT_EQ(readAll(stagePath), archive);
  struct stat st {};
  ASSERT_EQ(::stat(stagePath.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // an unexpected special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The text is compared whole: one line per ten percent, with the 100% line printed as the
  // verification result and not as another progress step.
  EXPECT_EQ(out,
            "    Download 10% …\n    Download 20% …\n    Download 30% …\n    Download 40% …\n    Download 50% …\n"
            "    Download 60% …\n    Download 70% …\n    Download 80% …\n    Download 90% …\n"
            "    Download 100%; exact size and SHA-256 verified.\n");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(reqs[0].headers.Get("User-Agent"), "VE-MO-Installer/0.13.0");
  EXPECT_FALSE(reqs[0].headers.Has("Range"));

  // A complete verified stage needs no request and prints nothing.
  server.ClearRequests();
  ASSERT_OK(download());
  EXPECT_EQ(out, "");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(OllamaDownload, AnInterruptedDownloadResumesWithARange) {
  knobs([](auto& k) { k.dropAfter = 100; });
  auto err = download();
  ASSERT_ERR(err);
  EXPECT_THAT(err.message(), HasSubstr("download pinned Ollama archive: "));
  // The 100 bytes received before the drop must stay on disk, because the second half of this test
  // resumes from exactly that offset.
  EXPECT_EQ(fs::file_size(stagePath), 100u);

  knobs([](auto& k) { k.dropAfter = -1; });
  server.ClearRequests();
  ASSERT_OK(download());
  EXPECT_EQ(readAll(stagePath), archive);
  // 100 of 3145851 bytes is about 0.003%, which is shown as 0.
  EXPECT_THAT(out, ::testing::StartsWith("    Resuming at 0%.\n"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Range"), "bytes=100-");

  // Resuming from the middle names the whole percentage.
  writePrivate(stagePath, archive.substr(0, archive.size() / 2));
  ASSERT_OK(download());
  // Half the archive is 1572925 bytes, or 49.99998%, and the percentage is cut down, not rounded,
  // to 49. The first progress line is then the next multiple of ten, so 10% to 40% are not
  // repeated.
  EXPECT_THAT(out, ::testing::StartsWith("    Resuming at 49%.\n    Download 50% …\n"));
  EXPECT_EQ(readAll(stagePath), archive);
}

// The stand-in serving its archive from a file (nothing held in memory):
// a full request, one dropped mid-body and its resumption by Range at an
// offset inside the stand-in's second read all give the archive's bytes.
TEST_F(OllamaDownload, AnArchiveServedFromAFileDownloadsAndResumesAlike) {
  const std::string served = tmp / "served.tar.zst";
  writePrivate(served, archive);
  knobs([&](auto& k) {
    // With the in-memory copy emptied, the file is the only place the right bytes can come from.
    k.archive.clear();
    k.archiveFile = served;
  });
  ASSERT_OK(download());
  EXPECT_EQ(readAll(stagePath), archive);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(server.Requests()[0].headers.Has("Range"));

  fs::remove(stagePath);
  // 1572864 + 7 = 1572871, which is 1.5 MiB and seven bytes, so the cut and the resumed range do
  // not fall on a round block boundary.
  const int64_t dropAt = (3 << 19) + 7;
  knobs([&](auto& k) { k.dropAfter = dropAt; });
  ASSERT_ERR(download());
  EXPECT_EQ(fs::file_size(stagePath), static_cast<uintmax_t>(dropAt));

  knobs([](auto& k) { k.dropAfter = -1; });
  server.ClearRequests();
  ASSERT_OK(download());
  EXPECT_EQ(readAll(stagePath), archive);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Range"), "bytes=" + std::to_string(dropAt) + "-");

  // A file that cannot be opened is a server failure, not an empty archive.
  fs::remove(stagePath);
  knobs([&](auto& k) { k.archiveFile = tmp / "missing.tar.zst"; });
  auto err = download();
  ASSERT_ERR(err);
  // The stage was removed first, so this is a full request and the message expects 200. The status
  // has to be refused before the body is taken for archive data.
  EXPECT_EQ(err.message(), "Ollama download returned HTTP 500, expected 200");
}

TEST_F(OllamaDownload, AServerThatIgnoresRangeRestartsTheStageFromZero) {
  writePrivate(stagePath, archive.substr(0, 1000));
  knobs([](auto& k) { k.ignoreRange = true; });
  ASSERT_OK(download());
  EXPECT_EQ(readAll(stagePath), archive);
  auto reqs = server.Requests();
  // The first request asks for the rest from byte 1000 and gets the whole archive back. That
  // answer is not appended to the stage; a second request without Range starts over, which is why
  // two are expected.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("Range"), "bytes=1000-");
  EXPECT_FALSE(reqs[1].headers.Has("Range"));
}

// One faulty answer. With stageBytes at 0 no stage file exists beforehand, and message is the
// complete error text.
struct faultCase {
  std::string name;
  int64_t stageBytes;  // present before the download
  std::function<void(HTTPSReleaseStandIn::Knobs&)> fault;
  std::string message;
};

TEST_F(OllamaDownload, AnswersThatBreakTheRulesKeepTheStage) {
  const std::string total = std::to_string(archive.size());
  // Each fault alters one property of an otherwise correct answer. An absent Content-Length is
  // reported as -1. The range "bytes 010-..." names the right offset, 10, and is still refused for
  // its leading zero. The lambdas capture total by reference, so it must outlive this table.
  const std::vector<faultCase> cases = {
      {"206-at-zero", 0, [](auto& k) { k.partialAtZero = true; }, "Ollama download returned HTTP 206, expected 200"},
      {"wrong-length", 0, [](auto& k) { k.contentLength = "5"; },
       "Ollama download Content-Length is 5, expected exactly " + total},
      {"missing-length", 0, [](auto& k) { k.contentLength = ""; },
       "Ollama download Content-Length is -1, expected exactly " + total},
      {"gzip", 0, [](auto& k) { k.contentEncoding = "gzip"; },
       "Ollama download used forbidden Content-Encoding \"gzip\""},
      {"leading-zero-range", 10, [&](auto& k) { k.contentRange = "bytes 010-" + std::to_string(archive.size() - 1) + "/" + total; },
       "Ollama resume response has an invalid Content-Range"},
      {"star-range", 10, [&](auto& k) { k.contentRange = "bytes */" + total; },
       "Ollama resume response has an invalid Content-Range"},
      {"missing-range", 10, [](auto& k) { k.contentRange = ""; }, "Ollama resume response has an invalid Content-Range"},
  };
  for (const faultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are built afresh and not through knobs(), so the fault of one case cannot leak
    // into the next.
    HTTPSReleaseStandIn::Knobs clean;
    clean.archivePath = std::string(kPath);
    clean.archive = archive;
    c.fault(clean);
    server.Set(clean);
    fs::remove(stagePath);
    if (c.stageBytes > 0) writePrivate(stagePath, archive.substr(0, static_cast<size_t>(c.stageBytes)));
    auto err = download();
    ASSERT_ERR(err);
    EXPECT_EQ(err.message(), c.message);
    ASSERT_TRUE(fs::exists(stagePath));
    // An unchanged size shows that the answer was refused on its headers, before any of its body
    // reached the stage. Without an earlier stage, an empty file is left.
    EXPECT_EQ(fs::file_size(stagePath), static_cast<uintmax_t>(c.stageBytes));
  }
}

// A site that holds its answer past the header's bound is named in words
// with the bound, which the installer prints; the client's own text stays
// in the chain only, and the stage is kept for the next run to resume.
TEST_F(OllamaDownload, ASiteThatHoldsItsAnswerIsNamedWithTheBound) {
  ollamaDownloadTransport held{server.CAFile(), server.ConnectTo(), true};
  // The bound is short to keep the test quick, and it appears in the expected message as "300 ms",
  // so the two change together.
  held.HeaderTimeout = std::chrono::milliseconds(300);
  client = newOllamaDownloadClient(policy, held);
  writePrivate(stagePath, archive.substr(0, 4096));
  knobs([](auto& k) { k.holdAnswer = true; });
  auto err = download();
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "The Ollama download site did not answer within 300 ms.");
  // The cause must still be found by following the error chain, although its wording is kept out
  // of the message.
  EXPECT_ERR_IS(err, httpclient::ErrResponseHeaderTimeout);
  for (const char* raw : {"deadline", "Client.Timeout", "timed out", "timeout"})
    EXPECT_EQ((err.message() + out).find(raw), std::string::npos) << raw << " in: " << err.message() << out;
  EXPECT_EQ(fs::file_size(stagePath), 4096u);
}

TEST_F(OllamaDownload, RedirectsAreFollowedOnlyWithinThePolicy) {
  const std::string to = std::string(kPath);
  // Builds a redirect map that alternates between the two allowed hosts. With 5 hops: the archive
  // path leads to assets.test/hop1, releases.test/hop2, assets.test/hop3, releases.test/hop4 and
  // last assets.test/final.
  auto chain = [&](int hops) {
    std::map<std::string, std::string> r;
    for (int i = 0; i < hops; ++i) {
      std::string from = i == 0 ? to : "/hop" + std::to_string(i);
      std::string next = i + 1 < hops ? "/hop" + std::to_string(i + 1) : "/final";
      r[from] = std::string(i % 2 == 0 ? "https://assets.test" : "https://releases.test") + next;
    }
    return r;
  };
  knobs([&](auto& k) {
    k.redirects = chain(5);
    k.archivePath = "/final";
  });
  ASSERT_OK(download());
  // Five redirects and the final answer make six requests, so five is an accepted number of hops;
  // the end of this test shows that six is not.
  EXPECT_EQ(server.Requests().size(), 6u);

  // Each target breaks one rule. The third names port 443, the HTTPS default, and is still refused
  // because no port may be written at all. The fourth hides ".." behind percent-encoding in mixed
  // case.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"https://elsewhere.test/final", "Ollama download redirected to unapproved host \"elsewhere.test\""},
      {"http://releases.test/final", "Ollama download URL uses unapproved scheme \"http\""},
      {"https://releases.test:443/final", "Ollama download URL must not override the HTTPS port"},
      {"https://releases.test/a/%2e%2E/final", "Ollama download URL has an unsafe path"},
      {"https://user@releases.test/final", "Ollama download URL has forbidden authority or fragment data"},
  };
  for (const auto& [location, message] : refused) {
    SCOPED_TRACE(location);
    fs::remove(stagePath);
    knobs([&](auto& k) { k.redirects = {{to, location}}; });
    server.ClearRequests();
    auto err = download();
    ASSERT_ERR(err);
    EXPECT_THAT(err.message(), ::testing::StartsWith("download pinned Ollama archive: "));
    EXPECT_THAT(err.message(), HasSubstr(message));
    // Only the original request arrived: the redirect target is checked before anything is sent to
    // it. The stage has been created by then, but stays empty.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(fs::file_size(stagePath), 0u);
  }

  fs::remove(stagePath);
  knobs([&](auto& k) { k.redirects = chain(6); });
  auto err = download();
  ASSERT_ERR(err);
  EXPECT_THAT(err.message(), HasSubstr("too many Ollama download redirects"));
}

// A stage that stops growing (here the file-size limit, in the field a full
// disk) ends the transfer with the write's failure, named once; what was
// written stays and is resumed from.
TEST_F(OllamaDownload, AFailedStageWriteEndsTheTransferAndTheStageResumes) {
  // 1048576 bytes, well below the archive's 3145851, so the write is bound to fail partway through
  // the transfer.
  constexpr rlim_t cap = 1 << 20;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit capped = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process can
  // raise the soft one again afterwards.
  capped.rlim_cur = cap;
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
  // EFBIG, which is the error this test needs to see.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  // The result is kept and checked only after the limit and signal handler are restored. An ASSERT
  // returns from the test at once and would leave both changed for the rest of the process.
  auto err = download();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  ASSERT_ERR(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("download pinned Ollama archive: "));
  const std::string failure = "write " + stagePath + ": file too large";
  EXPECT_THAT(err.message(), HasSubstr(failure));
  // The first and the last occurrence are at the same position only if the text appears once.
  EXPECT_EQ(err.message().find(failure), err.message().rfind(failure)) << err.message();
  EXPECT_EQ(fs::file_size(stagePath), cap);

  server.ClearRequests();
  ASSERT_OK(download());
  EXPECT_EQ(readAll(stagePath), archive);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Range"), "bytes=" + std::to_string(cap) + "-");
}

TEST_F(OllamaDownload, ProvenBadContentIsDiscarded) {
  // A complete stage with the wrong digest.
  std::string wrong = archive;
  // One flipped bit keeps the length right, so the size check passes and only the digest can tell
  // the difference.
  wrong[7] ^= 1;
  writePrivate(stagePath, wrong);
  auto err = download();
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "complete Ollama cache has the wrong hash and was discarded");
  EXPECT_FALSE(fs::exists(stagePath));

  // A server whose bytes do not have the pinned digest.
  knobs([&](auto& k) { k.archive = wrong; });
  err = download();
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "Ollama archive SHA-256 mismatch (got " + core::SHA256Hex(wrong) +
                               "); untrusted cache discarded");
  EXPECT_FALSE(fs::exists(stagePath));
}

TEST_F(OllamaDownload, TheStageFileItselfMustBeSafe) {
  writePrivate(stagePath, archive + "x");
  auto err = download();
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "resumable Ollama download has unsafe size " + std::to_string(archive.size() + 1) +
                               " (expected at most " + std::to_string(archive.size()) + ")");
  // An oversized stage is refused but left in place, unlike a full-sized one whose digest is
  // wrong.
  EXPECT_TRUE(fs::exists(stagePath));

  writePrivate(stagePath, archive.substr(0, 10));
  // A second name for the same file means its contents could be changed through another path, so
  // the link count has to be one.
  ASSERT_EQ(::link(stagePath.c_str(), (tmp / "second").c_str()), 0);
  err = download();
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), stagePath + " must have exactly one filesystem link");
  // The extra link goes first, so that the next call gets past the link check and is refused for
  // its mode.
  fs::remove(tmp / "second");

  ::chmod(stagePath.c_str(), 0644);
  err = download();
  ASSERT_ERR(err);
  EXPECT_THAT(err.message(), HasSubstr("mode is"));

  fs::remove(stagePath);
  fs::create_symlink(tmp / "elsewhere", stagePath);
  err = download();
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), stagePath + " is not a private regular download stage");
  // The link's target does not exist, so a plain create-and-open would have made it. Its absence
  // shows the link was not followed.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  // All four refusals happen before any request is sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(OllamaDownloadRules, ContentRangeIsReadExactly) {
  struct row {
    std::string value;
    std::string error;  // empty: accepted
  };
  for (const row& r : std::vector<row>{
           {"bytes 10-99/100", ""},
           {"bytes 010-99/100", "invalid Content-Range values"},
           {"bytes */100", "invalid Content-Range form"},
           {"bytes 10-99/100/1", "invalid Content-Range form"},
           {"bytes 10-9/100", "invalid Content-Range values"},
           {"bytes 10-100/100", "invalid Content-Range values"},
           {"bytes +10-99/100", "invalid Content-Range values"},
           {"bits 10-99/100", "invalid Content-Range form"},
       }) {
    SCOPED_TRACE(r.value);
    auto got = parseExactOllamaContentRange(r.value);
    if (r.error.empty()) {
      ASSERT_OK(got);
      // These values fit the one accepted row. Another accepted row with a different start or
      // total would need its own expected values.
      EXPECT_EQ(got->Start, 10);
      EXPECT_EQ(got->Total, 100);
    } else {
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
  // 1503047573 / 2^30 is 1.3998 and 1436128693 / 2^30 is 1.3375, so two decimals are kept and
  // rounded, not cut.
  EXPECT_EQ(formatDownloadBytes(1503047573), "1.40 GiB");
  EXPECT_EQ(formatDownloadBytes(1436128693), "1.34 GiB");
}

TEST(OllamaDownloadRules, AddressesKeepToThePolicy) {
  ollamaDownloadPolicy p;
  p.AllowedSchemes = {"https"};
  p.AllowedHosts = {"releases.test"};
  struct row {
    std::string url;
    std::string error;
  };
  // The host is compared without regard to case, and the scheme is reported in lower case. A colon
  // with no port behind it counts as a port override. An encoded dot or backslash is refused even
  // inside an ordinary name.
  for (const row& r : std::vector<row>{
           {"https://releases.test/a/b.tar.zst?x=1", ""},
           {"https://RELEASES.test/a", ""},
           {"https://releases.test/a#frag", "Ollama download URL has forbidden authority or fragment data"},
           {"HTTP://releases.test/a", "Ollama download URL uses unapproved scheme \"http\""},
           {"https://other.test/a", "Ollama download redirected to unapproved host \"other.test\""},
           {"https://releases.test:443/a", "Ollama download URL must not override the HTTPS port"},
           {"https://releases.test:/a", "Ollama download URL must not override the HTTPS port"},
           {"https://releases.test", "Ollama download URL has an unsafe path"},
           {"https://releases.test/a%2Eb", "Ollama download URL has an unsafe path"},
           {"https://releases.test/a%5cb", "Ollama download URL has an unsafe path"},
       }) {
    SCOPED_TRACE(r.url);
    // Every row must parse, so each refusal below comes from the policy check and not from the URL
    // parser.
    auto u = net::URL::Parse(r.url);
    ASSERT_OK(u);
    auto err = validateOllamaDownloadURL(&*u, p);
    if (r.error.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_ERR(err);
      EXPECT_EQ(err.message(), r.error);
    }
  }
}

}  // namespace
}  // namespace vemo::installer
