/*
 * Places a payload's files into the install folder and checks them by size, SHA-256 and mode. Each
 * file is written to a stage in its destination folder, hard-linked to the final name, and then
 * loses its stage name. The stage name is derived from the record, so a later call for that record
 * can resume after an interruption. An existing file that differs is reported and left alone.
 * Folders must exist beforehand, as nothing here creates them, and executables stay at mode 0600
 * until applyAndVerifyPayloadModes runs.
 */
#include "internal/installer/payload_files.h"

#include <algorithm>
#include <set>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/file.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kExecutableMode = 0700;
constexpr mode_t kDataMode = 0600;

std::string finalPath(const std::string& target, const std::string& relative) {
  return core::filepath::Join(target, relative);
}

// The stage shares the final file's folder because a hard link cannot cross file systems, and so
// that syncing one folder covers both names.
std::string stagePathFor(const std::string& finalFile, const payloadformat::File& record) {
  return core::filepath::Join(core::filepath::Dir(finalFile), payloadFileStageName(record));
}

mode_t fileMode(const payloadformat::File& f) { return f.Executable ? kExecutableMode : kDataMode; }

}  // namespace

// The zero byte keeps path and hash apart, so "ab" + "c" and "a" + "bc" hash differently. The same
// record gives the same name on each run, while changed content gets a new one and does not meet
// an old stage.
std::string payloadFileStageName(const payloadformat::File& record) {
  std::string input = record.Path;
  input.push_back('\0');
  input += record.SHA256;
  return ".vemo-installer-b2-file-stage-" + core::SHA256Hex(input);
}

core::Error writePayloadStageWithHook(const rootPayloadTree& source, const std::string& stagePath,
                                      const payloadformat::File& record, const stageStepHook& onStep) {
  auto step = [&onStep](std::string_view name) {
    if (onStep) onStep(name);
  };
  auto src = source.root().OpenRegular(record.Path);
  if (!src) return core::Errorf("open embedded file: {}", src.error());

  // An unnamed file has no folder entry until it is linked, so an interrupted write leaves no
  // partial stage behind. Where that is unsupported, the stage is created under its name at once,
  // and a partial one can remain.
  bool unnamed = true;
  auto stage = platform::CreateUnnamedIn(core::filepath::Dir(stagePath), kDataMode);
  if (!stage && stage.error().Is(platform::ErrUnnamedUnsupported)) {
    unnamed = false;
    stage = platform::CreateExclusiveNoFollow(stagePath, kDataMode);
  }
  core::Error failure;
  bool named = false;  // the stage name exists and is ours
  bool complete = false;
  if (!stage) {
    failure = core::Errorf("create exclusive stage: {}", stage.error());
  } else {
    // Stays false when creation failed, for instance because the name was taken, so the cleanup at
    // the end does not delete a file this call did not create.
    named = !unnamed;
    step("created");
    if (auto err = setOpenFileMode(*stage, kDataMode)) failure = core::Errorf("restrict payload stage: {}", err);
  }
  if (!failure) {
    step("private");
    platform::File& in = src->file;
    platform::File& out = *stage;
    core::Error writeErr;
    // One pass: each slice read from the source is written to the stage and
    // hashed.
    auto copied = payloadformat::HashBounded([&](std::span<char> buf) -> core::Result<size_t> {
      auto n = in.Read(buf);
      if (!n) return n;
      if (*n > 0) {
        if (auto err = out.Write(std::string_view(buf.data(), *n))) return std::unexpected(err);
      }
      return n;
    });
    if (!copied) {
      // From here on the first failure is kept and the later steps are skipped, but control still
      // reaches the closing and removal code below.
      failure = core::Errorf("write payload stage: {}", copied.error());
    } else if (copied->Read != record.Size || copied->SHA256 != record.SHA256) {
      failure = core::NewError("embedded file changed after payload validation");
    }
  }
  if (!failure) {
    step("copied");
    // Contents are flushed before an unnamed stage gets its name, so a name that survives a crash
    // refers to complete data.
    if (auto err = stage->Sync()) failure = core::Errorf("sync payload stage: {}", err);
  }
  if (!failure) {
    step("synced");
    if (unnamed) {
      if (auto err = platform::LinkUnnamed(*stage, stagePath)) {
        failure = core::Errorf("create exclusive stage: {}", err);
      } else {
        named = true;
        step("linked");
      }
    }
  }
  if (!failure && stage) {
    if (auto err = stage->Close()) {
      failure = core::Errorf("close payload stage: {}", err);
    } else {
      complete = true;
    }
  }
  if (stage && !complete) (void)stage->Close();
  core::Error srcClose = src->file.Close();
  // A failed source close counts only when nothing failed before it, but it then also causes the
  // finished stage to be removed.
  if (!failure && srcClose) failure = core::Errorf("close embedded file: {}", srcClose);
  // Removal runs only after a failure, which is the one reported; a stage
  // already gone is fine.
  if (failure && named) (void)platform::Remove(stagePath);
  return failure;
}

