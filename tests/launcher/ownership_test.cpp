// Staged ownership errors and their support codes.
#include "internal/launcher/ownership.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::launcher {
namespace {

TEST(LauncherOwnership, TheFirstStagedCodeWinsAndTheOSNumberIsAppended) {
  EXPECT_OK(stageLauncherOwnership(ownStage::OpenProcess, core::Error()));

  const core::Error cause = core::NewError("no image");
  core::Error query = stageLauncherOwnership(ownStage::QueryImage, cause);
  EXPECT_EQ(query.message(), "OWN-QUERY-IMAGE");
  EXPECT_TRUE(query.Is(cause));
  // Staged again, and wrapped further on: still the innermost code.
  core::Error restaged = stageLauncherOwnership(ownStage::OpenProcess, query);
  EXPECT_EQ(restaged, query);
  EXPECT_EQ(launcherOwnershipSupportCode(core::Errorf("verify record: {}", restaged)), "OWN-QUERY-IMAGE");

  // A system error number in the chain is named; 0 adds nothing.
  const core::Error denied = core::NewPathError("open", "/proc/1/stat", EACCES);
  core::Error staged = stageLauncherOwnership(ownStage::OpenProcess, core::Errorf("identify: {}", denied));
  EXPECT_EQ(staged.message(), "OWN-OPEN-PROCESS / OS error 13");
  EXPECT_EQ(launcherOwnershipSupportCode(staged), "OWN-OPEN-PROCESS / OS error 13");
  EXPECT_EQ(launcherOwnershipCodeAndOS(ownStage::RecordRead, core::NewError("plain")), "OWN-RECORD-READ");

  // Without a stage the code is OWN-UNKNOWN, with the number when there is one.
  EXPECT_EQ(launcherOwnershipSupportCode(core::NewError("x")), "OWN-UNKNOWN");
  EXPECT_EQ(launcherOwnershipSupportCode(core::NewPathError("link", "a", ENOENT)), "OWN-UNKNOWN / OS error 2");
  // The cause's message is never part of the code.
  EXPECT_EQ(staged.message().find("/proc"), std::string::npos);
}

}  // namespace
}  // namespace vemo::launcher
