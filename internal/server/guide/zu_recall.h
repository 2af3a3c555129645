// The lines the guide notices (ZUEvent) and where they are kept: the table
// of notice kinds, the zuRecall interface, its vector-store implementation
// (each line one point of the level "zu_event", embedded by the local model)
// and the stand-by that refuses everything with one reason when the system
// has no vector store or no local model. Server::zuRecalls chooses one per
// server run.
//
// Also the exact form of a line as a point: its id (zuEventPointID), the
// text that is embedded and its payload, and the reading back of payloads.
//
// Thread-safety: the functions are pure; both implementations hold only
// their clients and may be used by any number of threads at once (the
// vector store orders the writes).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/time.h"
#include "internal/store/point.h"

namespace vemo::llm {
class Client;
}
namespace vemo::store {
class Client;
}

namespace vemo::server {

// One kind of line the guide notices, with the label and the sentence the
// learned view shows for it.
struct zuNoticeKind {
  std::string_view Kind;
  std::string_view Label;
  std::string_view Means;
};

// The notice kinds in the order of the learned view.
const std::vector<zuNoticeKind>& zuNoticeKinds();
// The row of a kind (exact match), or null. The index is built with the
// message table, before any request is served.
const zuNoticeKind* zuNoticeKindByName(std::string_view kind);

// Limits of a noticed line, in code points after trimming.
inline constexpr size_t zuNoticeMaxWhat = 300;
inline constexpr size_t zuNoticeMaxDetail = 120;

// One noticed line.
struct ZUEvent {
  std::string ID;
  core::Time At;
  std::string Kind;
  std::string What;
  std::string Detail;
  friend bool operator==(const ZUEvent&, const ZUEvent&) = default;
};

// The level of the noticed lines' points and the prefix of their doc_id.
inline constexpr std::string_view zuEventLevel = "zu_event";
inline constexpr std::string_view zuEventDocPrefix = "zu-event-";

// The time as a line's payload writes it: UTC, RFC 3339, the fraction of
// the second without trailing zeros (none when zero), zone "Z".
std::string zuEventTime(const core::Time& t);
// The first 16 bytes of SHA-256 over kind, what, detail and zuEventTime(at),
// each after the first preceded by a NUL byte, as 8-4-4-4-12 lower-case hex.
// No version or variant bits are set; the event's own id is not part of it.
std::string zuEventPointID(const ZUEvent& e);
// "<label>: <what> (<detail>)", or "<label>: <what>" without a detail; the
// label is the kind itself for a kind the table does not have.
std::string zuEventText(const ZUEvent& e);
// The seven payload keys of the line's point, all texts.
store::PayloadMap zuEventPayload(const ZUEvent& e);
// The lines of kind (all kinds when empty) among payloads, newest first
// (a stable sort: equal times keep the given order). Payloads without a
// kind, a text or a readable time are left out.
std::vector<ZUEvent> zuEventsFromPayloads(const std::vector<store::PayloadMap>& payloads, std::string_view kind);
// The payload keys a line is read back from.
const std::vector<std::string>& zuEventPayloadKeys();

// The newest lines of each kind with the number of lines of each kind: what
// the learned view shows.
struct zuLinesByKind {
  // Per kind, newest first (equal times in the order read).
  std::map<std::string, std::vector<ZUEvent>, std::less<>> Lines;
  // Per kind, every readable line, also those beyond the ones kept.
  std::map<std::string, int64_t, std::less<>> Count;
};

// Collects zuLinesByKind from payloads offered one at a time, keeping at
// most `keep` lines of each kind of the notice table (the newest) and every
// line of a kind the table does not have. A line that is not among the
// newest is skipped before its texts are copied, so reading n lines costs
// O(n log keep) and holds only what is kept. Payloads without a kind, a
// text or a readable time are left out, as zuEventsFromPayloads does.
class zuNewestByKind {
 public:
  explicit zuNewestByKind(size_t keep) : keep_(keep) {}
  void Offer(const store::PayloadMap& p);
  zuLinesByKind Done() &&;

