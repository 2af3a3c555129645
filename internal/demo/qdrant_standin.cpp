/*
 * Answers a vector database's HTTP routes from collections held in memory, and writes and reads
 * tar snapshots of them. Start brings the server up, lets Configure add to it, registers the
 * routes and then opens it. A request passes the API key check, then the wait for loading
 * collections, then its handler, which parses the body, takes the state's mutex and works on one
 * Collection. Filters are answered through forMatching, which takes its candidates from an index
 * when the filter allows it. Changes made over HTTP are handed to OnChange while the mutex is
 * still held, so they arrive in the order they were made.
 */
#include "internal/demo/qdrant_standin.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/demo/qdrant_model.h"
#include "internal/httpserver/multipart.h"
#include "internal/net/mime.h"
#include "internal/platform/file.h"
#include "internal/platform/root.h"
#include "internal/platform/walk.h"

namespace vemo::demo {

using core::json::Value;
using core::json::Writer;
using namespace qdrant;

namespace {

// encodeState writes this text into each snapshot and decodeState refuses a snapshot whose format
// differs, so changing it makes the snapshots written before unreadable.
constexpr const char* kSnapshotFormat = "vemo-standin-qdrant-snapshot";

// The stored vectors of a collection, one after another in one block: a
// point holds its slot. A start loads thousands of vectors at once, and one
// block is one allocation that the kernel backs with large pages
// (platform::BulkAllocator), where a vector each took an allocation and
// page faults of its own. A slot freed by a removed or replaced point is
// used again.
class vectorSlots {
 public:
  // Takes over a block of vectors of dim numbers each: slot i is the i-th.
  void adopt(size_t dim, QdrantStandIn::KeptVectors block) {
    // Whatever was stored or freed before is dropped. The caller must have given its points the
    // slots 0, 1, 2 and so on in the order of the block, because nothing here can check that.
    dim_ = dim;
    data_ = std::move(block);
    free_.clear();
  }
  // Stores v (of the collection's dimension) in a free slot.
  size_t add(std::span<const float> v) {
    // A collection that starts empty learns its dimension from the first vector. All later ones
    // must have the same length, as slot positions are computed from it; the callers compare with
    // the collection's size before they store.
    if (dim_ == 0) dim_ = v.size();
    // The slot freed last is used first. The vector is copied over the old numbers, so the block
    // does not grow while there are free slots.
    if (!free_.empty()) {
      const size_t slot = free_.back();
      free_.pop_back();
      std::copy(v.begin(), v.end(), data_.begin() + static_cast<std::ptrdiff_t>(slot * dim_));
      return slot;
    }
    data_.insert(data_.end(), v.begin(), v.end());
    // The new vector is the last one in the block: with dimension 3 and 6 numbers held, the insert
    // makes 9, and 9 / 3 - 1 gives slot 2.
    return data_.size() / dim_ - 1;
  }
  // The numbers stay in the block until add writes over them. A slot must be released once only,
  // or two points would later be given the same place.
  void release(size_t slot) { free_.push_back(slot); }
  // A view into the block, not a copy. An add that makes the block grow may move it, so a span
  // must not be kept across one.
  std::span<const float> at(size_t slot) const { return {data_.data() + slot * dim_, dim_}; }

 private:
  size_t dim_ = 0;
  QdrantStandIn::KeptVectors data_;
  std::vector<size_t> free_;
};

// What a collection holds for one point besides its id. The numbers of the vector are not here but
// in the collection's vectorSlots, which is why functions that need them take a span as well or
// ask Collection::vec.
struct StoredPointData {
  size_t slot = 0;  // of the collection's vectors
  Value payload;
  // The number of the operation that last wrote the point, the same number that operation reported
  // as its operation_id.
  uint64_t version = 0;
  // Kept with the point so that replacing or erasing it can lower Collection::nonFinite without
  // reading the vector again.
  bool finite = true;  // every number of the stored vector is finite
};

// True for an empty vector too. One infinity or NaN is enough to make it false, which turns off
// the short way of scoring for the whole collection.
bool allFinite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The texts a payload holds under key ("doc_id", "level"): the value when
// it is a text, each text of a list.
std::vector<std::string> docKeys(const Value& payload, std::string_view key = "doc_id") {
  // Only a top-level key is looked up. A payload {"doc_id": ["a", 7, "b"]} gives "a" and "b"; a
  // number, an object or a missing key gives nothing, and such a point is then in no index. A text
  // repeated in a list is returned twice, which unindex and reindex both tolerate.
  std::vector<std::string> out;
  const Value* v = payload.IsObject() ? payload.Find(key) : nullptr;
  if (v == nullptr) return out;
  if (v->IsString()) out.push_back(v->String());
  if (v->IsArray()) {
    for (const Value& e : v->Items()) {
      if (e.IsString()) out.push_back(e.String());
    }
  }
  return out;
}

// One collection: its points in id order, their vectors, and two indexes that point into the map
// of points. Because the indexes hold addresses of map entries, a Collection may be moved, which
// leaves the entries where they are, but a copy would have indexes leading into the original. It
// has no lock of its own; State::mu guards the collections being served.
struct Collection {
  uint64_t size = 0;
  Distance distance = Distance::Cosine;
  std::map<PointID, StoredPointData> points;
  vectorSlots vectors;
  // The number the next operation gets. A write stamps it on its points as their version first,
  // and updateResult reports it and moves on.
  uint64_t nextOp = 0;
  // Point ids by their payload's "doc_id" texts, so that a filter on one
  // document looks at that document's points only (the library asks that
  // once per document; scanning every point each time made large removals
  // quadratic in the stand-in). Every change of points or payloads goes
  // through unindex before and reindex after.
  // Each id leads to its entry of points (a map's entries stay where they
  // are until erased), so that walking an index looks up no point.
  using Entry = std::pair<const PointID, StoredPointData>;
  using Index = std::map<std::string, std::map<PointID, const Entry*>, std::less<>>;
  Index byDoc;
  // Point ids by their payload's "level" text, so that a search of one
  // level (the document summaries an import compares each new document
  // with) scores and filters the points of that level only.
  Index byLevel;
  // Stored points whose vector holds a number that is not finite: while
  // there is none, a score can leave out the numbers where the query is 0.
  size_t nonFinite = 0;

  // Takes the id out of both indexes. The keys are read from the payload as it is stored now, so
  // this must run before the payload is changed: afterwards the old keys could no longer be found,
  // and their entries would stay behind, leading to a point that has other keys or is gone.
  void unindex(const PointID& id) {
    auto it = points.find(id);
    if (it == points.end()) return;
    auto drop = [&id](auto& index, const std::string& key) {
      auto ids = index.find(key);
      // The key may be gone already: for "doc_id": ["a", "a"] the first pass removes the id and
      // perhaps the whole key, and the second finds nothing to do.
      if (ids == index.end()) return;
      ids->second.erase(id);
      // Keys without points are dropped, so that the index does not grow with each document that
      // was ever stored.
      if (ids->second.empty()) index.erase(ids);
    };
    for (const auto& key : docKeys(it->second.payload)) drop(byDoc, key);
    for (const auto& key : docKeys(it->second.payload, "level")) drop(byLevel, key);
  }
  // Enters the id under the keys of its present payload. It adds only and removes nothing, so a
  // changed payload needs unindex first. Entering the same id twice under a key leaves one entry.
  void reindex(const PointID& id) {
    auto it = points.find(id);
    if (it == points.end()) return;
    for (const auto& key : docKeys(it->second.payload)) byDoc[key].insert_or_assign(id, &*it);
    for (const auto& key : docKeys(it->second.payload, "level")) byLevel[key].insert_or_assign(id, &*it);
  }

  std::span<const float> vec(const StoredPointData& p) const { return vectors.at(p.slot); }

  // Stores the point id with vector v (of size numbers), replacing the
  // point held under id.
  void put(const PointID& id, std::span<const float> v, Value payload, uint64_t version) {
    // The old payload is still in place here, which unindex needs. For a new id it does nothing.
    unindex(id);
    // The new vector gets its slot before the old one is released, so a replaced point moves to
    // another slot and its old one becomes free for the next add.
    const size_t slot = vectors.add(v);
    auto [it, added] = points.try_emplace(id);
    if (!added) {
      vectors.release(it->second.slot);
      // Takes the replaced vector out of the count before the new one is judged. Missing this
      // would leave nonFinite above zero for good, and searches would never again use the short
      // sum.
      if (!it->second.finite) --nonFinite;
    }
    const bool finite = allFinite(v);
    if (!finite) ++nonFinite;
    // The map entry is assigned to, not erased and inserted, so its address stays the same.
    it->second = StoredPointData{slot, std::move(payload), version, finite};
    reindex(id);
  }

  // Removes the point id, when there is one.
  void erase(const PointID& id) {
    auto it = points.find(id);
    // An unknown id is ignored, so deleting a list that names the same id twice is harmless.
    if (it == points.end()) return;
    // The indexes hold the address of this entry, so they must let go of it before it is erased.
    unindex(id);
    vectors.release(it->second.slot);
    if (!it->second.finite) --nonFinite;
    points.erase(it);
  }
};

// The points a filter can match at most when its "must" list holds a match
// of "doc_id" (preferred: a document has few points) or of "level" against a
// text; nullptr when every point must be looked at. *covered: the filter is
// that one condition alone, so every point given matches it.
const std::map<PointID, const Collection::Entry*>* docCandidates(const Collection& c, const Filter& f,
                                                                 bool* covered = nullptr) {
  // An empty result that outlives the call. It tells "no point has this key" apart from nullptr,
  // which tells the caller to look at every point.
  static const std::map<PointID, const Collection::Entry*> none;
  if (covered != nullptr) *covered = false;
  if (!f.Must) return nullptr;
  // Finds the first "must" condition that compares the key with one text. Conditions with a list,
  // an exception or a number are not taken, because the index knows single texts only. With two
  // conditions on "doc_id" the first picks the candidates, and the caller checks the second with
  // Matches.
  auto matchOf = [&f](std::string_view key) -> const Condition* {
    for (const auto& cond : *f.Must) {
      if (cond.kind == Condition::Kind::Match && cond.Match == Condition::MatchKind::Value && cond.Key == key &&
          cond.Operand.IsString()) {
        return &cond;
      }
    }
    return nullptr;
  };
  // The order of this list is the order of preference: with both conditions in the filter,
  // "doc_id" is found first and "level" is left for Matches to check.
  for (auto [key, index] : {std::pair{"doc_id", &c.byDoc}, std::pair{"level", &c.byLevel}}) {
    if (const Condition* cond = matchOf(key)) {
      // The lists are tested for being there, not for being filled: an empty "should" that is
      // present also makes this false, which costs a call of Matches per point and changes no
      // result.
      if (covered != nullptr) *covered = f.Must->size() == 1 && !f.Should && !f.MustNot && !f.MinShould;
      auto it = index->find(cond->Operand.String());
      return it == index->end() ? &none : &it->second;
    }
  }
  return nullptr;
}

// Calls fn with every stored point the filter matches, in id order, from
// the first id not below from (when given), until fn returns false.
template <class F>
void forMatching(const Collection& c, const Filter& f, const std::optional<PointID>& from, F&& fn) {
  bool covered = false;
  if (const auto* ids = docCandidates(c, f, &covered)) {
    // The inner maps of an index are ordered by id just as points is, so a start id works the same
    // on both ways and scrolling sees one order. The start id itself is included, and one that no
    // longer exists leads to the next higher.
    for (auto it = from ? ids->lower_bound(*from) : ids->begin(); it != ids->end(); ++it) {
      const Collection::Entry& p = *it->second;
      // Candidates are only what one condition allows. Unless that condition was the whole filter,
      // the others still have to be checked here.
      if (!covered && !Matches(f, p.first, p.second.payload)) continue;
      if (!fn(p)) return;
    }
    return;
  }
  // The slow way, over every stored point. As above, fn must not add or remove points, or change
  // the indexes, while the walk goes on; the handlers that change points gather the ids first.
  for (auto it = from ? c.points.lower_bound(*from) : c.points.begin(); it != c.points.end(); ++it) {
    if (!Matches(f, it->first, it->second.payload)) continue;
    if (!fn(*it)) return;
  }
}

// Scores stored vectors against one preprocessed query as Score does. For
// Cosine and Dot, when sparse is true (no stored number is infinite or NaN,
// where a product with 0 would not be 0), only the places where the query
// is not 0 are multiplied, in order: the same sum to the bit.
class Scorer {
 public:
  // Keeps a view of q, so the query must live as long as the scorer.
  Scorer(Distance d, std::span<const float> q, bool sparse) : d_(d), q_(q) {
    // Only a sum of products can skip the zeros. For a distance such as Euclid, a 0 in the query
    // against a stored 5 still adds 25, so all places count there and Score is used.
    sparse_ = sparse && (d == Distance::Cosine || d == Distance::Dot);
    if (!sparse_) return;
    for (size_t i = 0; i < q.size(); ++i) {
      if (q[i] != 0.0f) places_.push_back(static_cast<uint32_t>(i));
    }
  }
  float operator()(std::span<const float> stored) const {
    // The second test keeps the loop below from reading past the end of a stored vector shorter
    // than the query.
    if (!sparse_ || stored.size() < q_.size()) return Score(d_, q_, stored);
    float acc = 0;
    // For the query {0, 2, 0, 1} the places are 1 and 3, so against {5, 3, 7, 4} the sum is 2 * 3
    // + 1 * 4 = 10, and 5 and 7 are never read.
    for (uint32_t i : places_) acc += q_[i] * stored[i];
    return acc;
  }

