// A kill harness for crash tests: the test program starts itself again as a
// child process that runs one registered piece of work instead of the tests,
// and the child is ended with SIGKILL at a chosen point (by the parent while
// the child waits on a stalled stand-in request, or by the child itself at a
// hooked step). The child is a fresh process (fork and exec), so it inherits
// no lock or thread of the parent.
//
//   // At namespace scope in the test file:
//   const bool kRegistered = testsupport::RegisterKillChild("rebuild", [](std::string_view arg) { ... });
//   // In a test:
//   pid_t pid = testsupport::StartKillChild("rebuild", "<arg>");
//   ... ::kill(pid, SIGKILL) or let the child kill itself ...
//   EXPECT_TRUE(testsupport::EndedBySIGKILL(pid));
//
// Registration happens during static initialisation; the rest from one test
// thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/folders.h"

namespace vemo::testsupport {

inline constexpr const char* kKillChildEnv = "VEMO_TEST_KILL_CHILD";

namespace detail {

inline std::map<std::string, std::function<void(std::string_view)>>& killChildren() {
  static std::map<std::string, std::function<void(std::string_view)>> m;
  return m;
}

// Runs before any test (after static initialisation): in a child, the
// registered work, then the process ends; otherwise nothing.
class killChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* spec = std::getenv(kKillChildEnv);
    if (spec == nullptr) return;
    const std::string_view s(spec);
    const size_t colon = s.find(':');
    auto it = killChildren().find(std::string(s.substr(0, colon)));
    if (it == killChildren().end()) ::_exit(126);
    it->second(colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1));
    ::_exit(0);
  }
};

}  // namespace detail

// Registers work to run in a child started as name; returns true.
inline bool RegisterKillChild(const std::string& name, std::function<void(std::string_view arg)> work) {
  static const bool environment = [] {
    ::testing::AddGlobalTestEnvironment(new detail::killChildEnvironment);
    return true;
  }();
  (void)environment;
  detail::killChildren()[name] = std::move(work);
  return true;
}

// Starts this program as the child name with arg (no spaces needed; any
// text without a NUL). Its standard output is discarded. -1 on failure.
inline pid_t StartKillChild(const std::string& name, const std::string& arg) {
  auto self = platform::Executable();
  if (!self) return -1;
  // One test that exists, so that gtest sets the environments up; the child
  // ends before running it.
  const ::testing::TestInfo* any = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {
      *self, std::string("--gtest_filter=") + (any ? any->test_suite_name() : "*") + "." + (any ? any->name() : "*")};
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kKillChildEnv) + "=" + name + ":" + arg);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the child; true when SIGKILL ended it.
inline bool EndedBySIGKILL(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace vemo::testsupport
