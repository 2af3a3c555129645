/*
 * Speaks to one Qdrant collection over its REST API. Each operation builds a JSON body where it
 * needs one, hands it to send with the time bound for its kind, and maps the status and body to a
 * result or an error. send carries the shared rules: admission by the index watch, the bound,
 * telling and ending held requests, and sorting failures into the watch's outcomes and the error
 * chain. Reads of many points go through scrollPages, which follows the store's page offset; the
 * methods built on it differ in filter, payload keys and where they stop.
 */
#include "internal/store/store.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <charconv>
#include <utility>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/url.h"
#include "internal/store/point_json.h"
#include "internal/store/reply.h"

namespace vemo::store {
namespace {

namespace json = core::json;

struct countResult {
  int64_t PointsCount = 0;
};
struct countReply {
  countResult Result;
};
struct countWhereResult {
  int64_t Count = 0;
};
struct countWhereReply {
  countWhereResult Result;
};
struct snapshotResult {
  std::string Name;
};
struct snapshotReply {
  snapshotResult Result;
};

}  // namespace
}  // namespace vemo::store

namespace vemo::core::json {

template <>
struct Record<store::countResult> {
  static constexpr std::string_view Name = "countResult";
  static auto Fields() { return std::tuple{Field("points_count", &store::countResult::PointsCount)}; }
};
template <>
struct Record<store::countReply> {
  static constexpr std::string_view Name = "countReply";
  static auto Fields() { return std::tuple{Field("result", &store::countReply::Result)}; }
};
template <>
struct Record<store::countWhereResult> {
  static constexpr std::string_view Name = "countWhereResult";
  static auto Fields() { return std::tuple{Field("count", &store::countWhereResult::Count)}; }
};
template <>
struct Record<store::countWhereReply> {
  static constexpr std::string_view Name = "countWhereReply";
  static auto Fields() { return std::tuple{Field("result", &store::countWhereReply::Result)}; }
};
template <>
struct Record<store::snapshotResult> {
  static constexpr std::string_view Name = "snapshotResult";
  static auto Fields() { return std::tuple{Field("name", &store::snapshotResult::Name)}; }
};
template <>
struct Record<store::snapshotReply> {
  static constexpr std::string_view Name = "snapshotReply";
  static auto Fields() { return std::tuple{Field("result", &store::snapshotReply::Result)}; }
};

}  // namespace vemo::core::json

namespace vemo::store {

// A reply exists as soon as its head arrived, so Body may be incomplete. A caller that reads the
// Body of a successful reply must check ReadErr first; one that needs the status alone may ignore
// it.
struct Client::Reply {
  int Status = 0;
  std::string Body;
  // A failure while reading the body (the head had arrived).
  core::Error ReadErr;
};

namespace {

// The store's error text is read up to this many bytes.
constexpr size_t kErrorBodyBytes = 2048;

// A sentinel returned from OnChunk to break off a failing reply. send compares against it so that
// this deliberate stop does not end up in ReadErr.
const core::Error errStopReading = core::NewError("store: enough of the reply was read");

// A reply's announced length is trusted this far for reserving memory.
constexpr uint64_t kMaxReserve = 64 << 20;
// Spare bytes the on-demand reply parser reads past a body's end.
constexpr size_t kReplyPadding = 64;

// Builds one JSON object member by member with Go's encoding.
class bodyBuilder {
 public:
  // w_ appends to out_, so out_ must be declared before w_ to exist when the writer is
  // constructed; the builder's own braces and commas go to the same string.
  bodyBuilder() : w_(out_) { out_ += '{'; }

  template <class T>
  bodyBuilder& Field(std::string_view key, const T& v) {
    key_(key);
    json::Codec<T>::Encode(w_, v);
    return *this;
  }
  bodyBuilder& Floats(std::string_view key, std::span<const float> v) {
    key_(key);
    w_.Char('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w_.Char(',');
      w_.Float32(v[i]);
    }
    w_.Char(']');
    return *this;
  }
  bodyBuilder& Points(std::string_view key, std::span<const Point> points) {
    key_(key);
    w_.Char('[');
    for (size_t i = 0; i < points.size(); ++i) {
      if (i > 0) w_.Char(',');
      json::Codec<Point>::Encode(w_, points[i]);
    }
    w_.Char(']');
    return *this;
  }
  bodyBuilder& Strings(std::string_view key, std::span<const std::string> v) {
    key_(key);
    w_.Char('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w_.Char(',');
      w_.String(v[i]);
    }
    w_.Char(']');
    return *this;
  }

  // Call once, at the end: it closes the object and moves the text out. An encoding failure in a
  // member stays in the writer and comes out here, so the chained calls need no checks of their
  // own.
  core::Result<std::string> Done() {
    out_ += '}';
    if (w_.Failed()) return std::unexpected(w_.Err());
    return std::move(out_);
  }

