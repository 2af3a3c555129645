// A stand-in for the Qdrant vector database's REST API (release 1.18): named
// collections of points with one unnamed dense vector, exact brute-force
// search, filters, scroll paging, payload edits and collection snapshots,
// with Qdrant's paths, envelopes, error texts and status codes. Points live
// in memory; snapshots are uncompressed tar archives in SnapshotDir holding
// the collection as JSON (entry "collection.json") and, when asked for,
// filler bytes up to a chosen size. Downloads and uploads stream between
// the socket and the files, so snapshots of any size pass in bounded memory.
//
// Thread-safe: requests run concurrently and every method may be called
// from any thread. Routes (for Requests, faults and FailWith) are the
// patterns listed below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/demo/standin.h"
#include "internal/platform/memory.h"

namespace vemo::demo {

class QdrantStandIn : public StandIn {
 public:
  // Route patterns.
  static constexpr const char* kRoot = "GET /{$}";
  static constexpr const char* kReadyz = "GET /readyz";
  static constexpr const char* kCreateCollection = "PUT /collections/{name}";
  static constexpr const char* kGetCollection = "GET /collections/{name}";
  static constexpr const char* kDeleteCollection = "DELETE /collections/{name}";
  static constexpr const char* kUpsert = "PUT /collections/{name}/points";
  static constexpr const char* kGetPoints = "POST /collections/{name}/points";
  static constexpr const char* kGetPoint = "GET /collections/{name}/points/{id}";
  static constexpr const char* kSearch = "POST /collections/{name}/points/search";
  static constexpr const char* kScroll = "POST /collections/{name}/points/scroll";
  static constexpr const char* kCount = "POST /collections/{name}/points/count";
  static constexpr const char* kDeletePoints = "POST /collections/{name}/points/delete";
  static constexpr const char* kSetPayload = "POST /collections/{name}/points/payload";
  static constexpr const char* kOverwritePayload = "PUT /collections/{name}/points/payload";
  static constexpr const char* kDeletePayload = "POST /collections/{name}/points/payload/delete";
  static constexpr const char* kClearPayload = "POST /collections/{name}/points/payload/clear";
  static constexpr const char* kCreateSnapshot = "POST /collections/{name}/snapshots";
  static constexpr const char* kListSnapshots = "GET /collections/{name}/snapshots";
  static constexpr const char* kDownloadSnapshot = "GET /collections/{name}/snapshots/{snapshot}";
  static constexpr const char* kDeleteSnapshot = "DELETE /collections/{name}/snapshots/{snapshot}";
  static constexpr const char* kUploadSnapshot = "POST /collections/{name}/snapshots/upload";
  static constexpr const char* kRecoverSnapshot = "PUT /collections/{name}/snapshots/recover";

  static constexpr const char* kVersion = "1.18.2";
  // The header that carries Options::LoadKey.
  static constexpr const char* kLoadKeyHeader = "vemo-load-key";

  // A request that may have changed a collection, as a change log keeps
  // it: sent again, in the order given, to a stand-in holding what this
  // one held before it, it makes the same change (a failed request fails
  // again and changes as little). Whole marks an upload or recovery that
  // replaced the collection from a snapshot; its body is not kept.
  struct Change {
    std::string Method;
    std::string Target;  // path, then "?" and the query when there is one
    std::string Body;
    std::string Collection;
    bool Whole = false;
  };

  struct Options {
    // Where snapshot files go (one folder per collection below it). Empty:
    // a fresh temporary folder, removed again with the stand-in.
    std::string SnapshotDir;
    // Part of snapshot names, fixed per server as Qdrant's peer id is.
    uint64_t PeerID = 5822734108417931ULL;
    // "127.0.0.1:0" picks a free port; programs pass a fixed one.
    std::string Addr = "127.0.0.1:0";
    // When set, every request must carry it ("api-key" header or a bearer
    // token); others get 401, as Qdrant started with an API key answers.
    std::string APIKey = {};
    // Called once the server listens and before any route is registered;
    // requests wait until the routes are in, so faults and answers set here
    // are what the very first request meets (a stand-in program's faults
    // must never miss a poll that came early).
    std::function<void(QdrantStandIn&)> Configure = nullptr;
    // When set, called for every request that may have changed a
    // collection (see Change), after the change and before the request is
    // answered, under the lock that orders every change: a stand-in
    // program appends it to a change log, so that a kill loses nothing
    // that was answered. save writes the changed collection's snapshot
    // archive to a path (as SaveSnapshot does): a Whole change keeps no
    // request to send again. It must not call the stand-in.
    std::function<void(const Change&, const std::function<core::Error(const std::string& path)>& save)>
        OnChange = nullptr;
    // When set, the stand-in starts loading stored collections: /readyz
    // answers 503, and every request but the root, /healthz, /livez and
    // /readyz waits until Loaded() (or until its client leaves), except one
    // carrying this key in the kLoadKeyHeader header: the loader's own
    // requests, which make stored changes again. A client never meets a
    // collection half loaded, nor changes one the load then overwrites.
    std::string LoadKey = {};
    // Called for each request the load holds, as it starts to wait.
    std::function<void(const RecordedRequest&)> OnHeldWhileLoading = nullptr;
  };


