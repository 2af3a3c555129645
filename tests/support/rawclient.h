// A plain-socket HTTP/1.1 client for tests: sends exactly the bytes a test
// writes and reads replies piece by piece (head, chunks, frames), so tests
// can see framing, keep-alive and closes that a full client would hide.
//
// A RawConn belongs to one thread; it connects only to 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/net/header.h"

namespace vemo::testsupport {

struct RawResponse {
  int Status = 0;
  std::string Reason;
  net::Header Headers;
  std::string Body;
  bool Chunked = false;
};

class RawConn {
 public:
  RawConn() = default;
  ~RawConn();
  RawConn(RawConn&& o) noexcept;
  RawConn& operator=(RawConn&& o) noexcept;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Connects to 127.0.0.1:port. Reads wait at most timeout.
  static core::Result<RawConn> Dial(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Changes how long later reads wait.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  core::Error Send(std::string_view data);
  // The status line and header fields of the next reply.
  core::Result<RawResponse> ReadHead();
  // One decoded chunk of a chunked body; "" for the last chunk.
  core::Result<std::string> ReadChunk();
  // Exactly n body bytes.
  core::Result<std::string> ReadN(size_t n);
  // The next frame "data: <text>\n\n" of a chunked event stream (after
  // ReadHead): its text. Fails on another kind of frame and once the stream
  // ended.
  core::Result<std::string> ReadEvent();
  // One whole reply; the body per Content-Length, chunked framing, or until
  // the connection closes. noBody for replies to HEAD.
  core::Result<RawResponse> ReadResponse(bool noBody = false);
  // True when the server closed the connection (EOF or reset) within wait,
  // false when it stays open; received bytes are kept for later reads.
  bool WaitClosed(std::chrono::milliseconds wait);
  // Half-closes (no more sending) or closes entirely.
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  core::Error fill();
  core::Result<std::string> readLine();

  int fd_ = -1;
  std::chrono::milliseconds timeout_{5000};
  std::string buf_;
  std::string events_;  // decoded event-stream bytes not yet read as a frame
  bool eof_ = false;
};

// Sends one request ("GET /x HTTP/1.1\r\nHost: …") built from the parts, on
// a new connection, and reads the reply.
core::Result<RawResponse> RawRequest(uint16_t port, std::string_view method, std::string_view target,
                                     std::string_view extraHeaders = "", std::string_view body = "");

}  // namespace vemo::testsupport
