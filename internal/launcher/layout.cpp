/*
 * Decides where the person's files live, fills that folder and checks its config.json.
 * resolveApplicationLayout yields the pair of folders, and initializeApplicationState copies files
 * across only when the two differ. prepareLauncherStartup reads config.json from the folder it is
 * given, so a separate state folder has to be seeded before it runs. The host's file checks reach
 * the folder choice through stateHooks, and failures travel back as returned errors.
 */
#include "internal/launcher/layout.h"

#include <fcntl.h>

#include <array>

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/launcher/config_checks.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"
#include "internal/platform/socket_owner.h"

namespace vemo::launcher {

// Works on the text alone: "/opt/x/bin/vemo" gives "/opt/x", while "/opt/x/bin/other" gives
// "/opt/x/bin" and "/opt/x/vemo" gives "/opt/x".
std::string packageRootForExecutable(std::string_view executable) {
  const std::string dir = core::filepath::Dir(executable);
  if (core::filepath::Base(dir) == "bin" && core::filepath::Base(executable) == "vemo") {
    return core::filepath::Dir(dir);
  }
  return dir;
}

std::string baseDir() {
  auto exe = platform::Executable();
  if (!exe) return ".";
  return packageRootForExecutable(*exe);
}

bool runningInstalled(const std::string& appRoot) {
  auto info = platform::Lstat(core::filepath::Join(appRoot, installerReceiptName));
  // A failed look, whatever its cause, counts as not installed.
  return info && info->IsRegular();
}

core::Error verifyWritableLocation(const std::string& base) {
  auto f = platform::CreateTemp(base, writeCheckPattern);
  if (!f) return f.error();
  const std::string name = f->Name();
  core::Error closeErr = f->Close();
  core::Error removeErr = platform::Remove(name);
  if (closeErr) return closeErr;
  return removeErr;
}

core::Error privateFolder(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return info.error();
  // 022 is the write bit of group and of others: 0755 passes, 0775 does not. Read access is let
  // through here; taking it away is makeFolderPrivate's part.
  if (!info->IsDir() || info->Uid != platform::Getuid() || (info->Perm() & 022) != 0) {
    return core::NewError(fmt::format("VE MO state folder {} is not private to this user", path));
  }
  return {};
}

core::Error makeFolderPrivate(const std::string& path) {
  auto cannot = [&](const core::Error& cause) {
    return core::Errorf("VE MO state folder {} can be reached by other accounts and could not be made private: {}",
                        path, cause);
  };
  // The mode is read and changed through one open descriptor, so both concern the same folder even
  // if the path is renamed meanwhile. O_DIRECTORY makes anything but a folder fail here.
  auto dir = platform::OpenFile(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!dir) return cannot(dir.error());
  auto info = platform::Fstat(*dir);
  core::Error err = info ? core::Error() : info.error();
  // 0755 has bits in 077 and becomes 0700; a folder already closed to group and others keeps its
  // mode as it is.
  if (!err && (info->Perm() & 077) != 0) err = dir->Chmod(0700);
  (void)dir->Close();
  return err ? cannot(err) : core::Error();
}

stateHooks defaultStateHooks(bool installed) {
  stateHooks h;
  h.installed = installed;
  h.getenv = [](std::string_view key) { return platform::Getenv(key); };
  h.probeWritable = verifyWritableLocation;
  h.checkPrivate = privateFolder;
  h.mkdirAll = platform::MkdirAll;
  h.makePrivate = makeFolderPrivate;
  return h;
}

core::Result<applicationLayout> resolveApplicationLayout(const std::string& appRoot, const stateHooks& hooks) {
  // makePrivate is left out of this test because it is optional; both places that use it check for
  // it first.
  if (!hooks.getenv || !hooks.probeWritable || !hooks.checkPrivate || !hooks.mkdirAll) {
    return std::unexpected(core::NewError("state-location dependencies are incomplete"));
  }
  // An installed folder is never probed: the installer checks its payload
  // byte for byte, so nothing of the person's may be written there. A shared
  // or foreign folder would let other accounts plant config.json or the
  // programs the launcher starts, so it is not used for state either.
  // Its own folder is made private before VE MO writes state there (one
  // unpacked under umask 022 can be read by every account); one that cannot
  // be is not used.
  if (!hooks.installed && !hooks.probeWritable(appRoot) && !hooks.checkPrivate(appRoot) &&
      (!hooks.makePrivate || !hooks.makePrivate(appRoot))) {
    // Reached only when each check returned no error. A failed check is not reported: it just
    // sends the state to the user's data folder below.
    return applicationLayout{appRoot, appRoot, false};
  }

  std::string dataHome;
  const std::string xdg(core::TrimSpace(hooks.getenv("XDG_DATA_HOME")));
  // A value of blanks only counts as unset and falls through to HOME, but a relative one is an
  // error and HOME is not tried.
  if (!xdg.empty()) {
    if (!core::filepath::IsAbs(xdg)) {
      return std::unexpected(core::NewError(fmt::format("XDG_DATA_HOME is not absolute: {}", core::Quote(xdg))));
    }
    dataHome = core::filepath::Clean(xdg);
  } else {
    const std::string home(core::TrimSpace(hooks.getenv("HOME")));
    if (home.empty()) return std::unexpected(core::NewError("HOME is not set"));
    if (!core::filepath::IsAbs(home)) {
      return std::unexpected(core::NewError(fmt::format("HOME is not absolute: {}", core::Quote(home))));
    }
    // With HOME "/home/u" the state folder becomes "/home/u/.local/share/vemo".
    dataHome = core::filepath::Join(home, ".local", "share");
  }
  const std::string state = core::filepath::Join(dataHome, stateFolderName);
  if (core::Error err = hooks.mkdirAll(state, 0700)) {
    return std::unexpected(core::Errorf("create VE MO state folder: {}", err));
  }
  // The folder may have existed before with any owner or mode, so it is checked after creation.
  // The check comes before makePrivate on purpose: a folder others can write (0775) is refused,
  // not repaired, since they may already have put files there; one they can only read (0755) is
  // then closed to them.
  if (core::Error err = hooks.checkPrivate(state)) return std::unexpected(err);
  if (hooks.makePrivate) {
    if (core::Error err = hooks.makePrivate(state)) return std::unexpected(err);
  }
  return applicationLayout{appRoot, state, hooks.installed};
}

bool sameCleanPath(std::string_view first, std::string_view second) {
  // Links are not resolved: "/a/b/../c" equals "/a/c", but a folder and a link to it count as
  // different.
  return core::filepath::Clean(first) == core::filepath::Clean(second);
}

namespace {

// Copies the whole source into dst, refusing one longer than the limit.
core::Error copyBounded(platform::File& src, platform::File& dst, const std::string& sourcePath) {
  std::array<char, 256 * 1024> buf;
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    // Counts the bytes actually read, so a source that grows during the copy is still caught.
    // Exactly 16 MiB (64 full buffers) passes; one byte more fails before its chunk is written.
    total += static_cast<int64_t>(*n);
    if (total > stateSeedLimit) return core::NewError(fmt::format("{} is larger than 16 MiB", sourcePath));
    if (core::Error err = dst.Write(std::string_view(buf.data(), *n))) return err;
  }
}

}  // namespace

