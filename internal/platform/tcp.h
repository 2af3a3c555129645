// Loopback TCP for a control channel between two processes of ours: a
// listener and a dialler whose every wait is bounded by a deadline (poll),
// never by a blocking call that cannot be ended. A TCPConn may be read on
// one thread while another writes or shuts it down (Shutdown wakes a
// blocked read, which then sees the end of the stream); Close belongs to
// its one owner after the other thread is done. A TCPListener is used from
// one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::platform {

// The cause of a read, write, accept or dial whose deadline passed; the
// text is Go's ("i/o timeout").
inline const core::Error ErrIOTimeout = core::NewError("i/o timeout");

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class TCPConn {
 public:
  TCPConn() = default;
  TCPConn(int fd, std::string local, std::string remote) : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  TCPConn(TCPConn&& other) noexcept;
  TCPConn& operator=(TCPConn&& other) noexcept;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;
  ~TCPConn();

  // "127.0.0.1:port" of each end.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

  // Deadlines for later reads and writes; nullopt waits without a limit.
  void SetReadDeadline(Deadline d) { readDeadline_ = d; }
  void SetWriteDeadline(Deadline d) { writeDeadline_ = d; }
  void SetDeadline(Deadline d) { readDeadline_ = writeDeadline_ = d; }

  // One read of up to out.size() bytes; 0 at the end of the stream.
  // "read tcp <local>-><remote>: …" (ErrIOTimeout past the deadline,
  // "connection reset by peer" with its errno).
  core::Result<size_t> Read(std::span<char> out);
  // Writes every byte. "write tcp <local>-><remote>: …".
  core::Error Write(std::string_view data);
  // Ends both directions (shutdown), waking a read blocked on another
  // thread; the descriptor stays open until Close.
  void Shutdown();
  // Closes the descriptor; a second call does nothing.
  core::Error Close();
  // Closes the descriptor with a reset instead of an orderly end (SO_LINGER
  // of zero), as a peer sees a connection that failed; a second call does
  // nothing.
  core::Error Abort();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string local_;
  std::string remote_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
};

class TCPListener {
 public:
  // Listens on address ("127.0.0.1:0" for a free port chosen by the
  // system). "listen tcp <address>: …".
  static core::Result<TCPListener> Listen(std::string_view address);
  TCPListener() = default;
  TCPListener(TCPListener&& other) noexcept;
  TCPListener& operator=(TCPListener&& other) noexcept;
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;
  ~TCPListener();

  // "127.0.0.1:port".
  const std::string& Addr() const { return addr_; }
  // The next connection, waiting until deadline at most. "accept tcp
  // <addr>: …" (ErrIOTimeout past the deadline).
  core::Result<TCPConn> Accept(Deadline deadline);
  // A second call fails with "close tcp <addr>: use of closed network
  // connection".
  core::Error Close();

 private:
  int fd_ = -1;
  std::string addr_;
};

// Connects to address ("127.0.0.1:port") within timeout. "dial tcp
// <address>: …" (ErrIOTimeout when it passes with no answer; as ProbeTCP,
// an answer already there when the thread looks again counts).
core::Result<TCPConn> DialTCP(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace vemo::platform
