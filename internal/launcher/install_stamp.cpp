/*
 * Reads, checks and writes the JSON stamp that records a finished setup for one app commit,
 * operating system and architecture. Verification inspects the file, opens it, decodes it and
 * compares it with the running build; when setup is incomplete, another part looks for the
 * installer beside the app and prints what to do. A packaged run can earn its own stamp:
 * completePackagedRunSetup probes Ollama and Qdrant first and publishes the stamp after both
 * answered. Model repair is separate: it downloads missing models and writes no stamp here.
 */
#include "internal/launcher/install_stamp.h"

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/json_value.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/no_answer.h"
#include "internal/launcher/cycle.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/platform/file.h"
#include "internal/setup/setup.h"

namespace vemo::core::json {

template <>
struct Record<vemo::launcher::launcherInstallStampVerify> {
  static constexpr std::string_view Name = "launcherInstallStampVerify";
  static auto Fields() {
    using V = vemo::launcher::launcherInstallStampVerify;
    return std::tuple{Field("ollama_service", &V::OllamaService), Field("qdrant_smoke", &V::QdrantSmoke)};
  }
};

// Maps the stamp to its JSON member names, which the reader and the writer share, so renaming one
// makes stamps already on disk unreadable to the checks. The OmitEmpty members are left out when
// empty; verifyLauncherInstallStamp does not look at them.
template <>
struct Record<vemo::launcher::launcherInstallStamp> {
  static constexpr std::string_view Name = "launcherInstallStamp";
  static auto Fields() {
    using S = vemo::launcher::launcherInstallStamp;
    return std::tuple{Field("schema", &S::Schema),
                      Field("installer_version", &S::InstallerVersion, OmitEmpty),
                      Field("app_commit", &S::AppCommit),
                      Field("installed_utc", &S::InstalledUTC),
                      Field("setup_kind", &S::SetupKind, OmitEmpty),
                      Field("os", &S::OS),
                      Field("arch", &S::Arch),
                      Field("verify", &S::Verify),
                      Field("result", &S::Result)};
  }
};

}  // namespace vemo::core::json

