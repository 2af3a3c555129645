// The launcher's single-owner record and what a second start of the same
// folder does: open the page of a serving launcher (or name its address),
// wait for one still starting, refuse in install-verify mode.
#include "internal/launcher/launcher_owner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/launcher/service_record.h"
#include "internal/platform/file.h"
#include "tests/launcher/recording_writer.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace vemo::launcher {
namespace {

using launchertest::RecordingWriter;
using demo::Reply;
using demo::ScriptedServer;

TEST(LauncherOwnership, FirstTakesSecondFindsTheLiveOwner) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  auto first = acquireLauncherOwnership(dir.path());
  ASSERT_OK(first);
  EXPECT_FALSE(first->existing);
  EXPECT_EQ(first->owner.recordPath, dir / "data/vemo-launcher.pid");
  auto onDisk = platform::ReadFile(first->owner.recordPath);
  ASSERT_OK(onDisk);
  EXPECT_EQ(*onDisk, first->owner.recordRaw);
  EXPECT_FALSE(first->owner.process);

  // This process is alive and runs the recorded program: a second take
  // finds it as the owner and leaves its record alone.
  auto second = acquireLauncherOwnership(dir.path());
  ASSERT_OK(second);
  EXPECT_TRUE(second->existing);
  EXPECT_EQ(second->owner.recordRaw, first->owner.recordRaw);

  // Removed at the cycle's end, the record can be taken again.
  removeLauncherServiceRecordIfSame(first->owner.recordPath, first->owner.recordRaw);
  EXPECT_FALSE(std::filesystem::exists(first->owner.recordPath));
  auto third = acquireLauncherOwnership(dir.path());
  ASSERT_OK(third);
  EXPECT_FALSE(third->existing);

  // A record that cannot be read as one is an ownership failure with a
  // support code, and it is left in place.
  testing::TempDir broken;
  broken.Write("data/vemo-launcher.pid", "not a record");
  auto refused = acquireLauncherOwnership(broken.path());
  ASSERT_ERR(refused);
  EXPECT_TRUE(refused.error().message().starts_with("OWN-")) << refused.error().message();
  EXPECT_TRUE(std::filesystem::exists(broken / "data/vemo-launcher.pid"));
}

struct recordingOpener {
  bool fail = false;
  std::vector<std::string> opened;
  browserHooks hooks() {
    browserHooks h;
    h.getenv = [](std::string_view k) { return k == "DISPLAY" ? std::string(":0") : std::string(); };
    h.lookPath = [](const std::string& name) -> core::Result<std::string> { return "/usr/bin/" + name; };
    h.start = [this](const std::string&, const std::vector<std::string>& argv) -> core::Error {
      if (fail) return core::NewError("fork/exec /usr/bin/xdg-open: permission denied");
      opened.push_back(argv.back());
      return {};
    };
    return h;
  }
};

TEST(ExistingLauncherOwner, ServingStartingAndVerifying) {
  auto serving = ScriptedServer::Start();
  ASSERT_OK(serving);
  ASSERT_OK((*serving)->Route("GET /api/status", Reply::JSON(R"({"version":"0.13.0"})")));
  const std::string url = (*serving)->URL() + "/";

  recordingOpener opener;
  RecordingWriter out, err;
  EXPECT_EQ(existingLauncherOwnerExit(core::Context::Background(), url, false, out, err, opener.hooks()), 0);
  EXPECT_EQ(out.text(), "VE MO is already running; its browser page is opening.\n");
  EXPECT_EQ(opener.opened, std::vector<std::string>{url});
  EXPECT_EQ((*serving)->Calls("GET /api/status"), 1);

  recordingOpener failing;
  failing.fail = true;
  RecordingWriter out2, err2;
  EXPECT_EQ(existingLauncherOwnerExit(core::Context::Background(), url, false, out2, err2, failing.hooks()), 0);
  EXPECT_EQ(out2.text(), "VE MO is already running. Open " + url + " in your browser.\n");

  // Nothing answers yet: the other launcher is still starting.
  recordingOpener idle;
  RecordingWriter out3, err3;
  EXPECT_EQ(existingLauncherOwnerExit(core::Context::Background(), "http://127.0.0.1:1", false, out3, err3,
                                      idle.hooks()),
            0);
  EXPECT_EQ(out3.text(), "VE MO is already starting from this folder; wait a moment for its browser page.\n");
  EXPECT_TRUE(idle.opened.empty());

  // Install-verify mode refuses without asking anything.
  recordingOpener verify;
  RecordingWriter out4, err4;
  EXPECT_EQ(existingLauncherOwnerExit(core::Context::Background(), url, true, out4, err4, verify.hooks()), 1);
  EXPECT_EQ(err4.text(), "another VE MO is running — close it and re-run the installer's verification\n");
  EXPECT_EQ(out4.text(), "");
  EXPECT_TRUE(verify.opened.empty());
  EXPECT_EQ((*serving)->Calls("GET /api/status"), 2);
}

}  // namespace
}  // namespace vemo::launcher
