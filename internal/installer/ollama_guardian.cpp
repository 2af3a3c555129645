/*
 * Runs a guardian process that starts an Ollama server for an installer and ends it when the
 * installer asks or its connection goes away. The guardian half publishes its loopback address in
 * an ownership record, accepts one owner, starts the server and then waits for whichever comes
 * first, the child's exit or the owner's request. The owner half dials the recorded address,
 * proves knowledge of the shared token, checks the guardian's proof in turn and later reads one
 * completion message. Both halves exchange JSON lines over that connection. The record's phase
 * must be written before the step it announces, and the record is removed after the child's end
 * has been persisted.
 */
#include "internal/installer/ollama_guardian.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/installer/paths.h"
#include "internal/platform/env.h"
#include "internal/platform/service_process.h"
#include "internal/platform/socket_owner.h"

// These keys are the wire format between installer and guardian, so both sides must agree on them.
// The opening request leaves out server_nonce and proof, which are known only after the challenge.
template <>
struct vemo::core::json::Record<vemo::installer::ollamaGuardianRequest> {
  static constexpr std::string_view Name = "ollamaGuardianRequest";
  static auto Fields() {
    using R = vemo::installer::ollamaGuardianRequest;
    return std::tuple{Field("command", &R::Command), Field("client_nonce", &R::ClientNonce, OmitEmpty),
                      Field("server_nonce", &R::ServerNonce, OmitEmpty), Field("proof", &R::Proof, OmitEmpty)};
  }
};

template <>
struct vemo::core::json::Record<vemo::installer::ollamaGuardianResponse> {
  static constexpr std::string_view Name = "ollamaGuardianResponse";
  static auto Fields() {
    using R = vemo::installer::ollamaGuardianResponse;
    return std::tuple{Field("status", &R::Status), Field("error", &R::Error, OmitEmpty),
                      Field("server_nonce", &R::ServerNonce, OmitEmpty), Field("proof", &R::Proof, OmitEmpty)};
  }
};

namespace vemo::installer {

namespace {
using Clock = std::chrono::steady_clock;
// Each budget covers a reader's whole life, not one message. On the guardian side both handshake
// requests must fit in 4096 bytes together; the owner's reader also has to carry the challenge,
// the start reply and the completion.
constexpr size_t guardianReadBudget = 4096;
constexpr size_t ownerReadBudget = 16384;

// With no '=' in the entry, find gives npos and substr returns the entire entry, so a bare "FOO"
// is named "FOO".
std::string envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return std::string(entry.substr(0, eq));
}

// The trailing underscore in the prefix keeps unrelated names out: a name ending in GUARDIAN_TOKEN
// matches, while one ending in GUARDIANX does not.
bool isGuardianVariable(std::string_view name) {
  return name == "VEMO_INTERNAL_OLLAMA_GUARDIAN" || name.starts_with("VEMO_INTERNAL_OLLAMA_GUARDIAN_");
}

std::string oneLine(const core::Error& err) { return cleanDiagnostic(err.message()); }

}  // namespace

// The cause is kept in the typed value, in the text and in the list of wrapped errors, so a caller
// can tell a dead guardian from other setup failures without losing the reason.
core::Error newOllamaGuardianLivenessError(const core::Error& cause) {
  return core::NewTypedError(ollamaGuardianLivenessError{cause},
                             "installer-started Ollama ownership guardian stopped during setup: " + cause.message(), {cause});
}

// Just the exact value "1" selects guardian mode; "true", "0" and an unset variable do not.
bool ollamaGuardianModeRequested() {
  auto v = platform::LookupEnv("VEMO_INTERNAL_OLLAMA_GUARDIAN");
  return v && *v == "1";
}

