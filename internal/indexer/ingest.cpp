#include "internal/indexer/ingest.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "internal/core/json_value.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/indexer/chunk.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/import_batch.h"
#include "internal/indexer/intake.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/links.h"
#include "internal/indexer/queue.h"
#include "internal/indexer/summary.h"
#include "internal/llm/llm.h"
#include "internal/store/point.h"
#include "internal/store/store.h"

namespace vemo::indexer {

using core::Error;
using core::Errorf;
using core::Quote;
using core::json::Value;

std::string chunkKey(std::string_view text) {
  std::string joined;
  for (std::string_view w : core::Fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return HashContent(core::ToLower(joined));
}

std::string textWithoutHeadingMarkers(std::string_view text) {
  if (text.find('#') == std::string_view::npos) return std::string(text);
  std::string out;
  bool first = true;
  for (std::string_view line : core::Split(text, "\n")) {
    while (line.starts_with('#')) {
      line = core::TrimLeft(line, "#");
      line = core::TrimLeft(line, " \t");
    }
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return std::string(core::TrimSpace(out));
}

std::optional<std::string> uploadOriginRelativePath(std::string_view origin) {
  if (!sources::isUploadOrigin(origin)) return std::nullopt;
  return std::string(sources::uploadRelativePath(origin));
}

void reportReplacement(const Indexer& ix, std::string_view title, std::string_view origin, const DocRecord& previous) {
  ix.report("replaced the previous version of this document: {}", title);
  if (sources::isUploadOrigin(origin)) {
    ix.report("to keep both versions, explicitly choose keep_copy for source {} at version {}", previous.DocID,
              previous.Hash);
  }
}

namespace {

// One import of one source: the state that the steps share, so that the
// compensation and the transaction's end see the same values.
class Ingest {
 public:
  Ingest(Indexer& ix, const core::Context& ctx, std::string_view title, std::string_view sourceType,
         const sources::SourceIdentity& identity, std::string_view url,
         std::shared_ptr<const sources::sourceSnapshot> snapshot)
      : ix_(ix),
        ctx_(ctx),
        title_(title),
        sourceType_(sourceType),
        identity_(identity),
        url_(url),
        snapshot_(std::move(snapshot)) {}

  Error run(std::string_view rawText);

 private:
  // The part after the transaction began; its error is finished by run.
  Error replace();
  // replace(), keeping the transaction's marker when a store write got no
  // answer.
  Error replaceRetainingOnStoreFailure();
  Error summarizeAndQueue();
  Error redoLostDeferredWork(const DocRecord& rec);
  // Whether the vector store holds every passage the unchanged record
  // names: its leaf points of this content hash, counted (one count request,
  // no passage read), equal the record's Chunks. Reports what is missing.
  core::Result<bool> storedPassagesWhole() const;
  Error snapshotCheck() const { return snapshot_ ? snapshot_->unchanged() : Error(); }

  // Vectors for kept passages [start, end): reused ones from the previous
  // points, the others in one request. Sets lastEmbed_.
  core::Result<std::vector<std::vector<float>>> embedRun(size_t start, size_t end);
  Error restoreIndex(std::string_view reason);
  Error fail(Error primary, std::string_view reason);
  Enrich deferred(std::string_view kind) const;
  void removeEnrich();

  Indexer& ix_;
  const core::Context& ctx_;
  std::string title_;
  std::string sourceType_;
  const sources::SourceIdentity& identity_;
  std::string url_;
  std::shared_ptr<const sources::sourceSnapshot> snapshot_;

  std::string origin_;
  std::string displayOrigin_;
  std::string text_;
  std::string hash_;
  std::string docID_;
  std::optional<DocRecord> keptDuplicate_;  // the match of a kept exact copy
  std::optional<DocRecord> changedTarget_;  // the record kept beside a changed version
  std::optional<DocRecord> previous_;
  bool sourceChanged_ = false;
  bool reindex_ = false;  // an unchanged source indexed again

  std::vector<Chunk> kept_;
  std::vector<std::string> keptKeys_;
  std::vector<std::string> seenKeys_;  // join ix.seen once the record is kept
  std::map<std::string, std::vector<float>> reuse_;
  int reused_ = 0;
  core::Duration lastEmbed_;
  std::vector<std::vector<float>> firstBatch_;
  std::vector<std::vector<float>> allVecs_;
  std::string perspective_;
  std::string collection_;
  // Every point of the document was stored by this run's replace() (the old
  // ones deleted first), each carrying perspective_ and collection_.
  bool pointsStoredWhole_ = false;
  // A write of the vector store got no answer during replace().
  bool storeWriteFailed_ = false;

  std::vector<store::Point> previousPoints_;
  std::vector<store::Point> linkSnapshots_;
};

core::Result<std::vector<std::vector<float>>> Ingest::embedRun(size_t start, size_t end) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::vector<float>> vecs(end - start);
  std::vector<std::string> texts;
  std::vector<size_t> slots;
  for (size_t i = start; i < end; ++i) {
    auto it = reuse_.find(keptKeys_[i]);
    if (it != reuse_.end()) {
      vecs[i - start] = it->second;
      ++reused_;
      continue;
    }
    texts.push_back(kept_[i].Text);
    slots.push_back(i - start);
  }
  if (!texts.empty()) {
    auto got = ix_.LLM->EmbedBatch(ctx_, texts);
    if (!got) {
      lastEmbed_ = std::chrono::steady_clock::now() - began;
      return std::unexpected(got.error());
    }
    for (size_t k = 0; k < slots.size() && k < got->size(); ++k) vecs[slots[k]] = std::move((*got)[k]);
  }
  lastEmbed_ = std::chrono::steady_clock::now() - began;
  return vecs;
}

Error Ingest::restoreIndex(std::string_view reason) {
  const store::Client& st = *ix_.Store;
  if (Error err = st.DeleteByDoc(docID_)) {
    return core::Join(
        Errorf("remove partial replacement for {}: {}", Quote(title_), err),
        indexerCompensationError("restore reverse document links", restoreStorePoints(st, linkSnapshots_)));
  }
  if (Error err = restoreStorePoints(st, previousPoints_)) {
    return core::Join(
        Errorf("restore previous index for {}: {}", Quote(title_), err),
        indexerCompensationError("restore reverse document links", restoreStorePoints(st, linkSnapshots_)));
  }
  if (Error err = restoreStorePoints(st, linkSnapshots_)) return Errorf("restore reverse document links: {}", err);
  if (!previousPoints_.empty()) {
    ix_.report("{} {} — previous searchable version restored", reason, Quote(title_));
  } else {
    ix_.report("{} {} — partial index removed", reason, Quote(title_));
  }
  return {};
}

Error Ingest::fail(Error primary, std::string_view reason) {
  if (primary.Is(store::ErrHeld)) {
    // A request the index held without answering: a rollback would wait as
    // long again on an index that does not answer. The change is left to
    // the repair as after a rollback that failed: its marker stays and the
    // manifest refuses changes until then.
    ix_.Manifest->MarkPersistenceUnhealthy(
        Errorf("the search index held a request without answering while {} was imported; the library is repaired "
               "at the next start: {}",
               Quote(title_), primary));
    return primary;
  }
  Error restoreErr = restoreIndex(reason);
  if (!restoreErr) return primary;
  Error unsafe = Errorf("{}: {}", ErrReplacementRollback, restoreErr.message());
  ix_.Manifest->MarkPersistenceUnhealthy(unsafe);
  return core::Join(primary, unsafe);
}

Enrich Ingest::deferred(std::string_view kind) const {
  Enrich e;
  e.DocID = docID_;
  e.ContentHash = hash_;
  e.Kind = std::string(kind);
  e.SkipAnalysis = ix_.SkipAnalysis;
  e.Profile = ix_.Profile;
  e.ConnectionScope = ix_.ConnectionScope;
  e.ConnectionCategory = ix_.ConnectionCategory;
  e.Collection = ix_.Collection;
  e.Guideline = ix_.Guideline;
  return e;
}

void Ingest::removeEnrich() {
  if (Error err = RemoveEnrich(ix_.DataDir, docID_)) {
    ix_.report("  could not remove superseded deferred work for {}: {}", Quote(title_), err.message());
  }
}

Error Ingest::run(std::string_view rawText) {
  ix_.progressContext = ctx_;
  origin_ = identity_.IdentityOrigin;
  displayOrigin_ = identity_.DisplayOrigin.empty() ? origin_ : identity_.DisplayOrigin;
  Manifest& manifest = *ix_.Manifest;

  if (Error perr = manifest.PersistenceError()) {
    return Errorf("manifest persistence is unhealthy; import stopped before index mutation: {}", perr);
  }
  // Wrapped, not flattened: a stop or a cancel that ended a held count
  // stays one for whoever reads the import's end.
  if (auto n = ix_.Store->Count(); !n) return Errorf("{}: {}", ErrSearchIndexUnavailable, n.error());

  text_ = std::string(core::TrimSpace(rawText));
  if (text_.empty()) return Errorf("no text extracted from {}", displayOrigin_);
  hash_ = HashContent(text_);

  // Keep-copy approvals.
  const std::string keepDup(core::TrimSpace(ix_.KeepDuplicateOf));
  const std::string keepChanged(core::TrimSpace(ix_.KeepChangedOf));
  std::optional<DocRecord> keepTarget;
  bool keepChangedVersion = false;
  if (!keepDup.empty() && !keepChanged.empty()) return core::NewError("choose only one keep-copy authorization");
  if (!keepDup.empty()) {
    keepTarget = manifest.Get(keepDup);
    if (!keepTarget) return core::NewError("the source selected for keep-copy no longer exists");
    if (keepTarget->Hash != hash_) {
      return core::NewError("the selected file no longer matches the exact content approved for keep-copy");
    }
  } else if (!keepChanged.empty()) {
    keepTarget = manifest.Get(keepChanged);
    if (!keepTarget) return core::NewError("the source selected for changed keep-copy no longer exists");
    const std::string approvedHash(core::TrimSpace(ix_.KeepChangedOfHash));
    if (approvedHash.empty() || approvedHash != keepTarget->Hash) {
      return core::NewError(
          "the source selected for changed keep-copy no longer matches the version approved for keep-copy");
    }
    auto targetPath = uploadOriginRelativePath(keepTarget->Origin);
    auto ownPath = uploadOriginRelativePath(origin_);
    if (!targetPath || !ownPath ||
        sources::NormalizeUploadIdentityPath(*targetPath) != sources::NormalizeUploadIdentityPath(*ownPath)) {
      return core::NewError("changed keep-copy must use the same uploaded filename as the selected source");
    }
    keepChangedVersion = hash_ != keepTarget->Hash;
  }
  docID_ = DocIDFor(origin_);

  // An unchanged source, unless its passages are not all in the vector
  // store (an import stopped after the record was kept, a store that lost
  // points) or the caller asked for it to be indexed again.
  bool unchanged = !manifest.NeedsIndexing(origin_, hash_);
  if (unchanged) {
    auto whole = storedPassagesWhole();
    if (!whole) return whole.error();
    if (!*whole) {
      unchanged = false;
    } else if (ix_.ReindexUnchanged) {
      ix_.report("indexing {} again, as asked", Quote(title_));
      unchanged = false;
    }
    reindex_ = !unchanged;
  }
  if (unchanged) {
    if (Error err = snapshotCheck()) return err;
    if (Error err = ReconcileEnrichForImport(ix_.DataDir, deferred(""), !ix_.SkipSummary, !ix_.SkipAnalysis)) {
      return Errorf("refresh deferred work for unchanged {}: {}", Quote(title_), err);
    }
    ix_.report("skip (unchanged): {}", title_);
    if (auto rec = manifest.Get(docID_); rec && sources::isUploadOrigin(origin_) && ix_.OnDuplicate) {
      ix_.OnDuplicate(DuplicateMatch{title_, displayOrigin_, *rec, false});
    }
    if (auto rec = manifest.Get(docID_)) {
      if (Error err = redoLostDeferredWork(*rec)) return err;
    }
    return {};
  }

  // An exact copy of another document (a document indexed again is its own
  // record, whatever copies of it exist).
  if (auto found = reindex_ ? std::nullopt : manifest.FindDuplicateByHash(hash_, docID_)) {
    if (keepChangedVersion) {
      changedTarget_ = keepTarget;
    } else {
      const bool keepCopy = keepTarget && keepTarget->DocID != docID_;
      DuplicateMatch match{title_, displayOrigin_, keepCopy ? *keepTarget : *found, keepCopy};
      if (!keepCopy) {
        if (Error err = snapshotCheck()) return err;
        ix_.report("skip (exact content already indexed as {}): {}", Quote(found->Title), title_);
        if (ix_.OnDuplicate) ix_.OnDuplicate(match);
        return {};
      }
      keptDuplicate_ = match.Existing;
    }
  } else if (keepTarget) {
    if (!keepChangedVersion)
      return core::NewError("keep-copy must create a distinct source from the approved duplicate");
    changedTarget_ = keepTarget;
  }
  previous_ = manifest.Get(docID_);
  sourceChanged_ = previous_ && previous_->Hash != hash_;

  // Passages.
  std::vector<Chunk> chunks = ChunkText(text_, ix_.ChunkTokens, ix_.ChunkOverlap);
  if (chunks.empty()) {
    std::string plain = textWithoutHeadingMarkers(text_);
    if (plain != text_ && !plain.empty()) {
      std::vector<Chunk> plainChunks = ChunkText(plain, ix_.ChunkTokens, ix_.ChunkOverlap);
      if (!plainChunks.empty()) {
        ix_.report("{}: reading it by headings produced no passages, so it was read as plain text instead",
                   Quote(title_));
        chunks = std::move(plainChunks);
      }
    }
  }
  // Repeats are dropped against the keys the job stored and the keys of this
  // document; they join the job's keys only once this document is kept.
  const bool web = sourceType_ == SourceTypeWeb;
  std::set<std::string> ownKeys;
  int duplicates = 0;
  for (Chunk& c : chunks) {
    std::string key = chunkKey(c.Text);
    std::string seenKey = web ? key : docID_ + std::string(1, '\0') + key;
    if (ix_.seen.contains(seenKey) || ownKeys.contains(seenKey)) {
      ++duplicates;
      continue;
    }
    ownKeys.insert(seenKey);
    seenKeys_.push_back(std::move(seenKey));
    keptKeys_.push_back(std::move(key));
    kept_.push_back(std::move(c));
  }
  if (kept_.empty()) {
    if (Error err = snapshotCheck()) return err;
    if (duplicates > 0) {
      ix_.report("skip (all content duplicated elsewhere): {}", title_);
    } else {
      ix_.report("skip (no passages could be made from this file's text): {}", title_);
    }
    return {};
  }
  const size_t n = kept_.size();
  ix_.reportProgress("indexing", 0, static_cast<int64_t>(n));
  if (duplicates > 0) {
    ix_.report("indexing {}: {} chunks ({} duplicates skipped)", Quote(title_), n, duplicates);
  } else {
    ix_.report("indexing {}: {} chunks", Quote(title_), n);
  }

  // The first batch, before any change.
  if (previous_) {
    auto points = ix_.Store->DocPoints(docID_);
    if (!points) return Errorf("snapshot existing index for {}: {}", Quote(title_), points.error());
    previousPoints_ = std::move(*points);
    for (const store::Point& p : previousPoints_) {
      auto level = p.Payload.find(std::string(payload::Level));
      auto text = p.Payload.find(std::string(payload::Text));
      if (level == p.Payload.end() || !level->second.IsString() || level->second.String() != LevelLeaf) continue;
      if (text == p.Payload.end() || !text->second.IsString() || text->second.String().empty()) continue;
      if (p.Vector.empty()) continue;
      reuse_[chunkKey(text->second.String())] = p.Vector;
    }
  }
  {
    auto first = embedRun(0, std::min<size_t>(n, embedBatchSize));
    if (!first) {
      if (Error cerr = ctx_.Err()) return Errorf("ingest of {}: {}", Quote(title_), cerr);
      return Errorf("embedding chunks of {}: {}", Quote(title_), first.error());
    }
    firstBatch_ = std::move(*first);
  }
  perspective_ = std::string(core::TrimSpace(ix_.Perspective));
  if (perspective_.empty()) perspective_ = std::string(core::TrimSpace(ix_.System));
  if (perspective_.empty()) {
    std::vector<std::vector<float>> head(
        firstBatch_.begin(),
        firstBatch_.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, firstBatch_.size())));
    perspective_ = ix_.classify(ctx_, title_, text_, meanOf(head));
  }
  collection_ = std::string(core::TrimSpace(ix_.Collection));
  if (!perspective_.empty()) ix_.report("perspective: {}", perspective_);
  if (Error cerr = ctx_.Err()) return Errorf("ingest of {}: {}", Quote(title_), cerr);

  // The replacement, inside the batch's transaction, which the batch ends.
  if (ix_.batch != nullptr) {
    if (Error berr = ix_.batch->Enter()) {
      return Errorf("prepare durable import transaction for {}: {}", Quote(title_), berr);
    }
    Error err = replaceRetainingOnStoreFailure();
    if (!err) ix_.batch->Stored(static_cast<int64_t>(text_.size()));
    if (Error perr = manifest.PersistenceError()) {
      return core::Join(err, Errorf("import transaction marker retained for recovery: {}", perr));
    }
    return err;
  }
  // The replacement, inside the transaction.
  auto token = manifest.BeginCrossStoreTransaction(std::string(ImportOperation) + docID_ +
                                                   ImportChoiceWords(!ix_.SkipSummary, !ix_.SkipAnalysis));
  if (!token) return Errorf("prepare durable import transaction for {}: {}", Quote(title_), token.error());
  Error err = replaceRetainingOnStoreFailure();
  if (Error perr = manifest.PersistenceError()) {
    return core::Join(err, Errorf("import transaction marker retained for recovery: {}", perr));
  }
  if (Error ferr = manifest.FinishCrossStoreTransaction(*token)) {
    return core::Join(err, Errorf("finish durable import transaction: {}", ferr));
  }
  return err;
}

// A store write that got no answer (the connection failed or was cut): the
// store may have applied part of it, or died and started again without what
// it had acknowledged. A store that answered with an error status is alive
// and its rollback can be trusted.
bool unanswered(const Error& err) { return !err.As<store::StatusError>(); }

Error Ingest::replaceRetainingOnStoreFailure() {
  Error err = replace();
  if (err && storeWriteFailed_) {
    // The marker stays so that the next start checks the whole library.
    ix_.Manifest->RetainTransaction(
        Errorf("the search index failed while {} was imported; the library is checked at the next start: {}",
               Quote(title_), err));
  }
  return err;
}

Error Ingest::replace() {
  const store::Client& st = *ix_.Store;
  Manifest& manifest = *ix_.Manifest;
  if (Error err = st.DeleteByDoc(docID_)) {
    storeWriteFailed_ = unanswered(err);
    return fail(Errorf("replace index for {}: {}", Quote(title_), err), "failed");
  }

  const std::string date = core::Now().Format("2006-01-02");
  const size_t n = kept_.size();
  for (size_t start = 0; start < n; start += embedBatchSize) {
    if (Error cerr = ctx_.Err()) return fail(Errorf("ingest of {}: {}", Quote(title_), cerr), "cancelled");
    if (start > 0) {
      if (Error rerr = ix_.restBetweenEmbedBatches(ctx_, lastEmbed_)) {
        return fail(Errorf("ingest of {}: {}", Quote(title_), rerr), "cancelled");
      }
    }
    const size_t end = std::min(start + embedBatchSize, n);
    std::vector<std::vector<float>> vecs;
    if (start == 0) {
      vecs = std::move(firstBatch_);
    } else {
      auto got = embedRun(start, end);
      if (!got) {
        if (Error cerr = ctx_.Err()) return fail(Errorf("ingest of {}: {}", Quote(title_), cerr), "cancelled");
        return fail(Errorf("embedding chunks {}-{} of {}: {}", start, end - 1, Quote(title_), got.error()), "failed");
      }
      vecs = std::move(*got);
    }
    std::vector<store::Point> points;
    points.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      const Chunk& c = kept_[i];
      store::Point p;
      p.ID = pointID(docID_, c.Index);
      p.Vector = vecs[i - start];
      p.Payload = {{std::string(payload::DocID), Value(docID_)},
                   {std::string(payload::SourceType), Value(sourceType_)},
                   {std::string(payload::Title), Value(title_)},
                   {std::string(payload::URL), Value(url_)},
                   {std::string(payload::Origin), Value(displayOrigin_)},
                   {std::string(payload::SectionPath), Value(c.SectionPath)},
                   {std::string(payload::ChunkIndex), Value(static_cast<int64_t>(c.Index))},
                   {std::string(payload::Level), Value(LevelLeaf)},
                   {std::string(payload::Text), Value(c.Text)},
                   {std::string(payload::ContentHash), Value(hash_)},
                   {std::string(payload::Date), Value(date)},
                   {std::string(payload::System), Value(perspective_)},
                   {std::string(payload::Perspective), Value(perspective_)},
                   {std::string(payload::Collection), Value(collection_)}};
      points.push_back(std::move(p));
    }
    for (auto& v : vecs) allVecs_.push_back(std::move(v));
    if (Error err = st.Upsert(points)) {
      storeWriteFailed_ = unanswered(err);
      return fail(err, "failed");
    }
    ix_.reportProgress("indexing", static_cast<int64_t>(end), static_cast<int64_t>(n));
    ix_.report("  {}: {}/{} chunks stored", Quote(title_), end, n);
  }
  pointsStoredWhole_ = true;
  if (reused_ > 0) ix_.report("  {}: {} embeddings reused from the previous version", Quote(title_), reused_);

