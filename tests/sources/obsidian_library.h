// An ObsidianLibrary over a real indexer::Manifest, as the indexer fills it
// for the vault scan: the manifest's records, DocIDFor and HashContent.
#pragma once

#include <memory>
#include <vector>

#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/sources/obsidian_vault.h"

namespace vemo::sources::testing {

inline ObsidianStoredRecord storedRecordOf(const indexer::DocRecord& r) {
  return {r.DocID, r.Title, r.Origin, r.DisplayOrigin, r.Hash, r.IndexedAt};
}

inline ObsidianLibrary libraryOf(std::shared_ptr<const indexer::Manifest> manifest) {
  ObsidianLibrary lib;
  lib.List = [manifest] {
    std::vector<ObsidianStoredRecord> out;
    for (const indexer::DocRecord& r : manifest->List()) out.push_back(storedRecordOf(r));
    return out;
  };
  lib.DocIDFor = [](std::string_view origin) { return indexer::DocIDFor(origin); };
  lib.HashContent = [](std::string_view text) { return indexer::HashContent(text); };
  return lib;
}

}  // namespace vemo::sources::testing
