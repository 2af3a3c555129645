#include "internal/indexer/concepts.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/core/json.h"
#include "internal/indexer/concepts_json.h"
#include "tests/indexer/concepts_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::indexer {
namespace {

using testing::Library;
using testing::StepFiles;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(ConceptHelpers, DecodeNameReply) {
  struct Case {
    const char* name;
    const char* reply;
    const char* title;
    const char* summary;
    const char* err;
  } cases[] = {
      {"plain", R"({"title":"Tax law","summary":"About taxes."})", "Tax law", "About taxes.", nullptr},
      {"spaces trimmed", " \n{\"title\":\"  A  \",\"summary\":\" B \"}\t", "A", "B", nullptr},
      {"keys by case, others ignored", R"({"TITLE":"A","Summary":"B","x":1})", "A", "B", nullptr},
      {"trailing text", R"({"title":"A","summary":"B"} more)", nullptr, nullptr, "invalid JSON"},
      {"not JSON", "Sure! Here is", nullptr, nullptr, "invalid JSON"},
      {"wrong type", R"({"title":3,"summary":"B"})", nullptr, nullptr, "invalid JSON"},
      {"array", R"(["A","B"])", nullptr, nullptr, "invalid JSON"},
      {"empty summary", R"({"title":"A","summary":"  "})", nullptr, nullptr, "an empty title or summary"},
      {"null", "null", nullptr, nullptr, "an empty title or summary"},
  };
  for (const Case& c : cases) {
    auto got = decodeConceptNameReply(c.reply);
    // A null err marks a row that must decode; otherwise the whole message has to match. The JSON
    // text null is no syntax or type error: it decodes to empty fields, so it gets the empty-title
    // message, while a number as title counts as invalid JSON.
    if (c.err) {
      ASSERT_ERR(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->Title, c.title) << c.name;
    EXPECT_EQ(got->Summary, c.summary) << c.name;
  }
}

TEST(ConceptHelpers, IDsAndTagGroups) {
  // Both calls get the same arguments, so a difference between a and b can only come from
  // something conceptID adds itself. The pattern below checks the grouping 8-4-4-4-12 and
  // lower-case hex digits, not any version bits.
  const std::string a = conceptID("Tax law", 3), b = conceptID("Tax law", 3);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b) << "the time makes each id new";

  // The input is unordered on both levels: groups come out by concept id and point ids are sorted
  // inside each group. Group c has no points and must still come out, since dropping it would lose
  // a concept that exists.
  auto groups = sortedConceptTagGroups({{"b", {"z", "a", "m"}}, {"a", {"y", "x"}}, {"c", {}}});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (ConceptTagGroup{"a", {"x", "y"}}));
  EXPECT_EQ(groups[1], (ConceptTagGroup{"b", {"a", "m", "z"}}));
  EXPECT_EQ(groups[2], (ConceptTagGroup{"c", {}}));
  // An empty group has to be encoded as [] rather than null or a left-out key, and the keys keep a
  // fixed order, so the text is compared as a whole.
  auto json = core::json::Marshal(groups);
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"([{"concept_id":"a","point_ids":["x","y"]},{"concept_id":"b","point_ids":["a","m","z"]},)"
                   R"({"concept_id":"c","point_ids":[]}])");
}