 private:
  void key_(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    w_.Key(key);
  }
  std::string out_;
  json::Writer w_;
  bool first_ = true;
};

// The body is cut here as well, since the chunk that reached the limit may have run past it.
// Status and text travel as a typed StatusError, so a caller can test the status without parsing a
// message such as "qdrant search: status 404: ...".
core::Error statusError(std::string_view op, const Client::Reply& r) {
  std::string_view body(r.Body);
  if (body.size() > kErrorBodyBytes) body = body.substr(0, kErrorBodyBytes);
  std::string text(core::TrimSpace(body));
  std::string msg = fmt::format("qdrant {}: status {}: {}", op, r.Status, text);
  return core::NewTypedError(StatusError{std::string(op), r.Status, std::move(text)}, std::move(msg));
}

template <class T>
core::Error decodeReply(const Client::Reply& r, T& out) {
  if (r.ReadErr) return r.ReadErr;
  json::Decoder dec(r.Body);
  return dec.Decode(out);
}

// Gives one condition, for example {"key":"level","match":{"value":"leaf"}}. The value keeps its
// JSON type, so the text "3" and the number 3 are different conditions.
json::Value matchValue(std::string key, json::Value value) {
  return json::Value::NewMap(
      {{"key", json::Value(std::move(key))}, {"match", json::Value::NewMap({{"value", std::move(value)}})}});
}

}  // namespace

Filter EqualsFilter(std::vector<std::pair<std::string, core::json::Value>> conditions) {
  json::Value::Array must;
  must.reserve(conditions.size());
  for (auto& [k, v] : conditions) must.push_back(matchValue(std::move(k), std::move(v)));
  return json::Value::NewMap({{"must", json::Value(std::move(must))}});
}

// One condition whose "any" list matches a point holding one of the values: level with leaf and
// doc_summary gives {"must":[{"key":"level","match":{"any":["leaf","doc_summary"]}}]}. Separate
// conditions under "must" would demand all the values at once.
Filter AnyOfFilter(std::string key, const std::vector<std::string>& values) {
  json::Value::Array any;
  any.reserve(values.size());
  for (const auto& v : values) any.emplace_back(v);
  json::Value cond = json::Value::NewMap(
      {{"key", json::Value(std::move(key))}, {"match", json::Value::NewMap({{"any", json::Value(std::move(any))}})}});
  return json::Value::NewMap({{"must", json::Value(json::Value::Array{std::move(cond)})}});
}

Client::Client(std::string baseURL, std::string collection, ClientOptions options)
    : BaseURL(std::move(baseURL)), Collection(std::move(collection)), options_(std::move(options)) {
  // Each request is bounded by a context of its own (send), and all of them
  // by Timeout when it is set.
  httpclient::Options o;
  o.Timeout = options_.Timeout;
  http_ = std::make_unique<httpclient::Client>(std::move(o));
}

Client::~Client() = default;

// The copied options keep the watch, key and bounds; the context and hook are replaced, also when
// they are empty. Whether onHeld is set decides how send treats the context, so passing an empty
// one gives a client whose context ends its requests at once.
std::shared_ptr<Client> Client::Derive(core::Context ctx, std::function<void(bool held)> onHeld) const {
  ClientOptions o = options_;
  o.Ctx = std::move(ctx);
  o.OnHeld = std::move(onHeld);
  return std::make_shared<Client>(BaseURL, Collection, std::move(o));
}

std::string Client::collectionURL() const { return BaseURL + "/collections/" + net::PathEscape(Collection); }

// One request. The error is a transport failure (no reply head); a failure
// while reading the body comes back in Reply::ReadErr. A failing status's
// body is read only as far as its error text needs. The reply body is read
// into `buffer` (cleared first), so that a sequence of large pages can reuse
// one allocation.
core::Result<Client::Reply> Client::send(std::chrono::milliseconds bound, std::string_view method, std::string url,
                                         std::string body, std::string buffer) const {
  const std::shared_ptr<IndexWatch>& watch = options_.Watch;
  IndexWatch::Admission admission;
  if (watch) {
    // Once admitted, a request must reach watch->ended below: a probe that did not report back
    // would leave probing_ set, and no later probe would be sent. So return early before admission
    // or after ended, not in between. A refused request has nothing to report.
    admission = watch->admit();
    if (!admission.send) return std::unexpected(admission.refusal);
    // While the index does not answer, the one request sent asks no longer
    // than the quick question whether it answers at all.
    if (admission.probe) bound = std::min(bound, options_.Bounds.Count);
  }
  httpclient::Request req;
  req.Method = std::string(method);
  req.URL = std::move(url);
  if (!options_.APIKey.empty()) req.Headers.Set("api-key", options_.APIKey);
  if (!body.empty()) {
    req.Headers.Set("Content-Type", "application/json");
    req.Body = std::move(body);
  }
  Reply reply;
  reply.Body = std::move(buffer);
  reply.Body.clear();
  bool head = false;
  httpclient::StreamHandler h;
  h.OnResponse = [&](const httpclient::Response& resp) -> core::Error {
    head = true;
    reply.Status = resp.StatusCode;
    uint64_t length = 0;
    std::string cl = resp.Headers.Get("Content-Length");
    // The whole header must be a number: a missing one, or "12x", leaves the reservation out and
    // the body grows as it arrives. A length of 1000 reserves 1064 bytes. It is a hint, so a wrong
    // length costs memory or time but does not change the body.
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec == std::errc() && end == cl.data() + cl.size() && resp.StatusCode < 300 && length <= kMaxReserve) {
      // With room for what the reply parser reads past the end.
      reply.Body.reserve(static_cast<size_t>(length) + kReplyPadding);
    }
    return {};
  };
  h.OnChunk = [&](std::string_view chunk) -> core::Error {
    reply.Body.append(chunk);
    // Tested after the append, so the body can pass the limit by part of a chunk: 1500 bytes and
    // then 1000 stop at 2500. The users of the text cut the rest.
    if (reply.Status >= 300 && reply.Body.size() >= kErrorBodyBytes) return errStopReading;
    return {};
  };
  // A job's client (told of held requests) lets a request the index is
  // answering run to its end whatever the job does, so that a change is
  // never cut off while the index works on it; once the request is held,
  // the job's end ends it. Any other client's context ends its requests.
  const bool jobClient = static_cast<bool>(options_.OnHeld);
  // For a job client the request starts from the background context, so the job's end reaches it
  // through the registration made when it is held. The bound applies to both kinds.
  auto [rctx, cancel] = core::WithTimeout(jobClient ? core::Context::Background() : options_.Ctx, bound);
  core::CancelScope release(cancel);
  struct heldState {
    std::mutex mu;
    bool told = false;
    // The watch ended the request (IndexWatch::EndHeld).
    bool ended = false;
    uint64_t holdID = 0;
    std::optional<core::DoneRegistration> jobEnd;
  };
  // Shared rather than on the stack: EndHeld calls its copies of the end functions without the
  // watch's lock, so one may still run after send has returned.
  auto state = std::make_shared<heldState>();
  std::optional<core::WithCancelResult> patience;
  std::optional<core::DoneRegistration> held;
  if (jobClient || watch) {
    // patience derives from rctx, so its callback runs when HeldAfter passes but also when the
    // request is cancelled or reaches its bound; the rctx.Done() test in the callback keeps those
    // from being told as held.
    patience = core::WithTimeout(rctx, options_.HeldAfter);
    held = patience->ctx.OnDone(
        [rctx = rctx, cancel = cancel, state, job = options_.Ctx, hook = options_.OnHeld, watch] {
          if (rctx.Done()) return;
          {
            std::lock_guard l(state->mu);
            state->told = true;
          }
          if (hook) hook(true);
          if (watch) {
            // Called without state->mu, because holdStarted may call the end function at once,
            // when a stop is in progress, and that function takes the same lock.
            const uint64_t id = watch->holdStarted([state, cancel] {
              {
                std::lock_guard l(state->mu);
                state->ended = true;
              }
              cancel();
            });
            std::lock_guard l(state->mu);
            state->holdID = id;
          }
          if (!hook) return;
          // Registered outside the lock: it runs at once when the job ended.
          core::DoneRegistration end = job.OnDone([cancel] { cancel(); });
          std::lock_guard l(state->mu);
          state->jobEnd = std::move(end);
        });
  }
  auto resp = http_->Stream(rctx, req, h);
  bool wasHeld = false;
  bool endedByWatch = false;
  uint64_t holdID = 0;
  if (held) {
    // Stop waits for a hook that is running, so a held request is told
    // ended only after it was told held.
    (void)held->Stop();
    // Cancelled after Stop, so that this cancel cannot set off the callback and count a finished
    // request as held.
    patience->cancel();
    std::optional<core::DoneRegistration> end;
    {
      std::lock_guard l(state->mu);
      wasHeld = state->told;
      endedByWatch = state->ended;
      holdID = state->holdID;
      end = std::move(state->jobEnd);
    }
    if (end) (void)end->Stop();
    if (wasHeld && jobClient) options_.OnHeld(false);
  }
  // The caller's own context ending is no failure of the index.
  const bool callerEnded = !jobClient && options_.Ctx.Done();
  // A deadline on the caller's own context shows as the same error in rctx, so callerEnded has to
  // be excluded before the bound is blamed.
  const bool pastBound = !head && !callerEnded && rctx.Err().Is(core::ErrDeadlineExceeded);
  // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 200 ms reads as 1s,
  // not 0s.
  const int64_t boundSeconds = (bound.count() + 999) / 1000;
  if (watch) {
    IndexWatch::Outcome outcome = IndexWatch::Outcome::Other;
    std::string why;
    // The head decides first: a failing status or a body that broke off still counts as answered.
    // A refused connection, or a job or caller that ended, stays Other, which leaves the watch's
    // view as it was.
    if (head) {
      outcome = IndexWatch::Outcome::Answered;
    } else if (pastBound) {
      outcome = IndexWatch::Outcome::NoAnswer;
      why = fmt::format("a request got no answer within {}s", boundSeconds);
    } else if (endedByWatch) {
      outcome = IndexWatch::Outcome::NoAnswer;
      why = "a request was held without an answer until it was ended";
    }
    watch->ended(admission.probe, holdID, outcome, std::move(why));
  }
  if (!resp) {
    if (!head) {
      // A held request the job ended: the index did not answer it.
      if (wasHeld && options_.Ctx.Done() && !rctx.Err().Is(core::ErrDeadlineExceeded)) {
        return std::unexpected(core::Wrap(fmt::format("{} (held without an answer until the job ended)",
                                                      resp.error().message()),
                                          {resp.error(), ErrNoAnswer, ErrHeld}));
      }
      // Ended by the watch for whoever stops or cancels: a failure of the
      // index, never the caller's cancel.
      if (endedByWatch && !pastBound && !callerEnded) {
        // The transport's error is left out of this chain, since it stems from a cancel the caller
        // did not make.
        return std::unexpected(
            core::Wrap(std::string(ErrHeld.message()) + " until it was ended", {ErrNoAnswer, ErrHeld}));
      }
      // A request its caller ended before it was held keeps its bare error, without ErrNoAnswer in
      // the chain, so nobody takes the cancel for a fault of the index.
      if (callerEnded) return std::unexpected(resp.error());
      if (pastBound) {
        return std::unexpected(core::Wrap(
            fmt::format("{} (no answer within {}s)", resp.error().message(), boundSeconds),
            {resp.error(), ErrNoAnswer, ErrHeld}));
      }
      return std::unexpected(core::Wrap(resp.error().message(), {resp.error(), ErrNoAnswer}));
    }
    // After the head a failure goes into the reply instead of failing the call, so the status
    // stays usable. errStopReading is dropped, as the text read by then is enough for an error
    // message.
    if (resp.error() != errStopReading) reply.ReadErr = resp.error();
  }
  return reply;
}