 private:
  Distance d_;
  std::span<const float> q_;
  bool sparse_ = false;
  std::vector<uint32_t> places_;
};

using Clock = std::chrono::steady_clock;

// Rust writes floats with a fraction or an exponent ("0.0", "1.0").
void rustFloat(Writer& w, double d, bool f32) {
  // The string already holds the JSON written so far. Without this mark the search below could
  // find the point of an earlier number and leave ".0" off this one.
  size_t start = w.Out().size();
  if (f32) {
    w.Float32(static_cast<float>(d));
  } else {
    w.Float64(d);
  }
  std::string_view written = std::string_view(w.Out()).substr(start);
  // A number written as "3" becomes "3.0", while "0.5" and "1e-7" stay as they are. The n in the
  // set keeps ".0" off words such as nan, inf or null.
  if (written.find_first_of(".eEn") == std::string_view::npos) w.Out() += ".0";
}

// A payload value as Qdrant writes it: whole floats keep their ".0", so that
// a float stays a float when it is read back.
void writeValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Number:
      if (v.numberForm() == Value::NumberForm::Float) {
        // Payload numbers are written as doubles, unlike vectors and scores, which are written as
        // 32-bit floats.
        rustFloat(w, v.Float64(), false);
      } else {
        w.Any(v);
      }
      return;
    // Lists and objects are walked here instead of being handed to Any as a whole, so that floats
    // nested at any depth go through rustFloat too.
    case Value::Kind::Array: {
      w.Char('[');
      bool first = true;
      for (const Value& e : v.Items()) {
        if (!first) w.Char(',');
        first = false;
        writeValue(w, e);
      }
      w.Char(']');
      return;
    }
    case Value::Kind::Object: {
      w.Char('{');
      bool first = true;
      for (const auto& [k, e] : v.Fields()) {
        if (!first) w.Char(',');
        first = false;
        w.Key(k);
        writeValue(w, e);
      }
      w.Char('}');
      return;
    }
    default:
      w.Any(v);
  }
}

// Measured on the steady clock, so a change of the system time during a request cannot give a
// negative duration.
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The common end of all JSON answers, good or bad. The body must be complete JSON already, as it
// is not looked at here.
Reply jsonReply(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Headers.Set("Content-Type", "application/json");
  r.Body = std::move(body);
  return r;
}

// {"result":<result>,"status":"ok","time":t}
Reply okReply(std::string_view resultJSON, Clock::time_point start, int status = 200) {
  std::string out = "{\"result\":";
  // resultJSON goes in unescaped, so it must be valid JSON by itself: "true", an object or a list,
  // not a bare text.
  out += resultJSON;
  out += ",\"status\":\"ok\",\"time\":";
  // The writer appends to the same string that is extended directly, so the two can be mixed
  // freely as long as the calls follow the order of the output.
  Writer w(out);
  rustFloat(w, seconds(start), false);
  out += '}';
  return jsonReply(status, std::move(out));
}

// Turns a failure of the parsing and selecting functions into the client's answer. The handlers
// pass 0.0 as the time for most failures found while reading the request, and the seconds spent
// for those found later.
Reply errReply(const ApiError& e, double t) { return QdrantError(e.Status, e.Message, t); }

// The text after "Not found: " in the 404 answer. Whoever compares error texts sees the name
// between backquotes.
std::string collectionMissing(const std::string& name) { return fmt::format("Collection `{}` doesn't exist!", name); }

// Writes the numbers as 32-bit floats, which is how they are stored; {1, 0.5} becomes [1.0,0.5]
// and an empty vector [].
void writeVector(Writer& w, std::span<const float> v) {
  w.Char('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.Char(',');
    rustFloat(w, v[i], true);
  }
  w.Char(']');
}

// Reads the request body as a JSON object. Blank bodies, broken JSON and other JSON values all
// come back as 400 format errors, so after success a handler can call Find without checking the
// kind. Scroll and count allow an empty body and test for it before they call this.
Res<Value> parseBody(const RecordedRequest& rec) {
  if (core::TrimSpace(rec.Body).empty())
    return std::unexpected(FormatError("EOF while parsing a value at line 1 column 0"));
  auto v = ParseJSONExact(rec.Body);
  if (!v) return std::unexpected(FormatError(v.error().message()));
  if (!v->IsObject()) return std::unexpected(FormatError("invalid type: expected a JSON object"));
  return *v;
}

// Reads a list of numbers into 32-bit floats. The parameter what names the field in the error
// texts. The length is not checked here, and an empty list is accepted, so each caller must
// compare it with the collection's size before storing or scoring. A null is a wrong type, not a
// missing field.
Res<std::vector<float>> parseVector(const Value* v, std::string_view what) {
  if (!v) return std::unexpected(FormatError(fmt::format("missing field `{}`", what)));
  if (!v->IsArray())
    return std::unexpected(
        FormatError(fmt::format("{}: data did not match any variant of untagged enum VectorStruct", what)));
  std::vector<float> out;
  out.reserve(v->size());
  for (const Value& e : v->Items()) {
    if (!e.IsNumber()) return std::unexpected(FormatError(fmt::format("{}: invalid type, expected f32", what)));
    out.push_back(static_cast<float>(e.Float64()));
  }
  return out;
}

// Reads a list of point ids. A missing or null field gives success with no list, while [] gives a
// list without ids; callers depend on the difference, since the first lets a filter decide and the
// second selects nothing. The order and any duplicates are kept, and the first bad id fails the
// whole list.
Res<std::optional<std::vector<PointID>>> parseIDList(const Value* v, std::string_view what) {
  if (!v || v->IsNull()) return std::nullopt;
  if (!v->IsArray()) return std::unexpected(FormatError(fmt::format("{}: invalid type, expected a sequence", what)));
  std::vector<PointID> out;
  for (const Value& e : v->Items()) {
    auto id = ParseID(e);
    if (!id) return std::unexpected(id.error());
    out.push_back(*id);
  }
  return out;
}

// Reads a positive whole number. Without a default the field is required, as in search; scroll
// passes 10. So 5 gives 5, while 5.0 and -1 give a 400 format error and 0 gives a 422 validation
// error.
Res<uint64_t> parseLimit(const Value* v, std::optional<uint64_t> dflt) {
  if (!v || v->IsNull()) {
    if (dflt) return *dflt;
    return std::unexpected(FormatError("missing field `limit`"));
  }
  if (!v->IsNumber() || v->numberForm() == Value::NumberForm::Float ||
      (v->numberForm() == Value::NumberForm::Int && v->rawInt() < 0)) {
    return std::unexpected(FormatError("limit: invalid type, expected usize"));
  }
  if (v->Uint64() == 0) return std::unexpected(Validation("limit: value 0 invalid, must be 1 or larger"));
  return v->Uint64();
}

// Only true and false are understood; a missing or null field means no vectors. A list of vector
// names gives a format error, in line with named vectors being refused when a collection is
// created.
Res<bool> parseWithVector(const Value* v) {
  if (!v || v->IsNull()) return false;
  if (v->IsBool()) return v->Bool();
  return std::unexpected(FormatError("with_vector: data did not match any variant of untagged enum WithVector"));
}

// Reads a yes/no query parameter. Anything but the exact text "false" counts as true: "wait",
// "wait=" and "wait=1" are true, "wait=false" is false. The first pair with the name decides, and
// dflt is used when there is none.
bool queryFlag(const RecordedRequest& rec, std::string_view name, bool dflt) {
  for (std::string_view pair : core::Split(rec.RawQuery, "&")) {
    auto [k, v, found] = core::Cut(pair, "=");
    if (k == name) return !found || v != "false";
  }
  return dflt;
}

// The value as it stands in the query, since percent escapes are not decoded here. A missing
// parameter and one with an empty value both give an empty text, so callers can't tell them apart.
std::string queryValue(const RecordedRequest& rec, std::string_view name) {
  for (std::string_view pair : core::Split(rec.RawQuery, "&")) {
    auto [k, v, found] = core::Cut(pair, "=");
    if (k == name) return std::string(v);
  }
  return "";
}

// Writes one point record: id, optional version and score, payload, vector.
void writeRecord(Writer& w, const PointID& id, const StoredPointData& p, std::span<const float> vec,
                 const PayloadSelector& sel, bool withVector, std::optional<float> score) {
  w.Char('{');
  w.Key("id");
  w.Any(IDValue(id));
  // Version and score go together: search passes a score, while reads by id and scroll pass none
  // and so show neither field.
  if (score) {
    w.Char(',');
    w.Key("version");
    w.Uint(p.version);
    w.Char(',');
    w.Key("score");
    rustFloat(w, *score, true);
  }
  // With the selector off, the payload field is left out altogether instead of being written as
  // null.
  if (sel.Enabled) {
    w.Char(',');
    w.Key("payload");
    writeValue(w, SelectPayload(sel, p.payload));
  }
  if (withVector) {
    w.Char(',');
    w.Key("vector");
    writeVector(w, vec);
  }
  w.Char('}');
}

// Ends a write that succeeded and uses up its number. Points must be stamped with nextOp before
// this call: with nextOp at 7 the points get version 7, the answer says operation_id 7, and the
// next write gets 8. The wait flag changes the status word only, as the work is done by then.
std::string updateResult(Collection& c, bool wait) {
  return fmt::format("{{\"operation_id\":{},\"status\":\"{}\"}}", c.nextOp++, wait ? "completed" : "acknowledged");
}