TEST(ConceptRebuild, SwapsInTheNewLayer) {
  Library lib;
  ASSERT_OK(lib.Start());
  // StepFiles keeps the content of what was written. That is how the marker can be examined
  // further down, although the rebuild has already removed it from the folder by then.
  StepFiles files;
  const persist::fileOps ops = files.Ops();
  ASSERT_OK(rebuildConceptsWithOps(lib.ix, core::Context::Background(), ops));

  // Four themes of 75 passages each, at level "concept".
  auto active = lib.Level("concept");
  ASSERT_EQ(active.size(), 4u);
  std::set<std::string> buildIDs;
  std::map<std::string, std::string> want;  // leaf → theme
  for (const auto& [id, p] : active) {
    const auto& pl = p.Payload;
    EXPECT_EQ(pl.at("cid").String(), id);
    EXPECT_TRUE(pl.at("title").String().starts_with("concept: Theme ")) << pl.at("title").String();
    EXPECT_EQ(pl.at("doc_id").String(), "concept-" + id);
    EXPECT_EQ(pl.at("section_path").String(), "(concept)");
    EXPECT_EQ(pl.at("chunk_count").Int64(), 75);
    EXPECT_EQ(pl.at("member_point_ids").Items().size(), 75u);
    EXPECT_EQ(pl.at("date").String().size(), 10u);
    buildIDs.insert(pl.at("concept_build_id").String());
    // Builds the expected leaf tags from the concepts' own member lists. Comparing them with the
    // stored tags as whole maps checks both directions: 4 themes of 75 members must account for
    // all 300 leaves, and each leaf must point back to the theme that lists it.
    for (const auto& m : pl.at("member_point_ids").Items()) want[m.String()] = id;
  }
  // One id ties the run together: the new concepts share it, and the state file and the marker are
  // compared with it below.
  EXPECT_EQ(buildIDs.size(), 1u);
  EXPECT_EQ(lib.LeafTags("concept_id"), want);
  // The tag under the temporary key has to be emptied once the real concept_id is in place.
  for (const auto& [_, v] : lib.LeafTags("concept_id_next")) EXPECT_EQ(v, "");
  EXPECT_EQ(lib.Level("concept_retired").size(), 3u) << "the old points stay, retired";
  EXPECT_TRUE(lib.Level("concept_staging").empty());

  // concepts.json is the new state; nothing else is left.
  core::json::Value state;
  ASSERT_OK(core::json::Unmarshal(lib.Read("concepts.json"), state));
  EXPECT_EQ(state.Find("build_id")->String(), *buildIDs.begin());
  EXPECT_EQ(state.Find("concepts")->Int64(), 4);
  EXPECT_EQ(state.Find("leaf_count")->Int64(), 300);
  EXPECT_TRUE(lib.Read("concepts.json").starts_with("{\n  \"at\": \""));
  EXPECT_FALSE(lib.Exists("concepts.json.next"));
  EXPECT_FALSE(lib.Exists("concepts.json.unhealthy"));

  // The marker that guarded the swap: both layers, fixed names, 0600.
  const std::string markerPath = lib.Path("concepts.json.unhealthy");
  ASSERT_TRUE(files.Written.count(markerPath));
  const std::string& raw = files.Written[markerPath];
  EXPECT_TRUE(raw.starts_with("{\n  \"schema_version\": 1,\n  \"state\": \"pending\",\n  \"build_id\": ")) << raw;
  ConceptSwapMarker marker;
  // Refusing unknown fields makes this fail when the written marker has a key that
  // ConceptSwapMarker lacks, so the writer and the reader cannot drift apart unnoticed.
  ASSERT_OK(core::json::Unmarshal(raw, marker, {.DisallowUnknownFields = true}));
  EXPECT_OK(validateConceptSwapMarker(marker));
  EXPECT_EQ(marker.BuildID, *buildIDs.begin());
  EXPECT_EQ(marker.NewConcepts.size(), 4u);
  EXPECT_EQ(marker.OldConcepts.size(), 3u);
  EXPECT_EQ(marker.OldTags, lib.oldTags) << "old concept 2 has no group";
  EXPECT_TRUE(marker.OldStateExists);
  // Both sides are parsed before they are compared, because embedding the old state in the marker
  // indents it anew. The bytes may differ while the values have to be equal.
  core::json::Value oldState, recorded;
  ASSERT_OK(core::json::Unmarshal(lib.oldState, oldState));
  ASSERT_OK(core::json::Unmarshal(marker.OldState.Bytes, recorded));
  EXPECT_EQ(recorded, oldState) << "embedded as JSON, not as text";
  EXPECT_TRUE(contains(raw, "\"old_state\": {\n    \"at\"")) << raw;

  // Progress lines.
  ASSERT_GE(lib.lines.size(), 7u);
  EXPECT_EQ(lib.lines[0], "clustering 300 chunks into 4 concepts…");
  EXPECT_EQ(lib.lines[1], "prepared 4 new concepts; current concept layer remains active");
  // The digit is left open because the test does not fix which theme is handled first; the count
  // of 75 holds for all four.
  EXPECT_TRUE(std::regex_match(lib.lines[2], std::regex("concept: Theme \\d \\(75 chunks\\)"))) << lib.lines[2];
  EXPECT_EQ(lib.lines.back(), "concept layer rebuilt: 4 concepts");

  // The model saw six representatives of a cluster with the naming prompt.
  auto calls = lib.ollama->GenerateCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].System,
            "You name and summarize a cluster of related passages. Reply JSON: "
            "{\"title\":\"<3-6 words>\",\"summary\":\"<4-6 sentences>\"}");
  EXPECT_EQ(calls[0].Format, "json");
  EXPECT_TRUE(calls[0].Prompt.starts_with("Representative passages of one cluster:\n\n- passage ")) << calls[0].Prompt;
  size_t reps = 0;
  // Each representative follows a blank line and a dash, the first one right after the heading, so
  // the number of separators equals the number of passages. The ++at steps past the start of the
  // last match; without it, find would return the same place forever.
  for (size_t at = 0; (at = calls[0].Prompt.find("\n\n- ", at)) != std::string::npos; ++at) ++reps;
  EXPECT_EQ(reps, 6u);

  // A second rebuild first deletes the retired points of the first.
  ASSERT_OK(lib.ix.RebuildConcepts(core::Context::Background()));
  // The first rebuild left 3 retired points and 4 active ones. After the second, exactly those 4
  // are retired: a count of 7 would mean that the older 3 had not been deleted.
  auto retired = lib.Level("concept_retired");
  EXPECT_EQ(retired.size(), 4u);
  for (const auto& [id, _] : active) EXPECT_TRUE(retired.count(id)) << id;
}