core::Error Client::EnsureCollection(int64_t dim) const {
  core::CallTimer timer(options_.OnCallTime);
  json::Value vectors = json::Value::NewRecord({{"size", json::Value(dim)}, {"distance", json::Value("Cosine")}});
  auto body = bodyBuilder().Field("vectors", vectors).Done();
  if (!body) return core::Errorf("qdrant ensure collection: {}", body.error());
  auto r = send(options_.Bounds.Collection, "PUT", collectionURL(), std::move(*body));
  if (!r) return core::Errorf("qdrant ensure collection: {}", r.error());
  if (r->Status < 300) return {};
  std::string_view text(r->Body);
  if (text.size() > kErrorBodyBytes) text = text.substr(0, kErrorBodyBytes);
  // An existing collection counts as success, so the call can be repeated; dim then has no effect.
  // It is recognised by status 409 or by the text, whatever its letter case.
  if (r->Status == 409 || core::Contains(core::ToLower(text), "already exists")) return {};
  return core::Errorf("qdrant ensure collection: status {}: {}", r->Status, core::TrimSpace(text));
}

core::Error Client::Upsert(std::span<const Point> points) const {
  core::CallTimer timer(options_.OnCallTime);
  auto body = bodyBuilder().Points("points", points).Done();
  if (!body) return core::Errorf("qdrant upsert: {}", body.error());
  // The bound grows with the batch: were Write 30 s and WritePerPoint 10 ms, 500 points would get
  // 35 s.
  const auto bound = options_.Bounds.Write + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  options_.Bounds.WritePerPoint * static_cast<int64_t>(points.size()));
  // wait=true makes Qdrant apply the change before it replies, so a read that follows sees it; the
  // point deletes and payload changes below ask for the same.
  auto r = send(bound, "PUT", collectionURL() + "/points?wait=true", std::move(*body));
  if (!r) return core::Errorf("qdrant upsert: {}", r.error());
  if (r->Status >= 300) return statusError("upsert", *r);
  return {};
}