  // One stored point as a test sees it: the id as Qdrant writes it (JSON
  // integer or lower-case hyphenated UUID string), the stored (normalised)
  // vector, the payload object.
  struct StoredPoint {
    core::json::Value ID;
    std::vector<float> Vector;
    core::json::Value Payload;
  };

  static core::Result<std::unique_ptr<QdrantStandIn>> Start(Options options);
  static core::Result<std::unique_ptr<QdrantStandIn>> Start() { return Start(Options{}); }
  ~QdrantStandIn() override;

  const std::string& SnapshotDir() const;

  // Options::LoadKey (empty: the stand-in was ready from its start).
  const std::string& LoadKey() const;
  // Ends the load Options::LoadKey began: held requests go on and /readyz
  // answers 200. Later calls do nothing.
  void Loaded();

  // Direct access to the data, bypassing HTTP (setting up and checking
  // tests). CreateCollection fails when the collection exists.
  core::Error CreateCollection(const std::string& name, uint64_t size, const std::string& distance = "Cosine");
  bool HasCollection(const std::string& name) const;
  // Points in id order; nullopt when the collection does not exist.
  std::optional<std::vector<StoredPoint>> Points(const std::string& name) const;
  // Points of a collection; -1 when it does not exist.
  int64_t PointCount(const std::string& name) const;

  // Snapshots created from now on carry this many filler bytes (0: none).
  void SetSnapshotPadding(uint64_t bytes);
  // Snapshots created from now on are this file (a snapshot archive made
  // earlier, of any size), linked into the collection's snapshot folder
  // instead of written; deleting such a snapshot removes only the link.
  // Empty: write snapshots again.
  void ServeSnapshotFile(std::string path);
  // Writes a snapshot archive of the collection to path, as the create call
  // would with that much filler (benchmarks prepare a file of any size).
  core::Error SaveSnapshot(const std::string& collection, const std::string& path, uint64_t padding) const;
  // Runs fn while no request can change a collection (under the lock that
  // orders every change, which OnChange runs under too), with the names of
  // the collections and a writer of a named collection's snapshot archive
  // to a path: a change log's checkpoint. fn must not call the stand-in.
  core::Error WithChangesHeld(
      const std::function<core::Error(
          const std::vector<std::string>& names,
          const std::function<core::Error(const std::string& name, const std::string& path)>& save)>& fn) const;
  // The points held in the snapshot archive at path, in id order, as
  // Points gives them.
  static core::Result<std::vector<StoredPoint>> ReadSnapshotPoints(const std::string& path);

  // A collection as a program's own storage keeps it, without the JSON of
  // a snapshot archive: its vector config, its next operation id and its
  // points, each with its version, stored vector and payload (the payload's
  // JSON text, as a snapshot archive holds it). The vectors are one block,
  // point i's Size numbers from i × Size on: thousands of them load as one
  // allocation, which the stand-in keeps as it is.
  struct KeptPoint {
    bool IsUUID = false;
    uint64_t Num = 0;  // the integer id, or the UUID's high half
    uint64_t Lo = 0;   // the UUID's low half
    uint64_t Version = 0;
    std::string Payload;
  };
  using KeptVectors = std::vector<float, platform::BulkAllocator<float>>;
  struct KeptCollection {
    uint64_t Size = 0;
    std::string Distance;  // "Cosine", "Euclid", "Dot" or "Manhattan"
    uint64_t NextOp = 0;
    std::vector<KeptPoint> Points;  // in id order
    KeptVectors Vectors;            // Points.size() × Size numbers
  };
  // Gives the named collection's config (Points and Vectors empty) and its
  // number of points to head, then each of its points in id order with its
  // stored vector to point; the first error of either ends it.
  using KeptReader = std::function<core::Error(
      const std::string& name, const std::function<core::Error(const KeptCollection&, uint64_t points)>& head,
      const std::function<core::Error(const KeptPoint&, std::span<const float> vector)>& point)>;
  // Runs fn while no request can change a collection (as WithChangesHeld),
  // with the names of the collections and a reader of each.
  core::Error WithCollectionsHeld(
      const std::function<core::Error(const std::vector<std::string>& names, const KeptReader& read)>& fn) const;
  // Replaces (or creates) the named collection with c, as a start loads its
  // storage, keeping c's block of vectors: no change is reported to
  // OnChange. Fails, changing nothing, on a bad name or config, vectors
  // that are not Size numbers for each point, a payload that is not a JSON
  // object, or two points with one id.
  core::Error PutKeptCollection(const std::string& name, KeptCollection c);

  struct State;

 protected:
  Reply ErrorReply(int status, const std::string& message) const override;

 private:
  struct RouteTable;
  QdrantStandIn();
  core::Error routes();
  // The routes by what they serve, each adding its handlers to table.
  void serviceRoutes(RouteTable& table);
  void collectionRoutes(RouteTable& table);
  void pointRoutes(RouteTable& table);
  void queryRoutes(RouteTable& table);
  void payloadRoutes(RouteTable& table);
  void snapshotRoutes(RouteTable& table);
  RecordedHandler requireAPIKey(RecordedHandler h) const;
  RecordedHandler holdWhileLoading(RecordedHandler h) const;

  std::unique_ptr<State> s_;
};

// A Qdrant error envelope: {"status":{"error":message},"time":seconds}.
Reply QdrantError(int status, const std::string& message, double seconds = 0.0);

}  // namespace vemo::demo