TEST(ConceptRebuild, FirstLayerWithoutPreviousState) {
  Library lib;
  // 4 themes of 50 passages make 200, the smallest library that is accepted; 199 is refused in
  // another test.
  ASSERT_OK(lib.Start(4, 50, /*previous=*/false));
  StepFiles files;
  ASSERT_OK(rebuildConceptsWithOps(lib.ix, core::Context::Background(), files.Ops()));
  EXPECT_EQ(lib.Level("concept").size(), 4u) << "200 passages give k = 4";
  const std::string raw = files.Written[lib.Path("concepts.json.unhealthy")];
  EXPECT_TRUE(contains(raw, "\"old_concepts\": [],\n  \"old_tags\": [],\n  \"old_state_exists\": false\n}")) << raw;
  // The closing quote and colon in the pattern matter: without them it would also match
  // old_state_exists. With no previous state the key is left out altogether, while the two lists
  // are written as empty arrays.
  EXPECT_FALSE(contains(raw, "old_state\":"));
  EXPECT_TRUE(lib.Exists("concepts.json"));
}

TEST(ConceptRebuild, SmallClustersGetNoTheme) {
  // 205 passages, k = 4, first centres at passages 0, 51, 102 and 153:
  // three large groups and five passages of a fourth direction at 153 … 157,
  // the rest of the tail along the first group's axis.
  Library lib;
  ASSERT_OK(lib.Start(1, 205, /*previous=*/false, [](size_t i) -> size_t {
    if (i < 51) return 0;
    if (i < 102) return 1;
    if (i < 153) return 2;
    return i < 158 ? 3 : 0;
  }));
  ASSERT_OK(lib.ix.RebuildConcepts(core::Context::Background()));
  auto active = lib.Level("concept");
  ASSERT_EQ(active.size(), 3u);
  std::multiset<int64_t> sizes;
  for (const auto& [_, p] : active) sizes.insert(p.Payload.at("chunk_count").Int64());
  // Passages 0 to 50 and 158 to 204 share a direction, 51 + 47 = 98. The next two directions have
  // 51 each, and the five from 153 to 157 form the cluster that is dropped, which leaves three
  // concepts out of k = 4.
  EXPECT_EQ(sizes, (std::multiset<int64_t>{51, 51, 98}));
  auto tags = lib.LeafTags("concept_id");
  for (size_t i = 153; i < 158; ++i) EXPECT_EQ(tags[testing::leafID(i)], "") << i;
  EXPECT_NE(tags[testing::leafID(0)], "");
  EXPECT_EQ(lib.ollama->GenerateCalls().size(), 3u) << "no name is asked for a small cluster";
}