core::Result<std::vector<Hit>> Client::Search(std::span<const float> vector, const Filter& filter, int limit) const {
  core::CallTimer timer(options_.OnCallTime);
  bodyBuilder b;
  b.Floats("vector", vector).Field("limit", limit).Field("with_payload", true);
  if (!filter.IsNull()) b.Field("filter", filter);
  auto body = b.Done();
  if (!body) return std::unexpected(core::Errorf("qdrant search: {}", body.error()));
  auto r = send(options_.Bounds.Search, "POST", collectionURL() + "/points/search", std::move(*body));
  if (!r) return std::unexpected(core::Errorf("qdrant search: {}", r.error()));
  if (r->Status >= 300) return std::unexpected(statusError("search", *r));
  if (r->ReadErr) return std::unexpected(r->ReadErr);
  std::vector<Hit> hits;
  if (core::Error err = DecodeSearchReply(r->Body, hits)) return std::unexpected(err);
  return hits;
}

core::Error Client::deleteByFilter(const Filter& filter) const {
  auto body = bodyBuilder().Field("filter", filter).Done();
  if (!body) return body.error();
  auto r = send(options_.Bounds.Delete, "POST", collectionURL() + "/points/delete?wait=true", std::move(*body));
  if (!r) return r.error();
  if (r->Status >= 300) return statusError("delete", *r);
  return {};
}

