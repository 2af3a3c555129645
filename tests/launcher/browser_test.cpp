// The readiness probe, the opener and the browser task.
#include "internal/launcher/browser.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/platform/file.h"
#include "tests/launcher/recording_writer.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace vemo::launcher {
namespace {

using demo::Reply;
using demo::ScriptedServer;

// A loopback listener that accepts connections and never answers.
class silentListener {
 public:
  silentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~silentListener() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Hooks that record what would be started instead of starting it.
struct fakeOpener {
  std::map<std::string, std::string, std::less<>> env{{"DISPLAY", ":0"}};
  bool found = true;
  bool terminal = false;
  std::vector<std::vector<std::string>> started;
  browserHooks hooks() {
    browserHooks h;
    h.getenv = [this](std::string_view k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    h.lookPath = [this](const std::string& name) -> core::Result<std::string> {
      if (!found) return std::unexpected(core::NewError("exec: \"" + name + "\": executable file not found in $PATH"));
      return "/usr/bin/" + name;
    };
    h.start = [this](const std::string&, const std::vector<std::string>& argv) {
      started.push_back(argv);
      return core::Error();
    };
    h.inTerminal = [this] { return terminal; };
    return h;
  }
};

TEST(HealthyURL, AnsweringServersCountUpTo499) {
  auto server = ScriptedServer::Start();
  ASSERT_OK(server);
  ASSERT_OK((*server)->Route("GET /ok", Reply::Text("ok")));
  ASSERT_OK((*server)->Route("GET /unauthorized", Reply::Text("no", 401)));
  ASSERT_OK((*server)->Route("GET /busy", Reply::Text("wait", 503)));
  ASSERT_OK((*server)->Route("GET /huge", Reply::Text(std::string(8 << 20, 'x'))));
  // A page whose header arrives and whose body then stops: the probe
  // answers on the status line, so it counts the page long before the body
  // (or the probe's own time out) could end.
  Reply endless = Reply::Text("xx");
  endless.Injected.SlowBodyChunk = 1;
  endless.Injected.SlowBodyInterval = std::chrono::hours(1);
  ASSERT_OK((*server)->Route("GET /endless", endless));
  const std::string base = (*server)->URL();
  const core::Context ctx;
  // What is checked here is the verdict, not the time: the time out is
  // generous so that a loaded machine cannot turn an answer into a miss
  // (the time out itself is checked below, against a silent listener).
  const core::Duration probe = 60 * core::Second;
  EXPECT_TRUE(healthyURL(ctx, base + "/ok", probe));
  EXPECT_TRUE(healthyURL(ctx, base + "/missing", probe));  // 404
  EXPECT_TRUE(healthyURL(ctx, base + "/unauthorized", probe));
  EXPECT_FALSE(healthyURL(ctx, base + "/busy", probe));
  EXPECT_TRUE(healthyURL(ctx, base + "/huge", probe));
  EXPECT_FALSE(healthyURL(ctx, "http://127.0.0.1:bad/", probe));
  auto [done, cancel] = core::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(healthyURL(done, base + "/ok", probe));
  // Within a short time out only because the body is never waited for.
  EXPECT_TRUE(healthyURL(ctx, base + "/endless", 10 * core::Second));
}

TEST(HealthyURL, AnUnreachablePageIsGivenUpAtTheTimeOut) {
  silentListener silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(healthyURL(core::Context(), silent.URL() + "/", 150 * core::Millisecond));
  const auto took = std::chrono::steady_clock::now() - start;
  // A listener that never answers holds a probe without a time out for
  // good; the bound leaves a loaded machine seconds.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The task's own pacing: a probe of one second and a pause of 200 ms, so
  // two probes of a page that cannot be reached are at most 1.2 s apart.
  browserTaskTiming timing;
  EXPECT_LE(timing.probeTimeout + timing.retryPause, 1200 * core::Millisecond);
}

TEST(BrowserInvocation, OnlyAbsoluteWebAddressesWithADisplay) {
  fakeOpener f;
  auto cmd = browserInvocation("http://127.0.0.1:8080", f.hooks());
  ASSERT_OK(cmd);
  EXPECT_EQ(cmd->program, "/usr/bin/xdg-open");
  EXPECT_EQ(cmd->args, std::vector<std::string>{"http://127.0.0.1:8080"});
  // Written back from its parsed form.
  auto spaced = browserInvocation("https://ollama.example/download/a b", f.hooks());
  ASSERT_OK(spaced);
  EXPECT_EQ(spaced->args[0], "https://ollama.example/download/a%20b");
  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "/local/path", "-h", "http:opaque",
                          "--help=http://x", "http://"}) {
    auto r = browserInvocation(bad, f.hooks());
    ASSERT_ERR(r) << bad;
    EXPECT_EQ(r.error().message(), "refusing to open " + core::Quote(bad) + ": not an absolute http or https address");
  }
  f.env = {{"WAYLAND_DISPLAY", "wayland-0"}};
  EXPECT_OK(browserInvocation("http://127.0.0.1:1", f.hooks()));
  f.env = {{"DISPLAY", "  "}};
  EXPECT_ERR_IS(browserInvocation("http://127.0.0.1:1", f.hooks()), errNoGraphicalSession);
  f.env = {{"DISPLAY", ":0"}};
  f.found = false;
  EXPECT_ERR(browserInvocation("http://127.0.0.1:1", f.hooks()));
}

TEST(OpenBrowserWhenReady, WaitsWhileBusyThenOpensAndSignals) {
  auto server = ScriptedServer::Start();
  ASSERT_OK(server);
  // Busy twice, then up (a 404 is a page that answers) for every later
  // call. The probe's time-out is far beyond a loopback answer, so each
  // call is one probe however busy the machine.
  std::atomic<int> calls{0};
  ASSERT_OK((*server)->Route("GET /", [&](const demo::RecordedRequest&) {
    return ++calls <= 2 ? Reply::Text("starting", 503) : Reply::Text("not found", 404);
  }));
  fakeOpener f;
  launchertest::RecordingWriter out;
  int opened = 0;
  const std::string appURL = (*server)->URL() + "//";
  openBrowserWhenReadyAndSignal(core::Context(), appURL, out, [&] { ++opened; }, f.hooks(),
                                {10 * core::Second, 5 * core::Millisecond});
  EXPECT_EQ((*server)->Calls("GET /"), 3);
  // The probe uses one final slash; the browser gets the address as configured.
  for (const auto& r : (*server)->Requests()) EXPECT_EQ(r.Path, "/");
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0], (std::vector<std::string>{"/usr/bin/xdg-open", appURL}));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(out.text(), "VE MO opened at " + appURL + "\nUse the power control inside VE MO to stop it.\n");
}