// Converts to UTC before formatting, so file names and creation times don't depend on the time
// zone of the machine.
std::string utcStamp(const core::Time& t, std::string_view layout) { return t.UTC().Format(layout); }

}  // namespace

// Builds an error answer in the same shape for all routes: the message under status.error and no
// result field. The message is escaped by the writer, so it may hold quotes or text taken from the
// request.
Reply QdrantError(int status, const std::string& message, double t) {
  std::string out = "{\"status\":{\"error\":";
  Writer w(out);
  w.String(message);
  out += "},\"time\":";
  rustFloat(w, t, false);
  out += '}';
  return jsonReply(status, std::move(out));
}

// All that the handlers share. They capture a reference to it, so it must outlive the server. The
// mutex mu guards cols, padding and preparedFile; the options and snapshot folder are set by Start
// before the routes are registered and only read afterwards.
struct QdrantStandIn::State {
  Options opts;
  std::string snapDir;
  std::string ownDir;  // the snapshot folder made when none was given, removed with the state
  // Not recursive: code that runs with it held, including the callbacks in the options, must not
  // call a method that takes it again. It is mutable so that the const readers can lock it.
  mutable std::mutex mu;
  std::map<std::string, Collection> cols;
  uint64_t padding = 0;      // filler bytes of new snapshots
  // Set while stored collections load (Options::LoadKey); requests of
  // other clients wait on loadedCv.
  std::mutex loadMu;
  // Waited on with loadMu, not with mu, so that held requests don't keep the loader from using the
  // collections.
  std::condition_variable loadedCv;
  // Atomic because the readiness route and the first test in holdWhileLoading read it without a
  // lock.
  std::atomic<bool> loading{false};
  std::string preparedFile;  // when set, new snapshots link to this file

  // Runs fn with the named collection under the lock, or answers 404. A
  // request that may change the collection is passed as change: it goes to
  // Options::OnChange once fn ran, whatever fn's outcome (a write that
  // fails part way has changed what it changed).
  template <class F>
  Reply withCollection(const std::string& name, Clock::time_point start, F&& fn,
                       const RecordedRequest* change = nullptr) {
    // Held through the lookup, the work, the notice to OnChange and the building of the answer, so
    // requests on collections run one after another.
    std::lock_guard lock(mu);
    auto it = cols.find(name);
    // An unknown collection is answered before fn runs, so nothing is passed to OnChange and
    // faults in the fields that fn would check are not reported.
    if (it == cols.end()) return errReply(NotFound(collectionMissing(name)), seconds(start));
    Res<std::string> out = fn(it->second);
    if (change) changedLocked(*change, name, false);
    // Format errors show a time of 0.0, the same as those a handler finds before it gets here;
    // other failures, such as a wrong vector dimension, show the time spent.
    if (!out)
      return errReply(out.error(), out.error().Status == 400 && core::HasPrefix(out.error().Message, "Format")
                                       ? 0.0
                                       : seconds(start));
    return okReply(*out, start);
  }

  // Snapshots of a collection lie in a folder of their own under snapDir. The name becomes part of
  // the path, so a path that is written to needs a name that validCollectionName accepts or that
  // is already in cols.
  std::string folder(const std::string& name) const { return snapDir + "/" + name; }
  ~State() {
    // Only a folder that Start made itself is removed. One given in the options stays, with its
    // snapshots.
    if (!ownDir.empty()) (void)platform::RemoveAll(ownDir);
  }

  // Writes the named collection's snapshot archive to path (mu held).
  core::Error saveLocked(const std::string& name, const std::string& path) const;

  // Passes a change to Options::OnChange (mu held).
  void changedLocked(const RecordedRequest& rec, const std::string& name, bool whole) const {
    if (!opts.OnChange) return;
    QdrantStandIn::Change c;
    c.Method = rec.Method;
    // Path and query are joined again into one target; the "?" is left out when there is no query,
    // so the text can be used as a request line's target.
    c.Target = rec.RawQuery.empty() ? rec.Path : rec.Path + "?" + rec.RawQuery;
    // A whole change replaces the collection from a snapshot. The notice then goes without the
    // body, and the receiver can call the save function to get the new contents as a file.
    if (!whole) c.Body = rec.Body;
    c.Collection = name;
    c.Whole = whole;
    // The save function refers to name and to this state, so it may be used only during the call.
    // It expects mu to be held, which it is here. For a deleted collection it returns an error,
    // because the entry has left cols before the notice.
    opts.OnChange(c, [this, &name](const std::string& path) { return saveLocked(name, path); });
  }
};

// Private in use: Start calls it and then fills in the state, so an object made this way has no
// options, folder or routes yet.
QdrantStandIn::QdrantStandIn() : s_(std::make_unique<State>()) {}

// The handlers hold references into the State. Members are destroyed after this body, so calling
// stop here comes before the State goes away.
QdrantStandIn::~QdrantStandIn() { stop(); }

// Gives errors raised outside the handlers the same JSON shape as the handlers' own, with a time
// of 0.0.
Reply QdrantStandIn::ErrorReply(int status, const std::string& message) const {
  return QdrantError(status, message, 0.0);
}

// Handed out without the lock, as Start sets the folder once and nothing changes it later.
const std::string& QdrantStandIn::SnapshotDir() const { return s_->snapDir; }

// Empty when no loading phase was asked for; in that case requests are never held.
const std::string& QdrantStandIn::LoadKey() const { return s_->opts.LoadKey; }

void QdrantStandIn::Loaded() {
  {
    // The flag is atomic, yet it is changed under the lock: a request that has tested it and is
    // about to sleep still holds loadMu, so the change can't fall between its test and its sleep
    // and the wake-up is not lost.
    std::lock_guard lock(s_->loadMu);
    s_->loading = false;
  }
  s_->loadedCv.notify_all();
}

core::Result<std::unique_ptr<QdrantStandIn>> QdrantStandIn::Start(Options options) {
  std::unique_ptr<QdrantStandIn> q(new QdrantStandIn());
  q->s_->opts = options;
  q->s_->loading = !options.LoadKey.empty();
  if (options.SnapshotDir.empty()) {
    auto dir = platform::MkdirTemp("", "vemo-test-*");
    if (!dir) return std::unexpected(dir.error());
    // Noted at once, so that the folder is removed with the state also when a later step of the
    // start fails.
    q->s_->ownDir = *dir;
    q->s_->snapDir = *dir;
  } else {
    q->s_->snapDir = options.SnapshotDir;
    if (auto err = platform::MkdirAll(options.SnapshotDir, 0755)) return std::unexpected(err);
  }
  ScriptedServer::Options so;
  so.Addr = options.Addr;
  // The server starts before its routes exist, so requests are to be held until Open is called
  // below, after the last route has been registered.
  so.HoldUntilOpen = true;
  if (auto err = q->start(so)) return std::unexpected(err);
  if (options.Configure) options.Configure(*q);
  if (auto err = q->routes()) return std::unexpected(err);
  q->Server().Open();
  return q;
}

// Creates a collection from the program instead of over HTTP. Unlike the route, it does not pass
// the change to OnChange. A size of 0, an unknown distance or a name in use gives an error and
// leaves everything as it was.
core::Error QdrantStandIn::CreateCollection(const std::string& name, uint64_t size, const std::string& distance) {
  auto d = ParseDistance(distance);
  if (!d || size == 0) return core::Errorf("qdrant stand-in: bad vector config {} {}", size, distance);
  std::lock_guard lock(s_->mu);
  if (s_->cols.count(name)) return core::Errorf("qdrant stand-in: collection {} exists", name);
  Collection c;
  c.size = size;
  c.distance = *d;
  s_->cols[name] = std::move(c);
  return {};
}

// The answer holds for the moment of the call only; another request may create or delete the
// collection right after the lock is released.
bool QdrantStandIn::HasCollection(const std::string& name) const {
  std::lock_guard lock(s_->mu);
  return s_->cols.count(name) > 0;
}

// Copies every point out in id order, so the result stays valid whatever later requests do. The
// vectors are the stored ones: in a Cosine collection an upserted {3, 4} comes back as about {0.6,
// 0.8}. No value means no such collection, while an empty list means one without points.
std::optional<std::vector<QdrantStandIn::StoredPoint>> QdrantStandIn::Points(const std::string& name) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->cols.find(name);
  if (it == s_->cols.end()) return std::nullopt;
  std::vector<StoredPoint> out;
  for (const auto& [id, p] : it->second.points) {
    const auto v = it->second.vec(p);
    out.push_back({IDValue(id), std::vector<float>(v.begin(), v.end()), p.payload});
  }
  return out;
}

// Gives -1 for an unknown collection, so that it differs from 0 for an empty one.
int64_t QdrantStandIn::PointCount(const std::string& name) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->cols.find(name);
  return it == s_->cols.end() ? -1 : static_cast<int64_t>(it->second.points.size());
}

// Applies to snapshots made over HTTP from now on. SaveSnapshot takes its own padding, and the
// files written for OnChange have none.
void QdrantStandIn::SetSnapshotPadding(uint64_t bytes) {
  std::lock_guard lock(s_->mu);
  s_->padding = bytes;
}

// From now on a snapshot request makes a link to this file and does not write the collection. An
// empty path goes back to writing. The file is not checked here or copied, so it must stay in
// place as long as the links are used.
void QdrantStandIn::ServeSnapshotFile(std::string path) {
  std::lock_guard lock(s_->mu);
  s_->preparedFile = std::move(path);
}

