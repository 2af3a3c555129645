// The confined read of one vault note and its re-check before recording.
#include <utility>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/platform/file.h"
#include "internal/platform/root.h"
#include "internal/sources/obsidian_vault.h"

namespace vemo::sources {

namespace {

// Puts the changed-during-import error in front of the cause's message, so the caller sees both
// what happened and which check noticed it.
core::Error changed(const core::Error& cause) {
  return core::Errorf("{}: {}", errFileChangedDuringImport, cause.message());
}

}  // namespace

// Returns the note's path below the root: root "/v" and file "/v/a/n.md" give "a/n.md", while
// "/v/../x.md" is cleaned to "/x.md" and refused. Links inside the vault are checked later, by
// rootedObsidianRegularFile.
core::Result<std::string> obsidianRelativeWithinRoot(std::string_view root, std::string_view filePath) {
  const core::Error outside = core::NewError("vault note is outside the selected vault");
  auto rel = core::filepath::Rel(core::filepath::Clean(root), core::filepath::Clean(filePath));
  if (!rel) return std::unexpected(outside);
  const std::string& r = *rel;
  // "." is the vault itself and no note. The prefix is tested with its slash, so a name like
  // "..notes" is not mistaken for a step upwards.
  if (r == "." || core::filepath::IsAbs(r) || r == ".." || r.starts_with("../")) return std::unexpected(outside);
  if (!core::filepath::IsLocal(r))
    return std::unexpected(core::NewError("vault note path is not local to the selected vault"));
  return r;
}

// Opens the vault folder and proves it is the one described by expected. On success the caller
// owns the open root and has to close it; the failing paths close it here.
core::Result<platform::Root> openPinnedObsidianRoot(const std::string& rootPath, const platform::FileInfo& expected) {
  // Device and inode both zero mean that no identity was recorded, which leaves nothing to compare
  // with.
  if ((expected.Device == 0 && expected.Inode == 0) || !expected.IsDir() || expected.IsSymlink()) {
    return std::unexpected(core::NewError("selected vault identity is unavailable"));
  }
  auto root = platform::Root::Open(rootPath);
  if (!root) return std::unexpected(root.error());
  auto pinned = root->Stat();
  if (!pinned || !pinned->SameFile(expected)) {
    (void)root->Close();
    return std::unexpected(core::NewError("selected vault boundary changed"));
  }
  // The handle was checked above, now the name is: the path could have been pointed at another
  // folder or a link while the handle still refers to the expected one.
  auto named = platform::Lstat(rootPath);
  if (!named || named->IsSymlink() || !named->SameFile(expected)) {
    (void)root->Close();
    return std::unexpected(core::NewError("selected vault path changed"));
  }
  return std::move(*root);
}

// Checks the path one component at a time below the open root. For "a/b/n.md" it looks at "a",
// "a/b" and "a/b/n.md", with end at 1, 3 and 8. A single look at the full path would not reveal a
// link among the folders.
core::Result<platform::FileInfo> rootedObsidianRegularFile(const platform::Root& root, std::string_view relative) {
  const std::string cleaned = core::filepath::Clean(relative);
  std::vector<std::string_view> elements = core::Split(cleaned, "/");
  platform::FileInfo info;
  size_t end = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    std::string_view element = elements[i];
    // An empty relative path is cleaned to "." and ends here, and a leading slash gives an empty
    // first element.
    if (element.empty() || element == ".") {
      return std::unexpected(core::NewError("vault note path contains an empty component"));
    }
    end = i == 0 ? element.size() : end + 1 + element.size();
    auto at = root.Lstat(std::string_view(cleaned).substr(0, end));
    if (!at) return std::unexpected(at.error());
    if (at->IsSymlink()) return std::unexpected(core::NewError("vault note path contains a symlink"));
    const bool last = i + 1 == elements.size();
    if (!last && !at->IsDir()) return std::unexpected(core::NewError("vault note ancestor is not a directory"));
    if (last && !at->IsRegular()) return std::unexpected(errNonRegularSource);
    info = std::move(*at);
  }
  return info;
}

// Runs later than the read, when its handles are closed, so it opens the root and walks the path
// afresh. An empty error means the note still has the same identity, size and modification time;
// the content is not read again.
core::Error verifyRootedObsidianSnapshot(const std::string& rootPath, const std::string& relative,
                                         const platform::FileInfo& rootInfo, const platform::FileInfo& fileInfo,
                                         int64_t size, core::Time modTime) {
  auto root = openPinnedObsidianRoot(rootPath, rootInfo);
  if (!root) return changed(root.error());
  auto now = rootedObsidianRegularFile(*root, relative);
  (void)root->Close();
  if (!now) return changed(now.error());
  if (!now->SameFile(fileInfo) || now->Size != size || !now->ModTime.Equal(modTime)) {
    return errFileChangedDuringImport;
  }
  return {};
}

