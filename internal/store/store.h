// Client of the vector store (Qdrant's REST API) for one collection: the only
// code that speaks to it. Points are written, searched, scrolled page by
// page, deleted by filter and have payload keys set or removed.
//
// A Client holds no mutable state and no lock: one instance may be used from
// any number of threads at once (the connection pool is shared). No operation
// takes a context; each request is bounded by what it does (RequestBounds:
// an index that holds a request without answering, paused or stuck, is told
// from one that is only slow), so a cancelled caller still waits for the
// call in progress unless the client carries a context of its own
// (ClientOptions::Ctx, a job's or a bounded task's): every request ends when
// it ends. A client for one job is made with Derive.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/call_time.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/store/index_watch.h"
#include "internal/store/point.h"

namespace vemo::httpclient {
class Client;
}

namespace vemo::store {

// A filter in the store's filter language, sent unchanged; null means none.
using Filter = core::json::Value;

// {"must": [{"key": K, "match": {"value": V}}, ...]}, one condition per pair.
Filter EqualsFilter(std::vector<std::pair<std::string, core::json::Value>> conditions);
// {"must": [{"key": key, "match": {"any": [values...]}}]}.
Filter AnyOfFilter(std::string key, const std::vector<std::string>& values);

// The levels whose points are not documents.
inline constexpr std::array<std::string_view, 4> DerivedLevels = {"lesson", "pattern", "concept", "zu_event"};

// A snapshot of the whole collection (POST .../snapshots?wait=true): the
// index writes every point to disk before it answers, so this bound grows
// with the library; a backup asks the index a Count first, so an index that
// does not answer at all is told within RequestBounds::Count.
inline constexpr std::chrono::milliseconds kSnapshotTimeout{600'000};

// How long one request may wait for its answer, by what it does. A search
// index that answers does each of these in well under a second at the
// library sizes VE MO serves; the bounds are there to tell an index that
// holds a request without answering (a paused machine, a full disk) from one
// that is busy, so each is many times what a busy index needs, and no more.
struct RequestBounds {
  // An upsert: one file's points (an import writes each file's passages and
  // summary in requests of at most a few hundred points), or a batch of
  // points put back after a failed change.
  std::chrono::milliseconds Write{30'000};
  // Added to Write for each point of the upsert: a large batch (a long
  // document's passages, points put back) is written and flushed for longer.
  std::chrono::microseconds WritePerPoint{2'000};
  // A search of one question's vector (answers, duplicates, links).
  std::chrono::milliseconds Search{15'000};
  // One scroll page (512 points, with vectors when asked for); a long read
  // gets this bound for each page, not for the whole read.
  std::chrono::milliseconds ScrollPage{30'000};
  // One payload change: a document's keys, one batch of 500 ids, or a key
  // removed by filter.
  std::chrono::milliseconds Payload{30'000};
  // A delete by filter (a document's, a level's).
  std::chrono::milliseconds Delete{30'000};
  // A count (the collection's or a filter's): also the quick question that
  // tells whether the index answers at all.
  std::chrono::milliseconds Count{10'000};
  // Creating the collection, or asking whether it exists.
  std::chrono::milliseconds Collection{30'000};
  // Deleting the whole collection: its files go with it, which on a large
  // library takes longer than a change to points.
  std::chrono::milliseconds DeleteCollection{120'000};
  // A snapshot of the whole collection (kSnapshotTimeout).
  std::chrono::milliseconds Snapshot{kSnapshotTimeout};
};
// A snapshot's download, list or deletion.
inline constexpr std::chrono::milliseconds kSnapshotListTimeout{30'000};


inline constexpr int kScrollPageSize = 512;
inline constexpr size_t kPayloadBatchSize = 500;
// A level snapshot refuses more points than this (one more is read to tell).
inline constexpr int64_t kLevelSnapshotLimit = 25'000;
// One document's points are read up to this many (whole pages).
inline constexpr int64_t kDocPointsCap = 1'048'576;

// A reply status of 300 or more: the operation's name, the status and at most
// 2,048 bytes of the reply body, trimmed. Reachable with err.As<StatusError>();
// the text is "qdrant <Op>: status <Status>: <Text>".
struct StatusError {
  std::string Op;
  int Status = 0;
  std::string Text;
};

// Ids, vectors and payloads as three parallel lists.
struct VectorSet {
  std::vector<std::string> IDs;
  std::vector<std::vector<float>> Vectors;
  std::vector<PayloadMap> Payloads;
};

struct ClientOptions {
  // When not zero, no request waits longer than this (connect, send, reply
  // and body), whatever its bound in Bounds: a check that must be quick.
  // Its expiry reads "Client.Timeout exceeded"; a bound's expiry "(no answer
  // within Ns)".
  std::chrono::milliseconds Timeout{0};
  // Each request's own bound, by what it does.
  RequestBounds Bounds = {};
  // Given the time spent inside each call of the client's public methods.
  // Unset: nothing is measured.
  core::CallTimeHook OnCallTime = nullptr;
  // Sent as the "api-key" header of every request when not empty (the key
  // the launcher gives the Qdrant it starts). Never logged.
  std::string APIKey = {};
  // Every request of the client ends when this context ends (a task with a
  // bound of its own, such as the library's check at start): one in flight
  // stops, later ones fail at once with the context's error. With OnHeld
  // set (a job's client) it ends only a request that is held: one the index
  // is answering runs to its end, and later ones are sent (a rollback after
  // a cancel still runs), each ended by it once held.
  core::Context Ctx = core::Context::Background();
  // Told true once a request has waited HeldAfter for its answer, and false
  // when that request ends: a job marks itself as waiting on the index
  // meanwhile, so a restart or turn-off need not wait for it. Runs on the
  // shared timer thread (true) and on the calling thread (false); must not
  // block for long when told true. Unset: nothing is told.
  std::function<void(bool held)> OnHeld = nullptr;
  std::chrono::milliseconds HeldAfter{3'000};
  // What the clients of one served index share of its state (index_watch.h):
  // each request is registered there, held once it has waited HeldAfter,
  // and not sent at all while the index does not answer unless it is the
  // one probe (bounded then by Bounds.Count). Unset: each request is on its
  // own.
  std::shared_ptr<IndexWatch> Watch = nullptr;
};

class Client {
 public:
  // baseURL is the store's origin, used unchanged; collection is one path
  // segment of every request address (escaped as such).
  Client(std::string baseURL, std::string collection, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static std::unique_ptr<Client> New(std::string baseURL, std::string collection) {
    return std::make_unique<Client>(std::move(baseURL), std::move(collection));
  }

  const std::string BaseURL;
  const std::string Collection;

  // The options the client was made with: a client for another task of
  // the same index (a backup's) is made from them.
  const ClientOptions& Options() const { return options_; }

  // A client of the same index and collection with the same options (its
  // watch included), but for a job: its context ends the requests the index
  // holds, and onHeld is told of them (ClientOptions::Ctx and OnHeld).
  std::shared_ptr<Client> Derive(core::Context ctx, std::function<void(bool held)> onHeld) const;

  // Creates the collection with Cosine distance; an existing collection is
  // accepted whatever its settings (status 409, or "already exists" in the
  // reply). Errors: "qdrant ensure collection: ...".
  core::Error EnsureCollection(int64_t dim) const;

  // Inserts or replaces whole points. Errors: "qdrant upsert: %w" (transport)
  // or the status error "upsert".
  core::Error Upsert(std::span<const Point> points) const;

  // Up to limit hits best first, with payloads, among points matching filter
  // (null: all). No score threshold. Errors: "qdrant search: %w", the status
  // error "search", or the JSON reader's error.
  core::Result<std::vector<Hit>> Search(std::span<const float> vector, const Filter& filter, int limit) const;

  // Sets the keys of kv on the listed points, in requests of 500 ids; the
  // first failing batch ends the call (earlier batches stay changed). No ids:
  // no request. Errors: transport unchanged, status error "set payload by ids".
  core::Error SetPayloadByIDs(const std::vector<std::string>& ids, const PayloadMap& kv) const;
  // Sets the keys of kv on every point of the document. Errors: transport
  // unchanged, status error "set payload".
  core::Error SetPayloadByDoc(std::string_view docID, const PayloadMap& kv) const;
  // Removes keys from every point matching filter; a null filter is sent as
  // null. Errors: transport unchanged, status error "delete payload keys".
  core::Error DeletePayloadKeys(const std::vector<std::string>& keys, const Filter& filter) const;

  // The collection's points_count. Errors: transport unchanged, status error
  // "count", or the JSON reader's error.
  core::Result<int64_t> Count() const;
  // The exact number of points matching filter (null: all), one request
  // that carries no payload or vector back. Errors: "qdrant count points:
  // %w" (transport), the status error "count points", or the JSON reader's
  // error.
  core::Result<int64_t> CountWhere(const Filter& filter) const;

  // Whether the collection exists: false when the index answers 404.
  // Errors: "qdrant collection: %w" (transport) or the status error
  // "collection". Bounded by RequestBounds::Collection.
  core::Result<bool> CollectionExists() const;
  // Deletes the whole collection; one that is not there (404) is no
  // failure. Errors: "qdrant delete collection: %w" (transport) or the
  // status error "delete collection". Bounded by
  // RequestBounds::DeleteCollection.
  core::Error DeleteCollection() const;
  // Creates a snapshot of the whole collection, waiting until the index
  // wrote it, and returns the name the index gave it (which the snapshot
  // calls of internal/server download and delete). Errors: "qdrant
  // snapshot: %w" (transport), the status error "snapshot", the reply's
  // decoding error, "qdrant snapshot response did not include a name".
  // Bounded by RequestBounds::Snapshot.
  core::Result<std::string> CreateSnapshot() const;

  // Deletes by filter. Errors: transport unchanged, status error "delete".
  core::Error DeleteByDoc(std::string_view docID) const;
  core::Error DeleteLevels(const std::vector<std::string>& levels) const;
  // Deletes the points of level whose key equals value; all three must be
  // non-empty, else an error and no request.
  core::Error DeleteLevelField(std::string_view level, std::string_view key, std::string_view value) const;

  // Scrolls (512 points a page). Errors: "qdrant scroll: %w" (transport), the
  // status error "scroll", or the JSON reader's error; nothing read is kept.
  core::Result<std::vector<PayloadMap>> PayloadsByLevel(std::string_view level) const;
  // Scrolls the points of level page by page, asking only for the payload
  // keys named (every key when keys is empty), and hands each page's
  // payloads to take as it arrives, so a caller that keeps less than the
  // payloads never holds them all at once. An error from take ends the
  // scroll and is returned unchanged; the time spent in take is left out of
  // the call's time. pageSize points are asked for a page (below 1: 512): a
  // caller that reads a few short keys of many points takes larger pages,
  // so fewer requests. Errors otherwise as PayloadsByLevel.
  core::Error EachPayloadPage(std::string_view level, const std::vector<std::string>& keys,
                              const std::function<core::Error(std::vector<PayloadMap>&)>& take,
                              int pageSize = kScrollPageSize) const;
  // Every point of the document with its vector (up to kDocPointsCap, whole
  // pages; no refusal above it).
  core::Result<std::vector<Point>> DocPoints(std::string_view docID) const;
  // Every point of the given levels with its vector; more than 25,000 is
  // refused with "safe clear rollback limit exceeded (25000 points); no
  // vectors were deleted".
  core::Result<std::vector<Point>> PointsByLevels(const std::vector<std::string>& levels) const;
  // The leaf points, read until at least cap ids (whole pages); cap <= 0
  // sends nothing and gives empty lists.
  core::Result<VectorSet> LeafVectors(int64_t cap) const;
  // The payload of the document's summary point, or nullopt when none.
  core::Result<std::optional<PayloadMap>> DocSummaryPayload(std::string_view docID) const;
  // The summary's "text" when that is a JSON text, else "".
  core::Result<std::string> DocSummary(std::string_view docID) const;
  // Up to limit non-empty section_path texts of the document's leaves, in
  // scroll order, duplicates kept; limit <= 0 sends nothing.
  core::Result<std::vector<std::string>> DocSectionPaths(std::string_view docID, int limit) const;
  // The document's leaf payloads ordered by numeric chunk_index (missing or
  // not a number counts as 0; equal indexes in no defined order).
  core::Result<std::vector<PayloadMap>> DocChunks(std::string_view docID) const;
  // Every non-empty doc_id of points whose level is not a derived level.
  core::Result<std::set<std::string>> AllDocIDs() const;

  struct Reply;

 private:
  std::string collectionURL() const;
  core::Result<Reply> send(std::chrono::milliseconds bound, std::string_view method, std::string url,
                           std::string body, std::string buffer = {}) const;
  core::Error deleteByFilter(const Filter& filter) const;
  core::Error setPayload(const std::string& body, std::string_view op) const;
  core::Result<std::vector<PayloadMap>> scroll(const Filter& filter, const core::json::Value& withPayload) const;
  core::Result<VectorSet> scrollVectors(const Filter& filter, int64_t cap) const;

  std::unique_ptr<httpclient::Client> http_;
  ClientOptions options_;
};

}  // namespace vemo::store
