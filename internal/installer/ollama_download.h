// Fetching the pinned Ollama archive over HTTPS into a private, resumable
// stage file: the download client and its redirect policy (six requests at
// most, every hop and the final address checked against the policy), the
// stage's opening (read-write without following a link, or created
// exclusively 0600; a regular file with one link, private) and discarding,
// the request and response rules for a first or a resumed transfer, and the
// progress lines. The archive is streamed once, through 256 KiB buffers,
// into the file (gathered writes, straight to the disk where the file system
// allows, one fsync at the end) and the digest; nothing is accepted until
// the whole file has the pinned size and SHA-256. Runs on the caller's
// thread, which also gets the output; during a transfer the stage's writes
// and the digest run on two threads of its own, ended before the call
// returns. The client may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/installer/ollama_asset.h"
#include "internal/net/url.h"
#include "internal/platform/file.h"

namespace vemo::installer {

// Console text (lines with their line feeds); empty discards.
using ollamaOutput = std::function<void(std::string_view text)>;

inline constexpr int ollamaDownloadRedirects = 5;
inline constexpr size_t ollamaDownloadBuffer = 262144;
inline constexpr std::string_view installerVersion = "0.13.0";

// How the download client reaches its hosts beyond the policy: the
// production one trusts the system's authorities and the proxy variables;
// tests name their stand-in's authority and connect-to rules and no proxy,
// and shorten the wait for an answer's header.
struct ollamaDownloadTransport {
  std::string CAFile;
  std::vector<std::string> ConnectTo;
  bool NoProxy = false;
  std::chrono::milliseconds HeaderTimeout{45'000};
};

// The client: proxy from the environment, connection set-up (TCP and TLS)
// within 30 s, keep-alive probes every 30 s, response header within the
// transport's HeaderTimeout (45 s),
// TLS 1.2 at least, HTTP/2 when offered, no overall limit; redirects
// checked by policy.
std::shared_ptr<httpclient::Client> newOllamaDownloadClient(const ollamaDownloadPolicy& policy,
                                                            const ollamaDownloadTransport& transport = {});

// The rules of an address the download may use, first failure wins:
// "Ollama download URL has forbidden authority or fragment data", "Ollama
// download URL uses unapproved scheme %q", "Ollama download redirected to
// unapproved host %q", "Ollama download URL must not override the HTTPS
// port", "Ollama download URL has an unsafe path".
core::Error validateOllamaDownloadURL(const net::URL* url, const ollamaDownloadPolicy& policy);

// "bytes S-E/T" read exactly, or "invalid Content-Range form", "… fields",
// "… bounds", a number's error, "invalid Content-Range values".
struct contentRange {
  int64_t Start = 0, End = 0, Total = 0;
};
core::Result<contentRange> parseExactOllamaContentRange(std::string_view value);

// The status, length, encoding and range rules of an answer at offset.
core::Error validateOllamaDownloadResponse(const httpclient::Response& response, const pinnedOllamaAsset& asset,
                                           int64_t offset);

// The open stage and what fstat said at opening.
struct ollamaDownloadStage {
  platform::File file;
  platform::FileInfo info;
};
core::Result<ollamaDownloadStage> openOllamaDownloadStage(const std::string& path);
// Removes path only while it still names the open, single-linked regular
// file; file is closed in every case.
core::Error discardOpenOllamaDownload(const std::string& path, platform::File& file);

// The size divided by 2^30 with two decimals and " GiB".
std::string formatDownloadBytes(int64_t size);

// Progress in tenths: "    Download %d%% …\n" for 10 to 90.
struct ollamaDownloadProgress {
  ollamaOutput output;
  int64_t total = 0;
  int64_t done = 0;
  int bucket = 0;
  void Write(std::string_view bytes);
};

// Leaves at stagePath exactly the pinned archive, resuming what an earlier
// run left there. A site that sends no answer within the client's
// ResponseHeaderTimeout fails with "The Ollama download site did not answer
// within <time>." (the client's error in the chain).
core::Error downloadPinnedOllamaArchive(const core::Context& ctx, const std::string& stagePath,
                                        const pinnedOllamaAsset& asset, const ollamaOutput& output,
                                        const httpclient::Client* client, const ollamaDownloadPolicy& policy);

}  // namespace vemo::installer
