// The read side of the library: one page of the document list with its
// filters, search, sort order and paging; the option lists of the filter
// controls; the filing summary; the suggested first question; and the read
// routes GET /api/library, /api/docs and /api/systems. The list functions
// are pure and work on the manifest's shared list of records (or a copy), so
// a view never holds the manifest's lock beyond taking that list.
#include <algorithm>
#include <numeric>
#include <set>

#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/systems.h"
#include "internal/server/library/library.h"
#include "internal/server/library/library_json.h"
#include "internal/server/recovery.h"
#include "internal/server/server.h"
#include "internal/sources/source_identity.h"
#include "internal/store/store.h"

namespace vemo::server::library {

namespace {

// Sorted by lower-cased text; equal lower-cased texts by their exact bytes.
std::vector<std::string> sortedOptions(const std::set<std::string_view>& values) {
  std::vector<std::pair<std::string, std::string_view>> keyed;
  keyed.reserve(values.size());
  for (std::string_view v : values) keyed.emplace_back(core::ToLower(v), v);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (const auto& [lower, v] : keyed) out.emplace_back(v);
  return out;
}

// PerspectiveName without its copy: the trimmed perspective, else the
// trimmed system.
std::string_view perspectiveView(const indexer::DocRecord& d) {
  std::string_view p = core::TrimSpace(d.Perspective);
  return p.empty() ? core::TrimSpace(d.System) : p;
}

std::string joinedFields(std::string_view text) {
  std::string out;
  for (std::string_view f : core::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// The stable order of the records for a sort order, as indexes into docs;
// a title key is lower-cased once per record.
std::vector<size_t> sortedIndexes(const std::vector<const indexer::DocRecord*>& docs, std::string_view order) {
  std::vector<size_t> idx(docs.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  if (order == "title") {
    std::vector<std::string> keys;
    keys.reserve(docs.size());
    for (const auto* d : docs) keys.push_back(core::ToLower(d->Title));
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  } else if (order == "chunks") {
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return docs[a]->Chunks > docs[b]->Chunks; });
  } else if (order == "oldest") {
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return docs[a]->IndexedAt.Before(docs[b]->IndexedAt); });
  } else {
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return docs[a]->IndexedAt.After(docs[b]->IndexedAt); });
  }
  return idx;
}