// The decoder's callback captures this and conn_ points at the caller's connection, so a reader
// must stay at its address and must not outlive the connection. That is why ollamaOwnerConnection
// holds both behind pointers: the owner can be moved while they stay put.
ollamaChannelReader::ollamaChannelReader(platform::TCPConn& conn, size_t budget)
    : conn_(&conn), left_(budget), decoder_([this](char* buf, size_t size) -> core::Result<size_t> {
        // A spent budget ends the input with zero bytes instead of an error. With 100 bytes left
        // and an 8192-byte buffer, the next read asks for 100, and once those have arrived the
        // following call lands here.
        if (left_ == 0) return size_t{0};
        auto n = conn_->Read(std::span<char>(buf, std::min(size, left_)));
        if (!n) return std::unexpected(n.error());
        left_ -= *n;
        return *n;
      }) {}

core::Error ollamaChannelReader::Read(ollamaGuardianRequest& into) { return decoder_.Decode(into); }
core::Error ollamaChannelReader::Read(ollamaGuardianResponse& into) { return decoder_.Decode(into); }

// Sets a fresh write deadline for each response, so a peer that stops reading cannot hold the
// guardian for longer than the timeout, even after the handshake deadlines were cleared.
core::Error writeOllamaGuardianResponse(platform::TCPConn& conn, const ollamaGuardianResponse& response,
                                        std::chrono::milliseconds timeout) {
  conn.SetWriteDeadline(Clock::now() + timeout);
  auto bytes = core::json::Marshal(response);
  if (!bytes) return bytes.error();
  return conn.Write(*bytes + "\n");
}

// Sets no deadline of its own; connectOllamaGuardianOwner puts one on the connection before its
// first request.
core::Error writeOllamaGuardianRequest(platform::TCPConn& conn, const ollamaGuardianRequest& request) {
  auto bytes = core::json::Marshal(request);
  if (!bytes) return bytes.error();
  return conn.Write(*bytes + "\n");
}

// Guardian side of a mutual challenge and response. The owner sends a nonce, the guardian answers
// with its own nonce and a proof over both, and the owner must return a proof over the same pair.
// The token feeds the proofs but is not a field of any message.
core::Error authenticateOllamaGuardianOwner(platform::TCPConn& conn, const std::string& token,
                                            std::chrono::milliseconds timeout) {
  conn.SetDeadline(Clock::now() + timeout);
  ollamaChannelReader reader(conn, guardianReadBudget);
  ollamaGuardianRequest first;
  if (auto err = reader.Read(first)) return err;
  if (first.Command != "start") return core::Errorf("unexpected initial owner command {}", core::Quote(first.Command));
  if (auto n = decodeOllamaGuardianCapability(first.ClientNonce); !n) return core::Errorf("invalid owner nonce: {}", n.error());
  auto serverNonce = newOllamaGuardianCapability();
  if (!serverNonce) return serverNonce.error();
  // The role word "server" or "client" goes into the proof, so the guardian's own proof cannot
  // simply be echoed back as the owner's.
  auto proof = ollamaGuardianProof(token, "server", first.Command, first.ClientNonce, *serverNonce);
  if (!proof) return proof.error();
  ollamaGuardianResponse challenge;
  challenge.Status = "challenge";
  challenge.ServerNonce = *serverNonce;
  challenge.Proof = *proof;
  if (auto err = writeOllamaGuardianResponse(conn, challenge, timeout)) return err;
  ollamaGuardianRequest second;
  if (auto err = reader.Read(second)) return err;
  // The second request must repeat the command and both nonces unchanged, which ties the proof to
  // this handshake and not to an earlier one.
  if (second.Command != first.Command || !constantTimeStringEqual(second.ClientNonce, first.ClientNonce) ||
      !constantTimeStringEqual(second.ServerNonce, *serverNonce)) {
    return core::NewError("Ollama owner proof changed the authenticated handshake");
  }
  auto want = ollamaGuardianProof(token, "client", second.Command, second.ClientNonce, second.ServerNonce);
  if (!want) return want.error();
  if (!constantTimeStringEqual(second.Proof, *want)) return core::NewError("Ollama owner proof was not authenticated");
  return {};
}

