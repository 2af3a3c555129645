// The model catalog: the built-in shelf of 18 suggested local models, the
// validation and merge rules for a fetched catalog, the cached copy
// model-catalog.json in the data folder, the refresh from the catalog address
// and the shelf rows shown beside the installed models.
//
// The catalog drives one-click installs, so it is fetched only from an https
// address (plain http only for a literal loopback IP, which tests use), and
// every redirect must stay on such an address.
//
// Thread-safety: every function is pure or works on its arguments only; the
// cached file is replaced by rename, so a concurrent reader sees the old or
// the new list. Callers serialise refreshes of one file themselves (two
// refreshes at once each write a whole list; the last rename wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/persist/persist.h"

namespace vemo::server {

// One shelf entry.
struct CatalogModel {
  std::string Name;       // name in the Ollama model library
  std::string Purpose;    // a short title
  std::string Good;       // what it is good for
  double RAMGB = 0;       // estimated working memory, GiB
  double DiskGB = 0;      // download size, GB
  std::string Languages;  // language coverage
  std::string Tech;       // size and kind
  std::string Role;       // "search", "helper" or "writer" in the built-in list

  bool operator==(const CatalogModel&) const = default;
};

inline constexpr size_t maxCatalogEntries = 100;
inline constexpr uint64_t maxCatalogBytes = 1 << 20;
inline constexpr std::string_view catalogCacheName = "model-catalog.json";

// The built-in shelf, in shelf order; never changes.
const std::vector<CatalogModel>& modelCatalog();

// A name not blank after trimming; purpose, good and languages not empty;
// ram_gb and disk_gb strictly between 0 and 512.
bool validCatalogEntry(const CatalogModel& m);

// builtin with each valid remote entry replacing the entry of the exact same
// name in place, or appended while the list holds fewer than 100 entries.
std::vector<CatalogModel> mergeCatalog(std::span<const CatalogModel> builtin, std::span<const CatalogModel> remote);

// The built-in shelf merged with the cached file at path, read through ops;
// the built-in shelf alone when the file is missing, unreadable or not a JSON
// array of entries. Reports no error.
std::vector<CatalogModel> cachedCatalog(const std::string& path, const persist::fileOps& ops);

// True for an https address, or an http address whose host is a literal
// loopback IP; false for anything else, including addresses that do not parse.
bool catalogAddressAllowed(std::string_view url);

// What a refresh answers: status 200 with the two counts, or a failure
// status with its plain text.
struct CatalogRefresh {
  int Status = 200;
  std::string Text;
  int64_t NewEntries = 0;
  int64_t ShelfSize = 0;
};

struct CatalogRefreshOptions {
  std::chrono::milliseconds Timeout{10000};  // the whole exchange
  persist::fileOps Ops = persist::osFileOps();
};

// Fetches url (the configuration's model_catalog_url), validates the list and
// replaces the cached file at cachePath with it. A blank address, a refused
// address, an unreachable catalog, a bad status or body, a list without a
// valid entry and a failed save each leave the cached file as it was.
CatalogRefresh refreshCatalog(const core::Context& ctx, std::string_view url, const std::string& cachePath,
                              const CatalogRefreshOptions& options = {});

// The shelf rows: each entry's eight keys plus `installed` (an installed name
// equals the entry's name or the name followed by ":latest") and `fit`
// ("unknown": without a memory figure no fit can be judged).
core::json::Value catalogRows(std::span<const CatalogModel> shelf, std::span<const std::string> installedNames);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<vemo::server::CatalogModel> {
  static constexpr std::string_view Name = "CatalogModel";
  static auto Fields() {
    using M = vemo::server::CatalogModel;
    return std::tuple{Field("name", &M::Name),    Field("purpose", &M::Purpose), Field("good", &M::Good),
                      Field("ram_gb", &M::RAMGB), Field("disk_gb", &M::DiskGB),  Field("languages", &M::Languages),
                      Field("tech", &M::Tech),    Field("role", &M::Role)};
  }
};
}  // namespace vemo::core::json
