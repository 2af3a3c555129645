/*
 * Builds the short English phrases a reply is made of and ranks documents by how many notes rest
 * on them. The phrases that say where a figure was read take their number and noun from zuCount,
 * which leaves the singular or plural choice to zuAgree. The ranking tallies document ids across
 * the notes, looks each one up in the manifest when there is one, then sorts and cuts the list.
 * Nothing is kept between calls.
 */
#include "internal/server/guide/zu_base.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"

namespace vemo::server {

std::string zuCount(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + zuAgree(n, one, many);
}

std::string zuAgree(int64_t n, std::string_view one, std::string_view many) { return std::string(n == 1 ? one : many); }

std::string zuNames(const std::vector<std::string>& names, int limit) {
  if (names.empty()) return "";
  size_t shown = names.size();
  // A negative limit means no cap here, while zuMostCited treats one as zero. With 5 names and
  // limit 3, rest is 2 and the text ends in ", and 2 more".
  if (limit >= 0 && static_cast<size_t>(limit) < shown) shown = static_cast<size_t>(limit);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  size_t rest = names.size() - shown;
  if (rest == 1) {
    out += ", and one more";
  } else if (rest > 1) {
    out += ", and " + std::to_string(rest) + " more";
  }
  return out;
}

std::string zuTitleOf(const indexer::DocRecord& record) {
  for (const std::string* field : {&record.Title, &record.DisplayOrigin}) {
    // Trimming comes before the empty test, so a title of only white space falls through to the
    // display origin.
    std::string_view t = core::TrimSpace(*field);
    if (!t.empty()) return std::string(t);
  }
  return std::string(core::TrimSpace(record.Origin));
}

std::string zuDate(const core::Time& t) {
  if (t.IsZero()) return "";
  return t.Local().Format("2 January 2006");
}

std::string zuCannotRead(std::string_view what) {
  return "I cannot read " + std::string(what) + " right now, so I will not give you a number for it.";
}

std::string zuFromLibrary(int64_t sources) { return "from your library, " + zuCount(sources, "source", "sources"); }

std::string zuFromReviewInbox(int64_t waiting) { return "from the Review inbox, " + zuCount(waiting, "note", "notes"); }

std::string zuFromNotes(int64_t notes) {
  return "from your Working Knowledge notes, " + zuCount(notes, "note", "notes");
}

std::string zuFromApprovals(int64_t waiting) {
  // Both forms are the same because "waiting" does not change with the number.
  return "from Other approvals, " + zuCount(waiting, "waiting", "waiting");
}

std::string zuFromJobs(int64_t running) {
  return "from this app's own job list, " + zuCount(running, "job", "jobs") + " running";
}

std::string zuFromSearch(int64_t passages, int64_t sources) {
  return "from a search of your library, " + zuCount(passages, "matching passage", "matching passages") + " in " +
         zuCount(sources, "source", "sources");
}

std::vector<ZUBaseCite> zuMostCited(const std::vector<learning::Pattern>& notes, const indexer::Indexer* engine,
                                    int limit) {
  struct counted {
    int64_t count = 0;
    std::string title;
  };
  // Documents in the order first counted, so that the result does not
  // depend on the map's order before the sort.
  std::map<std::string, counted> byDoc;
  std::vector<std::string> order;
  // The returned reference stays valid while later ids are added, since std::map does not move its
  // elements.
  auto count = [&](const std::string& id) -> counted& {
    auto [it, added] = byDoc.try_emplace(id);
    if (added) order.push_back(id);
    ++it->second.count;
    return it->second;
  };
  for (const learning::Pattern& note : notes) {
    // One set serves both lists of a note, so a document found in SourceRefs and again in DocIDs
    // adds 1, not 2.
    std::set<std::string> seen;
    for (const learning::SourceRef& ref : note.SourceRefs) {
      if (ref.DocID.empty() || !seen.insert(ref.DocID).second) continue;
      counted& c = count(ref.DocID);
      // A later note's non-empty title replaces an earlier one; an empty title leaves it alone.
      if (!ref.Title.empty()) c.title = ref.Title;
    }
    if (note.DocIDs) {
      for (const std::string& id : *note.DocIDs) {
        if (id.empty() || !seen.insert(id).second) continue;
        count(id);
      }
    }
  }
  std::vector<ZUBaseCite> out;
  if (order.empty()) return out;
  const indexer::Manifest* manifest = engine && engine->Manifest ? engine->Manifest.get() : nullptr;
  out.reserve(order.size());
  for (const std::string& id : order) {
    const counted& c = byDoc[id];
    // DocID stays empty until the manifest confirms the document, so a removed source carries no
    // id.
    ZUBaseCite cite{.DocID = "", .Title = c.title, .Notes = c.count};
    if (manifest) {
      if (std::optional<indexer::DocRecord> rec = manifest->Get(id)) {
        cite.Title = zuTitleOf(*rec);
        cite.DocID = id;
      }
    }
    if (cite.Title.empty()) cite.Title = std::string(zuGoneSource);
    out.push_back(std::move(cite));
  }
  // Counts B 3, A 3, C 5 come out as C, A, B.
  std::stable_sort(out.begin(), out.end(), [](const ZUBaseCite& a, const ZUBaseCite& b) {
    if (a.Notes != b.Notes) return a.Notes > b.Notes;
    return a.Title < b.Title;
  });
  // Without this clamp, a negative limit would become a huge size_t and nothing would be cut.
  if (limit < 0) limit = 0;
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace vemo::server