// Owner side of the handshake in authenticateOllamaGuardianOwner. It returns a connection only
// after the guardian has reported "started"; on any failure after dialling, the connection is
// closed first. The caller needs the record as the guardian published it, since Control holds the
// address to dial.
core::Result<ollamaOwnerConnection> connectOllamaGuardianOwner(const ollamaOwnershipRecord& record,
                                                               std::chrono::milliseconds timeout) {
  auto dialled = platform::DialTCP(record.Control, timeout);
  if (!dialled) return std::unexpected(dialled.error());
  ollamaOwnerConnection owner;
  owner.conn = std::make_unique<platform::TCPConn>(std::move(*dialled));
  auto fail = [&](core::Error err) -> core::Result<ollamaOwnerConnection> {
    (void)owner.conn->Close();
    return std::unexpected(err);
  };
  owner.conn->SetDeadline(Clock::now() + timeout);
  auto clientNonce = newOllamaGuardianCapability();
  if (!clientNonce) return fail(clientNonce.error());
  ollamaGuardianRequest start;
  start.Command = "start";
  start.ClientNonce = *clientNonce;
  if (auto err = writeOllamaGuardianRequest(*owner.conn, start)) return fail(err);
  // One reader serves the whole connection and is handed to the caller, because its decoder may
  // already hold bytes that belong to the next message.
  owner.reader = std::make_unique<ollamaChannelReader>(*owner.conn, ownerReadBudget);
  ollamaGuardianResponse challenge;
  if (auto err = owner.reader->Read(challenge)) return fail(err);
  if (challenge.Status != "challenge") {
    return fail(core::Errorf("Ollama ownership guardian returned {} before authentication", core::Quote(challenge.Status)));
  }
  if (auto n = decodeOllamaGuardianCapability(challenge.ServerNonce); !n) {
    return fail(core::Errorf("invalid guardian nonce: {}", n.error()));
  }
  auto serverProof = ollamaGuardianProof(record.Token, "server", "start", *clientNonce, challenge.ServerNonce);
  if (!serverProof) return fail(serverProof.error());
  // The guardian is checked before the owner's proof is computed or sent, so a stranger listening
  // on the recorded port gets no client proof.
  if (!constantTimeStringEqual(challenge.Proof, *serverProof)) {
    return fail(core::NewError("Ollama ownership guardian was not authenticated"));
  }
  auto clientProof = ollamaGuardianProof(record.Token, "client", "start", *clientNonce, challenge.ServerNonce);
  if (!clientProof) return fail(clientProof.error());
  // Copying the opening request keeps command and client nonce identical, which the guardian
  // insists on.
  ollamaGuardianRequest proof = start;
  proof.ServerNonce = challenge.ServerNonce;
  proof.Proof = *clientProof;
  if (auto err = writeOllamaGuardianRequest(*owner.conn, proof)) return fail(err);
  // From here the wait for "started" has no time limit: it ends with the guardian's reply or with
  // the end of the connection. The guardian therefore answers "failed" when the child cannot be
  // started.
  owner.conn->SetDeadline(std::nullopt);
  ollamaGuardianResponse started;
  if (auto err = owner.reader->Read(started)) return fail(err);
  if (started.Status != "started") {
    return fail(started.Error.empty() ? core::NewError("guardian did not start Ollama")
                                      : core::NewError(cleanDiagnostic(started.Error)));
  }
  return owner;
}

// Reads the guardian's last message, then waits for its process to end. The read comes first and
// has no limit of its own; cleanup bounds just the second wait. Of the statuses, "stopped" alone
// counts as success: "exited" means the server ended without being asked to.
core::Error readOllamaGuardianCompletion(ollamaOwnerConnection& owner, core::Chan<core::Error>& guardianDone,
                                         std::chrono::milliseconds cleanup) {
  core::Error result;
  ollamaGuardianResponse completion;
  if (auto err = owner.reader->Read(completion)) {
    result = core::Errorf("read Ollama ownership completion: {}", err);
  } else if (completion.Status == "stopped") {
    result = {};
  } else if (completion.Status == "exited") {
    result = core::NewError(completion.Error.empty() ? "owned Ollama exited" : completion.Error);
  } else {
    result = core::NewError(completion.Error.empty() ? "ownership guardian returned an invalid completion" : completion.Error);
  }
  // Three outcomes: a timeout adds an error, a received exit error is joined to the result, and a
  // channel closed without a value is accepted as an ended guardian.
  auto exited = guardianDone.RecvFor(cleanup);
  if (!exited) {
    if (exited.error().Is(core::ErrChanEmpty)) {
      result = core::Join(result, core::NewError("Ollama ownership guardian did not exit after completion"));
    }
  } else if (*exited) {
    result = core::Join(result, core::Errorf("Ollama ownership guardian exit: {}", *exited));
  }
  return result;
}

