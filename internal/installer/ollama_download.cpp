/*
 * Downloads a pinned archive into a private stage file, continuing from the bytes already there,
 * and succeeds only when the exact size and SHA-256 match. The address is checked first, then the
 * stage is opened and its content hashed, and the rest is streamed through a sink into file and
 * digest. The address rules are applied again to redirects and to the final answer before body
 * bytes are taken. An interrupted transfer keeps the stage for the next run, while surplus bytes
 * or a wrong digest discard it. Offset, digest and file must describe the same prefix, so a
 * restart renews them together.
 */
#include "internal/installer/ollama_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "internal/core/crypto.h"
#include "internal/core/quote.h"
#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/httpclient/no_answer.h"
#include "internal/installer/ollama_runtime.h"
#include "internal/installer/private_mode.h"
#include "internal/installer/stage_sink.h"
#include "internal/platform/writeback.h"

namespace vemo::installer {
namespace {

std::string userAgent() { return "VE-MO-Installer/" + std::string(installerVersion); }

// The body callbacks' own stops, told apart from transfer failures.
const core::Error errServerIgnoredRange = core::NewError("server ignored Range");
// Both errors serve to stop the stream. The outcome is read from the flags in transfer, not by
// comparing against these values.
const core::Error errTooManyBytes = core::NewError("more bytes than the pinned asset size");

}  // namespace

core::Error validateOllamaDownloadURL(const net::URL* url, const ollamaDownloadPolicy& policy) {
  // Callers pass null for an address that did not parse, so it is refused here like a forbidden
  // one.
  if (url == nullptr || url->User || !url->Fragment.empty() || !url->RawFragment.empty()) {
    return core::NewError("Ollama download URL has forbidden authority or fragment data");
  }
  // The URL's side is lower-cased and the policy's is not, so the policy must hold lower-case
  // schemes and hosts.
  if (!policy.AllowedSchemes.contains(core::ToLowerASCII(url->Scheme))) {
    return core::Errorf("Ollama download URL uses unapproved scheme {}", core::Quote(url->Scheme));
  }
  const std::string host = core::ToLowerASCII(url->Hostname());
  if (!policy.AllowedHosts.contains(host)) {
    return core::Errorf("Ollama download redirected to unapproved host {}", core::Quote(host));
  }
  // Any ":" after the host name (a bracketed address's own colons aside)
  // names a port, even an empty one.
  const size_t bracket = url->Host.rfind(']');
  const bool port = url->Host.find(':', bracket == std::string::npos ? 0 : bracket) != std::string::npos;
  if (!policy.AllowPort && port) return core::NewError("Ollama download URL must not override the HTTPS port");
  const std::string escaped = url->EscapedPath();
  const std::string lowered = core::ToLowerASCII(escaped);
  // The path is searched in its escaped form and in lower case, so an encoded dot or backslash is
  // found whether written "%2E" or "%2e".
  if (escaped.empty() || escaped.front() != '/' || escaped.find('\\') != std::string::npos ||
      lowered.find("%2e") != std::string::npos || lowered.find("%5c") != std::string::npos) {
    return core::NewError("Ollama download URL has an unsafe path");
  }
  return {};
}

std::shared_ptr<httpclient::Client> newOllamaDownloadClient(const ollamaDownloadPolicy& policy,
                                                            const ollamaDownloadTransport& transport) {
  httpclient::Options o;
  o.ConnectTimeout = std::chrono::seconds(30);
  o.ResponseHeaderTimeout = transport.HeaderTimeout;
  o.MinTLS = httpclient::Options::TLS::V12;
  o.Proxy = transport.NoProxy ? httpclient::ProxyMode::None : httpclient::ProxyMode::FromEnvironment;
  o.CAFile = transport.CAFile;
  o.ConnectTo = transport.ConnectTo;
  o.UserAgent = userAgent();
  // The policy is captured by copy because the client can outlive the caller's object. Redirect
  // targets go through the same rules as the first address, so a redirect cannot lead to another
  // scheme or host.
  o.CheckRedirect = [policy](const httpclient::RedirectRequest& next,
                             std::span<const httpclient::RedirectRequest> via) -> core::Error {
    if (via.size() >= static_cast<size_t>(ollamaDownloadRedirects) + 1) {
      return core::NewError("too many Ollama download redirects");
    }
    auto parsed = net::URL::Parse(next.URL);
    if (!parsed) return validateOllamaDownloadURL(nullptr, policy);
    return validateOllamaDownloadURL(&*parsed, policy);
  };
  return std::make_shared<httpclient::Client>(std::move(o));
}

core::Result<contentRange> parseExactOllamaContentRange(std::string_view value) {
  if (!value.starts_with("bytes ") || std::count(value.begin(), value.end(), '-') != 1 ||
      std::count(value.begin(), value.end(), '/') != 1) {
    return std::unexpected(core::NewError("invalid Content-Range form"));
  }
  std::string_view rest = value.substr(6);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(core::NewError("invalid Content-Range fields"));
  std::string_view bounds = rest.substr(0, slash);
  size_t hyphen = bounds.find('-');
  if (hyphen == std::string_view::npos) return std::unexpected(core::NewError("invalid Content-Range bounds"));
  auto start = core::ParseInt(bounds.substr(0, hyphen), 10, 64);
  if (!start) return std::unexpected(start.error());
  auto end = core::ParseInt(bounds.substr(hyphen + 1), 10, 64);
  if (!end) return std::unexpected(end.error());
  auto total = core::ParseInt(rest.substr(slash + 1), 10, 64);
  if (!total) return std::unexpected(total.error());
  // End is the index of the last byte, so it must be below the total. Writing the numbers out
  // again and comparing with the input refuses other spellings of the same values, such as leading
  // zeros.
  if (!(0 <= *start && *start <= *end && *end < *total) ||
      "bytes " + std::to_string(*start) + "-" + std::to_string(*end) + "/" + std::to_string(*total) != value) {
    return std::unexpected(core::NewError("invalid Content-Range values"));
  }
  return contentRange{*start, *end, *total};
}

// For an archive of 1000 bytes and an offset of 400, the answer must be a 206 with Content-Length
// 600 and the range "bytes 400-999/1000". At offset 0 it must be a 200 with Content-Length 1000
// and no range.
core::Error validateOllamaDownloadResponse(const httpclient::Response& response, const pinnedOllamaAsset& asset,
                                           int64_t offset) {
  const int expected = offset > 0 ? 206 : 200;
  if (response.StatusCode != expected) {
    return core::Errorf("Ollama download returned HTTP {}, expected {}", response.StatusCode, expected);
  }
  const int64_t want = asset.ArchiveBytes - (offset > 0 ? offset : 0);
  // -1 stands for a missing or malformed length. It cannot equal the wanted count while bytes
  // remain, so an answer that does not state its length is refused.
  int64_t length = -1;
  if (std::string cl = response.Headers.Get("Content-Length"); !cl.empty()) {
    auto n = core::ParseInt(core::TrimSpace(cl), 10, 64);
    if (n && *n >= 0) length = *n;
  }
  if (length != want) return core::Errorf("Ollama download Content-Length is {}, expected exactly {}", length, want);
  std::string encoding(core::TrimSpace(response.Headers.Get("Content-Encoding")));
  // An encoded body would have a different length and digest from the archive, and its bytes could
  // not continue the stage.
  if (!encoding.empty() && core::ToLowerASCII(encoding) != "identity") {
    return core::Errorf("Ollama download used forbidden Content-Encoding {}", core::Quote(encoding));
  }
  const std::string range = response.Headers.Get("Content-Range");
  if (offset > 0) {
    auto r = parseExactOllamaContentRange(range);
    // End is inclusive, hence the added one. An unparsable header and a wrong range give the same
    // error.
    if (!r || r->Start != offset || r->End + 1 != asset.ArchiveBytes || r->Total != asset.ArchiveBytes) {
      return core::NewError("Ollama resume response has an invalid Content-Range");
    }
  } else if (!range.empty()) {
    return core::NewError("full Ollama download unexpectedly returned Content-Range");
  }
  return {};
}

core::Result<ollamaDownloadStage> openOllamaDownloadStage(const std::string& path) {
  bool created = false;
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; on
  // the regular file the checks below insist on, it changes nothing.
  auto opened = platform::OpenFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  // Creation is tried just when the name does not exist, and O_EXCL makes it fail if someone else
  // creates the file in between. So created is true only for a file made by this call.
  if (!opened && opened.error().errnum() == ENOENT) {
    opened = platform::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    created = opened.has_value();
  }
  if (!opened) {
    const int err = opened.error().errnum();
    // A link is opened as itself nowhere on this system: O_NOFOLLOW refuses it.
    if (err == ELOOP) return std::unexpected(core::Errorf("{} is not a private regular download stage", path));
    return std::unexpected(
        core::Errorf("open private resumable Ollama download: {}", core::NewPathError("open", path, err)));
  }
  platform::File f = std::move(*opened);
  auto info = platform::Fstat(f);
  auto named = platform::Lstat(path);
  // Compares the open file with what the name now refers to, so a file exchanged around the open
  // is noticed.
  if (!info || !named || !info->IsRegular() || named->IsSymlink() || !named->SameFile(*info)) {
    return std::unexpected(core::Errorf("{} is not a private regular download stage", path));
  }
  // The umask can take bits away from the mode given at creation, so it is set explicitly on a new
  // file. An existing file with another mode is refused below, not corrected.
  if (created) {
    if (auto e = setOpenFileMode(f, 0600)) return std::unexpected(e);
  }
  if (auto e = verifyCurrentUserPrivateMode(f, path, false, 0600)) return std::unexpected(e);
  // A second name for the file would let its content be changed through another path.
  if (auto e = rejectOllamaHardLinks(f, path)) return std::unexpected(e);
  // The size in this info becomes the offset at which the caller resumes.
  return ollamaDownloadStage{std::move(f), *info};
}

// Removes the name only while it still refers to the open file; otherwise a file that is not ours
// could be deleted. Once the handle is known to be open, the paths below close it, and the failure
// paths join a close error to the first one.
core::Error discardOpenOllamaDownload(const std::string& path, platform::File& file) {
  if (file.fd() < 0) return core::NewError("private Ollama download handle is unavailable");
  auto closeJoined = [&](core::Error err) { return core::Join(err, file.Close()); };
  if (auto err = rejectOllamaHardLinks(file, path)) return closeJoined(err);
  auto held = platform::Fstat(file);
  if (!held) return closeJoined(held.error());
  auto named = platform::Lstat(path);
  if (!named) return closeJoined(named.error());
  if (named->IsSymlink() || !named->IsRegular() || !named->SameFile(*held)) {
    return closeJoined(core::NewError("private Ollama download changed identity before discard"));
  }
  // If closing fails, the file stays in place and the caller gets that error.
  if (auto err = file.Close()) return err;
  if (auto err = platform::Remove(path)) return core::Errorf("discard untrusted Ollama download: {}", err);
  return {};
}

// Two decimals of 2^30 bytes: 1503047573 becomes "1.40 GiB".
std::string formatDownloadBytes(int64_t size) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(size) / static_cast<double>(int64_t{1} << 30));
  return buf;
}