struct systemReply {
  std::string Name;
  std::string Description;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
template <>
struct Record<server::library::systemReply> {
  using T = server::library::systemReply;
  static constexpr std::string_view Name = "SystemDef";
  static auto Fields() { return std::tuple{Field("name", &T::Name), Field("description", &T::Description)}; }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

libraryOptionLists libraryOptions(const std::vector<indexer::DocRecord>& docs) {
  // Views into docs: nothing is copied until the distinct values are known.
  std::set<std::string_view> collections, perspectives, sourceTypes, tags;
  for (const auto& d : docs) {
    if (auto c = core::TrimSpace(d.Collection); !c.empty()) collections.insert(c);
    if (auto p = perspectiveView(d); !p.empty()) perspectives.insert(p);
    if (!core::TrimSpace(d.SourceType).empty()) sourceTypes.insert(d.SourceType);
    for (const auto& t : d.Tags) tags.insert(t);
  }
  return {sortedOptions(collections), sortedOptions(perspectives), sortedOptions(sourceTypes), sortedOptions(tags)};
}

libraryFilingSummary libraryFiling(const std::vector<indexer::DocRecord>& docs) {
  libraryOptionLists options = libraryOptions(docs);
  libraryFilingSummary out{std::move(options.collections), std::move(options.perspectives), 0};
  for (const auto& d : docs) {
    if (core::TrimSpace(d.Collection).empty()) ++out.unfiled;
  }
  return out;
}

bool matchesAnyTag(std::string_view lowerQuery, const indexer::DocRecord& doc) {
  return std::any_of(doc.Tags.begin(), doc.Tags.end(),
                     [&](const std::string& t) { return core::Contains(core::ToLower(t), lowerQuery); });
}

void sortLibrary(std::vector<indexer::DocRecord>& docs, std::string_view order) {
  if (docs.size() < 2) return;
  std::vector<const indexer::DocRecord*> ptrs;
  ptrs.reserve(docs.size());
  for (const auto& d : docs) ptrs.push_back(&d);
  std::vector<size_t> idx = sortedIndexes(ptrs, order);
  std::vector<indexer::DocRecord> out;
  out.reserve(docs.size());
  for (size_t i : idx) out.push_back(std::move(docs[i]));
  docs = std::move(out);
}

LibraryPage libraryPage(const std::vector<indexer::DocRecord>& docs, std::string_view query,
                        std::string_view collection, std::string_view perspective, std::string_view sourceType,
                        std::string_view tag, std::string_view order, int64_t page, int64_t pageSize) {
  LibraryPage out;
  libraryOptionLists options = libraryOptions(docs);
  out.Collections = std::move(options.collections);
  out.Perspectives = std::move(options.perspectives);
  out.SourceTypes = std::move(options.sourceTypes);
  out.Tags = std::move(options.tags);

  const std::string q = core::ToLower(core::TrimSpace(query));
  collection = core::TrimSpace(collection);
  perspective = core::TrimSpace(perspective);
  sourceType = core::TrimSpace(sourceType);
  tag = core::TrimSpace(tag);

  // The kept records by address; only the served page is copied.
  std::vector<const indexer::DocRecord*> kept;
  for (const auto& d : docs) {
    const std::string_view docCollection = core::TrimSpace(d.Collection);
    const std::string_view docPerspective = perspectiveView(d);
    if (!collection.empty() && docCollection != collection) continue;
    if (!perspective.empty() && docPerspective != perspective) continue;
    if (!sourceType.empty() && d.SourceType != sourceType) continue;
    if (!tag.empty() && !d.HasTag(tag)) continue;
    if (!q.empty()) {
      bool match = core::Contains(core::ToLower(d.Title), q) || core::Contains(core::ToLower(d.Origin), q) ||
                   core::Contains(core::ToLower(docCollection), q) ||
                   core::Contains(core::ToLower(docPerspective), q) || matchesAnyTag(q, d);
      if (!match) continue;
    }
    ++out.Total;
    out.TotalChunks += d.Chunks;
    if (!docCollection.empty() || !docPerspective.empty()) ++out.TotalFiled;
    kept.push_back(&d);
  }
  std::vector<size_t> order_ = sortedIndexes(kept, order);

  out.PageSize = (pageSize >= 1 && pageSize <= maxLibraryPageSize) ? pageSize : defaultLibraryPageSize;
  out.Page = page < 1 ? 1 : page;
  // (page - 1) * pageSize could overflow for a huge page number: compare
  // against the number of whole pages first.
  const auto n = static_cast<int64_t>(kept.size());
  int64_t first = n;
  if (out.Page - 1 <= n / out.PageSize) first = std::min(n, (out.Page - 1) * out.PageSize);
  const int64_t last = first + std::min(out.PageSize, n - first);
  out.Documents.reserve(static_cast<size_t>(last - first));
  for (int64_t i = first; i < last; ++i) out.Documents.push_back(*kept[order_[static_cast<size_t>(i)]]);
  return out;
}

std::string questionTitle(std::string_view raw) {
  std::string t(raw);
  std::replace(t.begin(), t.end(), '_', ' ');
  std::replace(t.begin(), t.end(), '-', ' ');
  t = joinedFields(t);
  for (std::string_view ext : {".txt", ".markdown", ".md", ".pdf", ".docx", ".html", ".htm"}) {
    if (t.size() > ext.size() && core::EqualFoldASCII(std::string_view(t).substr(t.size() - ext.size()), ext)) {
      t = std::string(core::TrimSpace(std::string_view(t).substr(0, t.size() - ext.size())));
      break;
    }
  }
  if (t.find_first_of("\"\\") != std::string::npos) {
    std::erase_if(t, [](char c) { return c == '"' || c == '\\'; });
    t = joinedFields(t);
  }
  if (core::RuneCount(t) <= 60) return t;
  std::string cut(core::TrimSpace(core::TruncateRunes(t, 60)));
  size_t space = cut.rfind(' ');
  if (space != std::string::npos && space > 20) cut.resize(space);
  return std::string(core::TrimSpace(cut)) + "…";
}

void bestReadPicker::add(const indexer::DocRecord& d) {
  // A record can only win on its chunks and indexing time, or tie on both:
  // its title is cleaned only then, not for every record.
  if (d.Chunks <= 0) return;
  if (found_ && (d.Chunks < chunks_ || (d.Chunks == chunks_ && d.IndexedAt.Before(indexedAt_)))) return;
  std::string title = questionTitle(d.Title);
  if (title.empty()) return;
  bool better = !found_ || d.Chunks > chunks_ || d.IndexedAt.After(indexedAt_) || title < title_;
  if (!better) return;
  found_ = true;
  chunks_ = d.Chunks;
  indexedAt_ = d.IndexedAt;
  title_ = std::move(title);
}

std::string bestReadTitle(const std::vector<indexer::DocRecord>& docs) {
  bestReadPicker pick;
  for (const auto& d : docs) pick.add(d);
  return pick.title();
}

namespace {

// The question asked when the best-read title does not read as the name of
// a thing ("What is in the fresh?").
constexpr std::string_view neutralFirstQuestion = "What are my documents about?";

// Whether a title reads as a name rather than as words: it starts with a
// number ("239 knitting checklist") or holds a word with a dot inside it, as
// a file name does ("README.Debian", "page.html").
bool readsAsAName(const std::vector<std::string_view>& words) {
  if (words.empty()) return false;
  if (words.front()[0] >= '0' && words.front()[0] <= '9') return true;
  return std::any_of(words.begin(), words.end(), [](std::string_view w) {
    const size_t dot = w.find('.', 1);
    return dot != std::string::npos && dot + 1 < w.size() && w[dot + 1] != '.';
  });
}

// A question a person would ask of a document by its title: "What is in
// the annual report 2023?", "What is in these notes?". A title that starts
// with its own article or possessive takes no "the"; "is in" fits a title in
// the plural too. A title that reads as a name (a number first, a file
// name) is quoted, so that the question reads as one about that document:
// "What is in “239 knitting checklist”?". A title that may not be a noun
// phrase gets the neutral question: one word in lower case only ("fresh",
// "draft": as likely a describing word as a name), or words that start a
// question, a clause or a phrase of their own ("how to prune", "about
// gardens").
std::string questionAbout(const std::string& title) {
  if (title.empty()) return "";
  static const std::set<std::string, std::less<>> articles = {"an",   "my",   "our",   "the",   "her", "his",
                                                               "this", "your", "their", "these", "a"};
  static const std::set<std::string, std::less<>> noNounStart = {
      "how",  "why",  "what", "when", "where", "who",  "which", "whether", "if",  "to",   "and", "or",  "but",
      "of",   "in",   "on",   "for",  "with",  "from", "about", "is",      "are", "was",  "were", "do", "does",
      "did",  "can",  "should", "will", "not", "very", "too",   "so",      "by",  "at",   "into"};
  auto words = core::Fields(title);
  std::string first = words.empty() ? "" : core::ToLower(words.front());
  if (noNounStart.contains(first)) return std::string(neutralFirstQuestion);
  if (readsAsAName(words)) return "What is in \u201c" + title + "\u201d?";
  if (words.size() == 1 && core::ToLower(title) == title) return std::string(neutralFirstQuestion);
  return "What is in " + std::string(articles.contains(first) ? "" : "the ") + title + "?";
}

}  // namespace

std::string suggestedFirstQuestion(const std::vector<indexer::DocRecord>& docs) {
  return questionAbout(bestReadTitle(docs));
}

std::string suggestedFirstQuestionOf(const indexer::Manifest& manifest) {
  bestReadPicker pick;
  (void)manifest.VisitMostRead([&pick](const indexer::DocRecord& d) {
    if (pick.settled(d)) return false;
    pick.add(d);
    return true;
  });
  return questionAbout(pick.title());
}

int64_t queryInt(std::string_view text) {
  auto v = core::Atoi(text);
  return v ? *v : 0;
}

namespace {

// A listed document's passages are missing or of another version: it
// shows what the search index holds of it, not its record's count. Left as
// recorded when the index does not answer.
void indexPassagesOfListed(const Server& s, LibraryPage& page) {
  if (page.NeedsReimport.empty() || !s.Indexer || !s.Indexer->Store) return;
  const std::set<std::string> listed(page.NeedsReimport.begin(), page.NeedsReimport.end());
  for (indexer::DocRecord& d : page.Documents) {
    if (!listed.contains(d.DocID)) continue;
    auto n = s.Indexer->Store->CountWhere(store::EqualsFilter(
        {{std::string(indexer::payload::DocID), core::json::Value(d.DocID)},
         {std::string(indexer::payload::Level), core::json::Value(indexer::LevelLeaf)},
         {std::string(indexer::payload::ContentHash), core::json::Value(d.Hash)}}));
    if (n) {
      d.Chunks = *n;
      continue;
    }
    // An index that does not answer is asked no more: the rest stay as
    // recorded too.
    if (n.error().Is(store::ErrNoAnswer)) return;
  }
}

void handleLibrary(const Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const net::Values& q = r.Query();
  auto docs = s.ownerVisibleRecords();
  LibraryPage page = libraryPage(*docs, q.Get("q"), q.Get("collection"), q.Get("perspective"), q.Get("source_type"),
                                 q.Get("tag"), q.Get("sort"), queryInt(q.Get("page")), queryInt(q.Get("page_size")));
  for (const indexer::RecoveryEntry& e : NeedsReimport(s.Cfg.DataDir)) page.NeedsReimport.push_back(e.DocID);
  indexPassagesOfListed(s, page);
  writeJSON(w, page);
}

void handleDocs(const Server& s, httpserver::ResponseWriter& w, httpserver::Request&) {
  writeJSON(w, *s.ownerVisibleRecords());
}

void handleSystems(const Server& s, httpserver::ResponseWriter& w, httpserver::Request&) {
  std::vector<systemReply> out;
  if (s.Indexer && s.Indexer->Systems) {
    for (auto& d : s.Indexer->Systems->List()) out.push_back({std::move(d.Name), std::move(d.Description)});
  }
  writeJSON(w, out);
}

}  // namespace

void registerLibraryViewRoutes(Server& s, const routeAdder& add) {
  add("GET /api/library", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleLibrary(s, w, r); });
  add("GET /api/docs", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleDocs(s, w, r); });
  add("GET /api/systems", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleSystems(s, w, r); });
}

}  // namespace vemo::server::library