namespace vemo::launcher {

namespace {

core::Error refuse(std::string_view text) { return core::NewError(std::string(text)); }

core::Result<bool> statIsDir(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return std::unexpected(info.error());
  return info->IsDir();
}

// Up to limit bytes of f from its current offset.
core::Result<std::string> readUpTo(platform::File& f, int64_t limit) {
  // A read may return fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file. With a limit of 20000 the first request is for 16384 bytes and, if that is
  // filled, the second for 3616.
  std::string out;
  char buf[16384];
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t want = std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size()));
    auto n = f.Read(std::span<char>(buf, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

// Exactly 12 lowercase hex digits. Uppercase is refused because stamps are compared with the
// build's commit byte for byte.
bool isLauncherCommit(std::string_view commit) {
  if (commit.size() != 12) return false;
  for (char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string installStampPath(const std::string& root) {
  return core::filepath::Join(root, "data", std::string(installStampName));
}

// An installed layout has its stamp under the application folder, any other layout under the state
// folder.
std::string installStampRoot(const applicationLayout& layout) {
  return layout.Installed ? layout.AppRoot : layout.StateRoot;
}

bool packagedRunStampAccepted(const applicationLayout& layout, std::string_view commit, std::string_view goos,
                              std::string_view goarch) {
  // With equal roots the state folder's stamp is the application folder's own, so there is no
  // separate packaged-run stamp to accept.
  if (!layout.Installed || layout.StateRoot == layout.AppRoot) return false;
  // An error converts to true, so the negation accepts the stamp just when verification found
  // nothing wrong; the reason for a refusal is dropped.
  return !verifyLauncherInstallStamp(layout.StateRoot, commit, goos, goarch);
}

// Works from the outside in: the file's type and size, its identity across the open and the read,
// its JSON form, and last its contents. An empty error means the stamp is accepted. The hooks run
// at the two moments between which the file could change, after the inspection and after the read.
core::Error verifyLauncherInstallStamp(const std::string& base, std::string_view commit, std::string_view goos,
                                       std::string_view goarch, const installStampReadHooks& hooks) {
  if (!isLauncherCommit(commit)) return refuse("this app build has no exact installer commit identity");
  const std::string path = installStampPath(base);
  auto inspected = platform::Lstat(path);
  if (!inspected) {
    if (inspected.error().Is(core::ErrNotExist)) return refuse("the READY install stamp is missing");
    return core::Errorf("inspect the install stamp: {}", inspected.error());
  }
  if (!inspected->IsRegular()) return refuse("the install stamp is not a regular file");
  // Checked before the open, so an empty or oversized file is turned away without being read.
  if (inspected->Size < 1 || inspected->Size > installStampMaximumBytes) {
    return refuse("the install stamp has an invalid size");
  }
  if (hooks.afterInspect) hooks.afterInspect();

  // The open neither follows a link nor waits on a FIFO, and must find the
  // file that was inspected.
  auto opened = platform::OpenRegularNoFollow(path);
  if (!opened) {
    // ELOOP means the name became a link after Lstat saw a regular file, so it is reported as a
    // change of identity and not as an ordinary open failure.
    if (opened.error().Is(platform::ErrNotRegular) || opened.error().errnum() == ELOOP) {
      return refuse("the install stamp changed identity while it was opened");
    }
    return core::Errorf("open the install stamp: {}", opened.error());
  }
  platform::File& file = opened->file;
  const platform::FileInfo openedInfo = opened->info;
  // The name may have been given to another regular file between Lstat and the open; comparing the
  // two infos catches that.
  if (!openedInfo.SameFile(*inspected) || !openedInfo.IsRegular()) {
    return refuse("the install stamp changed identity while it was opened");
  }

  // The limit keeps memory bounded even if the file has grown since its size was checked; the
  // extra byte lets the read go past the largest accepted size.
  auto data = readUpTo(file, installStampMaximumBytes + 1);
  if (!data) return core::Errorf("read the install stamp: {}", data.error());
  launcherInstallStamp stamp;
  core::json::Decoder dec(*data);
  if (core::Error err = dec.Decode(stamp)) return core::Errorf("read the install stamp: {}", err);
  core::json::Value extra;
  // A second decode must find the end of the input. For a file holding {…}{} it succeeds, and that
  // success is what refuses the stamp.
  if (core::Error err = dec.Decode(extra); !err.Is(core::json::ErrEOF)) {
    return refuse("the install stamp contains trailing data");
  }
  if (hooks.afterRead) hooks.afterRead();
  // Two views are needed: Fstat on the open file shows a changed size, Lstat on the name shows
  // that another file has taken its place. Either one makes the decoded data stale.
  auto again = platform::Fstat(file);
  auto named = platform::Lstat(path);
  if (!again || !again->SameFile(openedInfo) || again->Size != openedInfo.Size || !named ||
      !named->SameFile(openedInfo)) {
    return refuse("the install stamp changed while it was read");
  }

  // The schema comes first, since the other members mean what is expected here only under the
  // known schema.
  if (stamp.Schema != launcherInstallStampSchema) {
    return core::Errorf("the install stamp schema is {}, not {}", stamp.Schema, launcherInstallStampSchema);
  }
  if (stamp.Result != "READY") {
    return core::Errorf("the installer recorded result {}, not READY", core::Quote(stamp.Result));
  }
  if (stamp.AppCommit != commit) {
    return core::Errorf("the install stamp is for app commit {}, not {}", core::Quote(stamp.AppCommit),
                        core::Quote(commit));
  }
  if (stamp.OS != goos || stamp.Arch != goarch) {
    return core::Errorf("the install stamp is for {}/{}, not {}/{}", stamp.OS, stamp.Arch, goos, goarch);
  }
  if (stamp.Verify.QdrantSmoke != "pass") {
    return core::Errorf("search-index verification is {}, not pass", core::Quote(stamp.Verify.QdrantSmoke));
  }
  if (stamp.Verify.OllamaService != "pass") {
    return core::Errorf("Ollama verification is {}, not pass", core::Quote(stamp.Verify.OllamaService));
  }
  return {};
}

// Tries the known installer names in the app's parent folder, in list order, and returns the first
// that fits. A relative or blank base gives installerUnknown, because no parent can be derived
// from it; a usable base without a match gives installerMoved. Path is filled for installerBeside
// alone.
installerPointer locateInstaller(std::string_view baseView, const installerStatFunc& statHook) {
  // The hook answers like statIsDir: true for a folder, false for another kind of file, an error
  // when it cannot be looked at.
  const installerStatFunc stat = statHook ? statHook : installerStatFunc(statIsDir);
  const std::string base(core::TrimSpace(baseView));
  if (base.empty() || !core::filepath::IsAbs(base)) return {installerPointerKind::installerUnknown, ""};
  // Clean drops a trailing slash before Dir takes the parent: /apps/vemo/ gives /apps, not
  // /apps/vemo.
  const std::string parent = core::filepath::Dir(core::filepath::Clean(base));
  for (std::string_view name : installerNamesBesideApp) {
    const std::string candidate = core::filepath::Join(parent, std::string(name));
    auto isDir = stat(candidate);
    // A candidate that cannot be looked at counts as absent, so one unreadable name does not end
    // the search.
    if (!isDir) continue;
    if (!*isDir) return {installerPointerKind::installerBeside, candidate};
    // A folder counts as the installer just when it is an .app bundle with the program file
    // inside; an empty or half-copied bundle is passed over.
    if (core::HasSuffix(core::ToLower(name), ".app")) {
      auto inner = stat(core::filepath::Join(candidate, "Contents", "MacOS", "vemo-installer"));
      if (inner && !*inner) return {installerPointerKind::installerBeside, candidate};
    }
  }
  return {installerPointerKind::installerMoved, ""};
}

// Printing only: it returns nothing and leaves ending the run to the caller. The reason goes
// through cleanLauncherDiagnostic before it is shown.
void printSetupIncomplete(Writer& output, std::string_view base, const core::Error& reason,
                          const installerStatFunc& stat) {
  installerPointer found = locateInstaller(base, stat);
  Fprintln(output, "VE MO setup isn't finished on this computer.");
  Fprintln(output,
           "Please run \"VE MO Installer\" first — it places the app files and sets up Ollama, the private local AI.");
  Fprintln(output, "Installer: " + found.Path);
  Fprintln(output, "(If you just moved VE MO here, run the installer once more to finish.)");
  Fprintln(output, "Setup check: " + cleanLauncherDiagnostic(reason));
  Fprintln(output, "Advanced recovery: run this VE MO executable with --repair to download missing AI models only.");
}

core::Error verifyPackagedQdrant(const core::Context& ctx, std::string_view qdrantURL, std::string_view apiKey,
                                 std::chrono::milliseconds within) {
  std::string address(qdrantURL);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += '/';
  // The same bound goes to the context and to the client. checkCtx also ends when ctx does, which
  // is why the failure branch asks ctx, not checkCtx, whether the run was stopped.
  auto [checkCtx, cancel] = core::WithTimeout(ctx, within);
  auto client = setup::NewLocalHTTPClient(core::Duration(within));
  httpclient::Request req;
  req.Method = "GET";
  req.URL = address;
  if (!apiKey.empty()) req.Headers.Set("api-key", std::string(apiKey));
  auto resp = client->Do(checkCtx, req);
  cancel();
  // A stop of the run is the caller's to tell; a bound that passed is said
  // in words.
  if (!resp && !ctx.Err())
    return httpclient::SayNoAnswer(
        core::Errorf("private search index did not answer its local setup check: {}", resp.error()),
        "The private search index", within);
  if (!resp) return core::Errorf("private search index did not answer its local setup check: {}", resp.error());
  // An answer alone is not a pass: a 401 for a wrong key, for example, fails the check.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return core::Errorf("private search index setup check returned HTTP {}", resp->StatusCode);
  }
  return {};
}

core::Result<std::string> encodeLauncherInstallStamp(const launcherInstallStamp& stamp) {
  launcherInstallStamp out = stamp;
  // Changes the copy, so the caller's stamp keeps its unset time while the encoded one has a
  // default time value.
  if (!out.InstalledUTC) out.InstalledUTC = core::Time();
  std::string bytes;
  if (core::Error err = core::json::Encode(bytes, out, {.Prefix = "", .Indent = "  "})) {
    return std::unexpected(err);
  }
  return bytes;
}

// Publishes by staging: the bytes go to a temporary file that is written, synced and closed before
// it takes the stamp's name, so a reader does not find a half-written stamp there. The file
// operations can be replaced through opsIn; the ones not given come from the OS defaults.
core::Error writeLauncherInstallStamp(const std::string& stateRoot, const launcherInstallStamp& stamp,
                                      const persist::fileOps& opsIn) {
  const persist::fileOps ops = persist::withOSDefaults(opsIn);
  // Mirrors what verifyLauncherInstallStamp demands, so a stamp it would refuse for these members
  // is not written. The commit and platform can be checked just for form here; the match with the
  // build is the reader's part.
  if (stamp.Schema != launcherInstallStampSchema || stamp.Result != "READY" || stamp.Verify.OllamaService != "pass" ||
      stamp.Verify.QdrantSmoke != "pass" || !isLauncherCommit(stamp.AppCommit) || core::TrimSpace(stamp.OS).empty() ||
      core::TrimSpace(stamp.Arch).empty()) {
    return refuse("refuse to publish an incomplete install stamp");
  }
  const std::string dataDir = core::filepath::Join(stateRoot, "data");
  if (core::Error err = ops.mkdirAll(dataDir, 0700)) return core::Errorf("create setup stamp folder: {}", err);
  const std::string path = installStampPath(stateRoot);
  // A first run has no prior stamp, so a missing file passes; another Lstat failure stops the
  // write before anything is staged.
  if (auto prior = platform::Lstat(path); prior) {
    if (prior->IsSymlink()) return refuse("refuse to replace a symlinked install stamp");
  } else if (!prior.error().Is(core::ErrNotExist)) {
    return core::Errorf("inspect prior install stamp: {}", prior.error());
  }
  auto bytes = encodeLauncherInstallStamp(stamp);
  if (!bytes) return bytes.error();

  // Staged in the stamp's own folder, because a rename cannot cross file systems.
  auto tmp = ops.createTmp(dataDir, std::string(packagedStampPattern));
  if (!tmp) return core::Errorf("stage packaged-run install stamp: {}", tmp.error());
  persist::fileHandlePtr handle = std::move(*tmp);
  const std::string tmpName = handle->Name();
  bool closed = false;
  // Shared way out after a failure: closes the handle if that was not tried yet, removes the
  // temporary file and hands the error back, ignoring failures of the cleanup itself.
  auto discard = [&](core::Error err) {
    if (!closed) (void)handle->Close();
    (void)ops.remove(tmpName);
    return err;
  };
  if (core::Error err = handle->Chmod(0600)) return discard(err);
  if (core::Error err = handle->Write(*bytes)) return discard(err);
  // Synced before the rename, so that after a power loss the final name does not point at contents
  // that never reached the disk.
  if (core::Error err = handle->Sync()) return discard(err);
  // Set before Close and not after it: if Close fails, discard must not close the handle a second
  // time.
  closed = true;
  if (core::Error err = handle->Close()) return discard(err);
  // From here to the rename there is no stamp under the final name. If the rename fails,
  // verification reports the stamp as missing and setup has to be completed again.
  if (core::Error err = ops.remove(path); err && !err.Is(core::ErrNotExist)) {
    return discard(core::Errorf("replace prior install stamp: {}", err));
  }
  if (core::Error err = ops.rename(tmpName, path)) {
    return discard(core::Errorf("publish packaged-run install stamp: {}", err));
  }
  // Syncing the folder makes the rename itself durable. It is best effort: the stamp is already in
  // place, so a failure here does not fail the write.
  if (auto dir = ops.openDir(dataDir)) {
    (void)(*dir)->Sync();
    (void)(*dir)->Close();
  }
  return {};
}

// Asks both services in turn and writes the stamp after both have answered. Each failure returns
// before the write, so an earlier stamp stays as it was.
core::Error completePackagedRunSetup(const core::Context& ctx, const std::string& stateRoot, std::string_view commit,
                                     std::string_view goos, std::string_view goarch, const config::Config& cfg,
                                     const packagedRunOptions& options) {
  if (!isLauncherCommit(commit)) return refuse("this app build has no exact commit identity for its setup stamp");
  // A check cut short by the run's end is a stop, not a failed check: the
  // caller tells the person so, and no stamp is written after it.
  auto stopped = [&ctx](core::Error err) { return ctx.Err() ? core::Join(errLauncherCancelled, err) : err; };
  // Getting the model list is the whole check; which models it names is not looked at here.
  if (auto models = setup::ReadOllamaModelsWithTimeout(ctx, cfg.OllamaURL, options.ollamaProbeTimeout); !models) {
    core::Error err = core::Errorf("Ollama did not answer its local setup check: {}", models.error());
    const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(options.ollamaProbeTimeout.Chrono());
    // The timeout wording is added just when the run is still live, so a stop by the person is not
    // described as a silent server.
    if (!ctx.Err()) err = httpclient::SayNoAnswer(std::move(err), "The model server (Ollama)", within);
    return stopped(err);
  }
  if (core::Error err = verifyPackagedQdrant(ctx, cfg.QdrantURL, options.qdrantAPIKey, options.qdrantCheckTimeout))
    return stopped(err);
  // A run that was stopped after the last check answered must not publish a stamp either.
  if (ctx.Err()) return stopped(ctx.Err());
  launcherInstallStamp stamp;
  stamp.Schema = launcherInstallStampSchema;
  stamp.AppCommit = std::string(commit);
  stamp.InstalledUTC = (options.now ? options.now() : core::Now()).UTC();
  stamp.SetupKind = "packaged-run";
  stamp.OS = std::string(goos);
  stamp.Arch = std::string(goarch);
  // Both values are earned by now: a failed Ollama or Qdrant check has already returned above.
  stamp.Verify = {"pass", "pass"};
  stamp.Result = "READY";
  return writeLauncherInstallStamp(stateRoot, stamp);
}

// Returns an exit code: 0 when no configured model is missing, otherwise 1 with the reason on
// stderr. Ollama has to be found first, then running, before models can be pulled.
int runLauncherModelRepair(const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
                           const config::Config& cfg, Writer& stdout, Writer& stderr,
                           const modelRepairOptions& options) {
  auto path = options.ollama.locate ? options.ollama.locate() : locateLauncherOllama(appRoot);
  if (!path) {
    Fprintln(stderr, "The AI models cannot be downloaded because Ollama is not installed.");
    Fprintln(stderr, "Run VE MO Installer; --repair downloads missing AI models only and never installs programs.");
    return 1;
  }
  auto running =
      ensureOllamaRunning(ctx, appRoot, stateRoot, *path, nullptr, cfg.OllamaURL, stdout, stderr, options.ollama);
  if (!running) {
    Fprintln(stderr, running.error().message());
    return 1;
  }
  // An Ollama this run started is stopped on every way out; one that was
  // already running is left alone.
  struct stopAtEnd {
    // Refers to the optional inside running, which is declared earlier and so outlives this guard.
    // An empty optional means this run started nothing and there is nothing to stop.
    std::optional<ownedCommand>& owned;
    core::Duration budget;
    ~stopAtEnd() {
      if (!owned) return;
      // A background context, because ctx may already be cancelled when the guard runs and the
      // stop still needs its time.
      auto [c, cancel] = core::WithTimeout(core::Context::Background(), budget.Chrono());
      (void)stopOwnedCommand(c, &*owned);
      cancel();
    }
  } stop{*running, options.stopBudget};

  // Two kinds of failure come back: an error when the preparation itself failed, and a list of
  // names when it ran but some models are still absent.
  auto missing = prepareConfiguredModels(ctx, *path, cfg, nullptr, stdout, stderr, options.pulls);
  if (!missing) {
    Fprintln(stderr, missing.error().message());
    return 1;
  }
  if (!missing->empty()) {
    std::string names;
    for (size_t i = 0; i < missing->size(); ++i) names += (i > 0 ? ", " : "") + (*missing)[i];
    Fprintln(stderr, "These AI models are still missing: " + names);
    Fprintln(stderr, "What already downloaded is kept. Check your internet connection and run this again to carry on.");
    return 1;
  }
  Fprintln(stdout, "Every AI model VE MO needs is now on this computer.");
  Fprintln(stdout, "Open VE MO normally.");
  return 0;
}

}  // namespace vemo::launcher