core::Error seedStateFile(const std::string& source, const std::string& destination, mode_t mode) {
  if (auto info = platform::Lstat(destination); info) {
    return {};
  } else if (!info.error().Is(core::ErrNotExist)) {
    // When it cannot be told whether the destination exists, nothing is copied, as it might be the
    // person's file.
    return info.error();
  }
  // Opened before anything is created, so a missing source leaves neither a folder nor a temporary
  // file behind.
  auto src = platform::OpenFile(source, O_RDONLY, 0);
  if (!src) return src.error();
  const std::string dir = core::filepath::Dir(destination);
  if (core::Error err = platform::MkdirAll(dir, 0700)) return err;
  // Made in the destination's own folder so that the rename stays within one file system and puts
  // the complete file in place in one step.
  auto tmp = platform::CreateTemp(dir, stateSeedPattern);
  if (!tmp) return tmp.error();
  const std::string tmpName = tmp->Name();
  bool published = false;
  auto discard = [&] {
    if (published) return;
    (void)tmp->Close();
    (void)platform::Remove(tmpName);
  };

  // The mode is set while the file is still empty, and data is flushed and closed before the
  // rename. Each step runs only if the ones before it succeeded, so a failed flush or close also
  // keeps the copy from being published.
  core::Error err = tmp->Chmod(mode);
  if (!err) err = copyBounded(*src, *tmp, source);
  if (!err) err = tmp->Sync();
  if (!err) err = tmp->Close();
  if (err) {
    discard();
    return err;
  }
  // Another seeder (a second launcher started at once) may have finished
  // first: keep its file.
  if (auto info = platform::Lstat(destination); info) {
    discard();
    return {};
  } else if (!info.error().Is(core::ErrNotExist)) {
    discard();
    return info.error();
  }
  if (core::Error renameErr = platform::Rename(tmpName, destination)) {
    discard();
    // A failed rename is still a success if something now stands at the destination.
    if (platform::Lstat(destination)) return {};
    return renameErr;
  }
  published = true;
  return {};
}