 private:
  struct held {
    ZUEvent e;
    uint64_t seq;
  };
  struct kindLines {
    int64_t count = 0;
    bool bounded = false;
    std::vector<held> lines;  // a heap with the oldest kept line on top while bounded
  };
  size_t keep_;
  uint64_t seq_ = 0;
  std::map<std::string, kindLines, std::less<>> kinds_;
};

// Where noticed lines are kept.
class zuRecall {
 public:
  virtual ~zuRecall() = default;
  // Keeps the line under its own id (replacing a point with that id).
  virtual core::Error Add(const core::Context& ctx, const ZUEvent& e) const = 0;
  // Forgets every line of kind; an empty kind forgets every line.
  virtual core::Error Forget(std::string_view kind) const = 0;
  // Every line of kind (all when empty), newest first.
  virtual core::Result<std::vector<ZUEvent>> List(std::string_view kind) const = 0;
  // The newest `keep` lines of each kind of the notice table, every line of
  // any other kind, and the number of lines of each kind (zuNewestByKind).
  virtual core::Result<zuLinesByKind> Newest(size_t keep) const = 0;
  // The lines nearest in meaning to text. Nothing in the guide looks lines
  // up by meaning; both implementations refuse.
  virtual core::Result<std::vector<ZUEvent>> Nearest(const core::Context& ctx, std::string_view text,
                                                     int count) const = 0;
  // Removes the line with this id.
  virtual core::Error Remove(std::string_view id) const = 0;
};

// The lines as points of the one collection.
class zuStoreRecall final : public zuRecall {
 public:
  zuStoreRecall(std::shared_ptr<llm::Client> llm, std::shared_ptr<store::Client> store)
      : llm_(std::move(llm)), store_(std::move(store)) {}
  // Embeds zuEventText within ctx ("ZU could not keep that: <cause>") and
  // writes the point, waiting for the write (store errors unchanged).
  core::Error Add(const core::Context& ctx, const ZUEvent& e) const override;
  core::Error Forget(std::string_view kind) const override;
  core::Result<std::vector<ZUEvent>> List(std::string_view kind) const override;
  // Both read the lines a page at a time, only the keys a line needs.
  core::Result<zuLinesByKind> Newest(size_t keep) const override;
  core::Result<std::vector<ZUEvent>> Nearest(const core::Context& ctx, std::string_view text,
                                             int count) const override;
  core::Error Remove(std::string_view id) const override;

 private:
  std::shared_ptr<llm::Client> llm_;
  std::shared_ptr<store::Client> store_;
};

// Refuses every operation with why as the error's whole text.
class zuNoRecall final : public zuRecall {
 public:
  explicit zuNoRecall(std::string why) : why_(std::move(why)) {}
  core::Error Add(const core::Context&, const ZUEvent&) const override { return refuse(); }
  core::Error Forget(std::string_view) const override { return refuse(); }
  core::Result<std::vector<ZUEvent>> List(std::string_view) const override { return std::unexpected(refuse()); }
  core::Result<zuLinesByKind> Newest(size_t) const override { return std::unexpected(refuse()); }
  core::Result<std::vector<ZUEvent>> Nearest(const core::Context&, std::string_view, int) const override {
    return std::unexpected(refuse());
  }
  core::Error Remove(std::string_view) const override { return refuse(); }
  const std::string& Why() const { return why_; }

 private:
  core::Error refuse() const { return core::NewError(why_); }
  std::string why_;
};

// The two reasons of the stand-by.
inline constexpr std::string_view zuNoStoreReason = "ZU has no store on this computer to keep what it notices in";
inline constexpr std::string_view zuNoModelReason =
    "ZU needs the local model to keep what it notices, and it is not available";
// The refusal of Nearest.
inline constexpr std::string_view zuNoNearest =
    "ZU does not look up what it noticed by meaning; it lists the lines by kind instead";

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUEvent> {
  static constexpr std::string_view Name = "ZUEvent";
  static auto Fields() {
    using T = server::ZUEvent;
    return std::tuple{Field("id", &T::ID), Field("at", &T::At), Field("kind", &T::Kind), Field("what", &T::What),
                      Field("detail", &T::Detail, OmitEmpty)};
  }
};
}  // namespace vemo::core::json
