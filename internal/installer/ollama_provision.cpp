/*
 * Puts the pinned Ollama runtime under the target's "runtime" folder, moving it to its final name
 * only when complete. A run reuses a verified final directory, or publishes a finished stage left
 * by an earlier run. Failing both, it downloads the archive, extracts it into an ".extracting"
 * stage, writes a receipt, removes the stage marker and renames the stage. The marker lets a later
 * run recognise and delete an interrupted stage; what is not recognised is refused and left in
 * place. Guards on the target and runtime folders are held meanwhile and rechecked around
 * publication.
 */
#include "internal/installer/ollama_provision.h"

#include <algorithm>
#include <tuple>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/installer/ollama_config.h"
#include "internal/installer/ollama_runtime.h"
#include "internal/installer/paths.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/nofollow.h"
#include "internal/platform/root.h"

namespace vemo::installer {
namespace {

// The contents of the marker that sits in a stage while extraction is under way. It names one
// exact archive, so a stage made for another version, platform or digest does not match.
struct ollamaRuntimeStage {
  int Schema = 1;
  std::string Version;
  std::string GOOS;
  std::string GOARCH;
  int64_t ArchiveBytes = 0;
  std::string ArchiveSHA256;
};

}  // namespace
}  // namespace vemo::installer

// The marker is compared byte for byte and not parsed. Changing a name, the order or the
// indentation here makes stages already on disk unrecognisable, and they are then refused.
template <>
struct vemo::core::json::Record<vemo::installer::ollamaRuntimeStage> {
  static constexpr std::string_view Name = "ollamaRuntimeStage";
  static auto Fields() {
    using S = vemo::installer::ollamaRuntimeStage;
    return std::tuple{Field("schema", &S::Schema),     Field("version", &S::Version),
                      Field("goos", &S::GOOS),         Field("goarch", &S::GOARCH),
                      Field("archive_bytes", &S::ArchiveBytes), Field("archive_sha256", &S::ArchiveSHA256)};
  }
};