  if (sourceChanged_) {
    auto links = RemoveReverseEdgesToDocuments(ix_, {docID_});
    if (!links)
      return fail(Errorf("clean reverse links while replacing {}: {}", Quote(title_), links.error()), "failed");
    linkSnapshots_ = std::move(*links);
  }

  DocRecord rec;
  rec.DocID = docID_;
  rec.Title = title_;
  rec.SourceType = sourceType_;
  rec.Origin = origin_;
  rec.DisplayOrigin = identity_.DisplayOrigin;
  rec.System = perspective_;
  rec.Perspective = perspective_;
  rec.Collection = collection_;
  rec.Hash = hash_;
  rec.Chunks = static_cast<int64_t>(n);
  rec.IndexedAt = core::Now();
  if (Error err = snapshotCheck()) return fail(err, "failed");
  if (Error err = manifest.RecordMany({rec})) {
    return fail(Errorf("record completed index for {}: {}", Quote(title_), err), "failed");
  }
  // Its passages are stored whole under this record: it no longer waits to
  // be imported again. A failure leaves the entry listed, and the list's
  // removal never removes a version newer than its entry.
  if (!ix_.DataDir.empty()) {
    if (Error err = DropEntryStoredWhole(ix_.DataDir, docID_)) {
      ix_.report("{} is whole again, but the list of documents to import again could not drop it: {}", Quote(title_),
                 err);
    }
  }