core::Error seedOptionalStateFile(const std::string& source, const std::string& destination, mode_t mode) {
  auto info = platform::Stat(source);
  if (!info) {
    // Only absence is excused; a source that cannot be looked at for another reason, such as a
    // denied folder, is reported.
    if (info.error().Is(core::ErrNotExist)) return {};
    return info.error();
  }
  return seedStateFile(source, destination, mode);
}

core::Error initializeApplicationState(const applicationLayout& layout) {
  if (sameCleanPath(layout.AppRoot, layout.StateRoot)) return {};
  const std::string& app = layout.AppRoot;
  const std::string& state = layout.StateRoot;
  // Made here so that the data folder exists even when there is no install stamp to copy into it.
  if (core::Error err = platform::MkdirAll(core::filepath::Join(state, "data"), 0700)) {
    return core::Errorf("create VE MO data folder: {}", err);
  }
  // config.json is required: with none in either folder this fails. It has to come before
  // loadLauncherConfig, which reads the copy.
  if (core::Error err =
          seedStateFile(core::filepath::Join(app, "config.json"), core::filepath::Join(state, "config.json"), 0600)) {
    return core::Errorf("seed writable config: {}", err);
  }
  auto cfg = loadLauncherConfig(state);
  if (!cfg) return core::Errorf("read writable config: {}", cfg.error());
  // The policy file is looked up by the state folder's own copy, which may
  // be the person's and differ from the application folder's.
  if (core::Error err = seedOptionalStateFile(core::filepath::Join(app, cfg->PolicyPath),
                                              core::filepath::Join(state, cfg->PolicyPath), 0600)) {
    return core::Errorf("seed writable policy: {}", err);
  }
  // Separate folders without an installer occur when the application folder failed a check in
  // resolveApplicationLayout.
  if (!layout.Installed) {
    if (core::Error err = seedOptionalStateFile(core::filepath::Join(app, "data", "install-stamp.json"),
                                                core::filepath::Join(state, "data", "install-stamp.json"), 0600)) {
      return core::Errorf("seed writable install stamp: {}", err);
    }
  }
  return {};
}

// Fits prepareLauncherStartup's writableCheck, for a caller that wants the configuration checked
// without a write probe.
core::Error alwaysWritable(const std::string&) { return {}; }

// writableCheck must hold a function, as calling an empty std::function throws. Stages run in
// order and the first failure ends the check.
launcherStartup prepareLauncherStartup(const std::string& base,
                                       const std::function<core::Error(const std::string&)>& writableCheck) {
  using enum launcherStartupStage;
  launcherStartup out;
  auto fail = [&](launcherStartupStage stage, std::string service, core::Error err) {
    // Built afresh, so an appURL already set when the writable check fails is not handed back with
    // the failure.
    launcherStartup f;
    f.failure = launcherStartupFailure{stage, std::move(service), std::move(err)};
    return f;
  };
  auto cfg = loadLauncherConfig(base);
  if (!cfg) return fail(launcherStartupConfig, "", cfg.error());
  // The pointers lead into cfg, so storing the canonical address below changes the configuration
  // that is validated and returned. With both addresses bad, ollama_url is the one reported.
  const std::pair<const char*, std::string*> services[] = {{"ollama_url", &cfg->OllamaURL},
                                                           {"qdrant_url", &cfg->QdrantURL}};
  for (const auto& [key, value] : services) {
    auto canonical = normalizeLauncherServiceURL(*value);
    if (!canonical) return fail(launcherStartupServiceURL, key, canonical.error());
    *value = *canonical;
  }
  if (core::Error err = config::Validate(*cfg)) return fail(launcherStartupConfig, "", err);
  // Only the address is trimmed; cfg keeps listen_addr as written. It is built before cfg is moved
  // from below.
  out.appURL = "http://" + std::string(core::TrimSpace(cfg->ListenAddr));
  if (core::Error err = writableCheck(base)) return fail(launcherStartupWritable, "", err);
  out.cfg = std::move(*cfg);
  return out;
}

}  // namespace vemo::launcher
