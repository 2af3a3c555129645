// Newline-delimited reading of a streamed body, with the rules of Go's
// bufio.Scanner and ScanLines: lines end at "\n", one trailing "\r" is
// dropped, a last line without "\n" is still delivered, and a line that does
// not fit the maximum token size fails with `bufio.Scanner: token too long`.
// A LineScanner is used from one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"

namespace vemo::httpclient {

inline const core::Error ErrTooLong = core::NewError("bufio.Scanner: token too long");

// bufio.MaxScanTokenSize.
inline constexpr size_t kMaxScanTokenSize = 64 * 1024;

class LineScanner {
 public:
  using LineFunc = std::function<core::Error(std::string_view line)>;

  // maxTokenSize is Go's buffer maximum: a line together with its "\n" must
  // fit in it (a line of maxTokenSize bytes or more fails).
  explicit LineScanner(LineFunc onLine, size_t maxTokenSize = kMaxScanTokenSize);

  // Feeds body bytes; delivers every complete line. Returns the first error
  // of onLine, or ErrTooLong; after an error every call returns it again.
  core::Error Write(std::string_view chunk);

  // Ends the input: delivers a last line without newline, if any.
  core::Error Finish();

 private:
  core::Error deliver(std::string_view line);

  LineFunc onLine_;
  size_t max_;
  std::string pending_;
  core::Error err_;
};

// Streams req through client and hands each body line of the final
// response to onLine (with a LineScanner of maxTokenSize). onResponse sees
// status and headers first and may refuse the response with an error.
core::Result<Response> StreamLines(const Client& client, const core::Context& ctx, const Request& req,
                                   std::function<core::Error(const Response&)> onResponse, LineScanner::LineFunc onLine,
                                   size_t maxTokenSize = kMaxScanTokenSize);

}  // namespace vemo::httpclient