  if (keptDuplicate_) {
    ix_.report("kept exact copy of {} as {}", Quote(keptDuplicate_->Title), Quote(title_));
    if (ix_.OnDuplicate) ix_.OnDuplicate(DuplicateMatch{title_, displayOrigin_, *keptDuplicate_, true});
  }
  if (changedTarget_) {
    ix_.report("kept changed version of {} as a separate document {}", Quote(changedTarget_->Title), Quote(title_));
  }
  if (sourceChanged_ && ix_.OnSourceChanged) {
    if (Error err = ix_.OnSourceChanged(docID_)) {
      Error primary = Errorf("pause working knowledge while updating {}: {}", Quote(title_), err);
      Error storeErr = restoreIndex("failed");
      Error manifestErr = previous_ ? manifest.RecordMany({*previous_}) : manifest.RemoveMany({docID_});
      if (storeErr || manifestErr) {
        Error unsafe = Errorf("{}: restore index={}; restore manifest={}", ErrReplacementRollback, storeErr.message(),
                              manifestErr.message());
        manifest.MarkPersistenceUnhealthy(unsafe);
        primary = core::Join(primary, unsafe);
      }
      return primary;
    }
  }
  // The record is kept: its passages now count as stored for the job.
  for (std::string& key : seenKeys_) ix_.seen.insert(std::move(key));
  seenKeys_.clear();
  if (sourceChanged_) reportReplacement(ix_, title_, origin_, *previous_);

