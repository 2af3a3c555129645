// One reading of the person's base (Server::zuReadBase), the two list
// builders over the library's order, and GET /api/zu/base.
#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

ZUBaseDoc baseDoc(const indexer::DocRecord& r) {
  return ZUBaseDoc{r.DocID, zuTitleOf(r), zuDate(r.IndexedAt), r.DisplayOrigin.empty() ? r.Origin : r.DisplayOrigin};
}

// The two lists over records already in the library's "newest" order.
std::vector<ZUBaseDoc> newestOfSorted(const std::vector<indexer::DocRecord>& sorted, int limit) {
  std::vector<ZUBaseDoc> out;
  const size_t n = std::min(sorted.size(), static_cast<size_t>(std::max(limit, 0)));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(baseDoc(sorted[i]));
  return out;
}

std::vector<ZUBaseDoc> unfiledOfSorted(const std::vector<indexer::DocRecord>& sorted) {
  std::vector<ZUBaseDoc> out;
  for (const indexer::DocRecord& r : sorted) {
    if (core::TrimSpace(r.Collection).empty()) out.push_back(baseDoc(r));
  }
  return out;
}

}  // namespace

std::vector<ZUBaseDoc> zuNewest(const std::vector<indexer::DocRecord>& records, int limit) {
  std::vector<indexer::DocRecord> sorted = records;
  library::sortLibrary(sorted, "newest");
  return newestOfSorted(sorted, limit);
}

std::vector<ZUBaseDoc> zuUnfiled(const std::vector<indexer::DocRecord>& records) {
  std::vector<indexer::DocRecord> sorted = records;
  library::sortLibrary(sorted, "newest");
  return unfiledOfSorted(sorted);
}

ZUBase Server::zuReadBase() {
  ZUBase base;
  base.ReadAt = zuNow().Local();

  // The library: the manifest's own lock, taken inside List and Get. Its
  // health is not consulted; an unhealthy manifest still reports what it
  // holds.
  if (Indexer && Indexer->Manifest) {
    std::vector<indexer::DocRecord> records = Indexer->Manifest->List();
    base.LibraryRead = true;
    LibraryActivity activity = libraryActivity(records);
    base.Sources = activity.Sources;
    base.Passages = activity.Passages;
    library::libraryFilingSummary filing = library::libraryFiling(records);
    base.Collections = std::move(filing.collections);
    base.Perspectives = std::move(filing.perspectives);
    base.Unfiled = filing.unfiled;
    // The reading's own copy is sorted once for both lists (what zuNewest
    // and zuUnfiled give, without copying every record twice more).
    library::sortLibrary(records, "newest");
    base.Newest = newestOfSorted(records, zuNewestShown);
    base.UnfiledSources = unfiledOfSorted(records);
  }

  // Notes and approvals: the learning store's lock, inside each list call.
  if (Agent && Agent->Learning) {
    const learning::Learning& store = *Agent->Learning;
    std::vector<learning::Pattern> notes = store.ListPatterns();
    base.NotesRead = true;
    base.Notes = static_cast<int64_t>(notes.size());
    for (const learning::Pattern& n : notes) {
      if (n.Origin == "connected_model") ++base.NotesByConnectedAI;
      if (n.Status == "stale") {
        ++base.Paused;
        if (!base.Stale) base.Stale.emplace();
        base.Stale->push_back(ZUBaseStale{n.Topic, n.StaleReason});
      } else if (n.Status == "paused") {
        ++base.Paused;
      } else if (n.Status == "validated") {
        ++base.Approved;
      } else {
        ++base.Waiting;
      }
    }
    std::vector<ZUBaseCite> cited = zuMostCited(notes, Indexer.get(), zuCitedShown);
    if (!cited.empty()) base.MostCited = std::move(cited);
    base.ApprovalsRead = true;
    base.Approvals = static_cast<int64_t>(store.PendingProposals().size());
    base.Instructions = static_cast<int64_t>(store.List().size());
  }

  // Jobs: the server's lock alone.
  base.JobsRunning = zuJobsRunning();
  return base;
}

void Server::registerZUBaseRoute(const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("GET /api/zu/base", [this](httpserver::ResponseWriter& w, httpserver::Request&) { writeJSON(w, zuReadBase()); });
}

}  // namespace vemo::server