core::Error writePayloadStage(const rootPayloadTree& source, const std::string& stagePath,
                              const payloadformat::File& record) {
  return writePayloadStageWithHook(source, stagePath, record, {});
}

// Goes from cheap to costly: type, reparse check and size first, then a full read and hash. Used
// for final files and for stages, and it changes neither.
core::Error verifyPlacedRegularFile(const std::string& path, const payloadformat::File& record,
                                    const placementHooks& hooks) {
  auto info = hooks.Lstat(path);
  if (!info) return core::Errorf("inspect {}: {}", path, info.error());
  if (!info->IsRegular()) return core::Errorf("{} must be a regular file", path);
  if (auto err = hooks.RejectReparse(path)) return err;
  if (info->Size != record.Size) {
    return core::Errorf("{} size is {}, expected {}; refusing to overwrite", path, info->Size, record.Size);
  }
  auto opened = openNoFollow(path, false);
  if (!opened) return core::Errorf("open {} for verification: {}", path, opened.error());
  // The path could have been swapped between Lstat and the open, so the open file must be the one
  // inspected above; otherwise the checks and the hash would be about different files.
  if (!opened->info.SameFile(*info)) {
    (void)opened->file.Close();
    return core::Errorf("{} changed identity before byte verification", path);
  }
  platform::File& f = opened->file;
  auto hashed = payloadformat::HashBounded([&f](std::span<char> out) { return f.Read(out); });
  core::Error closeErr = f.Close();
  if (!hashed) return core::Errorf("hash {}: {}", path, hashed.error());
  if (closeErr) return core::Errorf("close {} after verification: {}", path, closeErr);
  if (hashed->Read != record.Size || hashed->SHA256 != record.SHA256) {
    return core::Errorf("{} bytes differ from the embedded payload; refusing to overwrite", path);
  }
  return {};
}

// Deletes a leftover stage only after its bytes match the record. A missing stage is success, and
// one that differs is an error and stays in place.
core::Error cleanupMatchingPayloadStage(const std::string& stagePath, const payloadformat::File& record,
                                        const placementHooks& hooks) {
  auto info = hooks.Lstat(stagePath);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return {};
    return core::Errorf("inspect completed payload stage: {}", info.error());
  }
  if (auto err = verifyPlacedRegularFile(stagePath, record, hooks)) {
    return core::Errorf("completed payload has an unrecognized stage file: {}", err);
  }
  if (auto err = hooks.Remove(stagePath)) return core::Errorf("remove matching completed payload stage: {}", err);
  return hooks.SyncDir(core::filepath::Dir(stagePath));
}

// Continues from whatever state it finds. If a run stopped after the link but before the removal,
// both names exist: the final file is verified and the stage cleaned up. If only the stage exists,
// it is verified and published; if neither does, the stage is written first.
core::Error placeOnePayloadFile(const std::string& target, const rootPayloadTree& source,
                                const payloadformat::File& record, const placementHooks& hooks) {
  const std::string finalFile = finalPath(target, record.Path);
  const std::string stage = stagePathFor(finalFile, record);
  const std::string folder = core::filepath::Dir(finalFile);
  const std::string& rel = record.Path;
  auto present = hooks.Lstat(finalFile);
  if (present) {
    if (auto err = verifyPlacedRegularFile(finalFile, record, hooks)) return err;
    return cleanupMatchingPayloadStage(stage, record, hooks);
  }
  if (!present.error().Is(core::ErrNotExist)) {
    return core::Errorf("inspect placed payload file {}: {}", rel, present.error());
  }
  auto staged = hooks.Lstat(stage);
  if (!staged) {
    if (!staged.error().Is(core::ErrNotExist)) return core::Errorf("inspect payload stage for {}: {}", rel, staged.error());
    if (auto err = writePayloadStage(source, stage, record)) return core::Errorf("stage payload file {}: {}", rel, err);
  } else {
    if (!staged->IsRegular()) return core::Errorf("payload stage for {} is not a regular file", rel);
    if (auto err = verifyPlacedRegularFile(stage, record, hooks)) {
      return core::Errorf("existing payload stage for {} is not resumable: {}", rel, err);
    }
  }
  // Linking fails when the final name already exists, whereas a POSIX rename would replace that
  // file without notice.
  if (auto err = hooks.Link(stage, finalFile)) {
    return core::Errorf("publish payload file {} without overwrite (hard-link publication is required): {}", rel, err);
  }
  // The new name must reach the disk before the stage name is removed; in the other order a power
  // loss could leave neither.
  if (auto err = hooks.SyncDir(folder)) return core::Errorf("sync published payload file {}: {}", rel, err);
  if (auto err = hooks.Remove(stage)) return core::Errorf("remove completed payload stage for {}: {}", rel, err);
  if (auto err = hooks.SyncDir(folder)) return core::Errorf("sync payload stage cleanup for {}: {}", rel, err);
  return verifyPlacedRegularFile(finalFile, record, hooks);
}