  return summarizeAndQueue();
}

core::Result<bool> Ingest::storedPassagesWhole() const {
  auto rec = ix_.Manifest->Get(docID_);
  if (!rec) return true;
  auto stored = ix_.Store->CountWhere(store::EqualsFilter({{std::string(payload::DocID), Value(docID_)},
                                                           {std::string(payload::Level), Value(LevelLeaf)},
                                                           {std::string(payload::ContentHash), Value(hash_)}}));
  if (!stored) {
    return std::unexpected(Errorf("check the stored passages of unchanged {}: {}", Quote(title_), stored.error()));
  }
  if (*stored == rec->Chunks) return true;
  ix_.report("{} is unchanged but the search index holds {} of its {} passages; indexing it again", Quote(title_),
             *stored, rec->Chunks);
  return false;
}

// An import that is stopped (killed, power lost) after a document's record
// is written but before its summary is stored or its deferred work queued
// leaves the record and its passages whole, so every later import finds the
// document unchanged. Such a document is recognised by having nothing
// queued or in flight while it lacks its summary point, or lacks its intake
// note when analysis is wanted; its summary and deferred work are then done
// again from its stored passages, as for a new document. Nothing else about
// the unchanged document changes: its passages, vectors and record stay.
Error Ingest::redoLostDeferredWork(const DocRecord& rec) {
  if (ix_.SkipSummary || ix_.DataDir.empty() || EnrichPending(ix_.DataDir, docID_)) return {};
  if (ix_.SkipAnalysis || !rec.Intake.empty()) {
    auto summary = ix_.Store->DocSummaryPayload(docID_);
    if (!summary) return Errorf("refresh deferred work for unchanged {}: {}", Quote(title_), summary.error());
    if (*summary) return {};
  }
  auto points = ix_.Store->DocPoints(docID_);
  if (!points) return Errorf("refresh deferred work for unchanged {}: {}", Quote(title_), points.error());
  std::vector<std::pair<Chunk, std::vector<float>>> leaves;
  for (store::Point& p : *points) {
    auto level = p.Payload.find(std::string(payload::Level));
    if (level == p.Payload.end() || !level->second.IsString() || level->second.String() != LevelLeaf) continue;
    Chunk c;
    if (auto it = p.Payload.find(std::string(payload::Text)); it != p.Payload.end() && it->second.IsString()) {
      c.Text = it->second.String();
    }
    if (auto it = p.Payload.find(std::string(payload::SectionPath));
        it != p.Payload.end() && it->second.IsString()) {
      c.SectionPath = it->second.String();
    }
    if (auto it = p.Payload.find(std::string(payload::ChunkIndex)); it != p.Payload.end() && it->second.IsNumber()) {
      c.Index = static_cast<int>(std::clamp<int64_t>(it->second.Int64(), 0, INT_MAX));
    }
    leaves.emplace_back(std::move(c), std::move(p.Vector));
  }
  if (leaves.empty()) return {};  // nothing stored to summarise from
  std::sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.first.Index < b.first.Index; });
  for (auto& [c, v] : leaves) {
    kept_.push_back(std::move(c));
    allVecs_.push_back(std::move(v));
  }
  // A leaf stored without its vector: the extractive pass has nothing to
  // measure with and fails cleanly, which queues the full summary instead.
  if (std::any_of(allVecs_.begin(), allVecs_.end(), [](const auto& v) { return v.empty(); })) allVecs_.clear();
  perspective_ = rec.Perspective.empty() ? rec.System : rec.Perspective;
  collection_ = rec.Collection;
  ix_.report("  {} lacks its summary or deferred work; doing it again", Quote(title_));
  return summarizeAndQueue();
}

