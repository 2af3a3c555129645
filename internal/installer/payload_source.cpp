/*
 * Settles which app files an installation may use and hands them on as a manifest paired with an
 * opened tree. loadInstallPayload is the entry: a source whose tree folder exists on disk goes
 * through loadPayloadFromFS, otherwise the folder beside the executable goes through
 * loadPayloadFromDirectory. Both first call compiledPayloadManifest, so a wrong host or a
 * mismatched manifest is refused before a payload file is opened. The embedded route leaves the
 * tree check to ValidatePayloadFS, the folder route compares record by record.
 */
#include "internal/installer/payload_source.h"

#include <algorithm>
#include <vector>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/strict_json.h"
#include "internal/payloadformat/payloadformat_json.h"
#include "internal/platform/arch.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"

namespace vemo::buildinfo {
// extern gives this const external linkage; without it a const at namespace scope would be local
// to this file and would need its own value here.
extern const std::string_view appCommit;
}  // namespace vemo::buildinfo

namespace vemo::installer {

namespace {

// "<errPayloadUnavailable>: <text>", testing as errPayloadUnavailable.
core::Error unavailable(std::string_view text) { return core::Errorf("{}: {}", errPayloadUnavailable, text); }

}  // namespace

// Filled by position in the member order of compiledPayloadMetadata. The fields are strings
// throughout, so two swapped values would still compile and would surface as a refusal in
// compiledPayloadManifest.
compiledPayloadMetadata CompiledPayloadMetadata() {
  return {"linux", "amd64", std::string(buildinfo::appCommit), "0.13.0", "b2-technical-preview"};
}

// The system name is fixed and the architecture is asked for at run time. Both are later compared
// as plain text, so they have to use the manifest's spelling.
hostPlatform currentHostPlatform() {
  return {"linux", std::string(platform::GOARCH())};
}

// A failed lstat also answers false, which sends loadInstallPayload to the folder beside the
// executable instead of ending in an error.
bool installerCarriesAppFiles(const payloadSource& source) {
  if (!source.available || source.treeFolder.empty()) return false;
  auto info = platform::Lstat(source.treeFolder);
  return info && info->IsDir();
}

core::Result<payloadformat::Manifest> decodePayloadManifest(std::string_view contents) {
  payloadformat::Manifest m;
  if (auto err = decodeStrictSingle(contents, m, "embedded payload manifest")) return std::unexpected(err);
  return m;
}

core::Result<payloadformat::Manifest> compiledPayloadManifest(const payloadSource& source,
                                                              const compiledPayloadMetadata& compiled,
                                                              const hostPlatform& host) {
  if (!source.available) return std::unexpected(errPayloadUnavailable);
  // The compiled identity is checked before it serves as a reference. Without this, an empty
  // version here and an empty one in the manifest would count as equal in the comparison further
  // down.
  if (!payloadformat::SupportedTarget(compiled.GOOS, compiled.GOARCH) ||
      !payloadformat::IsLowerHex(compiled.AppCommit, 12) || compiled.InstallerVersion.empty() ||
      compiled.InstallerBuild.empty()) {
    return std::unexpected(unavailable("target/commit/version/build metadata was not injected by build.sh -installer-b2"));
  }
  // Exact text comparison: a linux/amd64 build on an arm64 host stops with "installer target
  // linux/amd64 cannot run placement on host linux/arm64".
  if (host.OS != compiled.GOOS || host.Arch != compiled.GOARCH) {
    return std::unexpected(core::Errorf("installer target {}/{} cannot run placement on host {}/{}", compiled.GOOS,
                                        compiled.GOARCH, host.OS, host.Arch));
  }
  // Tested before absence, because a failed read may leave no manifest bytes either and would then
  // be reported as an absent manifest.
  if (source.manifestReadError) {
    return std::unexpected(unavailable("read embedded manifest: " + source.manifestReadError.message()));
  }
  if (!source.manifest) return std::unexpected(unavailable("embedded manifest is absent"));
  auto m = decodePayloadManifest(*source.manifest);
  if (!m) return std::unexpected(unavailable(m.error().message()));
  if (auto err = payloadformat::ValidateManifest(*m)) return std::unexpected(unavailable(err.message()));
  // A manifest can be valid in itself and still belong to another build; one differing field out
  // of the five is enough to refuse it.
  if (m->GOOS != compiled.GOOS || m->GOARCH != compiled.GOARCH || m->AppCommit != compiled.AppCommit ||
      m->InstallerVersion != compiled.InstallerVersion || m->InstallerBuild != compiled.InstallerBuild) {
    return std::unexpected(unavailable("embedded manifest metadata does not match the installer binary"));
  }
  return m;
}

core::Result<validatedPayload> loadPayloadFromFS(const payloadSource& source, const compiledPayloadMetadata& compiled,
                                                 const hostPlatform& host) {
  auto m = compiledPayloadManifest(source, compiled, host);
  if (!m) return std::unexpected(m.error());
  // A missing tree folder is reported by the scan, as the walk failure of
  // its root.
  std::shared_ptr<const rootPayloadTree> tree;
  // A default Error means success. The branches below write into this one variable, so their
  // failures get the same prefix in one place.
  core::Error scanErr;
  if (source.treeFolder.empty()) {
    scanErr = payloadformat::ValidatePayloadFS(nullptr, *m);
  } else {
    auto opened = rootPayloadTree::Open(source.treeFolder);
    if (!opened) {
      scanErr = core::Errorf("walk payload path \".\": {}", opened.error());
    } else {
      // Moved into shared ownership before the scan, so the object that was scanned is the one
      // handed out.
      tree = std::make_shared<const rootPayloadTree>(std::move(*opened));
      scanErr = payloadformat::ValidatePayloadFS(tree.get(), *m);
    }
  }
  if (scanErr) return std::unexpected(unavailable("validate embedded payload tree: " + scanErr.message()));
  return validatedPayload{std::move(*m), std::move(tree)};
}

// The reported path is trimmed, cleaned, cut to its folder and extended by the fixed name:
// "/opt/x/../setup" becomes "/opt/setup" and gives "/opt/VE MO".
core::Result<std::string> appFolderBesideInstaller(std::string_view goos, const executableFunc& executable) {
  (void)goos;  // the application-bundle rule is macOS's; Linux takes the folder as it is
  // Calling an empty std::function would throw, so it is turned into an ordinary error first.
  if (!executable) return std::unexpected(core::NewError("this installer cannot locate itself"));
  auto reported = executable();
  if (!reported) return std::unexpected(core::Errorf("locate this installer: {}", reported.error()));
  std::string path(core::TrimSpace(*reported));
  // A relative path would depend on the directory the installer was started from and could lead to
  // an unrelated folder.
  if (path.empty() || !path.starts_with('/')) {
    return std::unexpected(
        core::Errorf("this installer reported a location that is not absolute: {}", core::Quote(path)));
  }
  return core::filepath::Join(core::filepath::Dir(core::filepath::Clean(path)), std::string(appFolderName));
}

// The size is tested twice. For a record of 100 bytes, a file of 90 is refused without being read;
// one that grows to 120 after opening passes the first test and fails on the count of bytes
// hashed.
core::Error verifyAppFileAgainstRecord(const rootPayloadTree& tree, const payloadformat::File& record,
                                       const appFileOpenedHook& opened) {
  const std::string& path = record.Path;
  auto file = tree.root().OpenRegular(path);
  if (!file) return core::Errorf("read the app file {} beside this installer: {}", path, file.error());
  // Failures are collected instead of returned, so that the file is closed on each route after a
  // successful open; a close error is reported only when nothing else failed.
  core::Error failure;
  if (file->info.Size != record.Size) {
    failure = core::Errorf("the app file {} beside this installer is {} bytes, this installer expects {}", path,
                           file->info.Size, record.Size);
  }
  if (!failure && opened) opened(path);
  if (!failure) {
    platform::File& f = file->file;
    auto hashed = payloadformat::HashBounded([&f](std::span<char> out) { return f.Read(out); });
    if (!hashed) {
      failure = core::Errorf("read the app file {} beside this installer: {}", path, hashed.error());
    } else if (hashed->Read != record.Size) {
      // The count is looked at before the digest, so a file that grew or shrank is reported as
      // changed and not as a mismatch.
      failure = core::Errorf("the app file {} beside this installer changed while it was being read", path);
    } else if (hashed->SHA256 != record.SHA256) {
      failure = core::Errorf("the app file {} beside this installer does not match the copy this installer was built for",
                             path);
    }
  }
  core::Error closeErr = file->file.Close();
  if (failure) return failure;
  if (closeErr) return core::Errorf("close the app file {} beside this installer: {}", path, closeErr);
  return {};
}

namespace {

core::Result<rootPayloadTree> openAppFolder(const std::string& folderArg) {
  std::string folder(core::TrimSpace(folderArg));
  if (folder.empty() || !folder.starts_with('/')) {
    return std::unexpected(core::Errorf("the VE MO folder location {} is not absolute", core::Quote(folder)));
  }
  auto expects = [&folder](const core::Error& cause) {
    return std::unexpected(core::Errorf("this installer expects the VE MO folder beside it at {}: {}", folder, cause));
  };
  auto info = platform::Lstat(folder);
  // Catches a plain file for a clearer message. A missing folder or a link falls through to the
  // opens below, whose errors name the place where the folder is expected.
  if (info && !info->IsDir() && !info->IsSymlink()) return std::unexpected(core::Errorf("{} is not a folder", folder));
  auto held = openNoFollow(folder, true);
  if (!held) return expects(held.error());
  (void)held->file.Close();
  auto tree = rootPayloadTree::Open(folder);
  if (!tree) return expects(tree.error());
  return tree;
}

}  // namespace

core::Error verifyAppFolderAgainstManifest(const std::string& folder, const payloadformat::Manifest& manifest,
                                           const appFileOpenedHook& opened) {
  auto tree = openAppFolder(folder);
  if (!tree) return tree.error();
  // The first failing record ends the check; an empty list passes once the folder could be opened.
  for (const payloadformat::File& record : manifest.Files) {
    if (auto err = verifyAppFileAgainstRecord(*tree, record, opened)) return err;
  }
  return {};
}

core::Result<validatedPayload> loadPayloadFromDirectory(const payloadSource& source,
                                                        const compiledPayloadMetadata& compiled,
                                                        const hostPlatform& host, const std::string& folder) {
  auto m = compiledPayloadManifest(source, compiled, host);
  // Passed on unchanged, since compiledPayloadManifest has already worded its refusals; another
  // prefix would repeat the same sentence.
  if (!m) return std::unexpected(m.error());
  auto refused = [](const core::Error& cause) {
    return std::unexpected(core::Errorf("{} — {}", errPayloadUnavailable, cause.message()));
  };
  if (auto err = verifyAppFolderAgainstManifest(folder, *m)) return refused(err);
  // The tree handed on is the folder that was just checked.
  auto tree = openAppFolder(folder);
  if (!tree) return refused(tree.error());
  return validatedPayload{std::move(*m), std::make_shared<const rootPayloadTree>(std::move(*tree))};
}

core::Result<validatedPayload> loadEmbeddedPayload() {
  return loadPayloadFromFS(compiledPayloadSource(), CompiledPayloadMetadata(), currentHostPlatform());
}

// Without an embedded tree the embedded manifest is still needed: source is passed on as the
// reference for the files found beside the executable.
core::Result<validatedPayload> loadInstallPayload() {
  payloadSource source = compiledPayloadSource();
  if (installerCarriesAppFiles(source)) return loadEmbeddedPayload();
  hostPlatform host = currentHostPlatform();
  auto folder = appFolderBesideInstaller(host.OS, [] { return platform::Executable(); });
  if (!folder) return std::unexpected(core::Errorf("{} — {}", errPayloadUnavailable, folder.error().message()));
  return loadPayloadFromDirectory(source, CompiledPayloadMetadata(), host, *folder);
}

}  // namespace vemo::installer
