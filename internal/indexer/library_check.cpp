/*
 * Compares the passages a search index holds with the library's records and words the differences
 * as one sentence. The check first pages through the leaf points, tallying them per document and
 * content hash, then through the summary points, noting only which documents have one. Each record
 * is then matched against the tally, and whatever was held without a record is gathered last.
 * Documents listed for re-import are left out of the totals and all four lists, which Describe
 * then turns into counts.
 */
#include "internal/indexer/library_check.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/indexer/ids.h"

namespace vemo::indexer {

namespace {

// An absent key and a value that is not a string both give "", so a leaf without a usable
// content_hash is tallied under the version "".
std::string payloadString(const store::PayloadMap& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it != p.end() && it->second.IsString() ? it->second.String() : std::string();
}

// A collection that is not there holds no points: the damage the check is
// for (a search index that lost its data).
bool collectionMissing(const core::Error& err) {
  const auto* status = err.As<store::StatusError>();
  return status && status->Status == 404;
}

}  // namespace

std::string LibraryIndexCheck::Describe() const {
  std::vector<std::string> parts;
  auto docs = [](size_t n) { return fmt::format("{} {}", n, n == 1 ? "document" : "documents"); };
  if (!unrecorded.empty())
    parts.push_back(fmt::format("passages of {} that the library no longer has", docs(unrecorded.size())));
  if (!missing.empty()) parts.push_back(fmt::format("no passages of {}", docs(missing.size())));
  if (!otherVersion.empty())
    parts.push_back(fmt::format("passages of another version of {}", docs(otherVersion.size())));
  if (!miscounted.empty())
    parts.push_back(fmt::format("more or fewer passages than recorded of {}", docs(miscounted.size())));
  if (parts.empty()) return "";
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Three parts a, b, c join as "a, b and c"; two join as "a and b".
    list += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return fmt::format(
      "The start found the search index holding {} passages where the library's record names {}, with no "
      "interrupted change to explain it: it holds {}.",
      stored, recorded, list);
}

core::Result<LibraryIndexCheck> CheckLibraryAgainstIndex(const store::Client& st,
                                                         const std::vector<DocRecord>& records,
                                                         const std::vector<RecoveryEntry>& listed) {
  std::set<std::string, std::less<>> skip;
  for (const RecoveryEntry& e : listed) skip.insert(e.DocID);
  LibraryIndexCheck out;
  // The passages held per document, per version (content_hash).
  std::map<std::string, std::map<std::string, int64_t>, std::less<>> held;
  std::set<std::string, std::less<>> summarised;
  core::Error err = st.EachPayloadPage(
      LevelLeaf, {std::string(payload::DocID), std::string(payload::ContentHash)},
      [&](std::vector<store::PayloadMap>& page) -> core::Error {
        for (const store::PayloadMap& p : page) {
          // A point without a document id is no document's: the repair
          // leaves it, so the check does too.
          std::string doc = payloadString(p, payload::DocID);
          if (doc.empty() || skip.contains(doc)) continue;
          ++out.stored;
          ++held[std::move(doc)][payloadString(p, payload::ContentHash)];
        }
        return {};
      },
      kIndexCheckPage);
  // The summaries are read only after the leaf read succeeded, so err below stands for whichever
  // read failed first.
  if (!err) {
    err = st.EachPayloadPage(
        LevelDocSummary, {std::string(payload::DocID)},
        [&](std::vector<store::PayloadMap>& page) -> core::Error {
          for (const store::PayloadMap& p : page) summarised.insert(payloadString(p, payload::DocID));
          return {};
        },
        kIndexCheckPage);
  }
  if (err && !collectionMissing(err)) return std::unexpected(err);
  // Only a 404 gets here. Tallies from pages already read are dropped too, so each unskipped
  // record with Chunks above 0 ends up in missing.
  if (err) {
    held.clear();
    summarised.clear();
    out.stored = 0;
  }

  std::set<std::string, std::less<>> recorded;
  for (const DocRecord& r : records) {
    if (skip.contains(r.DocID)) continue;
    recorded.insert(r.DocID);
    out.recorded += r.Chunks;
    auto it = held.find(r.DocID);
    if (it == held.end()) {
      // A record of zero passages with no points is in agreement.
      if (r.Chunks > 0) out.missing.push_back(r.DocID);
      continue;
    }
    int64_t ofVersion = 0, ofOthers = 0;
    // For a record of hash B with 5 chunks, held {A: 2, B: 5} gives ofOthers 2 and lists it under
    // otherVersion; {B: 4} lists it under miscounted. A document never lands in both.
    for (const auto& [hash, n] : it->second) (hash == r.Hash ? ofVersion : ofOthers) += n;
    if (ofOthers > 0) {
      out.otherVersion.push_back(r.DocID);
    } else if (ofVersion != r.Chunks) {
      out.miscounted.push_back(r.DocID);
    }
  }
  std::set<std::string> unrecorded;
  for (const auto& [doc, versions] : held) {
    if (!recorded.contains(doc)) unrecorded.insert(doc);
  }
  for (const std::string& doc : summarised) {
    // The summary read kept empty and skipped ids, so they are filtered here.
    if (!doc.empty() && !skip.contains(doc) && !recorded.contains(doc)) unrecorded.insert(doc);
  }
  out.unrecorded.assign(unrecorded.begin(), unrecorded.end());
  std::sort(out.missing.begin(), out.missing.end());
  std::sort(out.otherVersion.begin(), out.otherVersion.end());
  std::sort(out.miscounted.begin(), out.miscounted.end());
  return out;
}

}  // namespace vemo::indexer
