/*
 * Shared helpers of the import engine: error texts, progress and notice reporting, the pause
 * between embedding batches, and putting vector-store points back after a failed change. The file
 * position set by beginImportFile stays on the Indexer, and reportProgress adds it to each
 * structured report until ResetImportProgress clears it. The import sets progressContext itself;
 * without it only the plain OnProgress callback hears the counters.
 */
#include "internal/indexer/indexer.h"

#include <algorithm>
#include <span>

#include "internal/core/strings.h"
#include "internal/indexer/chunk.h"
#include "internal/store/store.h"

namespace vemo::indexer {

std::string CandidateNotStoredError::Error() const {
  std::string_view reason = core::TrimSpace(Reason);
  if (reason.empty()) return "candidate pattern was not stored";
  return "candidate pattern was not stored: " + std::string(reason);
}

core::Error NewCandidateNotStoredError(std::string reason) {
  CandidateNotStoredError payload{std::move(reason)};
  // The text is built before the payload is moved from; inside one call the order of the two
  // arguments would be unspecified.
  std::string text = payload.Error();
  return core::NewTypedError(std::move(payload), std::move(text));
}

std::string_view importProgressUnit(std::string_view stage) {
  if (stage == "indexing") return "passage";
  if (stage == "suggesting_perspective" || stage == "analyzing") return "step";
  if (stage == "finding_connections") return "source";
  if (stage == "summarizing" || stage == "merging_summary" || stage == "preparing_summary") return "part";
  return "";
}

// An empty err stays empty, so restoreIndex can join the result to its main error without checking
// it first.
core::Error indexerCompensationError(std::string_view action, core::Error err) {
  if (!err) return {};
  return core::Errorf("compensation failed ({}): {}", action, err);
}

core::Error restoreStorePoints(const store::Client& store, const std::vector<store::Point>& points) {
  constexpr size_t kBatch = 500;
  // 1200 points go out as 500, 500 and 200; a failure leaves the earlier batches stored, and an
  // empty list sends nothing.
  for (size_t i = 0; i < points.size(); i += kBatch) {
    const size_t n = std::min(kBatch, points.size() - i);
    if (core::Error err = store.Upsert(std::span<const store::Point>(points.data() + i, n))) return err;
  }
  return {};
}

void Indexer::reportProgress(std::string_view stage, int64_t current, int64_t total) const {
  const int64_t t = std::max<int64_t>(total, 0);
  int64_t c = std::max<int64_t>(current, 0);
  // With a total of 10, a current of 12 becomes 10; with a total of 0 the current count passes
  // through unclamped.
  if (total > 0 && c > t) c = t;
  if (OnImportProgress && progressContext) {
    OnImportProgress(*progressContext, ImportProgress{std::string(stage), c, t, std::string(importProgressUnit(stage)),
                                                      importCurrentFile, importTotalFiles, importSourceName});
  }
  if (OnProgress) OnProgress(stage, c, t);
}

void Indexer::beginImportFile(int position, int total, const sources::SourceIdentity& identity) {
  if (position <= 0 || total <= 0 || position > total) {
    // This also drops progressContext, so structured progress stops until an import sets it again.
    ResetImportProgress();
    return;
  }
  // The file's name with the folder it is in ("mawk/README.md"), so that the
  // files of one name in a folder import are told apart; an upload's and a
  // vault note's place starts after their scheme (and the upload's batch).
  std::string_view place = core::TrimRight(core::TrimSpace(identity.displayOrigin()), "/\\");
  if (place.starts_with(sources::UploadOriginPrefix)) {
    place.remove_prefix(sources::UploadOriginPrefix.size());
    size_t batch = place.find('/');
    // Cuts through the first slash after the scheme: "b1/docs/a.md" leaves "docs/a.md". Without a
    // slash the source name ends up empty.
    place = batch == std::string_view::npos ? std::string_view{} : place.substr(batch + 1);
  } else if (place.starts_with(sources::ObsidianVaultOriginPrefix)) {
    place.remove_prefix(sources::ObsidianVaultOriginPrefix.size());
  }
  std::string_view name = place, folder;
  if (size_t cut = place.find_last_of("/\\"); cut != std::string_view::npos) {
    name = place.substr(cut + 1);
    folder = place.substr(0, cut);
    // Only the last folder is kept: "/home/mawk/README.md" gives "mawk/README.md", while
    // "/README.md" gives just "README.md".
    if (size_t up = folder.find_last_of("/\\"); up != std::string_view::npos) folder = folder.substr(up + 1);
  }
  importCurrentFile = position;
  importTotalFiles = total;
  importSourceName = folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

void Indexer::ResetImportProgress() {
  importCurrentFile = 0;
  importTotalFiles = 0;
  importSourceName.clear();
  progressContext.reset();
}

void Indexer::reportSourceNotices() {
  // The list is emptied before any callback runs, so a notice added meanwhile waits for the next
  // call.
  std::vector<sources::SourceNotice> notices = std::move(sourceNotices);
  sourceNotices.clear();
  for (const sources::SourceNotice& n : notices) {
    report("{}: {}", n.Source, n.Message);
    if (OnSourceNotice) OnSourceNotice(n);
  }
}

core::Error Indexer::restBetweenEmbedBatches(const core::Context& ctx, core::Duration elapsed) const {
  const core::Duration rest = embedRest(elapsed, ImportPaceFactor);
  // With no rest due the context isn't checked here; the import loop checks it before each batch.
  if (rest.Nanoseconds() <= 0) return {};
  if (rest >= core::Second) report("  pausing {} to let this computer cool down", rest.Round(100 * core::Millisecond));
  return core::Sleep(ctx, rest.Chrono());
}

}  // namespace vemo::indexer