namespace vemo::installer {

// The result depends only on the asset and the pinned version, with no time or random part. That
// is what lets a later run compute the same bytes and compare them with the marker it finds.
core::Result<std::string> ollamaRuntimeStageBytes(const pinnedOllamaAsset& asset) {
  ollamaRuntimeStage s;
  s.Version = std::string(pinnedOllamaVersion);
  s.GOOS = asset.GOOS;
  s.GOARCH = asset.GOARCH;
  s.ArchiveBytes = asset.ArchiveBytes;
  s.ArchiveSHA256 = asset.ArchiveSHA256;
  auto encoded = core::json::MarshalIndent(s, "", "  ");
  if (!encoded) return std::unexpected(encoded.error());
  return *encoded + "\n";
}

core::Result<std::string> ensureOllamaRuntimeRoot(const std::string& target) {
  const std::string path = core::filepath::Join({target, "runtime"});
  auto info = platform::Lstat(path);
  if (!info) {
    if (!info.error().Is(core::ErrNotExist)) return std::unexpected(core::Errorf("inspect Ollama runtime directory: {}", info.error()));
    // If another process creates the folder after the Lstat above, this fails instead of adopting
    // a folder that was not checked.
    if (auto err = platform::Mkdir(path, 0700)) return std::unexpected(core::Errorf("create private Ollama runtime directory: {}", err));
    // Set again explicitly, because the process's umask can take bits away from the mode given to
    // Mkdir.
    if (auto err = setPlacedPathMode(path, 0700)) return std::unexpected(err);
    return path;
  }
  // Lstat does not follow links, so a symbolic link to a directory is refused as well.
  if (!info->IsDir()) return std::unexpected(core::NewError("existing runtime path is not a real directory"));
  if (auto err = rejectPlatformReparsePoint(path)) return std::unexpected(err);
  // An existing folder with another mode is refused, not repaired: its contents may have been
  // changeable by others before now.
  if (auto err = verifyPlacedPathMode(path, *info, 0700)) {
    return std::unexpected(core::Errorf("existing runtime directory is not private: {}", err));
  }
  return path;
}

// Gives the stage its final name. Both guards are checked just before the rename and again after
// it, so a folder exchanged at either moment is reported.
core::Error publishOllamaRuntime(const std::string& stagePath, const std::string& finalPath,
                                 const std::string& runtimeRoot, const directoryIdentityGuard& targetGuard,
                                 const directoryIdentityGuard& runtimeGuard) {
  auto there = platform::Lstat(finalPath);
  if (there) return core::NewError("pinned Ollama runtime destination appeared before publication");
  if (!there.error().Is(core::ErrNotExist)) return core::Errorf("reinspect Ollama runtime destination: {}", there.error());
  if (auto err = targetGuard.Verify()) return core::Errorf("revalidate install target at Ollama publication: {}", err);
  if (auto err = runtimeGuard.Verify()) return core::Errorf("revalidate runtime directory at Ollama publication: {}", err);
  // The earlier look at finalPath only gives a clearer message. This call closes the gap after it:
  // a destination created in between makes the rename fail and is not overwritten.
  if (auto err = platform::RenameNoReplace(stagePath, finalPath)) {
    return core::Errorf("publish pinned Ollama runtime atomically: {}", err);
  }
  // The new name is durable before anything relies on it.
  core::Error synced = platform::SyncDir(runtimeRoot);
  // The rename has already happened here, so an error from this line can leave a published runtime
  // behind. A later run finds it under its final name and verifies it.
  return core::Join(synced, targetGuard.Verify(), runtimeGuard.Verify());
}

// Writes a new file inside the opened root and proves that the name still leads to the file
// written. It compares three views: the open file after creation, the open file after the sync,
// and the name after closing.
core::Error writeExclusiveSyncedOllamaRoot(const std::string& rootPath, std::string_view name,
                                           std::string_view contents, mode_t mode) {
  auto root = platform::Root::Open(rootPath);
  if (!root) return core::Errorf("open rooted Ollama stage for {}: {}", name, root.error());
  // Created with 0600 whatever mode was asked for; the requested mode is then set through the open
  // file before any contents are written.
  auto created = root->CreateExclusive(name, 0600);
  if (!created) return core::Join(created.error(), root->Close());
  platform::File f = std::move(*created);
  const std::string shown = rootPath + "/" + std::string(name);
  core::Error err = [&]() -> core::Error {
    if (auto e = setOpenFileMode(f, mode)) return e;
    auto first = platform::Fstat(f);
    if (!first) return first.error();
    // Checked before the write and again after the sync, so a second name given to the file in the
    // meantime is noticed.
    if (auto e = rejectOllamaHardLinks(f, shown)) return e;
    if (auto e = f.Write(contents)) {
      return core::Join(e, core::Errorf("write rooted Ollama file {}: wrote {} of {} bytes", name, 0, contents.size()));
    }
    if (auto e = f.Sync()) return e;
    if (auto e = rejectOllamaHardLinks(f, shown)) return e;
    // Taken before Close because it needs the open file; the Lstat below needs only the name.
    auto second = platform::Fstat(f);
    if (!second) return second.error();
    if (auto e = f.Close()) return e;
    auto third = root->Lstat(name);
    if (!third) return third.error();
    if (!third->IsRegular() || !third->SameFile(*first) || !second->SameFile(*first) ||
        third->Size != static_cast<int64_t>(contents.size())) {
      return core::Errorf("rooted Ollama file {} changed identity while writing", name);
    }
    return {};
  }();
  // A failed file is removed, since one left behind would make the next exclusive creation under
  // this name fail. It is closed first if the failure came before Close.
  if (err) {
    if (f.fd() >= 0) err = core::Join(err, f.Close());
    err = core::Join(err, root->Remove(name));
  }
  return core::Join(err, root->Close());
}

// Takes the marker out of a finished stage, but only if its bytes are still those this run wrote.
// A changed marker stops publication.
core::Error removeExactOllamaStageMarker(const std::string& stagePath, std::string_view expected) {
  auto root = platform::Root::Open(stagePath);
  if (!root) return core::Errorf("open rooted Ollama extraction identity: {}", root.error());
  core::Error err = [&]() -> core::Error {
    auto bytes = readExactRootedOllamaFile(*root, ollamaStageMarkerName, static_cast<int64_t>(expected.size()));
    if (!bytes) return bytes.error();
    if (*bytes != expected) return core::NewError("Ollama extraction identity changed before completion");
    if (auto e = root->Remove(ollamaStageMarkerName)) return core::Errorf("remove completed Ollama extraction identity: {}", e);
    return {};
  }();
  return core::Join(err, root->Close());
}

// Deletes an interrupted stage only after proving that it belongs to this asset: a private real
// directory, a matching marker, and contents that could have come from the archive. An absent
// stage counts as success. Any doubt found in these checks leaves everything in place.
core::Error removeRecognizedOllamaStage(const std::string& stagePath, const pinnedOllamaAsset& asset) {
  auto info = platform::Lstat(stagePath);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return {};
    return info.error();
  }
  if (!info->IsDir()) return core::NewError("Ollama extraction stage is not a real directory");
  if (auto err = rejectPlatformReparsePoint(stagePath)) return err;
  if (auto err = verifyPlacedPathMode(stagePath, *info, 0700)) return err;
  auto guard = openDirectoryIdentityGuard(stagePath);
  if (!guard) return guard.error();
  auto expected = ollamaRuntimeStageBytes(asset);
  if (!expected) return core::Join(expected.error(), (*guard)->Close());
  auto root = platform::Root::Open(stagePath);
  if (!root) return core::Join(core::Errorf("open rooted interrupted Ollama stage: {}", root.error()), (*guard)->Close());
  core::Error err = [&]() -> core::Error {
    auto marker = readExactRootedOllamaFile(*root, ollamaStageMarkerName, static_cast<int64_t>(expected->size()));
    // An unreadable marker and a different one get the same refusal. A stage without its marker is
    // therefore not deleted here.
    if (!marker || *marker != *expected) return core::NewError("interrupted Ollama extraction stage identity does not match");
    // Every path is checked before any is removed.
    std::vector<std::pair<std::string, bool>> listed;  // path, is a folder
    core::Error walkErr = walkRooted(*root, [&](const std::string& path, const platform::FileInfo& fi) -> core::Error {
      // The extra two allow for the marker and the receipt, which are not archive entries.
      if (listed.size() >= ollamaRuntimeEntryLimit + 2) {
        return core::NewError("interrupted Ollama extraction exceeds its cleanup bound");
      }
      // These two names are written by the installer, so they skip the rule for archive paths.
      if (path != ollamaStageMarkerName && path != ollamaRuntimeReceiptName) {
        if (auto checked = validateOllamaArchivePath(path); !checked) return checked.error();
      }
      if (fi.IsSymlink()) {
        // The link is read, not followed. Backslashes become slashes first, so the resolver sees
        // one form of separator, and a target it rejects stops the clean-up.
        auto target = root->Readlink(path);
        if (!target) return target.error();
        std::string slashed = *target;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        if (auto r = resolveOllamaArchiveLink(path, slashed); !r) return r.error();
      } else if (!fi.IsDir()) {
        // Refuses pipes, sockets and devices before the open below.
        if (!fi.IsRegular()) return core::Errorf("interrupted Ollama extraction contains special path {}", path);
        auto opened = root->OpenRegular(path);
        if (!opened) return opened.error();
        core::Error links = rejectOllamaHardLinks(opened->file, stagePath + "/" + path);
        core::Error closed = opened->file.Close();
        if (links || closed) return core::Join(links, closed);
      }
      listed.emplace_back(path, fi.IsDir());
      return {};
    });
    if (walkErr) return walkErr;
    // Goes backwards because a folder must be empty before it can be removed. With "lib" listed
    // before "lib/a", the file goes first and then the folder. This relies on walkRooted reporting
    // a folder before its contents.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      if (auto e = (*guard)->Verify()) return e;
      if (auto e = root->Remove(it->first)) return core::Errorf("remove recognized Ollama stage path: {}", e);
    }
    return (*guard)->Verify();
  }();
  // The handles on the stage are closed before the stage folder itself is removed by its path. A
  // failure so far keeps that folder.
  core::Error closed = core::Join(root->Close(), (*guard)->Close());
  if (err || closed) return core::Join(err, closed);
  return platform::Remove(stagePath);
}

