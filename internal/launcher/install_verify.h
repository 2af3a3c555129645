// Install-verify mode's probe: a bounded self-test of a freshly installed
// folder run beside the server of a launcher cycle, without a browser and
// without a person. It waits for the status route to report the search
// index up, asks one short question and requires a non-empty answer, then
// asks the server to shut down and requires the owned services stopped.
//
// Its requests carry the headers of a same-origin page request, so they
// pass the server's protection of changing requests as the same user.
// Each function runs on the caller's thread; nothing is shared.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/launcher/io.h"

namespace vemo::launcher {

inline constexpr int64_t installVerifyBodyLimit = 4 << 20;
inline constexpr size_t installVerifyLineLimit = 1 << 20;
inline constexpr int64_t installVerifyShutdownBodyLimit = 1 << 20;
inline constexpr size_t installVerifyErrorBodyLimit = 8192;
// The question: {"message":"Say OK","history":[]}.
inline constexpr std::string_view installVerifyQuestion = R"({"message":"Say OK","history":[]})";

// The probe's waits; tests shorten them.
struct installVerifyTiming {
  std::chrono::milliseconds ready{60'000};        // until the status route reports the index up
  std::chrono::milliseconds statusRequest{1'000};  // one status request
  std::chrono::milliseconds statusPause{200};      // between status requests
  std::chrono::milliseconds chat{130'000};         // the whole question exchange
  std::chrono::milliseconds shutdown{10'000};      // the shutdown request
};

// The three steps in order, with the bullet line on output after the first;
// the first failure. "app URL is empty" when nothing is left of appURL once
// its trailing slashes are removed.
core::Error verifyRunningAppForInstaller(const core::Context& ctx, std::string_view appURL, Writer& output,
                                         const installVerifyTiming& timing = {});

// Polls GET endpoint until its JSON reports qdrant.up true. Errors: "VE MO
// did not become ready within %s: %w" with the last failure (the request's
// error or "status HTTP %d or search index not ready"), or the context's.
core::Error waitForInstallerAppStatus(const core::Context& ctx, const std::string& endpoint,
                                      const installVerifyTiming& timing = {});

// POSTs the question; an event stream must carry a "final" event with a
// non-blank answer, a JSON reply a non-blank "answer". Errors: "app answer
// request: %w", "app answer returned HTTP %d: %s", "decode app answer: %w",
// "app answer was empty", or those of verifyInstallerAnswerSSE.
core::Error requestInstallerAppAnswer(const core::Context& ctx, const std::string& endpoint,
                                      const installVerifyTiming& timing = {});

// Reads an event stream: body is what was read of it (at most
// installVerifyBodyLimit bytes; the stream ends there), readErr why the
// reading stopped early, if it did (a line it cut off is not read). Lines
// are read up to installVerifyLineLimit. Errors: "decode app answer event:
// %w", "app final answer was empty", "read app answer stream: %w", "app
// answer stream ended without a final reply".
core::Error verifyInstallerAnswerSSE(std::string_view body, const core::Error& readErr = {});

// POSTs {} and requires 2xx, shutting_down true and qdrant "stopped".
// Errors: "request verified app shutdown: %w", "decode verified app
// shutdown: %w", "verified app shutdown returned HTTP %d with
// shutting_down=%t and qdrant=%q".
core::Error requestInstallerAppShutdown(const core::Context& ctx, const std::string& endpoint,
                                        const installVerifyTiming& timing = {});

// Content-Type application/json, Origin the request address's scheme and
// host, Sec-Fetch-Site same-origin.
void setInstallerLocalMutationHeaders(httpclient::Request& request);

}  // namespace vemo::launcher
