/*
 * Asks a running Ollama for its version and model names over HTTP, and launches a new one through
 * a guardian process. A probe makes two size-limited GETs, the second only after the first gave a
 * valid version. A start writes an ownership record, spawns the guardian and polls the record
 * until it shows the expected token, phase and process ID, then connects as owner. The connection,
 * process handle and waiter thread then move into startedProcess, whose reader thread and Stop
 * share the connection and outcome under one mutex.
 */
#include "internal/installer/ollama_start.h"

#include <re2/re2.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <tuple>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/platform/env.h"
#include "internal/platform/folders.h"
#include "internal/platform/service_process.h"

namespace vemo::installer {
namespace {

struct versionReply {
  std::string Version;
};
struct modelEntry {
  std::string Name;
};
// Optional so that a reply without "models" can be told from one with an empty list: probeOllama
// refuses the first and accepts the second.
struct tagsReply {
  std::optional<std::vector<modelEntry>> Models;
};

}  // namespace
}  // namespace vemo::installer

// Specializations must sit in a namespace enclosing core::json and precede the first decode of
// these types, so vemo::installer is closed above and reopened below.
template <>
struct vemo::core::json::Record<vemo::installer::versionReply> {
  static constexpr std::string_view Name = "versionReply";
  static auto Fields() { return std::tuple{Field("version", &vemo::installer::versionReply::Version)}; }
};
template <>
struct vemo::core::json::Record<vemo::installer::modelEntry> {
  static constexpr std::string_view Name = "modelEntry";
  static auto Fields() { return std::tuple{Field("name", &vemo::installer::modelEntry::Name)}; }
};
template <>
struct vemo::core::json::Record<vemo::installer::tagsReply> {
  static constexpr std::string_view Name = "tagsReply";
  static auto Fields() { return std::tuple{Field("models", &vemo::installer::tagsReply::Models)}; }
};

namespace vemo::installer {

bool isOllamaSemver(std::string_view value) {
  // FullMatch anchors both ends, so "v1.2.3+build" passes while "1.2" and "1.2.3 " fail. The
  // static pattern is compiled on the first call and reused.
  static const RE2 re(R"(v?[0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9A-Za-z.-]+)?)");
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), re);
}

// Decodes only after the stream has ended, so a failed transfer leaves destination untouched. The
// check for trailing data runs after destination was filled, so a caller must not use it when an
// error comes back.
template <class T>
core::Error getBoundedOllamaJSON(const httpclient::Client& client, const std::string& endpoint, size_t maximum,
                                 T& destination) {
  httpclient::Request req;
  req.URL = endpoint;
  std::string body;
  bool over = false;
  httpclient::StreamHandler handler;
  int status = 0;
  handler.OnResponse = [&](const httpclient::Response& head) -> core::Error {
    status = head.StatusCode;
    if (status < 200 || status > 299) return core::Errorf("HTTP {}", status);
    return {};
  };
  handler.OnChunk = [&](std::string_view chunk) -> core::Error {
    // Keeps at most one byte past the limit, enough to prove an overrun. With maximum 65536 and
    // 65530 bytes held, a 100-byte chunk adds 7, giving 65537 and the error; a body of exactly
    // 65536 passes. The size never exceeds maximum + 1, so the subtraction cannot wrap.
    body.append(chunk.substr(0, std::min(chunk.size(), maximum + 1 - body.size())));
    if (body.size() > maximum) {
      over = true;
      return core::Errorf("response exceeded the {}-byte safety bound", maximum);
    }
    return {};
  };
  auto resp = client.Stream(core::Context::Background(), req, handler);
  if (!resp) return resp.error();
  core::json::Decoder decoder(body);
  if (auto err = decoder.Decode(destination)) return err;
  // A second decode tells what follows the first value: end of input is the good case, a value
  // that decodes means two documents, as in "{}{}", and any other error is passed on.
  core::json::Value rest;
  core::Error trailer = decoder.Decode(rest);
  if (trailer.Is(core::json::ErrEOF)) return {};
  if (!trailer) return core::NewError("response contains a second JSON value");
  return trailer;
}