core::Error Client::setPayload(const std::string& body, std::string_view op) const {
  auto r = send(options_.Bounds.Payload, "POST", collectionURL() + "/points/payload?wait=true", body);
  if (!r) return r.error();
  if (r->Status >= 300) return statusError(op, *r);
  return {};
}

core::Error Client::SetPayloadByIDs(const std::vector<std::string>& ids, const PayloadMap& kv) const {
  core::CallTimer timer(options_.OnCallTime);
  // Batches go one after another and the first failure ends the loop, leaving the earlier ones
  // applied; repeating the call sets the same values again. With a batch size of 100, 250 ids
  // would go as 100, 100 and 50. Without ids no request is sent.
  for (size_t start = 0; start < ids.size(); start += kPayloadBatchSize) {
    size_t n = std::min(kPayloadBatchSize, ids.size() - start);
    auto body = bodyBuilder().Field("payload", kv).Strings("points", std::span(ids).subspan(start, n)).Done();
    if (!body) return body.error();
    if (core::Error err = setPayload(*body, "set payload by ids")) return err;
  }
  return {};
}

core::Error Client::SetPayloadByDoc(std::string_view docID, const PayloadMap& kv) const {
  core::CallTimer timer(options_.OnCallTime);
  auto body = bodyBuilder().Field("payload", kv).Field("filter", EqualsFilter({{"doc_id", json::Value(docID)}})).Done();
  if (!body) return body.error();
  return setPayload(*body, "set payload");
}

core::Error Client::DeletePayloadKeys(const std::vector<std::string>& keys, const Filter& filter) const {
  core::CallTimer timer(options_.OnCallTime);
  auto body = bodyBuilder().Strings("keys", keys).Field("filter", filter).Done();
  if (!body) return body.error();
  auto r = send(options_.Bounds.Payload, "POST", collectionURL() + "/points/payload/delete?wait=true", std::move(*body));
  if (!r) return r.error();
  if (r->Status >= 300) return statusError("delete payload keys", *r);
  return {};
}

// Takes points_count from the collection's description, whereas CountWhere has the store count
// with exact set; the two need not agree while the store is at work.
core::Result<int64_t> Client::Count() const {
  core::CallTimer timer(options_.OnCallTime);
  auto r = send(options_.Bounds.Count, "GET", collectionURL(), {});
  if (!r) return std::unexpected(r.error());
  if (r->Status >= 300) return std::unexpected(statusError("count", *r));
  countReply out;
  if (core::Error err = decodeReply(*r, out)) return std::unexpected(err);
  return out.Result.PointsCount;
}

core::Result<int64_t> Client::CountWhere(const Filter& filter) const {
  core::CallTimer timer(options_.OnCallTime);
  bodyBuilder b;
  if (!filter.IsNull()) b.Field("filter", filter);
  b.Field("exact", true);
  auto body = b.Done();
  if (!body) return std::unexpected(core::Errorf("qdrant count points: {}", body.error()));
  auto r = send(options_.Bounds.Count, "POST", collectionURL() + "/points/count", std::move(*body));
  if (!r) return std::unexpected(core::Errorf("qdrant count points: {}", r.error()));
  if (r->Status >= 300) return std::unexpected(statusError("count points", *r));
  countWhereReply out;
  if (core::Error err = decodeReply(*r, out)) return std::unexpected(err);
  return out.Result.Count;
}