TEST(ConceptRebuild, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Library&)> setup;
    std::string err;  // the start of the error's text
    int scrolls;      // store reads expected before the refusal
    int deletes = 0;  // leftover clean-ups expected before it
  };
  // The expected counts pin down where each refusal happens. A marker or a blank folder is noticed
  // before the store is read at all; a bad state file is noticed after two reads and one clean-up
  // delete, but before anything is written.
  std::vector<Case> cases = {
      {"marker present", [](Library& l) { l.dir.Write("concepts.json.unhealthy", "{}"); },
       "unfinished concept swap requires startup recovery before another rebuild: ", 0},
      {"blank data folder", [](Library& l) { l.ix.DataDir = "  "; }, "concept state directory is unavailable", 0},
      {"empty concepts.json", [](Library& l) { l.dir.Write("concepts.json", ""); },
       "current concept state is invalid JSON; no concept swap was started", 2, 1},
      {"broken concepts.json", [](Library& l) { l.dir.Write("concepts.json", "{\"at\":"); },
       "current concept state is invalid JSON; no concept swap was started", 2, 1},
  };
  for (auto& c : cases) {
    Library lib;
    ASSERT_OK(lib.Start());
    const std::string before = lib.Read("concepts.json");
    c.setup(lib);
    // Baselines are taken after the setup, so that the differences below count the rebuild's own
    // calls and not those that filled the library.
    const int scrolls = lib.qdrant->Calls(QdrantStandIn::kScroll), upserts = lib.qdrant->Calls(QdrantStandIn::kUpsert),
              sets = lib.qdrant->Calls(QdrantStandIn::kSetPayload),
              deletes = lib.qdrant->Calls(QdrantStandIn::kDeletePoints);
    core::Error err = lib.ix.RebuildConcepts(core::Context::Background());
    ASSERT_ERR(err);
    EXPECT_TRUE(err.message().starts_with(c.err)) << c.name << ": " << err.message();
    EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kScroll) - scrolls, c.scrolls) << c.name;
    EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kUpsert), upserts) << c.name;
    EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kSetPayload), sets) << c.name;
    EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kDeletePoints) - deletes, c.deletes) << c.name;
    EXPECT_OK(lib.ActiveLayerIs(lib.oldConcepts, lib.oldTags)) << c.name;
    EXPECT_FALSE(lib.Exists("concepts.json.next")) << c.name;
  }

  // The marker's look-up itself fails.
  {
    Library lib;
    ASSERT_OK(lib.Start());
    StepFiles files;
    // Step 1 is the look-up of the marker. If it cannot be told whether a marker exists, the
    // rebuild has to stop as it would with one, before the first store read.
    files.FailAt = 1;
    core::Error err = rebuildConceptsWithOps(lib.ix, core::Context::Background(), files.Ops());
    EXPECT_TRUE(err.message().starts_with("check concept swap recovery marker: stat ")) << err.message();
    EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kScroll), 0);
  }
  // Passage counts: 199 refused after the previous layer was read.
  {
    Library lib;
    ASSERT_OK(lib.Start(1, 199, false));
    core::Error err = lib.ix.RebuildConcepts(core::Context::Background());
    EXPECT_EQ(err.message(), "only 199 chunks — a concept layer needs ≥ 200");
    EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kScroll), 2) << "leaves, then the layer in service";
    // Together with the bad state file cases this fixes the order: the passage count is checked
    // after the two reads but before the leftover clean-up, so a library of the wrong size loses
    // nothing.
    EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kDeletePoints), 0);
  }
}

