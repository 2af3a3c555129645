// The download's write side on its own: a writer held up by its disk (here
// a socket nobody reads yet) leaves the transfer free to run ahead up to
// the cap and no further, with the memory that took and no more, and
// everything arrives in order, written and hashed, once the writer moves.
#include "internal/installer/stage_sink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "internal/core/crypto.h"
#include "tests/support/assertions.h"

namespace vemo::installer {
namespace {

// Block i's bytes: its number in every byte, so that a block written twice,
// out of order or not at all changes what arrives.
void fill(stageBlock& b, size_t i) {
  std::memset(b.data.get(), static_cast<int>('A' + i % 61), stageBlockBytes);
  std::memcpy(b.data.get(), &i, sizeof i);
  b.size = stageBlockBytes;
}

// Waits, within a bound that only says "it never came", for ready().
template <typename F>
bool eventually(F ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(StageSink, AHeldWriterLetsTheTransferRunAheadOnlyUpToTheCap) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The smallest send buffer: the writer's first write cannot finish until
  // the reader below starts.
  int small = 1;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  platform::File out(fds[0], "socket");
  platform::File in(fds[1], "peer");

  constexpr size_t total = stageSink::kMaxInFlight + 40;
  core::Sha256Hasher hasher;
  std::string expected;
  std::atomic<size_t> submitted{0};
  core::Error submitErr, finishErr;
  size_t madeAtTheCap = 0;
  {
    stageSink sink(out, hasher, 0);
    std::thread transfer([&] {
      stageBlock b = sink.Take();
      for (size_t i = 0; i < total; ++i) {
        fill(b, i);
        expected.append(b.bytes());
        if ((submitErr = sink.Submit(b))) return;
        submitted = i + 1;
      }
      finishErr = sink.Finish();
    });

    // Nothing is read yet: the transfer still gets kMaxInFlight buffers
    // ahead of the writer...
    const bool reached = eventually([&] { return submitted.load() >= stageSink::kMaxInFlight; });
    EXPECT_TRUE(reached) << "the transfer stopped after " << submitted.load() << " buffers";
    // ...and no further, holding no more buffers than the cap and the one
    // being filled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(submitted.load(), stageSink::kMaxInFlight);
    madeAtTheCap = sink.BuffersMade();

    // The disk catches up.
    int large = 4 << 20;
    EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &large, sizeof large), 0);

    std::string got;
    std::string buf(1 << 20, '\0');
    while (got.size() < total * stageBlockBytes) {
      const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    transfer.join();
    EXPECT_TRUE(got == expected) << "the bytes written differ from those submitted (" << got.size() << " of "
                                 << expected.size() << ")";
  }
  ASSERT_OK(submitErr);
  ASSERT_OK(finishErr);
  EXPECT_LE(madeAtTheCap, stageSink::kMaxInFlight + 1);
  EXPECT_EQ(hasher.SumHex(), core::SHA256Hex(expected));
}

// A writer that keeps up: buffers are used again once written and hashed,
// so a download of more than the cap goes through on at most the cap's
// buffers, every byte written and hashed in order. How many it takes below
// the cap is the digest's thread's pace, which the machine's load sets and
// nothing here waits for; the sink promises only the cap.
TEST(StageSink, AWriterThatKeepsUpReusesBuffersWithinTheCap) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  platform::File out(fds[0], "socket");
  platform::File in(fds[1], "peer");
  // Twice the cap and more: a sink that made a buffer per block, or never
  // gave one back, would pass the cap or stop.
  constexpr size_t total = 2 * stageSink::kMaxInFlight + 40;
  // The transfer never gets more than this many buffers ahead of what was
  // written: the writer may wait for a few before it writes them together.
  constexpr size_t lag = 8;
  core::Sha256Hasher hasher, submittedHash, readHash;
  std::atomic<size_t> readBytes{0};
  std::thread reader([&] {
    std::string buf(1 << 20, '\0');
    while (readBytes.load() < total * stageBlockBytes) {
      const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
      if (n <= 0) return;
      readHash.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      readBytes += static_cast<size_t>(n);
    }
  });
  size_t most = 0;
  bool keptUp = true;
  {
    stageSink sink(out, hasher, 0);
    stageBlock b = sink.Take();
    for (size_t i = 0; i < total && keptUp; ++i) {
      fill(b, i);
      submittedHash.Write(b.bytes());
      EXPECT_OK(sink.Submit(b));
      const size_t due = i + 1 > lag ? i + 1 - lag : 0;
      keptUp = eventually([&] { return readBytes.load() >= due * stageBlockBytes; });
      most = std::max(most, sink.BuffersMade());
    }
    EXPECT_OK(sink.Finish());
    most = std::max(most, sink.BuffersMade());
  }
  ::shutdown(fds[1], SHUT_RDWR);
  reader.join();
  EXPECT_TRUE(keptUp) << "the writer did not write what it was given";
  EXPECT_EQ(readBytes.load(), total * stageBlockBytes);
  EXPECT_EQ(readHash.SumHex(), submittedHash.SumHex()) << "the bytes written differ from those submitted";
  EXPECT_EQ(hasher.SumHex(), submittedHash.SumHex()) << "the digest differs from the bytes submitted";
  EXPECT_LE(most, stageSink::kMaxInFlight + 1);
}

}  // namespace
}  // namespace vemo::installer