core::Result<bool> Client::CollectionExists() const {
  core::CallTimer timer(options_.OnCallTime);
  auto r = send(options_.Bounds.Collection, "GET", collectionURL(), "");
  if (!r) return std::unexpected(core::Errorf("qdrant collection: {}", r.error()));
  if (r->Status == 404) return false;
  if (r->Status >= 300) return std::unexpected(statusError("collection", *r));
  return true;
}

core::Error Client::DeleteCollection() const {
  core::CallTimer timer(options_.OnCallTime);
  auto r = send(options_.Bounds.DeleteCollection, "DELETE", collectionURL(), "");
  if (!r) return core::Errorf("qdrant delete collection: {}", r.error());
  // A collection that is already gone is the state asked for, so 404 counts as success and the
  // call can be repeated.
  if (r->Status >= 300 && r->Status != 404) return statusError("delete collection", *r);
  return {};
}

core::Result<std::string> Client::CreateSnapshot() const {
  core::CallTimer timer(options_.OnCallTime);
  auto r = send(options_.Bounds.Snapshot, "POST", collectionURL() + "/snapshots?wait=true", "");
  if (!r) return std::unexpected(core::Errorf("qdrant snapshot: {}", r.error()));
  if (r->Status >= 300) return std::unexpected(statusError("snapshot", *r));
  snapshotReply out;
  if (core::Error err = decodeReply(*r, out)) return std::unexpected(err);
  // A reply without a name can decode without an error and leave Name empty; it is turned into one
  // here, since the name is the whole result.
  if (out.Result.Name.empty()) return std::unexpected(core::NewError("qdrant snapshot response did not include a name"));
  return out.Result.Name;
}

core::Error Client::DeleteByDoc(std::string_view docID) const {
  core::CallTimer timer(options_.OnCallTime);
  return deleteByFilter(EqualsFilter({{"doc_id", json::Value(docID)}}));
}

core::Error Client::DeleteLevels(const std::vector<std::string>& levels) const {
  core::CallTimer timer(options_.OnCallTime);
  return deleteByFilter(AnyOfFilter("level", levels));
}

core::Error Client::DeleteLevelField(std::string_view level, std::string_view key, std::string_view value) const {
  core::CallTimer timer(options_.OnCallTime);
  // Checked before anything is sent: an empty part must not reach the store as a condition of a
  // delete.
  if (level.empty() || key.empty() || value.empty()) {
    return core::NewError("a level, a field and a value are all required to delete part of a level");
  }
  return deleteByFilter(EqualsFilter({{"level", json::Value(level)}, {std::string(key), json::Value(value)}}));
}

namespace {

// Sends scroll pages until the store reports no next page or more(cap) says
// stop; hands each page's points to take.
template <class Send, class Take, class More>
core::Error scrollPages(const Send& sendPage, const Filter& filter, const json::Value& withPayload, bool withVector,
                        const Take& take, const More& more, int pageSize = kScrollPageSize) {
  // Empty for the first page. Afterwards it holds the store's own bytes, so a number or a quoted
  // UUID goes back just as it came.
  json::RawMessage offset;
  std::string buffer;  // one reply body allocation for all pages
  // Asked before each request, not for each point, so a cap takes effect at a page's end.
  while (more()) {
    bodyBuilder b;
    b.Field("limit", pageSize).Field("with_payload", withPayload);
    if (withVector) b.Field("with_vector", true);
    if (!filter.IsNull()) b.Field("filter", filter);
    if (!offset.Bytes.empty()) b.Field("offset", offset);
    auto body = b.Done();
    if (!body) return core::Errorf("qdrant scroll: {}", body.error());
    auto r = sendPage(std::move(*body), std::move(buffer));
    if (!r) return core::Errorf("qdrant scroll: {}", r.error());
    if (r->Status >= 300) return statusError("scroll", *r);
    if (r->ReadErr) return r->ReadErr;
    ScrollPage page;
    if (core::Error err = DecodeScrollReply(r->Body, page)) return err;
    // Taken back after decoding, because the decoder reads from r->Body; the next sendPage gets
    // its storage.
    buffer = std::move(r->Body);
    take(page.Points);
    std::string_view next = core::TrimSpace(page.NextPageOffset.Bytes);
    if (next.empty() || next == "null") break;
    offset = std::move(page.NextPageOffset);
  }
  return {};
}

}  // namespace

