// The pace of finished imports on this computer (data/import-rates.json),
// by preparation: what the page's estimate of a large import starts from
// once this computer has imported something with that preparation.
#include <cmath>
#include <mutex>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/json_time.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/server/library/library.h"

namespace vemo::server::library {
namespace {

struct importRatesDisk {
  std::map<std::string, std::vector<ImportPace>> Preparations;
};

// One reader or writer of the file at a time, so that a damaged file read
// by the status is never written empty over a pace recorded meanwhile.
std::mutex importRatesMu;
// The folders standing where a record should be that were said already:
// the status reads the record on every poll. Guarded by importRatesMu.
std::set<std::string> importRatesFoldersSaid;

bool knownPreparation(std::string_view p) { return p == "quick" || p == "balanced" || p == "thorough"; }

// Why the record cannot be one VE MO wrote; empty when it can.
std::string impossibleImportRates(const importRatesDisk& d) {
  for (const auto& [preparation, paces] : d.Preparations) {
    if (!knownPreparation(preparation)) return "it names the unknown preparation " + core::Quote(preparation);
    if (paces.size() > importRateImportsKept) return "it holds more imports than VE MO keeps";
    for (const ImportPace& p : paces) {
      if (p.Files < importRateLeastFiles || !std::isfinite(p.Seconds) || p.Seconds <= 0) {
        return "an import has a count or a time that cannot be";
      }
    }
  }
  return "";
}

// The record on disk; an empty one when there is none. A damaged one is
// said and written again empty. Called with importRatesMu held.
importRatesDisk readImportRatesLocked(const std::string& path) {
  auto opened = platform::OpenRegularNoFollow(path);
  std::string why;
  importRatesDisk disk;
  if (!opened) {
    if (opened.error().Is(core::ErrNotExist)) return {};
    if (!opened.error().Is(platform::ErrNotRegular)) {
      core::Logf("read the pace of earlier imports {}: {}", path, opened.error());
      return {};
    }
    // A link or another kind of file is never read; the write replaces a
    // link itself, not what it points to.
    why = "it is not a regular file";
  } else if (auto raw = opened->file.ReadAll(); !raw) {
    core::Logf("read the pace of earlier imports {}: {}", path, raw.error());
    return {};
  } else if (core::Error err = core::json::Unmarshal(*raw, disk)) {
    why = err.message();
  } else {
    why = impossibleImportRates(disk);
  }
  if (why.empty()) return disk;
  // Nothing of value is lost: the pace is measured again by the next import.
  if (auto info = platform::Lstat(path); info && info->IsDir()) {
    if (!importRatesFoldersSaid.insert(path).second) return {};
    core::Logf("The pace of earlier imports {} cannot be read ({}); large imports are estimated from measured imports",
               path, "it is a folder");
    return {};
  }
  if (core::Error err = persist::WriteJSON(path, importRatesDisk{}, 0600)) {
    core::Logf("The pace of earlier imports {} was damaged ({}) and could not be written again ({}); large imports "
               "are estimated from measured imports until an import rewrites it",
               path, why, err.message());
  } else {
    core::Logf("The pace of earlier imports {} was damaged ({}); it was written again empty, and the next finished "
               "import records its pace",
               path, why);
  }
  return {};
}

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
template <>
struct Record<server::library::ImportPace> {
  static constexpr std::string_view Name = "ImportPace";
  static auto Fields() {
    using T = server::library::ImportPace;
    return std::tuple{Field("files", &T::Files), Field("seconds", &T::Seconds), Field("finished_at", &T::FinishedAt)};
  }
};
template <>
struct Record<server::library::importRatesDisk> {
  static constexpr std::string_view Name = "importRatesDisk";
  static auto Fields() { return std::tuple{Field("preparations", &server::library::importRatesDisk::Preparations)}; }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

std::string importRatesPath(std::string_view dataDir) {
  return core::filepath::Join(std::string(dataDir), std::string(importRatesName));
}

core::Error recordImportPace(std::string_view dataDir, std::string_view preparation, int64_t files, double seconds,
                             core::Time finishedAt) {
  if (dataDir.empty() || !knownPreparation(preparation) || files < importRateLeastFiles || !std::isfinite(seconds) ||
      seconds <= 0) {
    return {};
  }
  const std::string path = importRatesPath(dataDir);
  std::lock_guard lock(importRatesMu);
  importRatesDisk disk = readImportRatesLocked(path);
  std::vector<ImportPace>& paces = disk.Preparations[std::string(preparation)];
  paces.push_back(ImportPace{files, seconds, finishedAt});
  if (paces.size() > importRateImportsKept) {
    paces.erase(paces.begin(), paces.end() - static_cast<std::ptrdiff_t>(importRateImportsKept));
  }
  if (core::Error err = persist::WriteJSON(path, disk, 0600)) return core::Errorf("record the import's pace: {}", err);
  return {};
}

std::map<std::string, double> importRates(std::string_view dataDir) {
  if (dataDir.empty()) return {};
  importRatesDisk disk;
  {
    std::lock_guard lock(importRatesMu);
    disk = readImportRatesLocked(importRatesPath(dataDir));
  }
  std::map<std::string, double> out;
  for (const auto& [preparation, paces] : disk.Preparations) {
    int64_t files = 0;
    double seconds = 0;
    for (const ImportPace& p : paces) {
      files += p.Files;
      seconds += p.Seconds;
    }
    if (files > 0 && seconds > 0) out[preparation] = static_cast<double>(files) * 60 / seconds;
  }
  return out;
}

}  // namespace vemo::server::library