core::Error verifyPayloadFileSet(const std::string& target, const std::vector<payloadformat::File>& records,
                                 const placementHooks& hooks) {
  for (const payloadformat::File& record : records) {
    if (auto err = verifyPlacedRegularFile(finalPath(target, record.Path), record, hooks)) {
      return core::Errorf("verify placed payload file {}: {}", record.Path, err);
    }
  }
  return {};
}

std::vector<std::string> payloadDirectories(const payloadformat::Manifest& manifest) {
  std::set<std::string> seen;
  for (const payloadformat::File& f : manifest.Files) {
    // Walks up from the last slash: "a/b/c.txt" has slashes at 3 and 1, which adds "a/b" and then
    // "a". Stopping at slash 0 avoids an empty folder name and keeps slash - 1 from wrapping.
    for (size_t slash = f.Path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.Path.rfind('/', slash - 1)) {
      seen.insert(f.Path.substr(0, slash));
    }
  }
  std::vector<std::string> out(seen.begin(), seen.end());
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  // Orders by depth and then by name, as in "a", "b", "a/b", so a parent comes before its
  // children.
  std::stable_sort(out.begin(), out.end(), [&depth](const std::string& a, const std::string& b) {
    auto da = depth(a), db = depth(b);
    return da != db ? da < db : a < b;
  });
  return out;
}

core::Result<std::vector<std::unique_ptr<directoryIdentityGuard>>> openPayloadDirectoryGuards(
    const std::string& target, const payloadformat::Manifest& manifest) {
  std::vector<std::unique_ptr<directoryIdentityGuard>> guards;
  for (const std::string& rel : payloadDirectories(manifest)) {
    auto guard = openDirectoryIdentityGuard(finalPath(target, rel));
    if (!guard) {
      // All or nothing: when one folder cannot be held, the guards opened so far are closed before
      // the error is returned.
      std::vector<directoryIdentityGuard*> held;
      for (auto& g : guards) held.push_back(g.get());
      (void)closeDirectoryIdentityGuards(held);
      return std::unexpected(core::Errorf("hold payload directory {}: {}", rel, guard.error()));
    }
    guards.push_back(std::move(*guard));
  }
  return guards;
}

std::vector<std::string> payloadRelativePaths(const payloadformat::Manifest& manifest) {
  std::vector<std::string> out = payloadDirectories(manifest);
  for (const payloadformat::File& f : manifest.Files) out.push_back(f.Path);
  return out;
}

namespace {

struct modeEntry {
  std::string path;
  mode_t mode;
};

// Lists the target folder first, then its subfolders, then the files. Setting and verifying both
// take their modes from here, so the two cannot disagree.
std::vector<modeEntry> payloadModes(const std::string& target, const payloadformat::Manifest& manifest) {
  std::vector<modeEntry> out{{target, kFolderMode}};
  for (const std::string& rel : payloadDirectories(manifest)) out.push_back({finalPath(target, rel), kFolderMode});
  for (const payloadformat::File& f : manifest.Files) out.push_back({finalPath(target, f.Path), fileMode(f)});
  return out;
}

}  // namespace

core::Error applyAndVerifyPayloadModes(const std::string& target, const payloadformat::Manifest& manifest,
                                       const placementHooks& hooks) {
  for (const modeEntry& e : payloadModes(target, manifest)) {
    if (auto err = setPlacedPathMode(e.path, e.mode)) return err;
  }
  // Checks in a second pass over the whole list, after the last mode was set, and reads the modes
  // back instead of relying on the calls having succeeded.
  return verifyPayloadModes(target, manifest, hooks);
}

core::Error verifyPayloadModes(const std::string& target, const payloadformat::Manifest& manifest,
                               const placementHooks& hooks) {
  for (const modeEntry& e : payloadModes(target, manifest)) {
    auto info = hooks.Lstat(e.path);
    if (!info) return core::Errorf("inspect mode for {}: {}", e.path, info.error());
    if (auto err = hooks.RejectReparse(e.path)) return err;
    if (auto err = verifyPlacedPathMode(e.path, *info, e.mode)) return err;
  }
  return {};
}

}  // namespace vemo::installer