core::Result<std::vector<PayloadMap>> Client::scroll(const Filter& filter, const json::Value& withPayload) const {
  std::vector<PayloadMap> payloads;
  auto sendPage = [&](std::string body, std::string buffer) {
    return send(options_.Bounds.ScrollPage, "POST", collectionURL() + "/points/scroll", std::move(body), std::move(buffer));
  };
  auto take = [&](std::vector<ScrollPoint>& points) {
    for (auto& p : points) payloads.push_back(std::move(p.Payload));
  };
  if (core::Error err = scrollPages(sendPage, filter, withPayload, false, take, [] { return true; })) {
    return std::unexpected(err);
  }
  return payloads;
}

core::Result<VectorSet> Client::scrollVectors(const Filter& filter, int64_t cap) const {
  VectorSet set;
  auto sendPage = [&](std::string body, std::string buffer) {
    return send(options_.Bounds.ScrollPage, "POST", collectionURL() + "/points/scroll", std::move(body), std::move(buffer));
  };
  auto take = [&](std::vector<ScrollPoint>& points) {
    for (auto& p : points) {
      // The three lists grow together: index i is the same point in each of them, and toPoints
      // relies on that.
      set.IDs.push_back(std::move(p.ID));
      set.Vectors.push_back(std::move(p.Vector));
      set.Payloads.push_back(std::move(p.Payload));
    }
  };
  // Can overshoot by part of a page: with a cap of 1000 and pages of 256 it would go on at 768 and
  // stop at 1024. Nothing is cut off, and a cap of 0 or less sends no request.
  auto more = [&] { return static_cast<int64_t>(set.IDs.size()) < cap; };
  if (core::Error err = scrollPages(sendPage, filter, json::Value(true), true, take, more)) return std::unexpected(err);
  return set;
}

namespace {

std::vector<Point> toPoints(VectorSet&& set) {
  std::vector<Point> points;
  points.reserve(set.IDs.size());
  for (size_t i = 0; i < set.IDs.size(); ++i) {
    points.push_back(Point{std::move(set.IDs[i]), std::move(set.Vectors[i]), std::move(set.Payloads[i])});
  }
  return points;
}

// A list in with_payload limits the reply to those keys, which spares reading whole texts when one
// or two fields are needed.
json::Value payloadKeys(std::initializer_list<std::string_view> keys) {
  json::Value::Array a;
  for (auto k : keys) a.emplace_back(k);
  return json::Value(std::move(a));
}

}  // namespace

core::Result<std::vector<PayloadMap>> Client::PayloadsByLevel(std::string_view level) const {
  core::CallTimer timer(options_.OnCallTime);
  return scroll(EqualsFilter({{"level", json::Value(level)}}), json::Value(true));
}

core::Error Client::EachPayloadPage(std::string_view level, const std::vector<std::string>& keys,
                                    const std::function<core::Error(std::vector<PayloadMap>&)>& take,
                                    int pageSize) const {
  core::CallTimer timer(options_.OnCallTime);
  json::Value withPayload(true);
  if (!keys.empty()) {
    json::Value::Array a;
    for (const std::string& k : keys) a.emplace_back(k);
    withPayload = json::Value(std::move(a));
  }
  auto sendPage = [&](std::string body, std::string buffer) {
    return send(options_.Bounds.ScrollPage, "POST", collectionURL() + "/points/scroll", std::move(body), std::move(buffer));
  };
  core::Error stopped;
  std::vector<PayloadMap> page;
  auto takePage = [&](std::vector<ScrollPoint>& points) {
    // page is reused between calls and cleared here, so take may move or change its records but
    // must not keep a reference to them.
    page.clear();
    page.reserve(points.size());
    for (auto& p : points) page.push_back(std::move(p.Payload));
    timer.Pause();
    stopped = take(page);
    timer.Resume();
  };
  // stopped ends the scroll before the next request; scrollPages itself then reports no error, so
  // the error from take is returned in its place. A pageSize below 1 falls back to the default.
  core::Error err = scrollPages(sendPage, EqualsFilter({{"level", json::Value(level)}}), withPayload, false, takePage,
                                [&] { return !stopped; }, pageSize < 1 ? kScrollPageSize : pageSize);
  if (stopped) return stopped;
  return err;
}

core::Result<std::vector<Point>> Client::DocPoints(std::string_view docID) const {
  core::CallTimer timer(options_.OnCallTime);
  auto set = scrollVectors(EqualsFilter({{"doc_id", json::Value(docID)}}), kDocPointsCap);
  if (!set) return std::unexpected(set.error());
  return toPoints(std::move(*set));
}