core::Result<ollamaProbe> probeOllama(const std::string& baseURL) {
  httpclient::Options o;
  o.Timeout = std::chrono::seconds(3);
  o.Proxy = httpclient::ProxyMode::None;
  o.KeepAlive = false;
  o.CheckRedirect = [](const httpclient::RedirectRequest&, std::span<const httpclient::RedirectRequest>) {
    return core::NewError("Ollama probe redirects are not allowed");
  };
  httpclient::Client client(std::move(o));
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  versionReply version;
  if (auto err = getBoundedOllamaJSON(client, base + "/api/version", 65536, version)) {
    return std::unexpected(core::Errorf("probe Ollama version: {}", err));
  }
  if (!isOllamaSemver(version.Version)) return std::unexpected(core::NewError("Ollama API returned an invalid version"));
  tagsReply tags;
  if (auto err = getBoundedOllamaJSON(client, base + "/api/tags", 2097152, tags)) {
    return std::unexpected(core::Errorf("read Ollama models: {}", err));
  }
  if (!tags.Models) return std::unexpected(core::NewError("Ollama models response is missing its models array"));
  ollamaProbe out;
  out.Version = version.Version;
  for (const modelEntry& m : *tags.Models) {
    std::string name(core::TrimSpace(m.Name));
    // Blank names and names over 512 bytes are dropped without failing the probe.
    if (!name.empty() && name.size() <= 512) out.Models.push_back(std::move(name));
  }
  return out;
}

namespace {

class startedProcess final : public ollamaStartedProcess {
 public:
  startedProcess(std::unique_ptr<platform::ServiceProcess> guardian, ollamaOwnerConnection owner,
                 core::Chan<core::Error> guardianDone, std::thread waiter, const ollamaStartOptions& options)
      : guardian_(std::move(guardian)), owner_(std::move(owner)), guardianDone_(std::move(guardianDone)),
        waiter_(std::move(waiter)), options_(options) {
    reader_ = std::thread([this] {
      core::Error outcome = readOllamaGuardianCompletion(owner_, guardianDone_, options_.CleanupTimeout);
      {
        // Closed under the lock Stop writes under, so a stop request never
        // meets a connection closed beneath it; whoever sees Done after this
        // finds the completion recorded.
        std::lock_guard lock(mu_);
        outcome_ = outcome;
        finished_ = true;
        (void)owner_.conn->Close();
      }
      // Closed after mu_ is released, so a Stop woken here can take the lock and finds the outcome
      // set. done_ has room for one value, so the send below succeeds with nobody receiving.
      completed_.Close();
      done_.TrySend(outcome);
      done_.Close();
    });
  }
  // Joins before the members go: the reader uses this object's fields and the waiter holds a raw
  // pointer to the guardian_ process. No stop is requested here, so destruction blocks until both
  // threads end by themselves.
  ~startedProcess() override {
    if (reader_.joinable()) reader_.join();
    if (waiter_.joinable()) waiter_.join();
  }

  core::Chan<core::Error> Done() const override { return done_; }

  core::Error Stop() override {
    // Concurrent callers block in call_once until the first has finished, then read the stored
    // result. A first call that timed out is not retried; later calls return the same timeout
    // error.
    std::call_once(stopOnce_, [this] { stopResult_ = stopOnceBody(); });
    return stopResult_;
  }

 private:
  // Sends the stop command under mu_, releases it, then waits for the reader. Keeping the lock
  // during the wait would block the reader just where it records the outcome. The write has a
  // deadline for the same reason, as it is made with the lock held.
  core::Error stopOnceBody() {
    {
      std::lock_guard lock(mu_);
      // Ollama already ended (or the guardian did): nothing to send.
      if (finished_) return outcome_;
      owner_.conn->SetWriteDeadline(std::chrono::steady_clock::now() + options_.CommandTimeout);
      ollamaGuardianRequest stop;
      stop.Command = "stop";
      if (auto err = writeOllamaGuardianRequest(*owner_.conn, stop)) {
        return core::Errorf("request owned Ollama stop: {}", err);
      }
    }
    auto finished = completed_.RecvFor(options_.CleanupTimeout);
    // No value is ever sent on completed_, so a good wait also ends in an error, the one for a
    // closed channel. ErrChanEmpty alone means that time ran out.
    if (!finished && finished.error().Is(core::ErrChanEmpty)) {
      return core::Errorf("Ollama ownership guardian did not finish within {}", core::Duration(options_.CleanupTimeout).String());
    }
    std::lock_guard lock(mu_);
    return outcome_;
  }

  std::unique_ptr<platform::ServiceProcess> guardian_;
  ollamaOwnerConnection owner_;
  core::Chan<core::Error> guardianDone_;
  std::thread waiter_;
  ollamaStartOptions options_;
  core::Chan<core::Error> done_{1};
  core::Chan<bool> completed_{0};
  std::mutex mu_;  // guards outcome_, finished_ and writes on owner_.conn
  core::Error outcome_;
  bool finished_ = false;
  std::once_flag stopOnce_;
  core::Error stopResult_;
  std::thread reader_;
};

}  // namespace

