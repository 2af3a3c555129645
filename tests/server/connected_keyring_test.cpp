// The remembered key in a real keyring: gnome-keyring-daemon (secrets
// component, unlocked) inside its own dbus-run-session, with HOME in a
// temporary folder, runs the SecretServiceHelper body in a child process.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/encoding.h"
#include "internal/core/strings.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/server/connected_session.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::server {
namespace {

constexpr std::string_view kConnectedKeyringKey = "sk-keyring-test-0123456789";

TEST(ConnectedKeyring, NoSessionBusMeansNoServiceAtOnce) {
  auto saved = platform::LookupEnv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto p = platform::NewServiceSecretProtector(std::chrono::seconds(5));
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  EXPECT_ERR(p);
}

TEST(ConnectedKeyring, RememberedKeyLivesInTheKeyring) {
  auto runSession = platform::LookPath("dbus-run-session");
  auto daemon = platform::LookPath("gnome-keyring-daemon");
  if (!runSession || !daemon) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  vemo::testing::TempDir home;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  platform::Command cmd;
  cmd.Path = *runSession;
  cmd.Args = {*runSession,
              "--",
              "sh",
              "-c",
              // The unlocked daemon may claim the secrets name on the bus
              // after --unlock returns: a helper asking before that would
              // have the bus start a second, locked daemon.
              "printf 'vemo-test' | \"$1\" --unlock --components=secrets >/dev/null 2>&1 || exit 1; i=0; "
              "while [ $i -lt 300 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus "
              "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
              "| grep -q 'boolean true'; do sleep 0.1; i=$((i + 1)); done; "
              "exec \"$2\" --gtest_filter=SecretServiceHelper.*",
              "sh",
              *daemon,
              self};
  cmd.Env = std::vector<std::string>{"HOME=" + home.path(), "XDG_DATA_HOME=" + home.path() + "/data",
                                     "XDG_CONFIG_HOME=" + home.path() + "/config", "PATH=" + platform::Getenv("PATH"),
                                     "VEMO_KEYRING_DATA=" + home.path() + "/vemo"};
  // A sanitizer build's child keeps the sanitizer's settings (suppressions).
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (auto v = platform::LookupEnv(name)) cmd.Env->push_back(std::string(name) + "=" + *v);
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  core::CancelScope scope(cancel);
  auto r = platform::Run(ctx, cmd);
  EXPECT_OK(r.Err) << r.Stdout << r.Stderr;
  EXPECT_TRUE(core::Contains(r.Stdout, "[  PASSED  ] 1 test")) << r.Stdout << r.Stderr;
  // The key reached no file of the folder but the keyring's own store.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file() || e.path().string().find("/keyrings/") != std::string::npos) continue;
    auto data = platform::ReadFile(e.path().string());
    if (data) {
      EXPECT_EQ(data->find(kConnectedKeyringKey), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(r.Stdout.find(kConnectedKeyringKey), std::string::npos);
  EXPECT_EQ(r.Stderr.find(kConnectedKeyringKey), std::string::npos);
}

// Runs only inside the session the test above starts.
TEST(SecretServiceHelper, SessionRemembersThroughTheKeyring) {
  if (platform::Getenv("VEMO_KEYRING_DATA").empty()) GTEST_SKIP() << "runs inside ConnectedKeyring's session only";
  auto service = platform::NewServiceSecretProtector(std::chrono::seconds(10));
  ASSERT_OK(service);
  std::string data = platform::Getenv("VEMO_KEYRING_DATA");
  ASSERT_FALSE(data.empty());
  ASSERT_OK(platform::MkdirAll(data, 0700));
  auto open = [&] {
    auto s = std::make_unique<connectedSession>();
    s->protector = *service;
    s->UseStore(data);
    return s;
  };
  auto s = open();
  ASSERT_OK(s->ConfigureRemember(kConnectedKeyringKey, "gpt-4o"));
  auto raw = platform::ReadFile(data + "/connected.json");
  ASSERT_OK(raw);
  EXPECT_EQ(raw->find(kConnectedKeyringKey), std::string::npos);
  connectedStore st;
  ASSERT_OK(core::json::Unmarshal(*raw, st));
  auto ref = core::Base64StdEncoding.DecodeString(st.Key);
  ASSERT_OK(ref);
  EXPECT_TRUE(ref->starts_with(platform::kServiceSecretTag)) << *ref;
  auto opened = (*service)->Unprotect(*ref);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, kConnectedKeyringKey);

  EXPECT_TRUE(open()->Status().Remembered);
  // Forget deletes the item too: the reference no longer opens.
  open()->Forget();
  EXPECT_ERR((*service)->Unprotect(*ref));
  EXPECT_FALSE(platform::Stat(data + "/connected.json").has_value());

  // A this-run-only set-up withdraws the remembered item as well.
  ASSERT_OK(s->ConfigureRemember(kConnectedKeyringKey, "gpt-4o"));
  raw = platform::ReadFile(data + "/connected.json");
  ASSERT_OK(core::json::Unmarshal(*raw, st));
  ref = core::Base64StdEncoding.DecodeString(st.Key);
  ASSERT_OK(s->Configure(kConnectedKeyringKey, "gpt-4o"));
  EXPECT_ERR((*service)->Unprotect(*ref));

  // A reference whose item is gone leaves the session unconfigured and the
  // file untouched.
  ASSERT_OK(s->ConfigureRemember(kConnectedKeyringKey, "gpt-4o"));
  raw = platform::ReadFile(data + "/connected.json");
  ASSERT_OK(core::json::Unmarshal(*raw, st));
  ref = core::Base64StdEncoding.DecodeString(st.Key);
  (*service)->Discard(*ref);
  EXPECT_FALSE(open()->Status().Configured);
  EXPECT_EQ(*platform::ReadFile(data + "/connected.json"), *raw);
}

}  // namespace
}  // namespace vemo::server