core::Result<Extracted> extractObsidianFileAtDisplayOrigin(const core::Context& ctx, const std::string& rootPath,
                                                           const platform::FileInfo& rootInfo,
                                                           const std::string& filePath) {
  return extractObsidianFileAtDisplayOriginWithHooks(ctx, rootPath, rootInfo, filePath, {});
}

// Order matters here: the path is walked before opening and again after reading, and the results
// are compared with the open file, so that a swap at either point is noticed.
core::Result<Extracted> extractObsidianFileAtDisplayOriginWithHooks(const core::Context& ctx,
                                                                    const std::string& rootPath,
                                                                    const platform::FileInfo& rootInfo,
                                                                    const std::string& filePath,
                                                                    const ObsidianVaultHooks& hooks) {
  auto relative = obsidianRelativeWithinRoot(rootPath, filePath);
  if (!relative) return std::unexpected(changed(relative.error()));
  auto root = openPinnedObsidianRoot(rootPath, rootInfo);
  if (!root) return std::unexpected(changed(root.error()));

  // A failure of this first walk is returned as it is; the same failure after the read is reported
  // as a change, because the note had passed once.
  auto walked = rootedObsidianRegularFile(*root, *relative);
  if (!walked) return std::unexpected(walked.error());
  auto opened = root->OpenRegular(*relative);
  if (!opened) {
    // The walk found a regular file; anything else now means it was swapped.
    if (opened.error().Is(platform::ErrNotRegular)) return std::unexpected(errFileChangedDuringImport);
    return std::unexpected(opened.error());
  }
  // The walk and the open are separate steps, so the file opened may differ from the one examined.
  if (!opened->info.SameFile(*walked)) {
    (void)opened->file.Close();
    return std::unexpected(errFileChangedDuringImport);
  }
  const platform::FileInfo atOpen = opened->info;
  // The snapshot is taken from the open handle's info, not from a new lookup of the path.
  auto snap = snapshotSource(filePath, atOpen, maxLocalImportBytes);
  if (!snap) {
    (void)opened->file.Close();
    return std::unexpected(snap.error());
  }

  if (hooks.beforeRead) hooks.beforeRead(filePath);
  // ReadAll stops one byte past the limit, so a note that grew past it while
  // it was read is refused as too large.
  auto bytes = opened->file.ReadAll(maxLocalImportBytes);
  auto afterRead = platform::Fstat(opened->file);
  core::Error closeErr = opened->file.Close();
  // Kept aside so that the handles are still closed first. Another read, stat or close error takes
  // precedence over the size message.
  const bool tooLarge = !bytes && bytes.error().Is(platform::ErrTooLarge);
  if ((!bytes && !tooLarge) || !afterRead || closeErr) {
    return std::unexpected(
        core::Join(bytes ? core::Error() : bytes.error(), afterRead ? core::Error() : afterRead.error(), closeErr));
  }

  auto again = rootedObsidianRegularFile(*root, *relative);
  (void)root->Close();
  // Must come before bytes is used below, since an oversized read leaves it without a value.
  if (tooLarge) return std::unexpected(importByteLimitError(maxLocalImportBytes));
  if (!again) return std::unexpected(changed(again.error()));
  // The byte count has to equal the size at opening, which catches a note that grew or shrank
  // during the read.
  if (static_cast<int64_t>(bytes->size()) != atOpen.Size || !afterRead->SameFile(atOpen) ||
      !again->SameFile(*afterRead)) {
    return std::unexpected(errFileChangedDuringImport);
  }
  if (core::Error err = ctx.Err()) return std::unexpected(err);
  auto text = readableText(std::move(*bytes));
  if (!text) return std::unexpected(text.error());

  auto checked = std::make_shared<sourceSnapshot>(**snap);
  // The function is stored in the result and called after this one has returned, so it captures
  // copies and no references.
  checked->validate = [rootPath, rel = *relative, rootInfo, atOpen, size = (*snap)->info.Size,
                       modTime = (*snap)->info.ModTime] {
    return verifyRootedObsidianSnapshot(rootPath, rel, rootInfo, atOpen, size, modTime);
  };
  Extracted out;
  std::string leaf = core::filepath::Base(filePath);
  std::string ext = core::filepath::Ext(leaf);
  // Only the last extension goes: "Plan.v2.md" becomes "Plan.v2".
  out.Title = leaf.substr(0, leaf.size() - ext.size());
  out.Text = std::move(*text);
  out.source = std::move(checked);
  return out;
}

}  // namespace vemo::sources