// Removes the cached archive only when its size and digest match. A partial or different file is
// left alone and still reported as success, so an empty error does not prove that the file is
// gone.
core::Error removeVerifiedOllamaArchive(const std::string& path, const pinnedOllamaAsset& asset) {
  auto info = platform::Lstat(path);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return {};
    return info.error();
  }
  // The cheap size check spares hashing a file that cannot match.
  if (!info->IsRegular() || info->Size != asset.ArchiveBytes) return {};
  auto digest = hashOllamaRuntimeFile(path, asset.ArchiveBytes);
  if (!digest || *digest != asset.ArchiveSHA256) return {};
  return platform::Remove(path);
}

core::Result<std::string> provisionPinnedOllamaWith(const core::Context& ctx, const BuildSettings& settings,
                                                    const std::string& target, const pinnedOllamaAsset& asset,
                                                    const ollamaOutput& output, const httpclient::Client* client,
                                                    const ollamaDownloadPolicy& policy, const provisionStepHook& onStep,
                                                    const ollamaExtractionLimits& limits) {
  auto say = [&](std::string_view text) {
    if (output) output(text);
  };
  // Reports the points between steps to an optional hook, so a caller can observe or act on each
  // intermediate state.
  auto step = [&](std::string_view label) {
    if (onStep) onStep(label);
  };
  if (auto err = validatePinnedOllamaAsset(settings, asset)) return std::unexpected(err);
  auto targetGuard = openDirectoryIdentityGuard(target);
  if (!targetGuard) return std::unexpected(core::Errorf("hold install target for Ollama provisioning: {}", targetGuard.error()));
  // Declared outside the lambda so that the release at the end can close it on every return path.
  // It stays null when the run fails before the runtime folder is held.
  std::unique_ptr<directoryIdentityGuard> runtimeGuard;
  auto result = [&]() -> core::Result<std::string> {
    auto runtime = ensureOllamaRuntimeRoot(target);
    if (!runtime) return std::unexpected(runtime.error());
    if (auto err = (*targetGuard)->Verify()) {
      return std::unexpected(core::Errorf("revalidate install target after runtime preparation: {}", err));
    }
    auto held = openDirectoryIdentityGuard(*runtime);
    if (!held) return std::unexpected(core::Errorf("hold private Ollama runtime directory: {}", held.error()));
    runtimeGuard = std::move(*held);
    const std::string finalPath = core::filepath::Join({*runtime, asset.InstallDirectory});
    const std::string stagePath = finalPath + ".extracting";
    // Part of the digest is in the name, so archives with different digests do not continue each
    // other's partial download. For archive "a.tgz" the name is ".a.tgz.", the digest's first 16
    // characters, then ".partial".
    const std::string cachePath =
        core::filepath::Join({*runtime, "." + asset.ArchiveName + "." + asset.ArchiveSHA256.substr(0, 16) + ".partial"});
    const std::string executable = core::filepath::Join({finalPath, asset.Executable});

    // An existing final directory is either verified and reused or refused; it is not repaired or
    // replaced. A cache that cannot be removed is ignored here because the runtime is usable
    // without it.
    if (auto there = platform::Lstat(finalPath); there) {
      auto verified = verifyPinnedOllamaRuntime(finalPath, asset);
      if (!verified) {
        return std::unexpected(
            core::Errorf("refuse unknown or changed existing pinned runtime {}: {}", finalPath, verified.error()));
      }
      (void)removeVerifiedOllamaArchive(cachePath, asset);
      return verified;
    } else if (!there.error().Is(core::ErrNotExist)) {
      return std::unexpected(core::Errorf("inspect pinned Ollama runtime destination: {}", there.error()));
    }
    if (auto there = platform::Lstat(stagePath); there) {
      // A stage that verifies was finished by a run that stopped before its rename, so it is
      // published without a new download. A failed check is not an error yet; the stage may still
      // be a recognisable leftover.
      if (verifyPinnedOllamaRuntime(stagePath, asset)) {
        if (auto err = publishOllamaRuntime(stagePath, finalPath, *runtime, **targetGuard, *runtimeGuard)) {
          return std::unexpected(err);
        }
        (void)removeVerifiedOllamaArchive(cachePath, asset);
        return requireOllamaExecutable(executable, asset.GOOS);
      }
      // The old stage has to be gone, because the Mkdir further down must create a new one.
      if (auto err = removeRecognizedOllamaStage(stagePath, asset)) {
        return std::unexpected(core::Errorf("refuse unrecognized interrupted Ollama extraction {}: {}", stagePath, err));
      }
    } else if (!there.error().Is(core::ErrNotExist)) {
      return std::unexpected(core::Errorf("inspect interrupted Ollama extraction: {}", there.error()));
    }

    say(fmt::format("  • Downloading pinned Ollama {} for {}/{} ({}; resumable) …\n", pinnedOllamaVersion, asset.GOOS,
                    asset.GOARCH, formatDownloadBytes(asset.ArchiveBytes)));
    // Comes before the stage is created, so a failed download leaves no stage to clean up, and the
    // cache file can serve the next run.
    if (auto err = downloadPinnedOllamaArchive(ctx, cachePath, asset, output, client, policy)) return std::unexpected(err);

    if (auto err = platform::Mkdir(stagePath, 0700)) {
      return std::unexpected(core::Errorf("create private Ollama extraction stage: {}", err));
    }
    step("stage-created");
    // Until the marker is written, failures use a plain Remove on the new folder.
    // removeRecognizedOllamaStage would refuse it for lack of a marker.
    if (auto err = setPlacedPathMode(stagePath, 0700)) return std::unexpected(core::Join(err, platform::Remove(stagePath)));
    auto marker = ollamaRuntimeStageBytes(asset);
    if (!marker) return std::unexpected(core::Join(marker.error(), platform::Remove(stagePath)));
    if (auto err = writeExclusiveSyncedOllamaRoot(stagePath, ollamaStageMarkerName, *marker, 0600)) {
      return std::unexpected(core::Join(core::Errorf("write Ollama extraction identity: {}", err), platform::Remove(stagePath)));
    }
    step("marker-written");
    // The armed clean-up: until publication, every way out removes the
    // recognised stage.
    auto armed = [&]() -> core::Error {
      say("  • Verified archive hash; extracting into a private bounded stage …\n");
      auto entries = extractPinnedOllamaArchive(cachePath, stagePath, asset, limits);
      if (!entries) return core::Errorf("extract verified Ollama archive: {}", entries.error());
      step("extracted");
      auto receipt = ollamaRuntimeReceiptBytes(*entries, asset);
      if (!receipt) return receipt.error();
      // The receipt goes in before the marker comes out. A run that stops between the two leaves a
      // marked stage, which a later run can still recognise and delete. After the marker is gone,
      // only the verification path above can take the stage up.
      if (auto err = writeExclusiveSyncedOllamaRoot(stagePath, ollamaRuntimeReceiptName, *receipt, 0600)) {
        return core::Errorf("write Ollama runtime receipt: {}", err);
      }
      step("receipt-written");
      if (auto err = removeExactOllamaStageMarker(stagePath, *marker)) return err;
      step("marker-removed");
      if (auto err = (*targetGuard)->Verify()) {
        return core::Errorf("revalidate install target before Ollama publication: {}", err);
      }
      return publishOllamaRuntime(stagePath, finalPath, *runtime, **targetGuard, *runtimeGuard);
    }();
    // The original error comes first, and a failed clean-up is added to it without hiding it.
    if (armed) return std::unexpected(core::Join(armed, removeRecognizedOllamaStage(stagePath, asset)));
    step("published");
    // Only a warning: the runtime already has its final name, so a leftover cache must not turn
    // the run into a failure.
    if (auto err = removeVerifiedOllamaArchive(cachePath, asset)) {
      say("  ⚠ The runtime is complete, but its verified download cache could not be removed: " +
          cleanDiagnostic(err.message()) + "\n");
      say("    This does not affect Ollama; a later installer rerun can remove that reproducible cache.\n");
    } else {
      say("  ✔ Pinned Ollama runtime published atomically; verified download cache removed.\n");
    }
    return requireOllamaExecutable(executable, asset.GOOS);
  }();
  // Both guards are closed on success and on failure alike.
  core::Error released = core::Join(runtimeGuard ? runtimeGuard->Close() : core::Error(), (*targetGuard)->Close());
  // A failed release makes even a finished run return an error. The published runtime stays, and a
  // rerun can verify and reuse it.
  if (released) {
    if (!result) return std::unexpected(core::Join(result.error(), released));
    return std::unexpected(released);
  }
  return result;
}

// Runs the provisioning with the compiled settings and no step hook. A platform without a pinned
// asset fails before anything on disk is touched. The background context carries no deadline or
// cancellation, so a caller cannot stop the work through it.
core::Result<std::string> provisionPinnedOllama(const std::string& target, std::string_view goos,
                                                std::string_view goarch, const ollamaOutput& output) {
  auto asset = pinnedOllamaAssetFor(goos, goarch);
  if (!asset) return std::unexpected(asset.error());
  const BuildSettings settings = CompiledBuildSettings();
  const ollamaDownloadPolicy policy = productionOllamaDownloadPolicy(settings);
  ollamaDownloadTransport transport;
  transport.CAFile = settings.OllamaDownloadCAFile;
  transport.ConnectTo = settings.OllamaDownloadConnectTo;
  transport.NoProxy = !transport.ConnectTo.empty();
  auto client = newOllamaDownloadClient(policy, transport);
  // The client is lent as a plain pointer and stays owned here until the call returns.
  return provisionPinnedOllamaWith(core::Context::Background(), settings, target, *asset, output, client.get(), policy);
}

}  // namespace vemo::installer
