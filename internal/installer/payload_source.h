// Where the app files come from, proven to be the ones this installer was
// built for. The reference is the payload manifest compiled into the
// installer, checked against the build identity compiled in and against the
// computer it runs on; the files come from an embedded tree folder when the
// installer carries one (test builds only on Linux), else from the folder
// "VE MO" beside the running executable. Files are only read, never changed;
// nothing is followed through a symbolic link. Everything here runs once per
// run on the main thread; a validatedPayload is read-only afterwards and may
// be read from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/installer/payload_tree.h"
#include "internal/payloadformat/payloadformat.h"

namespace vemo::installer {

// Every refusal of the payload, except the host-platform refusal, is this
// error or wraps it.
inline const core::Error errPayloadUnavailable =
    core::NewError("the app files for this installer are not the ones it was built for");

inline constexpr std::string_view appFolderName = "VE MO";

// The build identity compiled into the installer.
struct compiledPayloadMetadata {
  std::string GOOS;
  std::string GOARCH;
  std::string AppCommit;
  std::string InstallerVersion;
  std::string InstallerBuild;
};

// linux/amd64, the app commit the desktop program carries (one generated
// value for both programs), "0.13.0", "b2-technical-preview".
compiledPayloadMetadata CompiledPayloadMetadata();

// The embedded file set: the manifest bytes and, optionally, the folder of an
// embedded payload tree.
struct payloadSource {
  bool available = false;               // an embedded file set exists at all
  std::optional<std::string> manifest;  // the manifest's bytes; nullopt: absent
  core::Error manifestReadError;        // a failure to read the manifest other than its absence
  std::string treeFolder;               // the embedded tree's folder; empty: none
};

// The file set of this program. The release flavour gives
// embeddedPayloadSource(); the test flavour gives the manifest and tree its
// settings file names (VEMO_INSTALLER_TEST_SETTINGS), or the embedded set
// when the variable is unset. Defined by the flavour library the program
// links (internal/installer/flavour).
payloadSource compiledPayloadSource();

// The file set compiled into this build: the manifest named by the CMake
// cache variable VEMO_INSTALLER_MANIFEST, or no file set without it. No
// release build carries a tree.
payloadSource embeddedPayloadSource();

// The operating system and architecture this program runs on, in the
// manifest's words ("linux", "amd64").
struct hostPlatform {
  std::string OS;
  std::string Arch;
};
hostPlatform currentHostPlatform();

// A manifest and the read-only tree it was proven against.
struct validatedPayload {
  payloadformat::Manifest Manifest;
  std::shared_ptr<const rootPayloadTree> Files;
};

// The embedded tree when the installer carries one, else the app folder
// beside the running executable (platform::Executable).
core::Result<validatedPayload> loadInstallPayload();
// The embedded source only.
core::Result<validatedPayload> loadEmbeddedPayload();

// The file set holds a tree folder that exists as a folder (not a link).
bool installerCarriesAppFiles(const payloadSource& source);

// The embedded manifest, checked against the build identity and the host.
core::Result<payloadformat::Manifest> compiledPayloadManifest(const payloadSource& source,
                                                              const compiledPayloadMetadata& compiled,
                                                              const hostPlatform& host);

// Strict decoding: unknown keys refused, one value only.
core::Result<payloadformat::Manifest> decodePayloadManifest(std::string_view contents);

core::Result<validatedPayload> loadPayloadFromFS(const payloadSource& source, const compiledPayloadMetadata& compiled,
                                                 const hostPlatform& host);

// Reports the running executable's path; empty: the installer cannot ask.
using executableFunc = std::function<core::Result<std::string>()>;

// The folder "VE MO" in the folder holding the executable.
core::Result<std::string> appFolderBesideInstaller(std::string_view goos, const executableFunc& executable);

core::Result<validatedPayload> loadPayloadFromDirectory(const payloadSource& source,
                                                        const compiledPayloadMetadata& compiled,
                                                        const hostPlatform& host, const std::string& folder);

// Called with a record's path after its file was opened and before it is
// read (tests use it to change the file in between).
using appFileOpenedHook = std::function<void(std::string_view path)>;

// The byte-exact check of every manifest record in the folder, in manifest
// order; files the manifest does not list are ignored.
core::Error verifyAppFolderAgainstManifest(const std::string& folder, const payloadformat::Manifest& manifest,
                                           const appFileOpenedHook& opened = {});

// One record's file below tree's root: size at opening, then at most
// MaxFileBytes + 1 bytes through SHA-256, then count and digest.
core::Error verifyAppFileAgainstRecord(const rootPayloadTree& tree, const payloadformat::File& record,
                                       const appFileOpenedHook& opened = {});

}  // namespace vemo::installer