namespace {

// The ids a points/filter selector picks, in id order for filters and in the
// given order for lists. Missing ids are reported when requireAll.
Res<std::vector<PointID>> selectPoints(const Collection& c, const Value& body, bool requireAll) {
  auto ids = parseIDList(body.Find("points"), "points");
  if (!ids) return std::unexpected(ids.error());
  const Value* fv = body.Find("filter");
  // A list wins over a filter: when both are given, the filter is not even parsed.
  if (*ids) {
    // The whole list is checked before anything is returned, so a caller that asks for all ids
    // changes nothing when one is missing.
    if (requireAll) {
      for (const auto& id : **ids) {
        if (!c.points.count(id)) return std::unexpected(NotFound(fmt::format("No point with id {} found", IDText(id))));
      }
    }
    std::vector<PointID> out;
    for (const auto& id : **ids) {
      // Without requireAll unknown ids are dropped silently. Repeated ids stay repeated, which the
      // callers' work on each id has to bear.
      if (c.points.count(id)) out.push_back(id);
    }
    return out;
  }
  if (!fv || fv->IsNull()) return std::unexpected(FormatError("Either list of point ids or filter must be provided"));
  // An empty filter object is a valid filter and matches every point, so it selects the whole
  // collection.
  auto f = ParseFilter(*fv);
  if (!f) return std::unexpected(f.error());
  std::vector<PointID> out;
  // The ids are copied out and not acted on here, because erasing points or changing their keys
  // would disturb the maps being walked.
  forMatching(c, *f, std::nullopt, [&out](const auto& entry) {
    out.push_back(entry.first);
    return true;
  });
  return out;
}

// Only the number of points, the vector size and the distance come from the collection. The rest
// is fixed text that gives clients the fields they expect. Doubled braces in it stand for single
// ones in the output.
std::string collectionInfo(const Collection& c) {
  std::string out;
  Writer w(out);
  out += fmt::format(
      "{{\"status\":\"green\",\"optimizer_status\":\"ok\",\"indexed_vectors_count\":0,\"points_count\":{},"
      "\"segments_count\":1,\"config\":{{\"params\":{{\"vectors\":{{\"size\":{},\"distance\":\"{}\"}},"
      "\"shard_number\":1,\"replication_factor\":1,\"write_consistency_factor\":1,\"on_disk_payload\":true}},"
      "\"hnsw_config\":{{\"m\":16,\"ef_construct\":100,\"full_scan_threshold\":10000,\"max_indexing_threads\":0,"
      "\"on_disk\":false}},\"optimizer_config\":{{\"deleted_threshold\":0.2,\"vacuum_min_vector_number\":1000,"
      "\"default_segment_number\":0,\"max_segment_size\":null,\"memmap_threshold\":null,\"indexing_threshold\":10000,"
      "\"flush_interval_sec\":5,\"max_optimization_threads\":null}},\"wal_config\":{{\"wal_capacity_mb\":32,"
      "\"wal_segments_ahead\":0}},\"quantization_config\":null,\"strict_mode_config\":{{\"enabled\":false}}}},"
      "\"payload_schema\":{{}}}}",
      c.points.size(), c.size, DistanceName(c.distance));
  return out;
}

// The snapshot file: an uncompressed tar archive, as Qdrant's are. Its
// entry "collection.json" holds the collection's config and points as JSON;
// an optional entry "padding.bin" carries filler bytes (float-like, hardly
// compressible) so that tests and benchmarks can ask for real sizes.
constexpr const char* kStateEntry = "collection.json";
constexpr const char* kPaddingEntry = "padding.bin";

// Writes the collection as one JSON text that decodeState can read back, with the points in id
// order. Vectors are written as stored, so those of a Cosine collection are already scaled. The
// name is recorded, but decodeState does not read it, so a snapshot can be restored under another
// name.
std::string encodeState(const std::string& name, const Collection& c) {
  std::string out;
  Writer w(out);
  out += "{\"format\":\"";
  out += kSnapshotFormat;
  out += "\",\"version\":1,\"collection\":";
  w.String(name);
  // The next operation number is saved too, so that versions go on rising after a restore instead
  // of starting again at 0.
  out += fmt::format(",\"vectors\":{{\"size\":{},\"distance\":\"{}\"}},\"next_operation\":{},\"points\":[", c.size,
                     DistanceName(c.distance), c.nextOp);
  bool first = true;
  for (const auto& [id, p] : c.points) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    w.Any(IDValue(id));
    out += fmt::format(",\"version\":{},\"vector\":", p.version);
    writeVector(w, c.vec(p));
    out += ",\"payload\":";
    writeValue(w, p.payload);
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Builds a collection from the JSON of encodeState. Any fault rejects the whole snapshot, and
// since the work is done on a local object, the caller's collections are untouched then. The
// vectors are stored as they come, without Preprocess, because they were prepared before they were
// saved.
Res<Collection> decodeState(std::string_view data) {
  auto bad = [](std::string why) { return std::unexpected(BadRequest("Invalid snapshot file: " + why)); };
  auto doc = ParseJSONExact(data);
  if (!doc || !doc->IsObject()) return bad("not a snapshot archive");
  const Value* format = doc->Find("format");
  if (!format || format->String() != kSnapshotFormat) return bad("not a snapshot archive");
  Collection c;
  const Value* vectors = doc->Find("vectors");
  auto d = vectors ? ParseDistance(vectors->Find("distance") ? vectors->Find("distance")->String() : "") : std::nullopt;
  // The test of d comes first for a reason: without "vectors" there is no distance either, so the
  // null pointer is not followed.
  if (!d || !vectors->Find("size")) return bad("missing vector config");
  c.distance = *d;
  c.size = vectors->Find("size")->Uint64();
  if (const Value* op = doc->Find("next_operation")) c.nextOp = op->Uint64();
  const Value* points = doc->Find("points");
  if (!points || !points->IsArray()) return bad("missing points");
  for (const Value& p : points->Items()) {
    auto id = ParseID(p.Find("id") ? *p.Find("id") : Value());
    auto vec = parseVector(p.Find("vector"), "vector");
    // The size must fit exactly, as the slots of the block are all of one length and a shorter or
    // longer vector would shift those after it.
    if (!id || !vec || vec->size() != c.size) return bad("malformed point");
    // A missing or odd payload becomes an empty object and a missing version 0. Going through put
    // fills the indexes and counts vectors that are not finite; of two points with one id the
    // later wins.
    c.put(*id, *vec, p.Find("payload") && p.Find("payload")->IsObject() ? *p.Find("payload") : Value::NewMap(),
          p.Find("version") ? p.Find("version")->Uint64() : 0);
  }
  return c;
}

// Lets a unique_ptr release the archive on each way out of a function. The result of the release
// is dropped, so writeSnapshotFile closes the archive explicitly to learn of errors.
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
// The same for reading; libarchive has a separate function for each direction.
struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The message belongs to the archive object, so this must be called before that is freed. The
// library may have no message, and then a fixed text is used.
core::Error archiveErr(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return core::Errorf("{}: {}", what, msg ? msg : "archive error");
}

// Starts an entry. In a tar file the size stands in the header ahead of the data, so it must be
// known now, and the caller must then write just that many bytes.
core::Error writeEntryHeader(archive* a, const char* name, uint64_t size) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(e, core::Now().Unix(), 0);
  int rc = archive_write_header(a, e);
  // The entry can go at once: the header has been written, and an error text is read from the
  // archive, not from the entry. Any result but ARCHIVE_OK counts as a failure, warnings included.
  archive_entry_free(e);
  return rc == ARCHIVE_OK ? core::Error() : archiveErr(a, "write snapshot");
}

// Writes the snapshot archive to path (through a temporary name).
core::Error writeSnapshotFile(const std::string& path, std::string_view state, uint64_t padding) {
  // The temporary name lies in the same folder, so the rename at the end stays within one file
  // system. It also does not end in ".snapshot", so the listing passes over a half-written file.
  const std::string tmp = path + ".tmp";
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  // This format writes plain tar headers and adds pax extensions only where an entry needs them.
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), tmp.c_str()) != ARCHIVE_OK) return archiveErr(a.get(), "write snapshot");
  core::Error err = writeEntryHeader(a.get(), kStateEntry, state.size());
  if (!err && archive_write_data(a.get(), state.data(), state.size()) < 0) err = archiveErr(a.get(), "write snapshot");
  if (!err && padding > 0) {
    err = writeEntryHeader(a.get(), kPaddingEntry, padding);
    std::vector<char> buf(1 << 20);
    // A fixed start value makes the filler the same on every run. It must not be 0, since the
    // shifts and xors below would then give 0 for ever.
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (uint64_t left = padding; !err && left > 0;) {
      for (size_t i = 0; i + 4 <= buf.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder lies between 0 and 2000000, so the result lies between -1 and 1: a
        // remainder of 1500000 gives 500000 / 1e6 = 0.5. The shift leaves 53 bits, so the signed
        // number is not negative.
        float f = static_cast<float>(static_cast<int64_t>(x >> 11) % 2000001 - 1000000) / 1e6f;
        std::memcpy(buf.data() + i, &f, 4);
      }
      // The last piece is cut to what is left: 2.5 MiB of padding is written as 1, 1 and 0.5 MiB,
      // which matches the size promised in the header.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (archive_write_data(a.get(), buf.data(), n) < 0) err = archiveErr(a.get(), "write snapshot");
      left -= n;
    }
  }
  // Closing writes the end of the archive and what is still buffered, so a full disk may show only
  // here. It must succeed before the file gets its final name.
  if (!err && archive_write_close(a.get()) != ARCHIVE_OK) err = archiveErr(a.get(), "write snapshot");
  if (!err) err = platform::Rename(tmp, path);
  // Reached with an error from any step after the open, the rename included, so that no partial
  // file is left behind.
  if (err) platform::Remove(tmp);
  return err;
}

// The collection held in the snapshot archive at path; only its state entry
// is read, whatever else the archive carries.
Res<Collection> readSnapshotFile(const std::string& path) {
  auto bad = [](std::string why) { return std::unexpected(BadRequest("Invalid snapshot file: " + why)); };
  std::unique_ptr<archive, ArchiveReadFree> a(archive_read_new());
  // Only the tar format is enabled and no compression filter, so a compressed archive is not
  // accepted.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) return bad("not a snapshot archive");
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    // Asking for the next header skips the data of this entry, so large padding is never held in
    // memory.
    if (std::string_view(archive_entry_pathname(e)) != kStateEntry) continue;
    std::string data;
    char buf[1 << 14];
    // The data arrives in pieces of at most 16 KiB: 0 marks the end of the entry and a negative
    // number an error, such as a file cut short.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) != 0;) {
      if (n < 0) return bad("not a snapshot archive");
      data.append(buf, static_cast<size_t>(n));
    }
    // The first entry with the name is used and the rest of the archive is not looked at.
    return decodeState(data);
  }
  // The loop ends in the same way at the end of the archive and at a damaged header; both mean
  // that the state entry was not found.
  return bad("not a snapshot archive");
}

// Returns the hash as 64 lower-case digits, or an empty text when the file can't be read. An empty
// text never equals a given checksum, so recovery then reports a mismatch.
std::string fileSHA256Hex(const std::string& path) {
  auto sum = platform::SHA256File(path);
  if (!sum) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : *sum) {
    // The high half of the byte comes first: 0xA7 becomes "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Describes a snapshot file as JSON from the file itself, since nothing about snapshots is kept in
// memory. The file is read to the end for its checksum at each call, so listing many large
// snapshots takes time, and the handlers hold the mutex meanwhile.
std::string snapshotDescription(const std::string& file) {
  int64_t size = 0;
  core::Time mtime;
  // A file that can't be examined is described with size 0 and the default time instead of failing
  // the request.
  if (auto info = platform::Stat(file)) {
    size = info->Size;
    mtime = core::Unix(info->ModTime.Unix(), 0);
  }
  std::string checksum = fileSHA256Hex(file);
  std::string out;
  Writer w(out);
  out += "{\"name\":";
  w.String(core::filepath::Base(file));
  out += ",\"creation_time\":";
  w.String(utcStamp(mtime, "2006-01-02T15:04:05"));
  out += fmt::format(",\"size\":{},\"checksum\":\"{}\"}}", size, checksum);
  return out;
}

// The name also serves as the name of the snapshot folder, so it must be a single path segment:
// "a/b", "a\b", "." and ".." are refused, as are empty names and those over 255 bytes.
bool validCollectionName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// Built by hand because the text speaks of path parameters, while Validation puts its words about
// the JSON body in front.
ApiError invalidCollectionName() {
  return ApiError{422, "Validation error in path parameters: [name: collection name is invalid]"};
}

// A regular file at path, a final link followed.
bool isRegularFile(const std::string& path) {
  // Following the link matters: snapshots made from a prepared file are symbolic links, and they
  // must count as files when they are downloaded.
  auto info = platform::Stat(path);
  return info && info->IsRegular();
}

// Tells whether a name taken from a request is a single segment, so that joined to a folder it
// names something directly in it. Used for snapshot names, which have no limit on length here.
bool safeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Replaces (or creates) a collection from the snapshot archive at path, as
// recovery with priority "snapshot" does. checksum, when given, is compared
// with actual (the file's SHA-256 in hex).
Res<std::string> recoverInto(std::map<std::string, Collection>& cols, const std::string& name, const std::string& path,
                             const std::string& checksum, const std::string& actual) {
  // The checks run from cheap to costly, and the map is changed only in the last step, so any
  // failure leaves the existing collection as it was. The caller holds the state's mutex.
  if (!validCollectionName(name)) return std::unexpected(invalidCollectionName());
  // The given checksum may be in upper case, while actual is always written in lower case. An
  // empty one skips the comparison.
  if (!checksum.empty() && core::ToLower(checksum) != actual) {
    return std::unexpected(ApiError{400, fmt::format("Checksum mismatch: expected {}, actual {}", checksum, actual)});
  }
  auto snap = readSnapshotFile(path);
  if (!snap) return std::unexpected(snap.error());
  auto it = cols.find(name);
  // An existing collection must have the same size and distance. Clients that know it would
  // otherwise find their vectors refused after the recovery.
  if (it != cols.end() && (it->second.size != snap->size || it->second.distance != snap->distance)) {
    return std::unexpected(WrongInput(fmt::format(
        "Snapshot is not compatible with existing collection: Collection vectors: {{size: {}, distance: {}}} "
        "Snapshot Vectors: {{size: {}, distance: {}}}",
        it->second.size, DistanceName(it->second.distance), snap->size, DistanceName(snap->distance))));
  }
  // A full replacement, not a merge: points missing from the snapshot are gone afterwards, and the
  // operation number is the snapshot's. An unknown name creates the collection.
  cols[name] = std::move(*snap);
  return std::string("true");
}

}  // namespace