TEST(ConceptRebuild, PassageLimits) {
  // 20,001 passages are refused; 20,000 are accepted with k = 24.
  Library lib;
  ASSERT_OK(lib.Start(1, 20'001, false));
  core::Error err = lib.ix.RebuildConcepts(core::Context::Background());
  EXPECT_EQ(err.message(),
            "concept rebuild needs a rollback snapshot of every leaf; 20001 exceeds the safe limit of 20000");
  EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kDeletePoints), 0);

  // Passages count from 0, so number 20000 is the last of the 20,001 and the sole one in its
  // document. Deleting that document brings the library exactly to the limit.
  ASSERT_OK(lib.store->DeleteByDoc("doc2000"));  // passage 20000
  // Lines from the refused run have to go, since the check below looks at the first line of the
  // accepted one.
  lib.lines.clear();
  EXPECT_OK(lib.ix.RebuildConcepts(core::Context::Background()));
  ASSERT_FALSE(lib.lines.empty());
  EXPECT_EQ(lib.lines[0], "clustering 20000 chunks into 24 concepts…");
}

TEST(ConceptRebuild, RepresentativesAreCutAtCharacters) {
  Library lib;
  ASSERT_OK(lib.Start());
  // 601 bytes with a two-byte letter across byte 500, on every passage; one
  // short text stays whole.
  std::string longText = "a";
  for (int i = 0; i < 300; ++i) longText += "é";
  std::vector<std::string> ids;
  for (size_t i = 0; i < 300; ++i) ids.push_back(testing::leafID(i));
  // Only the text payload changes, not the vectors, so the clusters stay as they were. With the
  // same text on all passages, it does not matter which ones are picked as representatives.
  ASSERT_OK(lib.store->SetPayloadByIDs(ids, {{"text", core::json::Value(longText)}}));
  ASSERT_OK(lib.ix.RebuildConcepts(core::Context::Background()));
  for (const auto& call : lib.ollama->GenerateCalls()) {
    std::string_view body = call.Prompt;
    ASSERT_TRUE(body.starts_with("Representative passages of one cluster:\n\n"));
    body.remove_prefix(std::string_view("Representative passages of one cluster:\n\n").size());
    int reps = 0;
    // Takes the prompt apart entry by entry: a dash, the text, a blank line. The last entry must
    // end in a blank line too, otherwise the search for its end fails the test.
    while (!body.empty()) {
      ASSERT_TRUE(body.starts_with("- "));
      const size_t end = body.find("\n\n");
      ASSERT_NE(end, std::string_view::npos);
      // The "a" is one byte and each letter after it two, so one letter occupies offsets 499 and
      // 500. Cutting at 500 bytes would keep half of it; the cut has to step back to 499 bytes,
      // which is 1 + 249 × 2.
      EXPECT_EQ(body.substr(2, end - 2), longText.substr(0, 499));
      body.remove_prefix(end + 2);
      ++reps;
    }
    EXPECT_EQ(reps, 6);
  }
}

