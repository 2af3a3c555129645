// Child processes for the launcher's process tests: a program run to its
// end with its output captured (optionally as another user, for the
// permission cases when the tests run as root), and a started child whose
// standard input and output the test drives line by line.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vemo::launchertest {

struct ChildRun {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

// The user id nobody has on Debian; the permission cases run as it.
inline constexpr uid_t kNobody = 65534;

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
  int err = -1;  // the child's standard error
  bool reaped = false;  // finish (or a childGuard) waited for it
};

// Starts argv[0] with argv and env ("KEY=value"; the current environment
// when nullopt), in dir when not empty, as uid (and its group) when given.
inline Child startChild(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = {},
                        const std::string& dir = "", std::optional<uid_t> uid = {}) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> envs;
  if (env) {
    envs = *env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  }
  std::vector<char*> av, ev;
  std::vector<std::string> args = argv;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(125);
    if (uid) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0) {
        ::_exit(124);
      }
    }
    ::execve(av[0], av.data(), ev.data());
    // Why the start failed, on the child's error output (only
    // async-signal-safe calls here): "exec failed: errno N".
    char why[32] = "exec failed: errno ";
    size_t at = 19;
    char digits[8];
    size_t n = 0;
    for (int e = errno; (e != 0 || n == 0) && n < sizeof digits; e /= 10) digits[n++] = static_cast<char>('0' + e % 10);
    while (n > 0) why[at++] = digits[--n];
    why[at++] = '\n';
    (void)!::write(2, why, at);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

// Reads from fd until a line break arrives, the writer closes it or the
// time passes; the line without its break, or nullopt. The default bound
// only ends a test whose child hangs: a child that dies closes its end at
// once, and a loaded machine (or a sanitizer) can take many seconds to start
// one that loads its storage.
inline std::optional<std::string> readLine(int fd, std::chrono::milliseconds within = std::chrono::minutes(2)) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Waits for the child and reads what is left of its output.
inline ChildRun finish(Child& c) {
  ChildRun r;
  if (c.in >= 0) ::close(c.in);
  c.in = -1;
  pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  c.reaped = true;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// Ends a started child on every way out of a test that did not finish it
// (a failed assertion returns early): its standard input closed and
// SIGTERM, so that a vemo stops the services it started, SIGKILL when it
// has not ended within 30 s, then the child is reaped and its pipes closed.
class childGuard {
 public:
  explicit childGuard(Child& c) : c_(c) {}
  childGuard(const childGuard&) = delete;
  childGuard& operator=(const childGuard&) = delete;
  ~childGuard() {
    if (c_.pid <= 0 || c_.reaped) return;
    if (c_.in >= 0) ::close(c_.in);
    c_.in = -1;
    ::kill(c_.pid, SIGTERM);
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const pid_t done = ::waitpid(c_.pid, nullptr, WNOHANG);
      if (done == c_.pid || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= killAt) {
        ::kill(c_.pid, SIGKILL);
        while (::waitpid(c_.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      ::usleep(20000);
    }
    c_.reaped = true;
    for (int* fd : {&c_.in, &c_.out, &c_.err}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  Child& c_;
};

inline ChildRun runChild(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = {},
                         const std::string& dir = "", std::optional<uid_t> uid = {}) {
  Child c = startChild(argv, env, dir, uid);
  return finish(c);
}

}  // namespace vemo::launchertest