// Inherited guardian variables are dropped before the new ones are appended, so the guardian finds
// one value for each name, taken from this record.
std::vector<std::string> ollamaGuardianProcessEnvironment(const std::vector<std::string>& environment,
                                                          const ollamaOwnershipRecord& record) {
  std::vector<std::string> out;
  for (const std::string& e : environment) {
    if (!isGuardianVariable(envName(e))) out.push_back(e);
  }
  out.push_back("VEMO_INTERNAL_OLLAMA_GUARDIAN=1");
  out.push_back("VEMO_INTERNAL_OLLAMA_GUARDIAN_TARGET=" + record.Target);
  out.push_back("VEMO_INTERNAL_OLLAMA_GUARDIAN_PATH=" + record.Executable);
  out.push_back("VEMO_INTERNAL_OLLAMA_GUARDIAN_HOST=" + record.Host);
  out.push_back("VEMO_INTERNAL_OLLAMA_GUARDIAN_TOKEN=" + record.Token);
  return out;
}

std::vector<std::string> controlledOllamaEnvironment(const std::vector<std::string>& environment,
                                                     const std::string& host) {
  static const std::vector<std::string> fixed = {"OLLAMA_HOST",         "OLLAMA_KEEP_ALIVE",      "OLLAMA_MAX_LOADED_MODELS",
                                                 "OLLAMA_NUM_PARALLEL", "OLLAMA_FLASH_ATTENTION", "OLLAMA_KV_CACHE_TYPE"};
  std::vector<std::string> out;
  for (const std::string& e : environment) {
    const std::string name = envName(e);
    if (isGuardianVariable(name)) continue;
    if (std::any_of(fixed.begin(), fixed.end(), [&](const std::string& f) { return core::EqualFoldASCII(f, name); })) continue;
    out.push_back(e);
  }
  out.push_back("OLLAMA_HOST=" + host);
  out.push_back("OLLAMA_KEEP_ALIVE=30m");
  out.push_back("OLLAMA_MAX_LOADED_MODELS=2");
  out.push_back("OLLAMA_NUM_PARALLEL=1");
  out.push_back("OLLAMA_FLASH_ATTENTION=1");
  out.push_back("OLLAMA_KV_CACHE_TYPE=q8_0");
  return out;
}

// Kills the child, waits for its exit and records the stop, all within one bound: if the wait uses
// 3 s of 10 s, 7 s remain for persisting. Only a stop that was both observed and persisted sets
// durablyStopped, which the guardian takes as leave to remove the record.
ollamaChildStopOutcome stopOwnedOllamaChild(const std::function<core::Error()>& signalTree,
                                            core::Chan<core::Error>& childDone, const ollamaOwnershipRecord& record,
                                            const ollamaTransition& transition, std::chrono::milliseconds bound) {
  auto [cleanup, cancel] = core::WithTimeout(core::Context::Background(), bound);
  core::CancelScope scope(cancel);
  core::Error killErr = signalTree();
  // ESRCH means that no such process is left, which is the state wanted here.
  if (killErr && killErr.errnum() == ESRCH) killErr = {};
  auto waited = childDone.Recv(cleanup);
  if (waited) {
    core::Error persisted = persistStoppedOllamaOwnershipUntil(
        cleanup, record, transition, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        logOllamaCleanupTerminalFailure);
    ollamaChildStopOutcome out;
    out.durablyStopped = !persisted;
    // A killed child normally ends with a wait error, so the wait result is reported only when the
    // kill itself failed and the exit may have another cause.
    out.err = core::Join(killErr, killErr ? *waited : core::Error(), persisted);
    return out;
  }
  // Either the channel closed without a result or the bound ran out. In both cases the child's end
  // was not observed, so a terminal failure is recorded instead of a stop.
  core::Error extra = waited.error().Is(core::ErrChanClosed)
                          ? core::NewError("post-kill exact-child Wait completed without an observable result")
                          : core::Errorf("post-kill child wait exceeded the {} total cleanup bound", core::Duration(bound).String());
  core::Error cause = core::Join(killErr, waited.error().Is(core::ErrChanClosed)
                                              ? core::NewError("owned Ollama child completion closed without a Wait result")
                                              : waited.error(),
                                 extra);
  ollamaChildStopOutcome out;
  out.err = persistTerminalOllamaCleanupFailure(record, cause, transition, logOllamaCleanupTerminalFailure);
  return out;
}