TEST(ConceptRebuild, NamingReplies) {
  using Reply = OllamaStandIn::GenerateReply;
  const std::string good = R"({"title":"T","summary":"S."})";
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    bool embedFails;
    std::string err;  // empty: success
    int generates;
  };
  // A retry that works costs one extra request: 4 themes + 1 = 5. The failures end at the first
  // theme, after 1 or 2 requests. Messages starting with "name theme" count themes from 1, the
  // "generate" and "embed" ones count from 0.
  std::vector<Case> cases = {
      {"first reply not JSON, retry good", {Reply::WithText("Sure!"), Reply::WithText(good)}, false, "", 5},
      {"both not JSON",
       {Reply::WithText("Sure!"), Reply::WithText("{")},
       false,
       "name theme 1: local model returned invalid JSON after one shorter retry",
       2},
      {"both empty",
       {Reply::WithText(R"({"title":"","summary":"x"})"), Reply::WithText("null")},
       false,
       "name theme 1: local model returned an empty title or summary after one shorter retry",
       2},
      {"generation fails", {Reply::Failure(500, "model crashed")}, false, "generate concept 0: ", 1},
      {"corrective generation fails",
       {Reply::WithText("?"), Reply::Failure(500, "model crashed")},
       false,
       "generate corrective concept 0: ",
       2},
      {"embedding fails", {}, true, "embed concept 0: ", 1},
  };
  for (auto& c : cases) {
    Library lib;
    ASSERT_OK(lib.Start());
    lib.ollama->QueueGenerate(c.replies);
    if (c.embedFails) lib.ollama->FailWith(OllamaStandIn::kEmbed, 1, 500, "no embedder");
    lib.qdrant->ClearRecord();
    core::Error err = lib.ix.RebuildConcepts(core::Context::Background());
    auto calls = lib.ollama->GenerateCalls();
    EXPECT_EQ(static_cast<int>(calls.size()), c.generates) << c.name;
    if (c.err.empty()) {
      EXPECT_OK(err) << c.name;
      ASSERT_GE(calls.size(), 2u);
      // The retry sends the same passages again and changes just the instruction, so both requests
      // belong to the first theme.
      EXPECT_EQ(calls[1].Prompt, calls[0].Prompt) << c.name;
      EXPECT_EQ(calls[1].System,
                "Incomplete reply. Return a complete concise JSON object: "
                "{\"title\":\"<3-6 words>\",\"summary\":\"<4-6 short sentences>\"}");
      EXPECT_TRUE(std::find(lib.lines.begin(), lib.lines.end(),
                            "one theme reply was incomplete; asking the local model once more with a shorter "
                            "instruction") != lib.lines.end());
      continue;
    }
    ASSERT_ERR(err) << c.name;
    EXPECT_TRUE(err.message().starts_with(c.err)) << c.name << ": " << err.message();
    // A count of zero also shows that naming and embedding come before the leftover clean-up,
    // which is a delete.
    EXPECT_EQ(lib.qdrant->Calls(QdrantStandIn::kDeletePoints), 0) << c.name << ": nothing changed";
    EXPECT_OK(lib.OldLayerInService()) << c.name;
  }
}

