// The Qdrant stand-in served by a child process, so that the memory a
// benchmark reports is its own process's alone.
//
// Construct it before this process starts any thread (the child is forked);
// one thread at a time.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/demo/qdrant_standin.h"

namespace vemo::bench {

class ChildQdrant {
 public:
  // Forks the child, which starts the stand-in with options, runs setUp on
  // it (when given; false ends the child) and serves until this object is
  // destroyed or this process ends. Waits until it serves; a child that
  // fails ends this process.
  explicit ChildQdrant(demo::QdrantStandIn::Options options = {},
                       const std::function<bool(demo::QdrantStandIn&)>& setUp = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    child_ = fork();
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      auto s = demo::QdrantStandIn::Start(options);
      if (!s || (setUp && !setUp(**s))) _exit(1);
      uint16_t port = (*s)->Port();
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof port_) != sizeof port_) std::abort();
    close(fds[0]);
  }
  ~ChildQdrant() {
    if (child_ > 0) {
      kill(child_, SIGTERM);
      waitpid(child_, nullptr, 0);
    }
  }
  ChildQdrant(const ChildQdrant&) = delete;
  ChildQdrant& operator=(const ChildQdrant&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // The child's CPU time so far (user and system), in seconds; 0 when it
  // cannot be read.
  double CPUSeconds() const { return ProcessCPUSeconds(child_); }

 private:
  pid_t child_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vemo::bench