core::Error QdrantStandIn::State::saveLocked(const std::string& name, const std::string& path) const {
  auto it = cols.find(name);
  if (it == cols.end()) return core::Errorf("qdrant stand-in: no collection {}", name);
  // Written without padding, whatever SetSnapshotPadding says, as these files are for keeping the
  // state and not for tests of size.
  return writeSnapshotFile(path, encodeState(name, it->second), 0);
}

core::Error QdrantStandIn::WithChangesHeld(
    const std::function<core::Error(
        const std::vector<std::string>& names,
        const std::function<core::Error(const std::string& name, const std::string& path)>& save)>& fn) const {
  // Held until fn returns, so the names and all files saved through the function it gets belong to
  // one moment. Requests that need the collections wait meanwhile, and fn must not call methods
  // that lock the mutex itself.
  std::lock_guard lock(s_->mu);
  std::vector<std::string> names;
  for (const auto& [name, _] : s_->cols) names.push_back(name);
  return fn(names, [this](const std::string& name, const std::string& path) { return s_->saveLocked(name, path); });
}

core::Error QdrantStandIn::WithCollectionsHeld(
    const std::function<core::Error(const std::vector<std::string>& names, const KeptReader& read)>& fn) const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> names;
  for (const auto& [name, _] : s_->cols) names.push_back(name);
  const KeptReader read = [this](const std::string& name,
                                 const std::function<core::Error(const KeptCollection&, uint64_t)>& head,
                                 const std::function<core::Error(const KeptPoint&, std::span<const float>)>& point)
      -> core::Error {
    auto it = s_->cols.find(name);
    if (it == s_->cols.end()) return core::Errorf("qdrant stand-in: no collection {}", name);
    const Collection& c = it->second;
    KeptCollection config;
    config.Size = c.size;
    config.Distance = std::string(DistanceName(c.distance));
    config.NextOp = c.nextOp;
    // Called once before any point, with their number, so the receiver can write a header or
    // reserve space. An error from it ends the reading.
    if (core::Error err = head(config, c.points.size())) return err;
    // One object serves all points, so that its payload text keeps its memory. The receiver must
    // copy what it wants to keep, as the next point overwrites it.
    KeptPoint kp;
    for (const auto& [id, p] : c.points) {
      kp.IsUUID = id.IsUUID;
      kp.Num = id.Num;
      kp.Lo = id.Lo;
      kp.Version = p.version;
      // The writer appends, so without clearing, each payload would follow those of the points
      // before it.
      kp.Payload.clear();
      Writer w(kp.Payload);
      writeValue(w, p.payload);
      // The span looks straight into the collection's block and is good only while the lock is
      // held. The first error stops the walk and is passed on.
      if (core::Error err = point(kp, c.vec(p))) return err;
    }
    return {};
  };
  return fn(names, read);
}

core::Error QdrantStandIn::PutKeptCollection(const std::string& name, KeptCollection kept) {
  // Everything is checked and built on a local collection first, so a failure leaves the served
  // collections unchanged.
  if (!validCollectionName(name)) return core::Errorf("qdrant stand-in: bad collection name \"{}\"", name);
  auto d = ParseDistance(kept.Distance);
  if (!d || kept.Size == 0)
    return core::Errorf("qdrant stand-in: collection {}: bad vector config {} \"{}\"", name, kept.Size, kept.Distance);
  // The block is taken over as it is, so its length must fit: 3 points of size 4 need 12 numbers.
  if (kept.Vectors.size() != kept.Points.size() * kept.Size)
    return core::Errorf("qdrant stand-in: collection {}: {} numbers of vectors for {} points of {}", name,
                        kept.Vectors.size(), kept.Points.size(), kept.Size);
  Collection c;
  c.size = kept.Size;
  c.distance = *d;
  c.nextOp = kept.NextOp;
  for (size_t i = 0; i < kept.Points.size(); ++i) {
    const KeptPoint& kp = kept.Points[i];
    // Ids are compared by all three fields. An integer id with something left in Lo would be a
    // different key from the same integer with 0 there, so the field is cleared.
    const PointID id{kp.IsUUID, kp.Num, kp.IsUUID ? kp.Lo : 0};
    // A payload without text stands for an empty object, which spares keeping "{}" for each such
    // point.
    auto payload = kp.Payload.empty() ? core::Result<Value>(Value::NewMap()) : ParseJSONExact(kp.Payload);
    if (!payload || !payload->IsObject())
      return core::Errorf("qdrant stand-in: collection {}: point {} has a payload that is not a JSON object", name,
                          IDText(id));
    // Point i gets slot i, its place in the block. Whether its numbers are finite can't be told
    // yet, as the block is adopted after the loop.
    auto [at, added] = c.points.try_emplace(id, StoredPointData{i, std::move(*payload), kp.Version});
    // A duplicate is an error here, not a replacement: two points can't share one id, and the
    // second's slot would be left without an owner.
    if (!added) return core::Errorf("qdrant stand-in: collection {}: point {} is kept twice", name, IDText(id));
    c.reindex(at->first);
  }
  // The points' slots are their places in the block.
  c.vectors.adopt(c.size, std::move(kept.Vectors));
  // The same account that put keeps for single points. Without it nonFinite would stay 0, and
  // searches would use the short sum on vectors where it is not exact.
  for (auto& [id, p] : c.points) {
    p.finite = allFinite(c.vec(p));
    if (!p.finite) ++c.nonFinite;
  }
  std::lock_guard lock(s_->mu);
  // Moving the collection leaves the entries of its map in place, so the addresses in its indexes
  // stay valid. A collection of the same name is replaced, and OnChange is not told.
  s_->cols[name] = std::move(c);
  return {};
}

core::Error QdrantStandIn::SaveSnapshot(const std::string& collection, const std::string& path,
                                        uint64_t padding) const {
  std::string state;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->cols.find(collection);
    if (it == s_->cols.end()) return core::Errorf("qdrant stand-in: no collection {}", collection);
    // Only the encoding needs the lock. The file is written from the text after the lock is
    // released, so a slow disk does not hold up requests.
    state = encodeState(collection, it->second);
  }
  return writeSnapshotFile(path, state, padding);
}

core::Result<std::vector<QdrantStandIn::StoredPoint>> QdrantStandIn::ReadSnapshotPoints(const std::string& path) {
  auto c = readSnapshotFile(path);
  if (!c) return std::unexpected(core::NewError(c.error().Message));
  std::vector<StoredPoint> out;
  for (const auto& [id, p] : c->points) {
    const auto v = c->vec(p);
    out.push_back({IDValue(id), std::vector<float>(v.begin(), v.end()), p.payload});
  }
  return out;
}

// The handlers of the routes, in the order they are registered. A route
// answered from the recorded request and its path values is added with
// add; one that reads its body itself (an upload) with addStreaming.
struct QdrantStandIn::RouteTable {
  using Answer = std::function<Reply(const RecordedRequest&, httpserver::Request&)>;
  // One route before its registration. With streamBody set, the handler reads the body itself from
  // the request.
  struct Entry {
    const char* route;
    RecordedHandler handler;
    bool streamBody = false;
  };
  std::vector<Entry> entries;

  void add(const char* route, Answer fn) {
    // Wraps the simpler function into the general handler type, dropping the response writer that
    // such routes don't use.
    entries.push_back({route,
                       [fn = std::move(fn)](const RecordedRequest& rec, httpserver::ResponseWriter&,
                                            httpserver::Request& r) -> std::optional<Reply> { return fn(rec, r); }});
  }
  void addStreaming(const char* route, RecordedHandler h) { entries.push_back({route, std::move(h), true}); }
  // add as a function of its own, for a group's handlers.
  auto adder() {
    // Refers to the table, so the returned function may be used only while the table lives; the
    // groups use it just while they register.
    return [this](const char* route, Answer fn) { add(route, std::move(fn)); };
  }
};

// The service's own routes: its title and version, health and readiness.
// They answer while stored collections load.
void QdrantStandIn::serviceRoutes(RouteTable& table) {
  State& s = *s_;
  auto add = table.adder();

  add(kRoot, [](const RecordedRequest&, httpserver::Request&) {
    return jsonReply(200, fmt::format("{{\"title\":\"qdrant - vector search engine\",\"version\":\"{}\"}}", kVersion));
  });
  add("GET /healthz", [](const RecordedRequest&, httpserver::Request&) { return Reply::Text("healthz check passed"); });
  add("GET /livez", [](const RecordedRequest&, httpserver::Request&) { return Reply::Text("healthz check passed"); });
  add(kReadyz, [&s](const RecordedRequest&, httpserver::Request&) {
    // Ready and not ready differ in the status, 200 or 503. The liveness routes above don't look
    // at the flag, so a long load does not make the service seem dead.
    if (!s.loading) return Reply::Text("all shards are ready");
    Reply reply = Reply::Text("some shards are not ready");
    reply.Status = 503;
    return reply;
  });
}

