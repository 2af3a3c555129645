// The application folder and the state folder: which folder is which, the
// first seeding of a separate state folder from the application folder,
// and the strict start-up check of a folder's config.json.
//
// The application folder holds what was installed (the program, config.json,
// the policy file, the install stamp); the state folder holds everything
// that belongs to the person. They are one folder when the application
// folder was not placed by the installer, can be written, and is private to
// this user; otherwise the state folder is $XDG_DATA_HOME/vemo (or
// $HOME/.local/share/vemo), created private and seeded with copies of
// config.json, the policy file and (when the installer did not place the
// application folder) the install stamp. A file already in the state
// folder is never replaced.
//
// Nothing here prints. Functions are safe from any thread; two processes
// may seed one folder at once (each writes its own temporary file and the
// first complete file wins).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/core/error.h"

namespace vemo::launcher {

struct applicationLayout {
  std::string AppRoot;    // the application folder
  std::string StateRoot;  // the state folder; AppRoot's text when they are one
  // The installer placed the application folder (its receipt is there):
  // the folder is never probed or used for state, and the install stamp is
  // checked where the installer wrote it instead of being copied.
  bool Installed = false;
};

// The installer's activation receipt in the application folder it placed.
inline constexpr std::string_view installerReceiptName = ".vemo-installer-b2-receipt.json";
// Temporary names: the writability probe and the seeding.
inline constexpr std::string_view writeCheckPattern = ".vemo-write-check-*";
inline constexpr std::string_view stateSeedPattern = ".vemo-state-seed-*";
// The largest file seeding copies.
inline constexpr int64_t stateSeedLimit = 16 << 20;
// The folder name of the state folder under the user's data folder.
inline constexpr std::string_view stateFolderName = "vemo";

// What resolveApplicationLayout depends on.
struct stateHooks {
  bool installed = false;
  std::function<std::string(std::string_view)> getenv;
  // verifyWritableLocation on the host.
  std::function<core::Error(const std::string&)> probeWritable;
  // The folder is owned by this user and not writable by group or others
  // (privateFolder on the host).
  std::function<core::Error(const std::string&)> checkPrivate;
  // Create a folder with its parents.
  std::function<core::Error(const std::string&, mode_t)> mkdirAll;
  // Takes group and others' access away from a chosen state folder before
  // anything is written there (makeFolderPrivate on the host); empty:
  // nothing is changed.
  std::function<core::Error(const std::string&)> makePrivate;
};

// The hooks of this system for an application folder installed or not.
stateHooks defaultStateHooks(bool installed);

// Which step of the start-up check failed.
enum class launcherStartupStage : uint8_t {
  launcherStartupConfig = 0,      // config.json failed the strict reading or validation
  launcherStartupServiceURL = 1,  // a service address is not a safe local address
  launcherStartupWritable = 2,    // the folder is not writable
};
struct launcherStartupFailure {
  launcherStartupStage stage = launcherStartupStage::launcherStartupConfig;
  std::string service;  // the key of a refused service address, else ""
  core::Error err;
};

// The application folder: packageRootForExecutable of this program's own
// path; "." when that path cannot be read.
std::string baseDir();
// The folder holding executable, or its parent when that folder is named
// exactly "bin" and the file exactly "vemo" (letter case included).
std::string packageRootForExecutable(std::string_view executable);

// True when appRoot holds the installer's receipt as a regular file
// (looked at without following a link).
bool runningInstalled(const std::string& appRoot);

// Creates an empty ".vemo-write-check-*" file in base, closes and removes
// it. The creation error, else the close error (the file is still
// removed), else the removal error.
core::Error verifyWritableLocation(const std::string& base);

// No error when path is a folder owned by this user that neither group nor
// others may write; "VE MO state folder <path> is not private to this
// user" when it is not; the stat error when it cannot be looked at.
core::Error privateFolder(const std::string& path);

// Takes every permission of group and others away from the folder at path
// (0700) when it has any. "VE MO state folder <path> can be reached by other
// accounts and could not be made private: <cause>" when that fails.
core::Error makeFolderPrivate(const std::string& path);

// Chooses the state folder (see the header comment); the folder chosen is
// made private (makePrivate) before it is handed back, and an application
// folder that cannot be made private is not used for state. Errors:
//   "state-location dependencies are incomplete" (a hook missing),
//   "XDG_DATA_HOME is not absolute: <quoted>", "HOME is not set",
//   "HOME is not absolute: <quoted>", "create VE MO state folder: <cause>",
//   "VE MO state folder <path> is not private to this user", makePrivate's.
core::Result<applicationLayout> resolveApplicationLayout(const std::string& appRoot, const stateHooks& hooks);

// Seeds a separate state folder; nothing when the two folders are one.
// Errors name the step: "create VE MO data folder: …", "seed writable
// config: …", "read writable config: …", "seed writable policy: …",
// "seed writable install stamp: …". What was seeded before a failure stays.
core::Error initializeApplicationState(const applicationLayout& layout);

// Both paths lexically cleaned are the same text (letter case included).
bool sameCleanPath(std::string_view first, std::string_view second);

// Copies source to destination with mode unless something (file, folder or
// link) is already at destination. The copy is written to a temporary file
// beside destination, flushed, and renamed into place; a source longer than
// stateSeedLimit fails with "<source> is larger than 16 MiB" and publishes
// nothing. Source errors come back unchanged (a missing source among them).
core::Error seedStateFile(const std::string& source, const std::string& destination, mode_t mode);
// seedStateFile when source exists (following links); success without
// doing anything when it does not.
core::Error seedOptionalStateFile(const std::string& source, const std::string& destination, mode_t mode);

// The outcome of prepareLauncherStartup: on success the application's
// address ("http://" + trimmed listen_addr) and the checked configuration
// with both service addresses canonical; on failure only the failure.
struct launcherStartup {
  std::string appURL;
  config::Config cfg;
  std::optional<launcherStartupFailure> failure;
};

// The strict start-up check of <base>/config.json: loadLauncherConfig,
// both service addresses normalised (ollama_url, then qdrant_url),
// config::Validate, then writableCheck(base).
launcherStartup prepareLauncherStartup(const std::string& base,
                                       const std::function<core::Error(const std::string&)>& writableCheck);

// A writable check that always succeeds.
core::Error alwaysWritable(const std::string& base);

}  // namespace vemo::launcher