core::Result<std::shared_ptr<ollamaStartedProcess>> startOllama(const std::string& rawTarget, const std::string& path,
                                                               const std::string& host,
                                                               const ollamaStartOptions& options) {
  const std::string target = core::filepath::Clean(rawTarget);
  if (auto err = validateOllamaGuardianInputs(target, path, host)) return std::unexpected(err);
  auto token = newOllamaGuardianCapability();
  if (!token) return std::unexpected(core::Errorf("create Ollama ownership capability: {}", token.error()));
  ollamaOwnershipRecord record;
  record.Schema = ollamaOwnershipRecordSchema;
  record.Token = *token;
  record.Target = target;
  record.Executable = path;
  record.Host = host;
  record.Phase = "intent";
  // Must precede the spawn: the loop below waits for this record to move on from "intent".
  if (auto err = createOllamaOwnershipRecord(record)) {
    return std::unexpected(core::Errorf("publish Ollama ownership intent: {}", err));
  }
  auto removeIntent = [&](core::Error err) {
    return core::Join(err, removeOllamaOwnershipRecord(target, record.Token));
  };
  std::string self = options.GuardianExecutable;
  if (self.empty()) {
    auto exe = platform::Executable();
    if (!exe) return std::unexpected(removeIntent(core::Errorf("locate installer for Ollama ownership guardian: {}", exe.error())));
    self = *exe;
  }
  platform::ServiceCommand cmd;
  cmd.Path = self;
  cmd.Args = {self};
  for (const std::string& a : options.GuardianArgs) cmd.Args.push_back(a);
  std::vector<std::string> env = platform::Environ();
  for (const std::string& e : options.GuardianEnv) env.push_back(e);
  cmd.Env = ollamaGuardianProcessEnvironment(env, record);
  cmd.Env->push_back(std::string(ollamaGuardianStarterEnv) + "=" + std::to_string(::getpid()));
  auto guardian = platform::ServiceProcess::Start(cmd);
  if (!guardian) return std::unexpected(removeIntent(core::Errorf("start Ollama ownership guardian: {}", guardian.error())));

  core::Chan<core::Error> guardianDone(1);
  // The raw pointer stays valid when the unique_ptr later moves into startedProcess, since the
  // process object itself does not move.
  platform::ServiceProcess* g = guardian->get();
  std::thread waiter([g, guardianDone] {
    guardianDone.TrySend(g->Wait());
    guardianDone.Close();
  });
  // Waits for the guardian to exit and does not kill it. Without the join a joinable std::thread
  // would be destroyed, which terminates the program.
  auto abandon = [&](core::Error err) -> core::Result<std::shared_ptr<ollamaStartedProcess>> {
    waiter.join();
    return std::unexpected(err);
  };
  const pid_t guardianPID = g->Pid();
  // Has no time limit of its own: the loop ends when the record cannot be read, when the expected
  // state appears or when the guardian exits.
  for (;;) {
    auto current = readOllamaOwnershipRecord(target);
    if (current.err) {
      // The guardian ends by its own bounds; its waiter is joined then.
      return abandon(core::Errorf("read Ollama ownership guardian state: {}", current.err));
    }
    // Token, phase and process ID must all match in one read, so a record belonging to another
    // start is not taken for this one.
    if (current.exists && constantTimeStringEqual(current.record.Token, record.Token) &&
        current.record.Phase == "awaiting-owner" && current.record.GuardianPID == guardianPID) {
      auto owner = connectOllamaGuardianOwner(current.record, options.CommandTimeout);
      if (!owner) {
        core::Error err = owner.error();
        if (!waitForOllamaOwnershipRecordRemoval(target, options.RecordRemovalWait)) {
          err = core::Join(err, core::NewError("ownership state remained after failed guardian authentication"));
        }
        return abandon(core::Errorf("authenticate Ollama ownership guardian: {}", err));
      }
      return std::shared_ptr<ollamaStartedProcess>(
          new startedProcess(std::move(*guardian), std::move(*owner), guardianDone, std::move(waiter), options));
    }
    // The waiter sends and then closes, so either a value or a closed channel means the guardian
    // is gone. Even an exit without an error fails the start, since ownership was not accepted.
    if (auto exited = guardianDone.TryRecv(); exited || exited.error().Is(core::ErrChanClosed)) {
      core::Error outcome = exited ? *exited : core::Error();
      if (!outcome) outcome = core::NewError("guardian exited without publishing ownership");
      return abandon(core::Errorf("Ollama ownership guardian exited before accepting ownership: {}",
                                  core::Join(outcome, removeOllamaOwnershipRecord(target, record.Token))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vemo::installer