// Prints a line when a new tenth is reached: with a total of 1000, going from 290 to 310 prints
// 30%. A jump over several tenths prints the last one. 100% is left to the caller, which reports
// it after the digest matches.
void ollamaDownloadProgress::Write(std::string_view bytes) {
  done += static_cast<int64_t>(bytes.size());
  // Also keeps the division below away from zero.
  if (total <= 0) return;
  int tenth = static_cast<int>(std::min<int64_t>(done * 10 / total, 10));
  if (tenth > bucket && tenth < 10) {
    bucket = tenth;
    if (output) output("    Download " + std::to_string(tenth * 10) + "% …\n");
  }
}

namespace {

// hashOpenOllamaPrefix: exactly size bytes from the start into hasher.
core::Error hashOpenOllamaPrefix(platform::File& f, int64_t size, core::Sha256Hasher& hasher) {
  if (auto pos = f.Seek(0, SEEK_SET); !pos) return core::Errorf("rewind resumable Ollama download: {}", pos.error());
  std::string buf(ollamaDownloadBuffer, '\0');
  int64_t left = size;
  while (left > 0) {
    // The read is limited to the bytes left, so data appended after the size was taken does not
    // enter the digest.
    auto n = f.Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
    if (!n) return core::Errorf("hash resumable Ollama download: {}", n.error());
    // The file ended before the size seen at opening, so it was shortened meanwhile; going on
    // would pair the digest with a wrong offset.
    if (*n == 0) return core::Errorf("hash resumable Ollama download: {}", core::NewError("unexpected EOF"));
    hasher.Write(std::string_view(buf.data(), *n));
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

// The body is copied into a stage block up to a limit of ollamaDownloadBuffer bytes. A smaller
// block would be written past its end.
static_assert(stageBlockBytes == ollamaDownloadBuffer);

// One streamed request at offset: the answer is checked when its header
// arrives (final address, then, unless the server ignored the range, the
// response rules) and its body goes to the progress and, through a
// stageSink, to the file and the digest in writes of at most 256 KiB, up to
// remaining + 1 bytes.
struct transfer {
  core::Error requestErr;   // before the answer was accepted
  core::Error responseErr;  // the answer broke a rule (stage kept)
  // A 200 came back for a request with a range. The caller starts again from an empty stage.
  bool ignoredRange = false;
  core::Error copyErr;  // while the body was read or written
  // Counts this request's body bytes without the offset, and can reach one more than was missing.
  int64_t copied = 0;
  bool tooMany = false;
};

transfer streamOllamaAsset(const core::Context& ctx, const httpclient::Client& client, const pinnedOllamaAsset& asset,
                           const ollamaDownloadPolicy& policy, int64_t offset, platform::File& stage,
                           core::Sha256Hasher& hasher, ollamaDownloadProgress& progress, const std::string& stagePath) {
  transfer t;
  httpclient::Request req;
  req.URL = asset.URL;
  // Asks for the bytes as stored, since the size and digest are those of the plain archive.
  req.Headers.Set("Accept-Encoding", "identity");
  req.Headers.Set("User-Agent", userAgent());
  if (offset > 0) req.Headers.Set("Range", "bytes=" + std::to_string(offset) + "-");
  const int64_t remaining = asset.ArchiveBytes - offset;
  // The first buffer ends where direct writes can start: at a multiple of
  // their alignment in the file.
  stageBlock buffer;
  // With an alignment of 4096 and an offset of 5000 the remainder is 904, so the first 256 KiB
  // buffer is filled to 904 bytes less and ends at 266240, which is 65 times 4096.
  size_t limit = ollamaDownloadBuffer - static_cast<size_t>(offset) % platform::DirectWriteAlign;
  bool accepted = false;
  std::optional<stageSink> sink;
  // Hands on what the buffer holds, full or not. After the first call the limit is the whole
  // buffer, as the file position is aligned by then. Filling continues at buffer.size, so Submit
  // has to leave an empty buffer behind.
  auto flush = [&]() -> core::Error {
    if (buffer.size == 0) return {};
    progress.Write(buffer.bytes());
    limit = ollamaDownloadBuffer;
    return sink->Submit(buffer);
  };
  // The first buffers and the threads are made before the request, out of
  // the transfer's callbacks; more buffers only when the disk falls behind.
  try {
    sink.emplace(stage, hasher, offset);
    buffer = sink->Take();
  } catch (const std::exception& e) {
    // Failing to get memory or a thread is reported like a failed request: nothing was sent and
    // the stage is unchanged.
    t.requestErr = core::Errorf("download pinned Ollama archive: {}", e.what());
    return t;
  }
  httpclient::StreamHandler handler;
  handler.OnResponse = [&](const httpclient::Response& head) -> core::Error {
    auto final = net::URL::Parse(head.URL);
    if (auto err = validateOllamaDownloadURL(final ? &*final : nullptr, policy)) {
      t.requestErr = err;
      return err;
    }
    // Must come before the general response check, which would report this 200 as a wrong status
    // and so prevent the restart.
    if (offset > 0 && head.StatusCode == 200) {
      t.ignoredRange = true;
      return errServerIgnoredRange;
    }
    if (auto err = validateOllamaDownloadResponse(head, asset, offset)) {
      t.responseErr = err;
      return err;
    }
    if (auto pos = stage.Seek(offset, SEEK_SET); !pos) {
      t.responseErr = core::Errorf("seek resumable Ollama download: {}", pos.error());
      return t.responseErr;
    }
    // Time has passed while waiting for the answer, so the links are checked again before the
    // first write.
    if (auto err = rejectOllamaHardLinks(stage, stagePath)) {
      t.responseErr = err;
      return err;
    }
    // Set last, after the checks have passed. From here on a failure counts as a copy error, and
    // the sink has to be flushed and finished.
    accepted = true;
    return {};
  };
  handler.OnChunk = [&](std::string_view chunk) -> core::Error {
    while (!chunk.empty()) {
      // One byte more than is missing is let in on purpose, as that byte proves the server sent
      // too much. With 600 missing, the 601st is still copied and then sets tooMany.
      if (t.copied >= remaining + 1) {
        t.tooMany = true;
        return errTooManyBytes;
      }
      // The smallest of three: what the chunk still holds, what may still be accepted, and the
      // room left in the buffer.
      size_t take = static_cast<size_t>(std::min<int64_t>(
          {static_cast<int64_t>(chunk.size()), remaining + 1 - t.copied, static_cast<int64_t>(limit - buffer.size)}));
      std::memcpy(buffer.data.get() + buffer.size, chunk.data(), take);
      buffer.size += take;
      chunk.remove_prefix(take);
      t.copied += static_cast<int64_t>(take);
      if (buffer.size == limit) {
        if (auto err = flush()) return err;
      }
    }
    // Catches the surplus byte when it was the last of its chunk, where the check inside the loop
    // is not reached again.
    if (t.copied > remaining) {
      t.tooMany = true;
      return errTooManyBytes;
    }
    return {};
  };
  auto resp = client.Stream(ctx, req, handler);
  core::Error flushErr;
  if (accepted) {
    // The last buffer is usually part full, and it is written after a broken transfer too, so that
    // the next run can resume behind those bytes. Finish has to come before the caller syncs the
    // file or reads the digest, because the sink works with threads.
    flushErr = flush();
    flushErr = core::Join(flushErr, sink->Finish());
  }
  if (!resp) {
    const core::Error& err = resp.error();
    // These stops came from the callbacks above, so the client's error merely repeats them and the
    // flags carry the result.
    if (t.ignoredRange || t.responseErr || t.tooMany) return t;
    if (t.requestErr) return t;
    if (!accepted) {
      t.requestErr = core::Errorf("download pinned Ollama archive: {}", err);
      // The site held its answer past the header's bound: said in words.
      if (err.Is(httpclient::ErrResponseHeaderTimeout))
        t.requestErr = httpclient::SayNoAnswer(std::move(t.requestErr), "The Ollama download site",
                                               client.options().ResponseHeaderTimeout);
      return t;
    }
    t.copyErr = core::Join(err, flushErr);
    return t;
  }
  t.copyErr = flushErr;
  return t;
}

}  // namespace

// Success leaves the complete archive closed at stagePath. The client is borrowed for the call.
// Apart from one restart when a range is ignored, there is no retry: failures go back to the
// caller, who can run it again.
core::Error downloadPinnedOllamaArchive(const core::Context& ctx, const std::string& stagePath,
                                        const pinnedOllamaAsset& asset, const ollamaOutput& output,
                                        const httpclient::Client* client, const ollamaDownloadPolicy& policy) {
  if (client == nullptr) return core::NewError("Ollama download client is unavailable");
  auto parsed = net::URL::Parse(asset.URL);
  if (!parsed) return core::Errorf("parse pinned Ollama URL: {}", parsed.error());
  // Done before the stage is opened, so a refused address creates no file.
  if (auto err = validateOllamaDownloadURL(&*parsed, policy)) return err;
  auto opened = openOllamaDownloadStage(stagePath);
  if (!opened) return opened.error();
  platform::File stage = std::move(opened->file);
  // The stage is closed on every way out where it is still open.
  auto finish = [&](core::Error err) {
    if (stage.fd() >= 0) err = core::Join(err, stage.Close());
    return err;
  };
  int64_t offset = opened->info.Size;
  // A stage longer than the archive cannot be a prefix of it. It is refused but left on disk.
  if (offset < 0 || offset > asset.ArchiveBytes) {
    return finish(
        core::Errorf("resumable Ollama download has unsafe size {} (expected at most {})", offset, asset.ArchiveBytes));
  }
  core::Sha256Hasher hasher;
  // The digest of the earlier bytes is computed from the file again, since no digest state is
  // stored between runs.
  if (auto err = hashOpenOllamaPrefix(stage, offset, hasher)) return finish(err);
  if (auto err = rejectOllamaHardLinks(stage, stagePath)) return finish(err);
  // An earlier run already fetched everything, so no request is made. With a wrong digest the file
  // is removed and this call fails; the next one starts from nothing.
  if (offset == asset.ArchiveBytes) {
    if (hasher.SumHex() == asset.ArchiveSHA256) return finish({});
    return core::Join(core::NewError("complete Ollama cache has the wrong hash and was discarded"),
                      discardOpenOllamaDownload(stagePath, stage));
  }
  // From here on 0 <= offset < ArchiveBytes holds, so the archive size is above zero and can be
  // divided by.
  if (offset > 0 && output) output("    Resuming at " + std::to_string(offset * 100 / asset.ArchiveBytes) + "%.\n");
  // The starting tenth comes from the offset, so a resume at 35% starts with 3 and its first
  // progress line is 40%.
  ollamaDownloadProgress progress{output, asset.ArchiveBytes, offset,
                                  static_cast<int>(offset * 10 / asset.ArchiveBytes)};
  transfer t = streamOllamaAsset(ctx, *client, asset, policy, offset, stage, hasher, progress, stagePath);
  if (t.ignoredRange) {
    // The first 200 answer's body is never used: the stage starts again.
    if (auto err = discardOpenOllamaDownload(stagePath, stage)) {
      return core::Errorf("restart Ollama download after server ignored Range: {}", err);
    }
    auto again = openOllamaDownloadStage(stagePath);
    if (!again) return again.error();
    stage = std::move(again->file);
    // The digest below starts from nothing, so the new stage must be empty as well.
    if (again->info.Size != 0)
      return finish(core::NewError("replacement Ollama download stage is unexpectedly nonempty"));
    offset = 0;
    hasher.Reset();
    progress = ollamaDownloadProgress{output, asset.ArchiveBytes, 0, 0};
    // At offset 0 no Range header is sent and ignoredRange cannot be set, so there is at most one
    // restart.
    t = streamOllamaAsset(ctx, *client, asset, policy, 0, stage, hasher, progress, stagePath);
  }
  // Both errors arise before body bytes are accepted, so the stage still holds the old prefix and
  // is kept.
  if (t.requestErr) return finish(t.requestErr);
  if (t.responseErr) return finish(t.responseErr);
  const int64_t remaining = asset.ArchiveBytes - offset;
  // Runs after a broken copy too, so that the bytes received so far are on disk for the next
  // resume.
  core::Error syncErr = stage.Sync();
  if (syncErr) syncErr = core::Errorf("sync resumable Ollama download: {}", syncErr);
  core::Error linkErr = rejectOllamaHardLinks(stage, stagePath);
  // With surplus bytes, sync and link errors are passed over because the file is to be discarded
  // anyway. A write error still comes first and keeps the stage.
  if (t.copyErr || ((syncErr || linkErr) && !t.tooMany)) {
    core::Error copy = t.copyErr ? core::Errorf("download pinned Ollama archive: {}", t.copyErr) : core::Error();
    return finish(core::Join(copy, syncErr, linkErr));
  }
  if (t.tooMany) {
    return core::Join(core::NewError("Ollama server sent more bytes than the pinned asset size; cache discarded"),
                      discardOpenOllamaDownload(stagePath, stage));
  }
  // The digest covers the old prefix and the new bytes together. On a mismatch it cannot tell
  // which part is wrong, so the whole file goes.
  if (t.copied == remaining) {
    const std::string got = hasher.SumHex();
    if (got == asset.ArchiveSHA256) {
      if (output) output("    Download 100%; exact size and SHA-256 verified.\n");
      return finish({});
    }
    return core::Join(core::Errorf("Ollama archive SHA-256 mismatch (got {}); untrusted cache discarded", got),
                      discardOpenOllamaDownload(stagePath, stage));
  }
  // The body ended early without a transfer error. The stage is closed and kept, and its new
  // length is the offset of the next run.
  return finish(core::Errorf("Ollama download ended at {} bytes, expected exactly {}; rerun to resume",
                             offset + t.copied, asset.ArchiveBytes));
}

}  // namespace vemo::installer