// After a failed rebuild the state is one of the phase table's: the layer in
// service intact (no marker), or the marker kept with the clean-up's
// failures in the error, from which start-up recovery reaches a verified
// layer. Returns a description of what was found.
std::string checkFailedRebuild(Library& lib, const core::Error& err, const std::string& name) {
  EXPECT_ERR(err) << name << ": a failure must be returned";
  const std::string msg = err.message();
  // The injected faults must be lifted first: the checks and the recovery below use the same store
  // and would otherwise run into them, most of all when they were set for many calls.
  lib.ClearStoreFaults();
  if (!lib.Exists("concepts.json.unhealthy")) {
    EXPECT_OK(lib.ActiveLayerIs(lib.oldConcepts, lib.oldTags)) << name << ": " << msg;
    EXPECT_OK(lib.OldStateFile()) << name;
    // A staged state whose folder flush failed stays until the next rebuild
    // overwrites it; the clean-up's own failures are in the error.
    if (!contains(msg, "clean failed concept build") && !msg.starts_with("stage concept state: ")) {
      EXPECT_OK(lib.NoLeftovers()) << name << ": " << msg;
    }
    return "intact";
  }
  EXPECT_TRUE(contains(msg, "concept rebuild rollback failed") ||
              contains(msg, "concept layer installed but clearing its recovery marker failed"))
      << name << ": " << msg;
  // The marker has to be read before recovery runs, because recovery removes it, and its lists are
  // needed afterwards to know what the new layer should look like.
  auto marker = readConceptSwapMarker(lib.Path("concepts.json.unhealthy"), persist::osFileOps());
  const int calls = lib.StoreCalls();
  core::Error rec = RecoverConceptSwap(lib.dir.path(), lib.store.get());
  if (!marker) {
    // Cut short while being written: refused, never acted upon; the swap
    // had not begun, so the previous layer is in service.
    EXPECT_EQ(rec.message(), marker.error().message()) << name;
    EXPECT_EQ(lib.StoreCalls(), calls) << name << ": a refused marker touches nothing";
    EXPECT_OK(lib.ActiveLayerIs(lib.oldConcepts, lib.oldTags)) << name;
    return "marker unreadable";
  }
  EXPECT_FALSE(lib.Exists("concepts.json.unhealthy")) << name << ": " << rec.message();
  // Recovery without an error means that the new layer was completed. Going back to the old layer
  // is reported as an error even though it worked, so an error here does not mean that the store
  // is broken.
  if (!rec) {
    EXPECT_OK(verifyConceptLayer(*lib.store, (**marker).NewConcepts, (**marker).NewTags, conceptStagedPayload, true))
        << name;
    return "marker kept, completed";
  }
  EXPECT_TRUE(
      rec.message().starts_with("interrupted concept rebuild could not be completed; the previous routable "
                                "layer was restored: "))
      << name << ": " << rec.message();
  EXPECT_OK(lib.OldLayerInService()) << name;
  return "marker kept, rolled back";
}

TEST(ConceptRebuild, EveryStoreCallFailingInTurn) {
  std::vector<std::string> seq;
  {
    Library lib;
    ASSERT_OK(lib.Start());
    lib.qdrant->ClearRecord();
    ASSERT_OK(lib.ix.RebuildConcepts(core::Context::Background()));
    seq = lib.StoreSequence();
  }
  // Guards the loops below: with an empty or very short recording they would pass having tested
  // next to nothing.
  ASSERT_GE(seq.size(), 15u);
  std::map<std::string, int> outcomes;
  for (bool sticky : {false, true}) {
    for (size_t g = 1; g <= seq.size(); ++g) {
      Library lib;
      ASSERT_OK(lib.Start());
      int call = 0;
      // Turns the position in the whole sequence into a count per kind of call, which is what
      // FailWith expects. For a sequence A, A, B, A, position 4 gives call = 3, the third A.
      for (size_t i = 0; i < g; ++i) call += seq[i] == seq[g - 1] ? 1 : 0;
      const int base = lib.qdrant->Calls(seq[g - 1]);
      // A single fault leaves the rollback a working store. Fifty in a row also hit later calls of
      // the same kind, those of the rollback among them, and that is what can leave the marker
      // behind.
      for (int j = 0; j < (sticky ? 50 : 1); ++j) lib.qdrant->FailWith(seq[g - 1], base + call + j, 500, "boom");
      const std::string name = fmt::format("{} call {} ({}){}", g, call, seq[g - 1], sticky ? " and later" : "");
      core::Error err = lib.ix.RebuildConcepts(core::Context::Background());
      // Proves that the fault was really hit and that its text reached the caller; a swallowed
      // store error fails here.
      ASSERT_TRUE(contains(err.message(), "boom")) << name << ": " << err.message();
      outcomes[checkFailedRebuild(lib, err, name)]++;
    }
  }
  EXPECT_GT(outcomes["intact"], 0);
  EXPECT_GT(outcomes["marker kept, rolled back"], 0) << "a failing rollback keeps the marker";
  for (const auto& [k, v] : outcomes) RecordProperty(k, v);
}