Error Ingest::summarizeAndQueue() {
  if (ix_.SkipSummary) {
    removeEnrich();
    ix_.report("summary skipped for {} — run it later from the Knowledge base", Quote(title_));
  } else {
    const std::string tier = machineTier(ix_, ctx_, summaryPartCount(kept_));
    SummaryDoc doc{docID_, title_, sourceType_, displayOrigin_, url_, hash_, perspective_};
    if (tier == TierFast) {
      removeEnrich();
      SummaryOutcome summary = summarize(ix_, ctx_, doc, kept_);
      if (summary.Err) {
        if (Error cerr = ctx_.Err()) return Errorf("summary of {}: {}", Quote(title_), cerr);
        ix_.report("  summary pass failed for {} (leaves stored ok): {}", Quote(title_), summary.Err.message());
      } else if (!ix_.SkipAnalysis) {
        if (Error err = intake(ix_, ctx_, docID_, title_, perspective_, summary.Text)) {
          return Errorf("intake of {}: {}", Quote(title_), err);
        }
      }
    } else {
      ExtractiveOutcome ex = extractiveSummary(ix_, ctx_, doc, kept_, allVecs_);
      if (ex.Err) {
        if (Error cerr = ctx_.Err()) return Errorf("summary of {}: {}", Quote(title_), cerr);
      }
      if (ex.Err || !ex.Passed) {
        if (Error err = EnqueueEnrich(ix_.DataDir, deferred(EnrichFullSummary))) {
          ix_.report("  could not queue the full summary for {} — run it later from the Knowledge base: {}",
                     Quote(title_), err.message());
        } else {
          ix_.report("  {} escalated to full summary at idle (coverage low or fast pass failed)", Quote(title_));
        }
      } else if (!ix_.SkipAnalysis) {
        if (Error err = EnqueueEnrich(ix_.DataDir, deferred(EnrichRunIntake))) {
          ix_.report("  could not queue intake analysis for {}: {}", Quote(title_), err.message());
        } else {
          ix_.report("  intake analysis for {} queued for idle time", Quote(title_));
        }
      } else {
        removeEnrich();
      }
    }
  }
  // The update gives every point of the document its perspective and
  // collection. Points stored by this run carry them already; only a summary
  // point (stored with the system alone) or points of an earlier import need
  // it, so without a summary it would rewrite what is there.
  if (ix_.SkipSummary && pointsStoredWhole_) {
    ix_.report("done: {}", Quote(title_));
    return {};
  }
  store::PayloadMap kv = {{std::string(payload::System), Value(perspective_)},
                          {std::string(payload::Perspective), Value(perspective_)},
                          {std::string(payload::Collection), Value(collection_)}};
  if (Error err = ix_.Store->SetPayloadByDoc(docID_, kv)) {
    ix_.report("metadata update for {} skipped: {}", Quote(title_), err.message());
  }
  ix_.report("done: {}", Quote(title_));
  return {};
}

}  // namespace

Error ingest(Indexer& ix, const core::Context& ctx, std::string_view title, std::string_view sourceType,
             const sources::SourceIdentity& identity, std::string_view url, std::string_view text,
             std::shared_ptr<const sources::sourceSnapshot> snapshot) {
  Ingest run(ix, ctx, title, sourceType, identity, url, std::move(snapshot));
  return run.run(text);
}

}  // namespace vemo::indexer