namespace vemo::server {

std::shared_ptr<const std::vector<indexer::DocRecord>> Server::ownerVisibleRecords() const {
  if (!Indexer || !Indexer->Manifest) return std::make_shared<const std::vector<indexer::DocRecord>>();
  std::shared_ptr<const indexer::Manifest> current = Indexer->Manifest;
  const indexer::Manifest& manifest = *current;
  std::lock_guard lock(ownerVisibleMu);
  // Read before the list is taken, so that the list is at least as new as
  // the number it is kept under.
  const uint64_t generation = manifest.Generation();
  if (!ownerVisibleList || ownerVisibleManifest != current || ownerVisibleGeneration != generation) {
    // One copy of the library, changed in place: ownerVisibleDocument's two
    // changes without moving any record as a whole.
    auto list = std::make_shared<std::vector<indexer::DocRecord>>(manifest.List());
    for (auto& d : *list) {
      d.SourceType = sources::sourceKind(d.SourceType, d.Origin, d.DisplayOrigin);
      if (!d.DisplayOrigin.empty()) d.Origin = d.DisplayOrigin;
    }
    ownerVisibleList = std::move(list);
    ownerVisibleManifest = std::move(current);
    ownerVisibleGeneration = generation;
  }
  return ownerVisibleList;
}

}  // namespace vemo::server
