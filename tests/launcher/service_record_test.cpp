// The service ownership record's bytes and their parsing.
#include "internal/launcher/service_record.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::launcher {
namespace {

TEST(LauncherServiceRecord, MarshalParsesBackToTheSameValues) {
  const launcherServiceRecord r{4242, "/opt/vemo/bin/qdrant", "linux-start-123456", "qdrant-loopback-telemetry-off-v1"};
  const std::string raw = r.marshal();
  EXPECT_EQ(raw,
            "VEMO_PROCESS_V1\npid=4242\nexecutable=/opt/vemo/bin/qdrant\nstarted=linux-start-123456\n"
            "profile=qdrant-loopback-telemetry-off-v1\n");
  auto back = parseLauncherServiceRecord(raw);
  ASSERT_OK(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->marshal(), raw);
}

TEST(LauncherServiceRecord, ParsingRulesInOrder) {
  const std::string pid = "pid=42\n", exe = "executable=/a/b\n", started = "started=linux-start-1\n",
                    profile = "profile=p\n";
  const std::string head = "VEMO_PROCESS_V1\n";
  struct Case {
    std::string name, raw, want;
  };
  const Case cases[] = {
      {"fields in another order", head + profile + started + exe + pid, ""},
      {"no final line feed", head + pid + exe + started + "profile=p", ""},
      {"value holding '='", head + pid + exe + started + "profile=a=b\n", ""},
      {"carriage returns", "VEMO_PROCESS_V1\r\npid=42\r\nexecutable=/a/b\r\nstarted=s\r\nprofile=p\r\n",
       "unsupported or malformed service ownership record"},
      {"a second final line feed", head + pid + exe + started + profile + "\n",
       "unsupported or malformed service ownership record"},
      {"other header", "VEMO_PROCESS_V2\n" + pid + exe + started + profile,
       "unsupported or malformed service ownership record"},
      {"legacy form", "4242\n", "unsupported or malformed service ownership record"},
      {"four lines", head + pid + exe + started, "unsupported or malformed service ownership record"},
      {"repeated key", head + pid + pid + exe + started, "malformed service ownership fields"},
      {"unknown key", head + pid + exe + started + "owner=x\n", "malformed service ownership fields"},
      {"no equals sign", head + pid + exe + started + "profile\n", "malformed service ownership fields"},
      {"empty value", head + pid + exe + started + "profile=\n", "malformed service ownership fields"},
      {"pid 1", head + "pid=1\n" + exe + started + profile, "invalid service PID"},
      {"pid with sign", head + "pid=+42\n" + exe + started + profile, "invalid service PID"},
      {"pid not decimal", head + "pid=0x2a\n" + exe + started + profile, "invalid service PID"},
      {"pid too large", head + "pid=99999999999999999999\n" + exe + started + profile, "invalid service PID"},
      {"relative executable", head + pid + "executable=bin/qdrant\n" + started + profile, "invalid service executable"},
      {"trailing separator", head + pid + "executable=/a/b/\n" + started + profile, "invalid service executable"},
      {"carriage return in a value", head + pid + exe + started + "profile=p\r\n", "invalid service ownership fields"},
      {"uncleaned executable", head + pid + "executable=/a/../b\n" + started + profile, "invalid service executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLauncherServiceRecord(c.raw);
    if (c.want.empty()) {
      EXPECT_OK(got);
    } else {
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace vemo::launcher
