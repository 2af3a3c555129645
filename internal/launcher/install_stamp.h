// The install stamp: the installer's record that this exact build was
// placed and that its local AI and private search index passed their
// checks. The launcher accepts a stamp only when it is a regular file of 1
// to 65,536 bytes holding one JSON object of schema 2 for this build's
// commit and platform with result "READY" and both checks "pass"; it says
// what to do when the stamp is refused and an installer lies beside the
// application folder, completes a first local setup of its own when none
// does (the packaged run, which then writes its own stamp), and runs the
// --repair mode that only downloads missing models.
//
// Where the stamp lives: an installed application folder (the installer's
// receipt is there) keeps it in <app>/data, which every installer run
// rewrites; any other run keeps it in <state>/data.
//
// The acceptance never changes a file. Functions are safe from any thread;
// only one writer of a stamp runs at a time (the cycle's setup task).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/launcher/io.h"
#include "internal/launcher/layout.h"
#include "internal/launcher/model_pull.h"
#include "internal/launcher/ollama_service.h"
#include "internal/persist/persist.h"

namespace vemo::launcher {

inline constexpr int64_t installStampMaximumBytes = 65536;
inline constexpr int64_t launcherInstallStampSchema = 2;
inline constexpr std::string_view installStampName = "install-stamp.json";
// The temporary names of the packaged run's stamp writer.
inline constexpr std::string_view packagedStampPattern = ".install-stamp.packaged-*";

struct launcherInstallStampVerify {
  std::string OllamaService;  // "ollama_service"
  std::string QdrantSmoke;    // "qdrant_smoke"
};

struct launcherInstallStamp {
  int64_t Schema = 0;
  std::string InstallerVersion;  // left out when empty
  std::string AppCommit;
  std::optional<core::Time> InstalledUTC;  // must be an RFC 3339 text when present
  std::string SetupKind;                   // left out when empty
  std::string OS;
  std::string Arch;
  launcherInstallStampVerify Verify;
  std::string Result;
};

// Exactly 12 characters of 0-9 and a-f.
bool isLauncherCommit(std::string_view commit);

// <root>/data/install-stamp.json.
std::string installStampPath(const std::string& root);
// The folder whose data/install-stamp.json this run checks: the
// application folder of an installed run, else the state folder.
std::string installStampRoot(const applicationLayout& layout);

// Test hooks of the acceptance: afterInspect runs between the look at the
// path and its opening, afterRead between the decoding and the second look
// at the opened file.
struct installStampReadHooks {
  std::function<void()> afterInspect = nullptr;
  std::function<void()> afterRead = nullptr;
};

// No error when <base>/data/install-stamp.json is accepted for commit,
// goos and goarch. Refusals, in the order checked:
//   "this app build has no exact installer commit identity"
//   "the READY install stamp is missing", "inspect the install stamp: <cause>"
//   "the install stamp is not a regular file", "the install stamp has an invalid size"
//   "open the install stamp: <cause>", "inspect the opened install stamp: <cause>",
//   "the install stamp changed identity while it was opened"
//   "read the install stamp: <cause>", "the install stamp contains trailing data"
//   "the install stamp changed while it was read"
//   "the install stamp schema is <n>, not 2"
//   "the installer recorded result <quoted>, not READY"
//   "the install stamp is for app commit <quoted>, not <quoted>"
//   "the install stamp is for <os>/<arch>, not <goos>/<goarch>"
//   "search-index verification is <quoted>, not pass" / "Ollama verification is …"
core::Error verifyLauncherInstallStamp(const std::string& base, std::string_view commit, std::string_view goos,
                                       std::string_view goarch, const installStampReadHooks& hooks = {});
// An installed folder whose installer stamp is refused and that has no
// installer beside it completes its setup as a packaged run, which writes
// its stamp into the state folder: true when that stamp is there and this
// build accepts it, so the setup is not repeated on every start. Always
// false for a folder the installer did not place (its one stamp is the
// state folder's already).
bool packagedRunStampAccepted(const applicationLayout& layout, std::string_view commit, std::string_view goos,
                              std::string_view goarch);

// The names searched beside the application folder, in order.
inline constexpr std::string_view installerNamesBesideApp[] = {
    "VE MO Installer.app", "VE MO Installer", "VE MO Installer.exe", "VE-MO-Installer", "vemo-installer"};

enum class installerPointerKind : uint8_t {
  installerBeside = 0,   // an installer lies beside the application folder
  installerMoved = 1,    // none does
  installerUnknown = 2,  // the application folder is empty or not absolute
};
struct installerPointer {
  installerPointerKind Kind = installerPointerKind::installerUnknown;
  std::string Path;  // the installer found, for installerBeside
};

// What locateInstaller needs to know of a path: whether it exists and is a
// folder (platform::Stat on the host).
using installerStatFunc = std::function<core::Result<bool>(const std::string& path)>;
installerPointer locateInstaller(std::string_view base, const installerStatFunc& stat = nullptr);

// The message of a refused stamp with an installer beside base.
void printSetupIncomplete(Writer& output, std::string_view base, const core::Error& reason,
                          const installerStatFunc& stat = nullptr);

// GET <qdrantURL>/ within `within` (a local client of its own; with the API
// key when one is given); 2xx passes. Errors: "build private search-index
// setup check: <cause>", "The private search index did not answer within
// 5 s." when the bound passed (the client's error in the chain), "private
// search index did not answer its local setup check: <cause>" for other
// failures, "private search index setup check returned HTTP <n>".
core::Error verifyPackagedQdrant(const core::Context& ctx, std::string_view qdrantURL, std::string_view apiKey = "",
                                 std::chrono::milliseconds within = std::chrono::seconds(5));

// Writes stamp as <stateRoot>/data/install-stamp.json through ops: the
// data folder (0700), a temporary ".install-stamp.packaged-*" file (0600),
// written, flushed, closed, the old stamp removed, the temporary file
// renamed into place. Refuses "refuse to publish an incomplete install
// stamp" and "refuse to replace a symlinked install stamp"; other errors:
// "create setup stamp folder: …", "inspect prior install stamp: …",
// "stage packaged-run install stamp: …", "replace prior install stamp: …",
// "publish packaged-run install stamp: …", or a step's own error. The
// temporary file is removed on every failure.
core::Error writeLauncherInstallStamp(const std::string& stateRoot, const launcherInstallStamp& stamp,
                                      const persist::fileOps& ops = persist::osFileOps());
// The stamp's bytes as written: two-space indented JSON and one line feed.
core::Result<std::string> encodeLauncherInstallStamp(const launcherInstallStamp& stamp);

// The packaged run's own checks (the Ollama model list, the private search
// index) and, when they pass, its stamp in the state folder. Errors: "this
// app build has no exact commit identity for its setup stamp", "The model
// server (Ollama) did not answer within 12 s." when the model list's bound
// passed (the client's error in the chain), "Ollama did not answer its local
// setup check: <cause>" for other failures, verifyPackagedQdrant's, the
// writer's. When ctx ends before the stamp is written, the error (whichever
// check it cut short) is errLauncherCancelled joined with its cause, and no
// stamp is written.
struct packagedRunOptions {
  core::Duration ollamaProbeTimeout = 12 * core::Second;
  std::chrono::milliseconds qdrantCheckTimeout = std::chrono::seconds(5);
  std::string qdrantAPIKey = {};
  std::function<core::Time()> now = nullptr;  // core::Now when empty
};
core::Error completePackagedRunSetup(const core::Context& ctx, const std::string& stateRoot, std::string_view commit,
                                     std::string_view goos, std::string_view goarch, const config::Config& cfg,
                                     const packagedRunOptions& options = {});

// The --repair run: finds Ollama, makes sure one answers, pulls the missing
// configured models; no stamp check, no server, no Qdrant. Returns the exit
// code (0 when every model is there).
struct modelRepairOptions {
  ollamaOptions ollama = {};
  modelPullOptions pulls = {};
  core::Duration stopBudget = 8 * core::Second;
};
int runLauncherModelRepair(const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
                           const config::Config& cfg, Writer& stdout, Writer& stderr,
                           const modelRepairOptions& options = {});

}  // namespace vemo::launcher