// Life of the guardian. The record moves from "intent" through "awaiting-owner", "starting" and
// "running" to "stopping", each phase published before the work that follows it. Until the stored
// intent has been matched, errors return without touching the record, since it may belong to
// another run.
core::Error runOllamaOwnershipGuardian(ollamaOwnershipRecord record, const ollamaGuardianBounds& bounds,
                                       pid_t starter) {
  if (auto err = validateOllamaGuardianInputs(record.Target, record.Executable, record.Host)) return err;
  if (auto t = decodeOllamaGuardianCapability(record.Token); !t) {
    return core::Errorf("invalid Ollama ownership capability: {}", t.error());
  }
  auto current = readOllamaOwnershipRecord(record.Target);
  if (current.err) return current.err;
  if (!current.exists || current.record.Phase != "intent" || !sameOllamaOwnership(current.record, record)) {
    return core::NewError("Ollama ownership intent is absent or does not match the guardian");
  }
  // True while a failure should remove the record. It turns false once the record is gone or must
  // stay behind, so removeIfOwned then passes the error through unchanged.
  bool ownsRecord = true;
  // Writes the captured record as it stands, so Control, GuardianPID and ChildPID have to be
  // filled in before the call that should make them visible.
  auto publish = [&](std::string phase) {
    record.Phase = std::move(phase);
    return replaceOllamaOwnershipRecord(record);
  };
  auto removeIfOwned = [&](core::Error err) {
    if (!ownsRecord) return err;
    core::Error removed = removeOllamaOwnershipRecord(record.Target, record.Token);
    if (!removed) ownsRecord = false;
    return core::Join(err, removed);
  };

  // Port 0 lets the kernel choose a free port. The real address is known only after listening, and
  // publishing it is what allows the owner to connect.
  auto listener = platform::TCPListener::Listen("127.0.0.1:0");
  if (!listener) return removeIfOwned(core::Errorf("listen for Ollama ownership control: {}", listener.error()));
  record.Control = listener->Addr();
  record.GuardianPID = ::getpid();
  if (auto err = publish("awaiting-owner")) return removeIfOwned(core::Errorf("publish Ollama ownership guardian: {}", err));

  // One connection is accepted: the owner's. A connection from a socket of
  // another user is closed and does not count. The wait is checked every
  // 100 ms against the starter: once it has ended (this process was handed
  // to another parent), no owner can come.
  const auto acceptDeadline = Clock::now() + bounds.AdoptionLimit;
  std::optional<platform::TCPConn> conn;
  for (;;) {
    const auto slice = starter > 0 ? std::min(acceptDeadline, Clock::now() + std::chrono::milliseconds(100)) : acceptDeadline;
    auto accepted = listener->Accept(slice);
    if (!accepted && accepted.error().Is(platform::ErrIOTimeout) && Clock::now() < acceptDeadline) {
      // With starter 4711, a parent that now reads as 1 means the installer has ended. The test
      // runs only when a slice times out before the full deadline; at the deadline itself the
      // accept error is returned below.
      if (::getppid() != starter) {
        return removeIfOwned(core::NewError("accept Ollama owner: the installer that started this guardian has ended"));
      }
      continue;
    }
    if (!accepted) return removeIfOwned(core::Errorf("accept Ollama owner: {}", accepted.error()));
    auto uid = platform::LoopbackPeerUID(accepted->LocalAddr(), accepted->RemoteAddr());
    // A failed lookup is treated like a foreign user: the connection is closed and the loop goes
    // on waiting.
    if (uid && *uid == platform::Getuid()) {
      conn.emplace(std::move(*accepted));
      break;
    }
    (void)accepted->Close();
  }
  if (auto err = authenticateOllamaGuardianOwner(*conn, record.Token, bounds.CommandTimeout)) {
    return removeIfOwned(core::Errorf("authenticate Ollama owner: {}", err));
  }
  // The owner is settled, so the port is closed before the server starts and later connections are
  // refused.
  if (auto err = listener->Close()) return removeIfOwned(core::Errorf("close Ollama ownership listener: {}", err));
  if (auto err = publish("starting")) return removeIfOwned(core::Errorf("publish Ollama starting ownership: {}", err));

  platform::ServiceCommand serve;
  serve.Path = record.Executable;
  serve.Args = {record.Executable, "serve"};
  serve.Env = controlledOllamaEnvironment(platform::Environ(), record.Host);
  serve.GroupOnly = true;
  serve.KillWithParent = true;
  auto child = platform::ServiceProcess::Start(serve);
  if (!child) {
    core::Error removed = removeOllamaOwnershipRecord(record.Target, record.Token);
    if (!removed) ownsRecord = false;
    ollamaGuardianResponse failed{"failed", oneLine(child.error()), "", ""};
    (void)writeOllamaGuardianResponse(*conn, failed, bounds.CommandTimeout);
    return core::Join(core::Errorf("start owned Ollama: {}", child.error()), removed);
  }
  // Room for one result lets the waiter thread send and finish even when nobody is receiving any
  // more.
  core::Chan<core::Error> childDone(1);
  platform::ServiceProcess* proc = child->get();
  std::thread waiter([proc, childDone] {
    childDone.TrySend(proc->Wait());
    childDone.Close();
  });
  // Joins on every return path from here on; destroying a std::thread that is still joinable would
  // terminate the process.
  struct joiner {
    std::thread& t;
    ~joiner() { t.join(); }
  } joinWaiter{waiter};

  record.ChildPID = proc->Pid();
  // Shared end of all paths that must kill the child. The record is removed only after a durable
  // stop.
  auto stopAndRemove = [&]() {
    ollamaChildStopOutcome stopped = stopOwnedOllamaChild([proc] { return proc->SignalTree(SIGKILL); }, childDone, record,
                                                          replaceOllamaOwnershipRecord, bounds.CleanupTimeout);
    core::Error removed;
    if (stopped.durablyStopped) {
      removed = removeOllamaOwnershipRecord(record.Target, record.Token);
      if (!removed) ownsRecord = false;
    } else {
      ownsRecord = false;  // a terminal record stays for the person to see
    }
    return core::Join(stopped.err, removed);
  };
  if (auto err = publish("running")) {
    core::Error cleanup = stopAndRemove();
    (void)writeOllamaGuardianResponse(*conn, {"failed", "failed to publish running ownership", "", ""}, bounds.CommandTimeout);
    return core::Join(core::Errorf("publish running Ollama ownership: {}", err), cleanup);
  }
  // The owner is still waiting for this reply. If it cannot be delivered, nobody would control the
  // server, so it is stopped again.
  if (auto err = writeOllamaGuardianResponse(*conn, {"started", "", "", ""}, bounds.CommandTimeout)) {
    core::Error cleanup = stopAndRemove();
    return core::Join(core::Errorf("confirm owned Ollama start: {}", err), cleanup);
  }
  // Clears the handshake deadline, as the owner may stay silent for as long as it uses the server.
  conn->SetDeadline(std::nullopt);

  // The request reader: exactly one request, or the connection's end.
  core::Chan<core::Error> ownerRequest(1);
  platform::TCPConn* c = &*conn;
  std::thread reader([c, ownerRequest] {
    ollamaChannelReader r(*c, guardianReadBudget);
    ollamaGuardianRequest req;
    core::Error err = r.Read(req);
    if (!err && req.Command != "stop") err = core::Errorf("unsupported authenticated owner command {}", core::Quote(req.Command));
    ownerRequest.TrySend(err);
    ownerRequest.Close();
  });
  // Shutdown comes before the join because the thread may be blocked reading; without it, a child
  // that exits by itself would leave the guardian waiting for the owner.
  struct readerJoin {
    platform::TCPConn& c;
    std::thread& t;
    ~readerJoin() {
      c.Shutdown();
      t.join();
    }
  } joinReader{*conn, reader};

  std::optional<core::Error> childResult, requestResult;
  // Index 0 is the child's exit and index 1 the owner's request, following the order of the list.
  int chosen = core::Select(core::Context::Background(),
                            {core::SelectRecv(childDone, childResult), core::SelectRecv(ownerRequest, requestResult)});
  if (chosen == 0) {
    // The child's own exit error goes to the owner in the "exited" reply but is not returned. The
    // guardian fails only when persisting or removing the record failed.
    core::Error exitErr = childResult ? *childResult : core::Error();
    core::Error persisted = persistStoppedOllamaOwnership(record, replaceOllamaOwnershipRecord,
                                                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    core::Error removed;
    if (!persisted) {
      removed = removeOllamaOwnershipRecord(record.Target, record.Token);
      if (!removed) ownsRecord = false;
    } else {
      ownsRecord = false;
    }
    ollamaGuardianResponse exited{"exited", "", "", ""};
    if (persisted || removed) {
      exited.Error = oneLine(core::Join(exitErr, persisted, removed));
    } else if (exitErr) {
      exited.Error = oneLine(exitErr);
    }
    (void)writeOllamaGuardianResponse(*conn, exited, bounds.CommandTimeout);
    return core::Join(persisted, removed);
  }
  core::Error requestErr = requestResult ? *requestResult : core::Error();
  // The end of the connection counts as a plain stop, so an installer that dies also ends its
  // server. An unknown command or a broken read stops the server as well, but is reported as an
  // error.
  if (requestErr.Is(core::json::ErrEOF)) requestErr = {};
  // A failure to publish "stopping" does not prevent the kill; it is joined into the final result.
  core::Error stopping = publish("stopping");
  core::Error cleanup = stopAndRemove();
  core::Error managed = core::Join(stopping, cleanup, requestErr);
  ollamaGuardianResponse done{managed ? "failed" : "stopped", managed ? oneLine(managed) : "", "", ""};
  (void)writeOllamaGuardianResponse(*conn, done, bounds.CommandTimeout);
  return managed;
}

// Rebuilds the record from the variables set by ollamaGuardianProcessEnvironment and turns the
// outcome into an exit code, 1 for an error and 0 otherwise.
int runOllamaOwnershipGuardianFromEnvironment(const ollamaGuardianBounds& bounds) {
  ollamaOwnershipRecord record;
  record.Schema = ollamaOwnershipRecordSchema;
  record.Phase = "intent";
  record.Target = core::filepath::Clean(platform::Getenv("VEMO_INTERNAL_OLLAMA_GUARDIAN_TARGET"));
  record.Executable = platform::Getenv("VEMO_INTERNAL_OLLAMA_GUARDIAN_PATH");
  record.Host = platform::Getenv("VEMO_INTERNAL_OLLAMA_GUARDIAN_HOST");
  record.Token = platform::Getenv("VEMO_INTERNAL_OLLAMA_GUARDIAN_TOKEN");
  // The starter names itself; getppid() stands in when it did not, which
  // misses a starter that ended before this line ran.
  pid_t starter = ::getppid();
  if (auto named = core::ParseInt(platform::Getenv(std::string(ollamaGuardianStarterEnv)), 10, 32); named && *named > 0) {
    starter = static_cast<pid_t>(*named);
  }
  return runOllamaOwnershipGuardian(std::move(record), bounds, starter) ? 1 : 0;
}

}  // namespace vemo::installer