// Listing, creating, reading and deleting collections.
void QdrantStandIn::collectionRoutes(RouteTable& table) {
  State& s = *s_;
  auto start = [] { return Clock::now(); };
  auto add = table.adder();

  add("GET /collections", [&s, start](const RecordedRequest&, httpserver::Request&) {
    auto t0 = start();
    std::lock_guard lock(s.mu);
    std::string out = "{\"collections\":[";
    Writer w(out);
    bool first = true;
    for (const auto& [name, _] : s.cols) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      w.String(name);
      out += '}';
    }
    out += "]}";
    return okReply(out, t0);
  });

  add("GET /collections/{name}/exists", [&s, start](const RecordedRequest&, httpserver::Request& r) {
    auto t0 = start();
    std::lock_guard lock(s.mu);
    // An unknown collection is an answer of false with status 200, not a 404, so withCollection is
    // not used.
    return okReply(fmt::format("{{\"exists\":{}}}", s.cols.count(r.PathValue("name")) > 0), t0);
  });

  add(kCreateCollection, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    std::string name = r.PathValue("name");
    // The request is checked completely before the lock is taken, so wrong requests don't hold up
    // others.
    if (!validCollectionName(name)) return errReply(invalidCollectionName(), 0.0);
    auto body = parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    const Value* vectors = body->Find("vectors");
    if (!vectors || !vectors->IsObject()) return errReply(FormatError("missing field `vectors`"), 0.0);
    const Value* size = vectors->Find("size");
    const Value* dist = vectors->Find("distance");
    // Named vectors look like {"image": {"size": 4, ...}}: no "size" at the top and an object as
    // the first value. They get their own message, because "missing field" would mislead there.
    if (!size && vectors->size() > 0 && vectors->Fields().front().second.IsObject()) {
      return errReply(BadRequest("named vectors are not supported by this stand-in"), seconds(t0));
    }
    if (!size) return errReply(FormatError("vectors: missing field `size`"), 0.0);
    // The same rule as for limits: whole and not negative, so 4.0 is refused as well. Zero passes
    // here and gets a 422 further down.
    if (!size->IsNumber() || size->numberForm() == Value::NumberForm::Float ||
        (size->numberForm() == Value::NumberForm::Int && size->rawInt() < 0)) {
      return errReply(FormatError("vectors.size: invalid type, expected u64"), 0.0);
    }
    if (!dist) return errReply(FormatError("vectors: missing field `distance`"), 0.0);
    auto d = ParseDistance(dist->String());
    if (!dist->IsString() || !d) {
      return errReply(FormatError(fmt::format("vectors.distance: unknown variant `{}`, expected one of `Cosine`, "
                                              "`Euclid`, `Dot`, `Manhattan`",
                                              dist->IsString() ? dist->String() : EncodeJSON(*dist))),
                      0.0);
    }
    if (size->Uint64() == 0) return errReply(Validation("vectors.size: value 0 invalid, must be 1 or larger"), 0.0);
    std::lock_guard lock(s.mu);
    // Tested under the same lock that covers the insert, so of two requests creating one name at
    // the same time one gets the 409.
    if (s.cols.count(name)) {
      return errReply(ApiError{409, fmt::format("Wrong input: Collection `{}` already exists!", name)}, seconds(t0));
    }
    Collection c;
    c.size = size->Uint64();
    c.distance = *d;
    s.cols[name] = std::move(c);
    // Passed on after the insert, as a receiver that calls the save function must find the
    // collection there.
    s.changedLocked(rec, name, false);
    return okReply("true", t0);
  });

  add(kGetCollection, [&s, start](const RecordedRequest&, httpserver::Request& r) {
    return s.withCollection(r.PathValue("name"), start(),
                            [](Collection& c) -> Res<std::string> { return collectionInfo(c); });
  });

  add(kDeleteCollection, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    std::lock_guard lock(s.mu);
    bool existed = s.cols.erase(r.PathValue("name")) > 0;
    // Only a real deletion is passed on. An unknown name is still answered with status 200, with
    // false as the result. The snapshot files in the collection's folder are not touched.
    if (existed) s.changedLocked(rec, r.PathValue("name"), false);
    return okReply(existed ? "true" : "false", t0);
  });
}

// Writing, deleting and reading points by id.
void QdrantStandIn::pointRoutes(RouteTable& table) {
  State& s = *s_;
  auto start = [] { return Clock::now(); };
  auto add = table.adder();

  add(kUpsert, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    auto body = parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    bool wait = queryFlag(rec, "wait", false);
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      const Value* points = body->Find("points");
      if (!points) {
        if (body->Find("batch")) return std::unexpected(BadRequest("the batch form is not supported by this stand-in"));
        return std::unexpected(FormatError("missing field `points`"));
      }
      if (!points->IsArray()) return std::unexpected(FormatError("points: invalid type, expected a sequence"));
      struct parsedPoint {
        PointID id;
        std::vector<float> vec;
        Value payload;
      };
      // All points are read and checked into this list before the first is stored, so one bad
      // point in a request leaves the collection as it was.
      std::vector<parsedPoint> parsed;
      for (const Value& p : points->Items()) {
        if (!p.IsObject()) return std::unexpected(FormatError("points: invalid type, expected struct PointStruct"));
        const Value* idv = p.Find("id");
        if (!idv) return std::unexpected(FormatError("missing field `id`"));
        auto id = ParseID(*idv);
        if (!id) return std::unexpected(id.error());
        auto vec = parseVector(p.Find("vector"), "vector");
        if (!vec) return std::unexpected(vec.error());
        // Must be checked before put, which relies on all vectors having the collection's size to
        // find their slots.
        if (vec->size() != c.size) {
          return std::unexpected(
              WrongInput(fmt::format("Vector dimension error: expected dim: {}, got {}", c.size, vec->size())));
        }
        const Value* payload = p.Find("payload");
        if (payload && !payload->IsNull() && !payload->IsObject()) {
          return std::unexpected(FormatError("payload: invalid type, expected a map"));
        }
        // The vector is stored in the form the distance needs, so searches don't have to prepare
        // stored vectors each time. Preprocessing here and for the query must match, or the scores
        // would be off.
        parsed.push_back({*id, Preprocess(c.distance, std::move(*vec)),
                          payload && payload->IsObject() ? *payload : Value::NewMap()});
      }
      const uint64_t op = c.nextOp;
      // All points of the request get one version, the number that updateResult then reports. When
      // an id occurs twice in the request, the later point replaces the earlier.
      for (parsedPoint& p : parsed) c.put(p.id, p.vec, std::move(p.payload), op);
      return updateResult(c, wait);
    }, &rec);
  });

  add(kDeletePoints, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    auto body = parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    bool wait = queryFlag(rec, "wait", false);
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      // Unknown ids are passed over, so deleting points that are already gone succeeds and still
      // uses an operation number.
      auto ids = selectPoints(c, *body, false);
      if (!ids) return std::unexpected(ids.error());
      // The ids were copied by selectPoints, so erasing doesn't disturb a walk over the points.
      for (const auto& id : *ids) c.erase(id);
      return updateResult(c, wait);
    }, &rec);
  });

  add(kGetPoints, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    auto body = parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      auto ids = parseIDList(body->Find("ids"), "ids");
      if (!ids) return std::unexpected(ids.error());
      // A missing or null list is an error, while an empty list is answered with [].
      if (!*ids) return std::unexpected(FormatError("missing field `ids`"));
      auto sel = ParsePayloadSelector(body->Find("with_payload"), true);
      if (!sel) return std::unexpected(sel.error());
      auto wv = parseWithVector(body->Find("with_vector"));
      if (!wv) return std::unexpected(wv.error());
      std::string out = "[";
      Writer w(out);
      std::vector<PointID> seen;
      for (const auto& id : **ids) {
        auto it = c.points.find(id);
        // Unknown ids are left out without an error, and a repeated id is answered once, at its
        // first place. The records follow the order of the request, not the order of the ids.
        if (it == c.points.end() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        // The text starts as "[", one character, so anything longer means that a record has been
        // written before.
        if (out.size() > 1) out += ',';
        writeRecord(w, id, it->second, c.vec(it->second), *sel, *wv, std::nullopt);
      }
      out += ']';
      return out;
    });
  });

  add(kGetPoint, [&s, start](const RecordedRequest&, httpserver::Request& r) {
    auto t0 = start();
    std::string raw = r.PathValue("id");
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      auto id = ParseIDText(raw);
      // A text that is no id gives a 400, an id without a point a 404. An unknown collection comes
      // before both, as withCollection checks it first.
      if (!id) return std::unexpected(BadRequest(fmt::format("Unable to parse point id: {}", raw)));
      auto it = c.points.find(*id);
      if (it == c.points.end()) return std::unexpected(NotFound(fmt::format("No point with id {} found", IDText(*id))));
      std::string out;
      Writer w(out);
      PayloadSelector all;
      all.Enabled = true;
      writeRecord(w, *id, it->second, c.vec(it->second), all, true, std::nullopt);
      return out;
    });
  });
}

