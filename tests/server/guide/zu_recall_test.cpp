// The form of a noticed line as a point (id, embedded text, payload, and
// reading payloads back), and the vector-store recall over the stand-ins:
// listing by kind, forgetting one kind or the whole level, removing one
// line, and the refusal of the look-up by meaning.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/crypto.h"
#include "internal/core/json_value.h"
#include "internal/server/guide/zu_recall.h"
#include "tests/server/guide/learn_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;

TEST(ZUEventPoint, IdTextAndPayload) {
  ZUEvent e{"ignored", core::Unix(1'772'877'600, 5), "question", "Where are my notes?", "guided"};
  const std::string id = zuEventPointID(e);
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-' : ((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) << id;
  }
  ZUEvent same = e;
  same.ID = "other";
  EXPECT_EQ(zuEventPointID(same), id);  // the line's own id is not part of it
  ZUEvent later = e;
  later.At = core::Unix(1'772'877'600, 6);
  EXPECT_NE(zuEventPointID(later), id);
  ZUEvent otherZone = e;
  otherZone.At = e.At.In(core::Location::Fixed("X", 3600));
  EXPECT_EQ(zuEventPointID(otherZone), id);  // the instant counts, not its zone
  // The digest is over kind, what, detail and the time, NUL-separated.
  const std::string hex = core::SHA256Hex(std::string("question\0Where are my notes?\0guided\0", 36) +
                                          "2026-03-07T10:00:00.000000005Z");
  EXPECT_EQ(id, hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
                    hex.substr(20, 12));

  EXPECT_EQ(zuEventText(e), "Questions you asked: Where are my notes? (guided)");
  ZUEvent bare{"abc", core::Unix(1'772'877'600, 0), "tour", "Step one", ""};
  EXPECT_EQ(zuEventText(bare), "tour: Step one");
  store::PayloadMap p = zuEventPayload(bare);
  EXPECT_EQ(p.size(), 7u);
  EXPECT_EQ(p["doc_id"].String(), "zu-event-abc");
  EXPECT_EQ(p["zu_detail"].String(), "");
  EXPECT_EQ(p["zu_at"].String(), "2026-03-07T10:00:00Z");
  EXPECT_EQ(zuEventTime(core::Unix(1'772'877'600, 120'000'000)), "2026-03-07T10:00:00.12Z");
}

TEST(ZUEventPoint, PayloadsReadBack) {
  auto payload = [](Value kind, Value text, Value at, Value doc = Value("zu-event-x"), Value detail = Value("d")) {
    return store::PayloadMap{{"zu_kind", kind}, {"text", text}, {"zu_at", at}, {"doc_id", doc}, {"zu_detail", detail}};
  };
  std::vector<store::PayloadMap> in = {
      payload("filing", "Old", "2026-03-01T10:00:00Z", "zu-event-1"),
      payload("filing", "Same time, first", "2026-03-05T10:00:00+01:00", "zu-event-2"),
      payload("screen", "Settings", "2026-03-09T10:00:00.5Z", "zu-event-3"),
      payload("filing", "Same time, second", "2026-03-05T09:00:00Z", "4", Value(7)),
      payload("filing", "", "2026-03-05T10:00:00Z"),
      payload("", "No kind", "2026-03-05T10:00:00Z"),
      payload(Value(3), "Kind not text", "2026-03-05T10:00:00Z"),
      payload("filing", "Bad time", "yesterday"),
      payload("filing", Value(1), "2026-03-05T10:00:00Z"),
  };
  std::vector<ZUEvent> filing = zuEventsFromPayloads(in, "filing");
  std::vector<std::string> got;
  for (const ZUEvent& e : filing) got.push_back(e.ID + "|" + e.What + "|" + e.Detail);
  EXPECT_EQ(got, (std::vector<std::string>{"2|Same time, first|d", "4|Same time, second|", "1|Old|d"}));
  std::vector<ZUEvent> all = zuEventsFromPayloads(in, "");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].What, "Settings");
  EXPECT_TRUE(zuEventsFromPayloads(in, "fil").empty());
}

// The bounded reading must give exactly what sorting every line and cutting
// each kind to its newest would: many equal instants, lines in no order,
// kinds of the table cut, another kind kept whole, unreadable lines neither
// kept nor counted.
TEST(ZUEventPoint, NewestByKindMatchesTheWholeSortCut) {
  std::vector<store::PayloadMap> in;
  uint32_t r = 12345;
  for (int i = 0; i < 700; ++i) {
    r = r * 1103515245u + 12345u;
    const char* kind = (r >> 8) % 3 == 0 ? "screen" : (r >> 8) % 3 == 1 ? "question" : "tour";
    ZUEvent e{"id" + std::to_string(i), core::Unix(1'772'000'000 + static_cast<int64_t>((r >> 12) % 40), 0), kind,
              "Line " + std::to_string(i), ""};
    in.push_back(zuEventPayload(e));
  }
  in.push_back(store::PayloadMap{{"zu_kind", Value("screen")}, {"text", Value("x")}, {"zu_at", Value("later")}});
  in.push_back(
      store::PayloadMap{{"zu_kind", Value("screen")}, {"text", Value("")}, {"zu_at", Value("2026-03-05T10:00:00Z")}});
  for (size_t keep : {size_t{0}, size_t{1}, size_t{7}, size_t{50}, size_t{1000}}) {
    zuNewestByKind newest(keep);
    for (const store::PayloadMap& p : in) newest.Offer(p);
    zuLinesByKind got = std::move(newest).Done();
    for (const char* kind : {"screen", "question", "tour"}) {
      std::vector<ZUEvent> want = zuEventsFromPayloads(in, kind);
      EXPECT_EQ(got.Count[kind], static_cast<int64_t>(want.size())) << kind;
      const bool cut = zuNoticeKindByName(kind) != nullptr;
      if (cut && want.size() > keep) want.resize(keep);
      EXPECT_EQ(got.Lines[kind], want) << kind << " keep " << keep;
    }
    EXPECT_EQ(got.Count.size(), 3u);
  }
}

TEST(ZUStoreRecall, ListForgetRemoveOverTheStore) {
  LearnHarness l;
  l.recording(true);
  for (const char* what : {"Settings", "Knowledge base"}) ASSERT_OK(l.notice("screen", what));
  for (const char* what : {"Research", "Reading"}) ASSERT_OK(l.notice("filing", what, "1 source, filed"));
  auto recall = l.srv().zuRecalls();
  auto filing = recall->List("filing");
  ASSERT_OK(filing);
  ASSERT_EQ(filing->size(), 2u);
  EXPECT_EQ((*filing)[0].What, "Reading");
  EXPECT_EQ((*filing)[1].What, "Research");
  EXPECT_EQ(recall->List("")->size(), 4u);
  auto newest = recall->Newest(1);
  ASSERT_OK(newest);
  ASSERT_EQ(newest->Lines["filing"].size(), 1u);
  EXPECT_EQ(newest->Lines["filing"][0].What, "Reading");
  EXPECT_EQ(newest->Lines["filing"][0].ID, (*filing)[0].ID);
  EXPECT_EQ(newest->Count["filing"], 2);
  EXPECT_EQ(newest->Count["screen"], 2);

  EXPECT_ERR(recall->Nearest(core::Context::Background(), "Research", 3));

  ASSERT_OK(recall->Remove((*filing)[0].ID));
  EXPECT_EQ(recall->List("filing")->size(), 1u);
  ASSERT_OK(recall->Forget("screen"));
  EXPECT_EQ(recall->List("screen")->size(), 0u);
  EXPECT_EQ(recall->List("filing")->size(), 1u);
  // A payload the guide cannot read is listed by no one but still forgotten
  // with its level.
  store::Client st(l.h.qdrant->URL(), "vemo");
  std::vector<store::Point> odd = {{"00000000-0000-0000-0000-0000000000aa", std::vector<float>(kLearnDim, 0.3f),
                                    store::PayloadMap{{"level", Value("zu_event")}, {"zu_kind", Value("screen")},
                                                      {"text", Value("x")}, {"zu_at", Value("not a time")}}}};
  ASSERT_OK(st.Upsert(odd));
  EXPECT_EQ(recall->List("")->size(), 1u);
  ASSERT_OK(recall->Forget(""));
  EXPECT_TRUE(l.points().empty());
}

}  // namespace
}  // namespace vemo::server::testing
