#include "internal/platform/writeback.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::platform {
namespace {

class WritePath : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(tmp_.Err()); }
  File create(const char* name) {
    auto f = OpenFile(tmp_.path() + "/" + name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_OK(f);
    return f ? std::move(*f) : File();
  }
  vemo::testing::TempDir tmp_;
};

// More pieces than one writev takes, empty ones among them, land in order.
TEST_F(WritePath, GatheredWritesKeepTheOrderOfManyPieces) {
  File f = create("many");
  std::vector<std::string> owned;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    owned.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
    want += owned.back();
  }
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  size_t written = 0;
  ASSERT_OK(WriteGathered(f, pieces, &written));
  EXPECT_EQ(written, want.size());
  ASSERT_OK(f.Close());
  auto got = ReadFile(tmp_.path() + "/many");
  ASSERT_OK(got);
  EXPECT_EQ(*got, want);
}

// A write cut short inside a piece (here by the file-size limit) goes on from
// that byte, and the failure that stops it names the file and tells how much
// went out.
TEST_F(WritePath, AShortGatheredWriteResumesMidPieceAndReportsWhatWentOut) {
  File f = create("capped");
  const std::string a(3000, 'a'), b(5000, 'b');
  const std::vector<std::string_view> pieces = {a, b};
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit capped = old;
  capped.rlim_cur = 4096;
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  size_t written = 0;
  core::Error err = WriteGathered(f, pieces, &written);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "write " + f.Name() + ": file too large");
  EXPECT_EQ(written, 4096u);
  ASSERT_OK(f.Close());
  auto got = ReadFile(tmp_.path() + "/capped");
  ASSERT_OK(got);
  EXPECT_EQ(*got, a + b.substr(0, 4096 - a.size()));

  File closed;
  EXPECT_EQ(WriteGathered(closed, pieces, &written).errnum(), EBADF);
  EXPECT_EQ(written, 0u);
}

// Aligned buffers go out directly, then direct writes are turned off for an
// unaligned tail; the file holds both, and the descriptor's flag follows.
TEST_F(WritePath, DirectWritesTurnOnAndOffAroundAnUnalignedTail) {
  File f = create("direct");
  if (core::Error err = SetDirectWrites(f, true)) {
    ASSERT_EQ(err.errnum(), EINVAL) << err.message();
    GTEST_SKIP() << "the scratch folder's file system has no direct writes";
  }
  EXPECT_NE(::fcntl(f.fd(), F_GETFL) & O_DIRECT, 0);
  std::unique_ptr<char, decltype(&std::free)> block(
      static_cast<char*>(std::aligned_alloc(DirectWriteAlign, 2 * DirectWriteAlign)), &std::free);
  ASSERT_NE(block, nullptr);
  for (size_t i = 0; i < 2 * DirectWriteAlign; ++i) block.get()[i] = static_cast<char>('A' + i % 26);
  const std::string_view aligned(block.get(), 2 * DirectWriteAlign);
  ASSERT_OK(WriteGathered(
      f, std::vector<std::string_view>{aligned.substr(0, DirectWriteAlign), aligned.substr(DirectWriteAlign)}));
  ASSERT_OK(SetDirectWrites(f, false));
  EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & O_DIRECT, 0);
  ASSERT_OK(WriteGathered(f, std::vector<std::string_view>{"tail"}));
  ASSERT_OK(f.Sync());
  ASSERT_OK(f.Close());
  auto got = ReadFile(tmp_.path() + "/direct");
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::string(aligned) + "tail");
  EXPECT_EQ(SetDirectWrites(f, true).message(), "fcntl " + f.Name() + ": bad file descriptor");
}

}  // namespace
}  // namespace vemo::platform