// Search, scroll and count: points chosen by filter and score.
void QdrantStandIn::queryRoutes(RouteTable& table) {
  State& s = *s_;
  auto start = [] { return Clock::now(); };
  auto add = table.adder();

  add(kSearch, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    auto body = parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      auto query = parseVector(body->Find("vector"), "vector");
      if (!query) return std::unexpected(query.error());
      // Without a default, so a search that gives no limit is refused.
      auto limit = parseLimit(body->Find("limit"), std::nullopt);
      if (!limit) return std::unexpected(limit.error());
      uint64_t offset = 0;
      if (const Value* o = body->Find("offset"); o && !o->IsNull()) offset = o->Uint64();
      auto filter = ParseFilter(body->Find("filter") ? *body->Find("filter") : Value());
      if (!filter) return std::unexpected(filter.error());
      auto sel = ParsePayloadSelector(body->Find("with_payload"), false);
      if (!sel) return std::unexpected(sel.error());
      auto wv = parseWithVector(body->Find("with_vector"));
      if (!wv) return std::unexpected(wv.error());
      std::optional<double> threshold;
      // A threshold that is not a number is ignored and not reported.
      if (const Value* t = body->Find("score_threshold"); t && t->IsNumber()) threshold = t->Float64();
      // The scorer and Score expect equal lengths, so this has to come before them.
      if (query->size() != c.size) {
        return std::unexpected(
            WrongInput(fmt::format("Vector dimension error: expected dim: {}, got {}", c.size, query->size())));
      }
      // The query is prepared in the same way as the stored vectors. It must stay alive and
      // unchanged below, since the scorer only looks at it.
      std::vector<float> q = Preprocess(c.distance, std::move(*query));
      bool higher = HigherIsBetter(c.distance);
      // Exact scores at a cost of the numbers the query has: a product with
      // a 0 of the query is a zero, and adding a zero leaves a sum as it
      // was, so the sum over the query's other numbers, in their order, is
      // the whole sum to the bit (while every stored number is finite). A
      // summary's embedding has a few hundred numbers that are not 0.
      const Scorer score(c.distance, q, c.nonFinite == 0);
      // The best offset + limit hits by score, the earlier in id order
      // first among equals (the order a stable sort of every hit gives),
      // kept in a heap whose top is the one the next better hit replaces.
      const size_t keep = offset > SIZE_MAX - *limit ? SIZE_MAX : static_cast<size_t>(offset + *limit);
      // Points to the stored entry and copies nothing; the entry can't move or vanish while the
      // lock is held.
      struct hit {
        float score;
        size_t seq;
        const Collection::Entry* entry;
      };
      // "Better" takes the part of "less" in the heap functions, so the front of the heap is the
      // worst hit kept. With 0.9, 0.8 and 0.7 in a full heap of three, 0.7 is in front and a new
      // 0.85 takes its place.
      auto before = [higher](const hit& a, const hit& b) {
        if (a.score != b.score) return higher ? a.score > b.score : a.score < b.score;
        return a.seq < b.seq;
      };
      std::vector<hit> hits;
      size_t seq = 0;
      forMatching(c, *filter, std::nullopt, [&](const auto& entry) {
        float sc = score(c.vec(entry.second));
        // Hits exactly at the threshold stay. For distances where smaller is closer the test is
        // turned round, so the threshold is then an upper bound. Returning true goes on with the
        // next point.
        if (threshold && (higher ? sc < *threshold : sc > *threshold)) return true;
        // The counter rises in id order, so it settles ties between equal scores in favour of the
        // lower id.
        hit h{sc, seq++, &entry};
        if (hits.size() < keep) {
          hits.push_back(h);
          std::push_heap(hits.begin(), hits.end(), before);
        } else if (keep > 0 && before(h, hits.front())) {
          // Moves the worst hit to the end, where the new one overwrites it, and then restores the
          // heap, so the list never grows beyond keep.
          std::pop_heap(hits.begin(), hits.end(), before);
          hits.back() = h;
          std::push_heap(hits.begin(), hits.end(), before);
        }
        return true;
      });
      // Sorts by the same order the heap was built with, so the best hit comes first.
      std::sort_heap(hits.begin(), hits.end(), before);
      std::string out = "[";
      Writer w(out);
      // The first offset hits were kept only to be skipped. When there are no more hits than that,
      // the loop doesn't run and the answer is an empty list.
      for (size_t i = offset; i < hits.size(); ++i) {
        if (i > offset) out += ',';
        writeRecord(w, hits[i].entry->first, hits[i].entry->second, c.vec(hits[i].entry->second), *sel, *wv,
                    hits[i].score);
      }
      out += ']';
      return out;
    });
  });

  add(kScroll, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    // A scroll without a body is allowed and means the defaults: the first 10 points with their
    // payloads.
    Res<Value> body = core::TrimSpace(rec.Body).empty() ? Res<Value>(Value::NewMap()) : parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      auto limit = parseLimit(body->Find("limit"), 10);
      if (!limit) return std::unexpected(limit.error());
      std::optional<PointID> offset;
      if (const Value* o = body->Find("offset"); o && !o->IsNull()) {
        auto id = ParseID(*o);
        if (!id) return std::unexpected(id.error());
        offset = *id;
      }
      // Refused openly, as ignoring it would give the points in an order the client did not ask
      // for.
      if (const Value* ob = body->Find("order_by"); ob && !ob->IsNull()) {
        return std::unexpected(BadRequest("order_by is not supported by this stand-in"));
      }
      auto filter = ParseFilter(body->Find("filter") ? *body->Find("filter") : Value());
      if (!filter) return std::unexpected(filter.error());
      auto sel = ParsePayloadSelector(body->Find("with_payload"), true);
      if (!sel) return std::unexpected(sel.error());
      auto wv = parseWithVector(body->Find("with_vector"));
      if (!wv) return std::unexpected(wv.error());
      std::string out = "{\"points\":[";
      Writer w(out);
      uint64_t n = 0;
      std::optional<PointID> next;
      forMatching(c, *filter, offset, [&](const auto& entry) {
        // Reached only when one more matching point exists after a full page; its id starts the
        // next page. With points 1 to 5 and a limit of 2 the pages are 1, 2 (next 3), then 3, 4
        // (next 5), then 5 (next null). With 4 points the second page already says null.
        if (n == *limit) {
          next = entry.first;
          return false;
        }
        if (n > 0) out += ',';
        writeRecord(w, entry.first, entry.second, c.vec(entry.second), *sel, *wv, std::nullopt);
        ++n;
        return true;
      });
      out += "],\"next_page_offset\":";
      if (next) {
        w.Any(IDValue(*next));
      } else {
        out += "null";
      }
      out += '}';
      return out;
    });
  });

  add(kCount, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    Res<Value> body = core::TrimSpace(rec.Body).empty() ? Res<Value>(Value::NewMap()) : parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      auto filter = ParseFilter(body->Find("filter") ? *body->Find("filter") : Value());
      if (!filter) return std::unexpected(filter.error());
      size_t n = 0;
      // Walks the matching points and counts them, so the number is exact. A filter on one
      // document looks at that document's points only.
      forMatching(c, *filter, std::nullopt, [&n](const auto&) {
        ++n;
        return true;
      });
      return fmt::format("{{\"count\":{}}}", n);
    });
  });
}

// Points' payloads: set, overwrite, delete keys, clear.
void QdrantStandIn::payloadRoutes(RouteTable& table) {
  State& s = *s_;
  auto start = [] { return Clock::now(); };
  auto add = table.adder();

  // Set (merge) and overwrite payload share the selector handling.
  auto payloadWrite = [&s, start](bool overwrite) {
    return [&s, start, overwrite](const RecordedRequest& rec, httpserver::Request& r) {
      auto t0 = start();
      auto body = parseBody(rec);
      if (!body) return errReply(body.error(), 0.0);
      bool wait = queryFlag(rec, "wait", false);
      return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
        const Value* kv = body->Find("payload");
        if (!kv) return std::unexpected(FormatError("missing field `payload`"));
        if (!kv->IsObject()) return std::unexpected(FormatError("payload: invalid type, expected a map"));
        // A key would set the values below a path inside the payload. It is refused, because
        // ignoring it would write them at the top level.
        if (const Value* key = body->Find("key"); key && !key->IsNull()) {
          return std::unexpected(BadRequest("payload key paths are not supported by this stand-in"));
        }
        // Listed ids are changed one by one; a missing one stops the
        // operation with the earlier ones already changed.
        auto listed = parseIDList(body->Find("points"), "points");
        if (!listed) return std::unexpected(listed.error());
        std::vector<PointID> ids;
        if (*listed) {
          // The list is taken as given, with unknown ids in it. selectPoints would drop them, and
          // the missing one could not be reported below.
          ids = **listed;
        } else {
          // Without a list, selectPoints goes on to the filter, or fails when there is none
          // either. The ids are gathered before the first change, since a changed payload might no
          // longer match the filter.
          auto sel = selectPoints(c, *body, false);
          if (!sel) return std::unexpected(sel.error());
          ids = std::move(*sel);
        }
        uint64_t op = c.nextOp;
        for (const auto& id : ids) {
          auto it = c.points.find(id);
          if (it == c.points.end()) {
            // The failed operation uses up its number, because points changed before it may
            // already carry it as their version. The next write must not give the same one.
            ++c.nextOp;
            return std::unexpected(NotFound(fmt::format("No point with id {} found", IDText(id))));
          }
          // Must come before the payload changes, as unindex reads the old keys from it. The
          // iterator stays valid, since only the indexes are touched.
          c.unindex(id);
          if (overwrite) {
            it->second.payload = *kv;
          } else {
            // Keys not named in the request stay, and a null value removes its key. Overwriting
            // above drops all old keys instead.
            MergePayload(it->second.payload, *kv);
          }
          c.reindex(id);
          it->second.version = op;
        }
        return updateResult(c, wait);
      }, &rec);
    };
  };
  add(kSetPayload, payloadWrite(false));
  add(kOverwritePayload, payloadWrite(true));

  add(kDeletePayload, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    auto body = parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    bool wait = queryFlag(rec, "wait", false);
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      const Value* keys = body->Find("keys");
      if (!keys) return std::unexpected(FormatError("missing field `keys`"));
      if (!keys->IsArray()) return std::unexpected(FormatError("keys: invalid type, expected a sequence"));
      // All keys are checked before the first point is changed, so a wrong one leaves the payloads
      // as they were.
      for (const Value& k : keys->Items()) {
        if (!k.IsString()) return std::unexpected(FormatError("keys: invalid type, expected a string"));
      }
      // Here a missing id fails the request before any change, unlike in set and overwrite, where
      // the earlier points keep theirs.
      auto ids = selectPoints(c, *body, true);
      if (!ids) return std::unexpected(ids.error());
      uint64_t op = c.nextOp;
      for (const auto& id : *ids) {
        c.unindex(id);
        // The id is known to exist: the list was checked in full and a filter gives stored points
        // only, under the same lock. So the brackets find an entry and don't create one.
        auto& p = c.points[id];
        for (const Value& k : keys->Items()) DeletePayloadKey(p.payload, k.String());
        p.version = op;
        // Removing "doc_id" or "level" takes the point out of that index for good; with other keys
        // removed, it is entered again as before.
        c.reindex(id);
      }
      return updateResult(c, wait);
    }, &rec);
  });

  add(kClearPayload, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    auto body = parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    bool wait = queryFlag(rec, "wait", false);
    return s.withCollection(r.PathValue("name"), t0, [&](Collection& c) -> Res<std::string> {
      auto ids = selectPoints(c, *body, true);
      if (!ids) return std::unexpected(ids.error());
      for (const auto& id : *ids) {
        // Only unindex is needed here: the new payload is empty and has no keys under which the
        // point could be entered.
        c.unindex(id);
        c.points[id].payload = Value::NewMap();
        // The number is read before updateResult raises it, so the version equals the operation_id
        // in the answer.
        c.points[id].version = c.nextOp;
      }
      return updateResult(c, wait);
    }, &rec);
  });
}