core::Result<std::vector<Point>> Client::PointsByLevels(const std::vector<std::string>& levels) const {
  core::CallTimer timer(options_.OnCallTime);
  // One more than the limit is asked for, so that exactly kLevelSnapshotLimit points pass while
  // one more is noticed. Without it a truncated set could look complete, and a rollback built on
  // it would lose points.
  auto set = scrollVectors(AnyOfFilter("level", levels), kLevelSnapshotLimit + 1);
  if (!set) return std::unexpected(set.error());
  if (static_cast<int64_t>(set->IDs.size()) > kLevelSnapshotLimit) {
    return std::unexpected(core::NewError(
        fmt::format("safe clear rollback limit exceeded ({} points); no vectors were deleted", kLevelSnapshotLimit)));
  }
  return toPoints(std::move(*set));
}

core::Result<VectorSet> Client::LeafVectors(int64_t cap) const {
  core::CallTimer timer(options_.OnCallTime);
  return scrollVectors(EqualsFilter({{"level", json::Value("leaf")}}), cap);
}

core::Result<std::optional<PayloadMap>> Client::DocSummaryPayload(std::string_view docID) const {
  core::CallTimer timer(options_.OnCallTime);
  auto payloads =
      scroll(EqualsFilter({{"doc_id", json::Value(docID)}, {"level", json::Value("doc_summary")}}), json::Value(true));
  if (!payloads) return std::unexpected(payloads.error());
  // No summary is an empty optional, not an error, so callers can tell it from a failed read. If
  // several points match, the first one scrolled is used.
  if (payloads->empty()) return std::optional<PayloadMap>();
  return std::optional<PayloadMap>(std::move(payloads->front()));
}

core::Result<std::string> Client::DocSummary(std::string_view docID) const {
  core::CallTimer timer(options_.OnCallTime);
  auto payload = DocSummaryPayload(docID);
  if (!payload) return std::unexpected(payload.error());
  // A missing summary, a missing text and a text that is not a string all give an empty string, so
  // that result does not tell them apart.
  if (!*payload) return std::string();
  auto it = (*payload)->find("text");
  if (it == (*payload)->end() || !it->second.IsString()) return std::string();
  return it->second.String();
}

core::Result<std::vector<std::string>> Client::DocSectionPaths(std::string_view docID, int limit) const {
  core::CallTimer timer(options_.OnCallTime);
  std::vector<std::string> paths;
  if (limit <= 0) return paths;
  auto payloads = scroll(EqualsFilter({{"doc_id", json::Value(docID)}, {"level", json::Value("leaf")}}),
                         payloadKeys({"section_path"}));
  if (!payloads) return std::unexpected(payloads.error());
  for (const auto& p : *payloads) {
    // limit counts the paths kept, not the points read: points without a path are passed over, and
    // all matching points have been fetched by then. Equal paths are kept, one for each chunk.
    if (static_cast<int>(paths.size()) >= limit) break;
    auto it = p.find("section_path");
    if (it == p.end() || !it->second.IsString() || it->second.String().empty()) continue;
    paths.push_back(it->second.String());
  }
  return paths;
}

core::Result<std::vector<PayloadMap>> Client::DocChunks(std::string_view docID) const {
  core::CallTimer timer(options_.OnCallTime);
  auto payloads =
      scroll(EqualsFilter({{"doc_id", json::Value(docID)}, {"level", json::Value("leaf")}}), json::Value(true));
  if (!payloads) return std::unexpected(payloads.error());
  auto index = [](const PayloadMap& p) {
    auto it = p.find("chunk_index");
    // A chunk without a numeric index sorts as 0. Comparing numbers puts 10 after 9, which
    // comparing text would not.
    return it != p.end() && it->second.IsNumber() ? it->second.Float64() : 0.0;
  };
  // std::sort does not keep the order of equal keys, so chunks with the same index have no fixed
  // order.
  std::sort(payloads->begin(), payloads->end(),
            [&](const PayloadMap& a, const PayloadMap& b) { return index(a) < index(b); });
  return std::move(*payloads);
}

core::Result<std::set<std::string>> Client::AllDocIDs() const {
  core::CallTimer timer(options_.OnCallTime);
  auto payloads = scroll(json::Value(), payloadKeys({"doc_id", "level"}));
  if (!payloads) return std::unexpected(payloads.error());
  std::set<std::string> ids;
  for (const auto& p : *payloads) {
    // Points of a derived level are passed over, while a point with no level, or one that is not
    // text, still counts. The set folds the many chunks of a document into one id.
    if (auto lv = p.find("level"); lv != p.end() && lv->second.IsString()) {
      if (std::find(DerivedLevels.begin(), DerivedLevels.end(), lv->second.String()) != DerivedLevels.end()) continue;
    }
    auto id = p.find("doc_id");
    if (id != p.end() && id->second.IsString() && !id->second.String().empty()) ids.insert(id->second.String());
  }
  return ids;
}

}  // namespace vemo::store