TEST(OpenBrowserWhenReady, WithoutAnOpenerAsksThePersonToOpenTheAddressAndStillSignals) {
  auto server = ScriptedServer::Start();
  ASSERT_OK(server);
  ASSERT_OK((*server)->Route("GET /", Reply::Text("ok")));
  for (bool noDisplay : {false, true}) {
    fakeOpener f;
    if (noDisplay) f.env.clear();
    else f.found = false;
    launchertest::RecordingWriter out;
    int opened = 0;
    openBrowserWhenReadyAndSignal(core::Context(), (*server)->URL(), out, [&] { ++opened; }, f.hooks());
    EXPECT_TRUE(f.started.empty());
    EXPECT_EQ(opened, 1);
    // No claim that the page is open.
    EXPECT_EQ(out.text(),
              "Open " + (*server)->URL() + " in your browser.\nUse the power control inside VE MO to stop it.\n");
  }
}

TEST(OpenBrowserWhenReady, InATerminalCtrlCIsNamedBesideThePowerControl) {
  auto server = ScriptedServer::Start();
  ASSERT_OK(server);
  ASSERT_OK((*server)->Route("GET /", Reply::Text("ok")));
  for (bool display : {true, false}) {
    fakeOpener f;
    f.terminal = true;
    if (!display) f.env.clear();
    launchertest::RecordingWriter out;
    openBrowserWhenReadyAndSignal(core::Context(), (*server)->URL(), out, nullptr, f.hooks());
    const std::string first =
        display ? "VE MO opened at " + (*server)->URL() : "Open " + (*server)->URL() + " in your browser.";
    EXPECT_EQ(out.text(), first + "\nPress Ctrl+C here or use the power control inside VE MO to stop it.\n");
  }
}

TEST(OpenBrowserWhenReady, EndsSilentlyWhenTheCycleEndsFirst) {
  silentListener silent;
  fakeOpener f;
  launchertest::RecordingWriter out;
  int opened = 0;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  openBrowserWhenReadyAndSignal(ctx, silent.URL(), out, [&] { ++opened; }, f.hooks(),
                                {core::Second, 20 * core::Millisecond});
  stopper.join();
  EXPECT_TRUE(f.started.empty());
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(out.text(), "");
}

// The host's opener: a fake xdg-open first on PATH records its arguments
// and how it was started.
TEST(OpenBrowserURL, StartsXdgOpenFromPathWithoutAShell) {
  testing::TempDir dir;
  const std::string record = dir / "args";
  dir.Write("bin/xdg-open",
            "#!/bin/sh\n"
            "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
            "awk '{print $6}' /proc/$$/stat; echo $$; } > " + record + ".tmp\n"
            "mv " + record + ".tmp " + record + "\n",
            0755);
  testsupport::ScopedEnv path("PATH", (dir / "bin:/usr/bin:/bin").c_str());
  testsupport::ScopedEnv display("DISPLAY", ":99");
  const std::string target = "http://127.0.0.1:8080/?q=a;b&c=$(touch " + (dir / "pwned") + ")";
  ASSERT_OK(openBrowserURL(target, defaultBrowserHooks()));
  browserReapers().Wait();
  auto got = platform::ReadFile(record);
  ASSERT_OK(got);
  const std::vector<std::string_view> lines = core::Split(*got, "\n");
  ASSERT_GE(lines.size(), 3u) << *got;
  EXPECT_EQ(lines[0], target);
  // Its own session: the session id is its own process id.
  EXPECT_EQ(lines[1], lines[2]);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

}  // namespace
}  // namespace vemo::launcher