// A collection's snapshots: create, list, download, delete, upload and
// recover from a file.
void QdrantStandIn::snapshotRoutes(RouteTable& table) {
  State& s = *s_;
  auto start = [] { return Clock::now(); };
  auto add = table.adder();

  add(kCreateSnapshot, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    std::string name = r.PathValue("name");
    // Waiting is the default for snapshots, while writes of points default to not waiting.
    bool wait = queryFlag(rec, "wait", true);
    std::lock_guard lock(s.mu);
    auto it = s.cols.find(name);
    if (it == s.cols.end()) return errReply(NotFound(collectionMissing(name)), seconds(t0));
    std::string file =
        fmt::format("{}-{}-{}.snapshot", name, s.opts.PeerID, utcStamp(core::Now(), "2006-01-02-15-04-05"));
    std::string dir = s.folder(name);
    if (auto err = platform::MkdirAll(dir, 0755))
      return errReply(ApiError{500, "Service internal error: " + err.message()}, seconds(t0));
    const std::string path = dir + "/" + file;
    core::Error err;
    if (!s.preparedFile.empty()) {
      (void)platform::Remove(path);
      // An older file of that name was removed just before, because a link can't be made over an
      // existing one. The link is made through the opened folder under the bare file name.
      auto folder = platform::Root::Open(dir);
      err = folder ? folder->Symlink(s.preparedFile, file) : folder.error();
    } else {
      err = writeSnapshotFile(path, encodeState(name, it->second), s.padding);
    }
    if (err) return errReply(ApiError{500, "Service internal error: " + err.message()}, seconds(t0));
    // The file is complete by now even without waiting; only the answer differs, with status 202
    // and no description.
    if (!wait) {
      std::string out = "{\"status\":\"accepted\",\"time\":";
      Writer w(out);
      rustFloat(w, seconds(t0), false);
      out += '}';
      return jsonReply(202, out);
    }
    // The description reads the file again for its size and checksum, so it tells what is on disk,
    // and for a link what the prepared file holds.
    return okReply(snapshotDescription(dir + "/" + file), t0);
  });

  add(kListSnapshots, [&s, start](const RecordedRequest&, httpserver::Request& r) {
    auto t0 = start();
    std::string name = r.PathValue("name");
    std::lock_guard lock(s.mu);
    if (!s.cols.count(name)) return errReply(NotFound(collectionMissing(name)), seconds(t0));
    std::vector<std::string> files;  // sorted, as the listing is
    for (const platform::DirEntry& e : platform::ReadDir(s.folder(name)).entries) {
      // The ending has 9 characters, so a file called just ".snapshot" is left out. Names ending
      // in ".snapshot.tmp" are left out too, which hides archives that are still being written.
      if (e.Name().size() > 9 && e.Name().ends_with(".snapshot")) files.push_back(s.folder(name) + "/" + e.Name());
    }
    std::string out = "[";
    for (size_t i = 0; i < files.size(); ++i) {
      if (i) out += ',';
      out += snapshotDescription(files[i]);
    }
    out += ']';
    return okReply(out, t0);
  });

  add(kDownloadSnapshot, [&s, start](const RecordedRequest&, httpserver::Request& r) {
    auto t0 = start();
    std::string name = r.PathValue("name");
    std::string snap = r.PathValue("snapshot");
    std::lock_guard lock(s.mu);
    if (!s.cols.count(name)) return errReply(NotFound(collectionMissing(name)), seconds(t0));
    const std::string path = s.folder(name) + "/" + snap;
    if (!safeName(snap) || !isRegularFile(path))
      return errReply(NotFound(fmt::format("Snapshot {} not found", snap)), seconds(t0));
    Reply out;
    out.Headers.Set("Content-Type", "application/octet-stream");
    // The answer names the file and doesn't load it, so a large snapshot is not held in memory by
    // this handler.
    out.BodyFile = path;
    return out;
  });

  add(kDeleteSnapshot, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    std::string name = r.PathValue("name");
    std::string snap = r.PathValue("snapshot");
    std::lock_guard lock(s.mu);
    if (!s.cols.count(name)) return errReply(NotFound(collectionMissing(name)), seconds(t0));
    // The name is tested first, so a name with a slash never reaches Remove. Any error of Remove
    // is reported as a missing snapshot.
    if (!safeName(snap) || platform::Remove(s.folder(name) + "/" + snap)) {
      return errReply(NotFound(fmt::format("Snapshot {} not found", snap)), seconds(t0));
    }
    if (!queryFlag(rec, "wait", true)) {
      return jsonReply(202, fmt::format("{{\"status\":\"accepted\",\"time\":{:.6f}}}", seconds(t0)));
    }
    return okReply("true", t0);
  });

  // The upload streams its file part into the snapshot folder while
  // hashing it; the collection is then recovered from that file.
  RecordedHandler upload = [&s, start](const RecordedRequest& rec, httpserver::ResponseWriter&,
                                       httpserver::Request& r) -> std::optional<Reply> {
    auto t0 = start();
    std::string name = r.PathValue("name");
    // The value is only checked against the known words; recovery is the same for all of them and
    // for none.
    std::string priority = queryValue(rec, "priority");
    if (!priority.empty() && priority != "no_sync" && priority != "snapshot" && priority != "replica") {
      return errReply(ApiError{400, fmt::format("Query deserialize error: unknown variant `{}`, expected one of "
                                                "`no_sync`, `snapshot`, `replica`",
                                                priority)},
                      0.0);
    }
    auto mt = net::ParseMediaType(rec.Headers.Get("Content-Type"));
    auto boundary = mt.params.find("boundary");
    // The parts can't be told apart without the boundary, so it is required along with the
    // multipart type. The iterator is followed only after this test.
    if (mt.err || !core::HasPrefix(mt.mediaType, "multipart/") || boundary == mt.params.end()) {
      return errReply(BadRequest("Content type must be multipart/form-data"), seconds(t0));
    }
    // The reader pulls the body from the request as it goes, which is why this route is added with
    // addStreaming.
    httpserver::MultipartReader mr([&r](std::span<char> out) { return r.Read(out); }, boundary->second);
    // Lies inside the snapshot folder, so that the finished file can be moved to its place by a
    // rename. A folder of its own keeps uploads that run at the same time apart.
    auto work = platform::MkdirTemp(s.snapDir, ".upload-*");
    if (!work) return errReply(ApiError{500, "Service internal error: " + work.error().message()}, seconds(t0));
    // Removes the working folder on each way out, the error returns included. After a successful
    // rename the file has already left it.
    struct Cleanup {
      std::string dir;
      ~Cleanup() { (void)platform::RemoveAll(dir); }
    } cleanup{*work};
    const std::string received = *work + "/upload.snapshot";
    std::optional<std::string> checksum;
    std::string fileName;
    for (;;) {
      auto part = mr.NextPart();
      if (!part) return errReply(BadRequest("Invalid multipart body: " + part.error().message()), seconds(t0));
      if (!*part) break;
      // Other form fields are skipped. If several parts are called "snapshot", the last counts:
      // the file is cut to zero on opening, and the checksum and name are overwritten.
      if ((*part)->FormName != "snapshot") continue;
      auto out = platform::OpenFile(received, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!out) return errReply(ApiError{500, "Service internal error: " + out.error().message()}, seconds(t0));
      core::Sha256Hasher hash;
      auto n = mr.CopyPart([&](std::string_view piece) {
        // Hashing the pieces as they pass saves reading the whole file a second time for the
        // checksum.
        hash.Write(piece);
        return out->Write(piece);
      });
      // Closed before the result of the copy is looked at, so the file is not left open on an
      // error. A failed close means that data may be missing, so it fails the upload as well.
      core::Error closed = out->Close();
      if (!n) return errReply(BadRequest("Invalid multipart body: " + n.error().message()), seconds(t0));
      if (closed) return errReply(ApiError{500, "Service internal error: " + closed.message()}, seconds(t0));
      checksum = hash.SumHex();
      fileName = (*part)->FileName;
    }
    if (!checksum) return errReply(BadRequest("Snapshot file is missing from the multipart body"), seconds(t0));
    // Taken only now that the body is on disk, so a slow upload does not stop other requests.
    std::lock_guard lock(s.mu);
    auto done = recoverInto(s.cols, name, received, queryValue(rec, "checksum"), *checksum);
    if (!done) return errReply(done.error(), seconds(t0));
    // Marked as a whole change: the request's body has been read as a stream, so the receiver gets
    // the new contents through the save function.
    s.changedLocked(rec, name, true);
    // The client's file name is used only if it is a single segment; otherwise, or when it sent
    // none, a name is built from the collection and the peer id.
    if (!safeName(fileName)) fileName = fmt::format("{}-{}-uploaded.snapshot", name, s.opts.PeerID);
    // The collection has been recovered by now, so failing to keep the uploaded file does not fail
    // the request. The file then goes with the working folder.
    if (platform::MkdirAll(s.folder(name), 0755).ok())
      (void)platform::Rename(received, s.folder(name) + "/" + fileName);
    return okReply(*done, t0);
  };

  add(kRecoverSnapshot, [&s, start](const RecordedRequest& rec, httpserver::Request& r) {
    auto t0 = start();
    std::string name = r.PathValue("name");
    auto body = parseBody(rec);
    if (!body) return errReply(body.error(), 0.0);
    const Value* loc = body->Find("location");
    if (!loc || !loc->IsString()) return errReply(FormatError("missing field `location`"), 0.0);
    std::string location = loc->String();
    if (!core::HasPrefix(location, "file://")) {
      return errReply(BadRequest("only file:// locations are supported by this stand-in"), seconds(t0));
    }
    std::string path = location.substr(7);
    if (!isRegularFile(path))
      return errReply(NotFound(fmt::format("Snapshot file {} does not exist", path)), seconds(t0));
    std::string checksum;
    // A checksum that is missing or not a text means that none is compared.
    if (const Value* c = body->Find("checksum"); c && c->IsString()) checksum = c->String();
    std::lock_guard lock(s.mu);
    // The file is hashed only when there is something to compare it with, as that reads it from
    // start to end.
    auto done = recoverInto(s.cols, name, path, checksum, checksum.empty() ? "" : fileSHA256Hex(path));
    if (!done) return errReply(done.error(), seconds(t0));
    s.changedLocked(rec, name, true);
    return okReply(*done, t0);
  });
  // Added last, after the routes that work from the recorded body.
  table.addStreaming(kUploadSnapshot, std::move(upload));
}

// Registers every group's routes: each asks for the API key when one is set,
// and all but the service's own wait while stored collections load.
core::Error QdrantStandIn::routes() {
  RouteTable table;
  serviceRoutes(table);
  collectionRoutes(table);
  pointRoutes(table);
  queryRoutes(table);
  payloadRoutes(table);
  snapshotRoutes(table);
  for (RouteTable::Entry& e : table.entries) {
    const std::string_view r = e.route;
    // These four are compared by the text of their route, so a new service route that must answer
    // during loading has to be named here as well.
    const bool always = r == kRoot || r == "GET /healthz" || r == "GET /livez" || r == kReadyz;
    RecordedHandler h = always ? std::move(e.handler) : holdWhileLoading(std::move(e.handler));
    // The key check goes outside the waiting, so a request without the API key is turned away at
    // once and does not hang until the load is over. The first route that can't be registered ends
    // the start with its error.
    if (auto err = handle(e.route, requireAPIKey(std::move(h)), e.streamBody)) return err;
  }
  return {};
}

// While stored collections load (Options::LoadKey), a request without the
// loader's key waits until they are in, or until its client leaves.
RecordedHandler QdrantStandIn::holdWhileLoading(RecordedHandler h) const {
  // Without a load key nothing ever has to wait, so the handler is returned as it is and requests
  // pay nothing.
  if (s_->opts.LoadKey.empty()) return h;
  return [&s = *s_, h = std::move(h)](const RecordedRequest& rec, httpserver::ResponseWriter& w,
                                      httpserver::Request& r) -> std::optional<Reply> {
    // The loader's own requests pass at once; if they waited too, the load could never finish. The
    // flag is tested without the lock first, so that requests after the load don't take loadMu.
    if (s.loading && rec.Headers.Get(kLoadKeyHeader) != s.opts.LoadKey) {
      if (s.opts.OnHeldWhileLoading) s.opts.OnHeldWhileLoading(rec);
      // Registered before the lock is taken: the callback takes it, and
      // runs at once when the client has already left.
      core::DoneRegistration left = r.Context().OnDone([&s] {
        // Taking the lock before the wake-up serves the same end as in Loaded: a request between
        // its test and its sleep can't miss it.
        std::lock_guard lock(s.loadMu);
        s.loadedCv.notify_all();
      });
      // Declared after the registration and so released before it ends, which leaves loadMu free
      // for a callback at that moment. Both are gone before the handler runs below.
      std::unique_lock lock(s.loadMu);
      s.loadedCv.wait(lock, [&] { return !s.loading || r.Context().Done(); });
      // Still loading after the wait means that the client has left. If the load finished at the
      // same moment, the request is carried out as usual.
      if (s.loading) return QdrantError(503, "Service is loading its collections", 0.0);
    }
    return h(rec, w, r);
  };
}

// With Options::APIKey set, a request without that key (the "api-key"
// header, or "Authorization: Bearer <key>") is answered 401 as Qdrant does.
RecordedHandler QdrantStandIn::requireAPIKey(RecordedHandler h) const {
  // Copied when the routes are registered, so the handler needs nothing from the state to check a
  // request.
  const std::string key = s_->opts.APIKey;
  if (key.empty()) return h;
  return [key, h = std::move(h)](const RecordedRequest& rec, httpserver::ResponseWriter& w,
                                 httpserver::Request& r) -> std::optional<Reply> {
    // Either header is enough, and the comparison is exact: "Bearer" must be written with a
    // capital and followed by one space.
    if (rec.Headers.Get("api-key") == key || rec.Headers.Get("Authorization") == "Bearer " + key) return h(rec, w, r);
    Reply reply;
    reply.Status = 401;
    reply.Headers.Set("Content-Type", "text/plain; charset=utf-8");
    // A plain text, not the JSON error shape of the other failures, so clients must not try to
    // parse the body of a 401.
    reply.Body = "Must provide an API key or an Authorization bearer token";
    return reply;
  };
}

}  // namespace vemo::demo