TEST(ConceptRebuild, EveryFileStepFailingInTurn) {
  int steps = 0;
  std::vector<std::string> names;
  {
    Library lib;
    ASSERT_OK(lib.Start());
    StepFiles files;
    ASSERT_OK(rebuildConceptsWithOps(lib.ix, core::Context::Background(), files.Ops()));
    // The undisturbed run supplies the number of steps and their names. Steps count from 1, so
    // step n is names[n - 1]; the names serve to label failures.
    steps = files.Steps;
    names = files.Names;
  }
  ASSERT_GE(steps, 15);
  std::map<std::string, int> outcomes;
  for (bool sticky : {false, true}) {
    for (int n = 1; n <= steps; ++n) {
      Library lib;
      ASSERT_OK(lib.Start());
      StepFiles files;
      files.FailAt = n;
      files.Sticky = sticky;
      const std::string name = fmt::format("step {} ({}){}", n, names[n - 1], sticky ? " and later" : "");
      core::Error err = rebuildConceptsWithOps(lib.ix, core::Context::Background(), files.Ops());
      // No file step is optional, so success despite a fault is an error. It is recorded without
      // ending the test, which lets the remaining steps still be tried.
      if (!err) {
        ADD_FAILURE() << name << ": succeeded";
        continue;
      }
      // Here the new layer is already in service and just its marker could not be cleared.
      // checkFailedRebuild would accept a return to the old layer as well; this branch is stricter
      // and requires recovery to finish without an error.
      if (contains(err.message(), "concept layer installed but clearing its recovery marker failed")) {
        EXPECT_TRUE(lib.Exists("concepts.json.unhealthy")) << name;
        EXPECT_OK(RecoverConceptSwap(lib.dir.path(), lib.store.get())) << name;
        EXPECT_FALSE(lib.Exists("concepts.json.unhealthy")) << name;
        outcomes["installed"]++;
        continue;
      }
      outcomes[checkFailedRebuild(lib, err, name)]++;
    }
  }
  EXPECT_GT(outcomes["intact"], 0);
  EXPECT_GT(outcomes["installed"], 0);
  EXPECT_GT(outcomes["marker kept, rolled back"] + outcomes["marker kept, completed"], 0);
  for (const auto& [k, v] : outcomes) RecordProperty(k, v);
}

TEST(ConceptRebuild, CancellationBeforeAndAfterArming) {
  for (const std::string at : {"prepared", "close concepts.json.unhealthy"}) {
    Library lib;
    ASSERT_OK(lib.Start());
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    StepFiles files;
    // Both hooks are installed in each round, but at matches one of them: "prepared" begins a
    // progress line, before the swap is armed, and the other is the name of a file step, after the
    // marker has been written.
    files.OnStep = [&, cancel = cancel](const std::string& name) {
      if (name == at) cancel();
    };
    // This replaces the callback already on the indexer, so it has to collect the lines itself for
    // the check of the last line.
    lib.ix.Progress = [&, cancel = cancel](std::string_view line) {
      lib.lines.emplace_back(line);
      if (line.starts_with(at)) cancel();
    };
    core::Error err = rebuildConceptsWithOps(lib.ix, ctx, files.Ops());
    EXPECT_ERR_IS(err, core::ErrCanceled) << at;
    // The exact text shows that the cancellation is passed on without a prefix, unlike the other
    // failures, which name the step they happened in.
    EXPECT_EQ(err.message(), "context canceled") << at;
    EXPECT_OK(lib.OldLayerInService()) << at;
    // The context is already cancelled when the clean-up runs, yet it must get through: staged
    // points, the staged state file and an armed marker all have to be gone, so that no start-up
    // recovery is needed.
    EXPECT_OK(lib.NoLeftovers()) << at;
    EXPECT_FALSE(lib.Exists("concepts.json.unhealthy")) << at;
    EXPECT_EQ(lib.lines.back(), "concept rebuild stopped; previous concept layer remains in service") << at;
  }
}

}  // namespace
}  // namespace vemo::indexer
