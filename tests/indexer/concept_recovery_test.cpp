/*
 * Checks that recovery after an interrupted concept rebuild finishes the new layer, restores the
 * old one, or refuses and leaves the marker in place. The crash tests record the request order of
 * an undisturbed rebuild with rebuildSequence, run a rebuild on a fresh Library that fails from a
 * chosen position through crashedRebuild, clear the faults and recover. recoverAndCheck judges the
 * state that results and runs recovery a second time. Positions carry over between libraries
 * because the fixture builds the same passages each time, so its data has to stay deterministic.
 */
#include "internal/indexer/concept_recovery.h"

#include <gtest/gtest.h>

#include "internal/indexer/concepts_json.h"
#include "internal/persist/persist_json.h"
#include "tests/indexer/concepts_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::indexer {
namespace {

using testing::crashedRebuild;
using testing::kRestored;
using testing::Library;
using testing::realMarker;
using testing::rebuildSequence;
using testing::recoverAndCheck;
using testing::StepFiles;
using demo::QdrantStandIn;

// A null store is enough for these calls: each returns before it would need one.
TEST(ConceptRecovery, NoMarkerNoStore) {
  vemo::testing::TempDir dir;
  EXPECT_OK(RecoverConceptSwap(dir.path(), nullptr));
  // A directory name made of blanks counts as missing, not as a relative path.
  EXPECT_EQ(RecoverConceptSwap("  ", nullptr).message(), "concept recovery state directory is unavailable");
  // An empty object parses and its absent schema version reads as 0, so the refusal comes from
  // validation, not from the decoder.
  dir.Write("concepts.json.unhealthy", "{}");
  EXPECT_EQ(RecoverConceptSwap(dir.path(), nullptr).message(), "concept swap marker schema version 0 is unsupported");
}

// Recovery must stop at reading or validating a damaged marker, before it sends a store request or
// changes a file. The cases start from a marker that passes validation, so the damage is what
// causes the refusal.
TEST(ConceptRecovery, TamperedMarkersAreNeverActedUpon) {
  Library lib;
  ASSERT_OK(lib.Start());
  // The rebuild behind realMarker runs to its end, so lib now has the new layer in service and no
  // marker; the cases write their own.
  const std::string valid = realMarker(lib);
  ConceptSwapMarker base;
  ASSERT_OK(core::json::Unmarshal(valid, base));
  ASSERT_OK(validateConceptSwapMarker(base));
  const std::string n0 = base.NewConcepts[0].ID, n1 = base.NewConcepts[1].ID;
  const std::string member = base.NewTags[0].PointIDs[0];

  using Edit = std::function<void(ConceptSwapMarker&)>;
  // A case with neither raw text nor an edit, such as "0 bytes", writes an empty marker file.
  struct Case {
    std::string name;
    std::string raw;  // used when edit is empty
    Edit edit;
    std::string err;
  };
  // Pads a list to n points with copies of its first one. The current size becomes the first eight
  // hex digits of the id, so padding 4 points to 25 adds 00000004 up to 00000018. Distinct ids and
  // the layer's own level keep the identity and level checks out of the result.
  auto manyPoints = [](std::vector<store::Point>& pts, std::string_view level, size_t n) {
    while (pts.size() < n) {
      store::Point p = pts[0];
      p.ID = fmt::format("{:08x}-2222-4000-8000-000000000000", pts.size());
      p.Payload["level"] = core::json::Value(level);
      pts.push_back(p);
    }
  };
  // Messages are compared whole, so a case also fixes which check speaks first: with 25 new
  // concepts the added ones have no member group either, yet the count is reported. The oversized
  // marker is padded with blanks, which JSON allows, so 33554432 + 1 bytes is its sole defect. The
  // duplicated id has a leading blank, which shows that ids are compared trimmed, and a numeric
  // level such as 42 reads as "".
  std::vector<Case> cases = {
      {"0 bytes", "", {}, "concept swap recovery marker has unsafe size 0"},
      {"32 MiB and one byte",
       valid + std::string(conceptMarkerMaxBytes + 1 - valid.size(), ' '),
       {},
       "concept swap recovery marker has unsafe size 33554433"},
      {"extra key",
       "{\"extra\":1," + valid.substr(1),
       {},
       "decode concept swap recovery marker: json: unknown field \"extra\""},
      {"two values", valid + "\n{}", {}, "decode concept swap recovery marker: multiple JSON values"},
      {"trailing garbage",
       valid + " x",
       {},
       "decode concept swap recovery marker: invalid character 'x' looking for beginning of value"},
      {"cut short", valid.substr(0, valid.size() / 2), {}, "decode concept swap recovery marker: unexpected EOF"},
      {"schema 2", "", [](auto& m) { m.SchemaVersion = 2; }, "concept swap marker schema version 2 is unsupported"},
      {"state", "", [](auto& m) { m.State = "done"; }, "concept swap marker state \"done\" is invalid"},
      {"blank build", "", [](auto& m) { m.BuildID = " \t"; }, "concept swap marker has no build identity"},
      {"../ in active state file", "", [](auto& m) { m.ActiveStateFile = "../concepts.json"; },
       "concept swap marker has invalid state-file identity"},
      {"../ in staged state file", "", [](auto& m) { m.StagedStateFile = "../../home/u/.bashrc"; },
       "concept swap marker has invalid state-file identity"},
      {"active payload", "", [](auto& m) { m.ActivePayload = "text"; },
       "concept swap marker has invalid member-payload identity"},
      {"staged payload", "", [](auto& m) { m.StagedPayload = "doc_id"; },
       "concept swap marker has invalid member-payload identity"},
      {"staging level", "", [](auto& m) { m.StagingLevel = "leaf"; },
       "concept swap marker has invalid point-level identity"},
      {"retired level", "", [](auto& m) { m.RetiredLevel = "doc_summary"; },
       "concept swap marker has invalid point-level identity"},
      {"no new concepts", "", [](auto& m) { m.NewConcepts.clear(); },
       "concept swap marker has unsafe replacement point count 0"},
      {"25 new concepts", "", [&](auto& m) { manyPoints(m.NewConcepts, "concept_staging", 25); },
       "concept swap marker has unsafe replacement point count 25"},
      {"25 old concepts", "", [&](auto& m) { manyPoints(m.OldConcepts, "concept", 25); },
       "concept swap marker has unsafe prior point count 25"},
      {"prior state missing", "", [](auto& m) { m.OldState.Bytes.clear(); },
       "concept swap marker contains invalid prior state"},
      {"prior state without file", "", [](auto& m) { m.OldStateExists = false; },
       "concept swap marker has prior state bytes without a prior state file"},
      {"new point duplicated", "", [&](auto& m) { m.NewConcepts[1].ID = " " + n0; },
       "invalid replacement concepts in recovery marker: point identity " + n0 + " is duplicated"},
      {"new point without payload", "", [](auto& m) { m.NewConcepts[1].Payload.clear(); },
       "invalid replacement concepts in recovery marker: point has an empty identity or payload"},
      {"new point active", "", [](auto& m) { m.NewConcepts[0].Payload["level"] = core::json::Value("concept"); },
       "invalid replacement concepts in recovery marker: point " + n0 +
           " has level \"concept\", want \"concept_staging\""},
      {"new group of unknown concept", "", [](auto& m) { m.NewTags[0].ConceptID = "nope"; },
       "invalid replacement member tags in recovery marker: member group names unknown concept \"nope\""},
      {"member in two groups", "", [&](auto& m) { m.NewTags[1].PointIDs.push_back(member); },
       "invalid replacement member tags in recovery marker: member " + member + " is assigned to both " +
           base.NewTags[0].ConceptID + " and " + base.NewTags[1].ConceptID},
      {"new concept without group", "", [](auto& m) { m.NewTags.pop_back(); },
       "invalid replacement member tags in recovery marker: member groups cover 3 of 4 concepts"},
      {"empty member id", "", [](auto& m) { m.NewTags[0].PointIDs[0] = " "; },
       "invalid replacement member tags in recovery marker: concept " + base.NewTags[0].ConceptID +
           " contains an empty member identity"},
      {"point in both layers", "", [&](auto& m) { m.OldConcepts[0].ID = n1; },
       "invalid prior concepts in recovery marker: point identity " + n1 + " appears in both layers"},
      {"old point not active", "", [](auto& m) { m.OldConcepts[0].Payload["level"] = core::json::Value(42); },
       "invalid prior concepts in recovery marker: point " + base.OldConcepts[0].ID +
           " has level \"\", want \"concept\""},
      {"empty old group", "", [](auto& m) { m.OldTags[0].PointIDs.clear(); },
       "invalid prior member tags in recovery marker: member group for concept " + base.OldTags[0].ConceptID +
           " is empty"},
      {"old group duplicated", "", [](auto& m) { m.OldTags.push_back(m.OldTags[0]); },
       "invalid prior member tags in recovery marker: member group for concept " + base.OldTags[0].ConceptID +
           " is duplicated"},
  };
  for (const Case& c : cases) {
    std::string raw = c.raw;
    if (c.edit) {
      // Edit a copy, or the damage of one case would carry over into the next.
      ConceptSwapMarker m = base;
      c.edit(m);
      auto bytes = core::json::MarshalIndent(m);
      ASSERT_OK(bytes) << c.name;
      raw = *bytes;
    }
    lib.dir.Write("concepts.json.unhealthy", raw);
    // The store's call count grows over the whole life of lib, so each case compares with its own
    // starting value.
    const int calls = lib.StoreCalls();
    const std::string state = lib.Read("concepts.json");
    core::Error err = RecoverConceptSwap(lib.dir.path(), lib.store.get());
    EXPECT_EQ(err.message(), c.err) << c.name;
    EXPECT_EQ(lib.StoreCalls(), calls) << c.name << ": the store was touched";
    // The marker has to survive a refusal: without it the next start would pass as if no swap had
    // been interrupted.
    EXPECT_EQ(lib.Read("concepts.json.unhealthy"), raw) << c.name;
    EXPECT_EQ(lib.Read("concepts.json"), state) << c.name;
  }

  // Limits that are accepted: 24 new concepts, a marker of exactly 32 MiB.
  ConceptSwapMarker wide = base;
  manyPoints(wide.NewConcepts, "concept_staging", 24);
  // The base marker has groups for its own 4 concepts, and a new concept without a group is
  // refused, so indexes 4 to 23 get one each. A member may belong to one group only, hence m4 to
  // m23. They match no passage, which validation cannot notice because it is given no store.
  for (size_t i = 4; i < 24; ++i) wide.NewTags.push_back({wide.NewConcepts[i].ID, {fmt::format("m{}", i)}});
  EXPECT_OK(validateConceptSwapMarker(wide));
  const std::string padded = valid + std::string(conceptMarkerMaxBytes - valid.size(), ' ');
  lib.dir.Write("concepts.json.unhealthy", padded);
  auto read = readConceptSwapMarker(lib.Path("concepts.json.unhealthy"), persist::osFileOps());
  ASSERT_OK(read);
  EXPECT_TRUE(read->has_value()) << "the marker of exactly the limit was not read";
}

TEST(ConceptRecovery, RollbackAcceptsAnOldConceptWithoutMembers) {
  // The previous layer's third concept has no member passages left. A swap
  // interrupted after arming whose staged state was lost cannot complete,
  // so recovery rolls back; the restored layer is checked by the marker's
  // own rule, which lets a concept have no member group.
  Library lib;
  ASSERT_OK(lib.Start());
  int steps = 0;
  auto seq = rebuildSequence(&steps);
  size_t g = 0;  // the first "activate members" request after arming
  int payloadSets = 0;
  // g is a 1-based request number and 0 means not found. If the sixth set-payload request were at
  // index 20, g would be 21: the first 20 requests succeed and the failures begin with that one.
  for (size_t i = 0; i < seq.size() && g == 0; ++i) {
    if (seq[i] == QdrantStandIn::kSetPayload && ++payloadSets == 6) g = i + 1;
  }
  ASSERT_GT(g, 0u);
  crashedRebuild(lib, seq, g, 0);
  ASSERT_TRUE(lib.Exists("concepts.json.unhealthy"));
  ASSERT_TRUE(lib.Exists("concepts.json.next"));
  // With the swap not yet finished, concepts.json still holds the old state, so deleting the
  // staged file removes the last copy that carries the new build id.
  ASSERT_OK(platform::Remove(lib.Path("concepts.json.next")));

  auto marker = readConceptSwapMarker(lib.Path("concepts.json.unhealthy"), persist::osFileOps());
  ASSERT_OK(marker);
  ASSERT_TRUE(marker->has_value()) << "no marker was read";
  // Three concepts with two groups is the case under test: the fixture's third old concept has no
  // members and the marker holds no group for it.
  ASSERT_EQ((**marker).OldConcepts.size(), 3u);
  ASSERT_EQ((**marker).OldTags.size(), 2u);
  core::Error err = RecoverConceptSwap(lib.dir.path(), lib.store.get());
  // A rollback that succeeds still returns an error, the kRestored prefix followed by the cause,
  // so an error alone does not mean that no layer is in service.
  EXPECT_EQ(err.message(),
            kRestored + "staged concept state for build " + (**marker).BuildID + " is missing or invalid");
  EXPECT_FALSE(lib.Exists("concepts.json.unhealthy")) << "the next start proceeds";
  EXPECT_OK(lib.OldLayerInService());
  EXPECT_EQ(lib.Level("concept").size(), 3u);
  // The strict rule is kept for the new layer and for callers that ask it.
  EXPECT_EQ(verifyConceptLayer(*lib.store, lib.oldConcepts, lib.oldTags, conceptStagedPayload, true).message(),
            "member groups cover 2 of 3 concepts");
  EXPECT_OK(RecoverConceptSwap(lib.dir.path(), lib.store.get()));
}

TEST(ConceptRecovery, StateFilesDecideCompletion) {
  // Crash just before the marker's removal (the last file steps): the new
  // layer is in service and only concepts.json carries the build id.
  for (bool renamed : {true, false}) {
    Library lib;
    ASSERT_OK(lib.Start());
    StepFiles files;
    // step() raises Steps before it calls OnStep and tests FailAt afterwards, so setting FailAt to
    // the current count fails this very step. Sticky and CrashStoreNow fail what follows,
    // including any cleanup the rebuild tries.
    files.OnStep = [&](const std::string& name) {
      if (name == (renamed ? "remove concepts.json.unhealthy" : "rename concepts.json.next")) {
        files.FailAt = files.Steps;
        files.Sticky = true;
        lib.CrashStoreNow();
      }
    };
    (void)rebuildConceptsWithOps(lib.ix, core::Context::Background(), files.Ops());
    lib.ClearStoreFaults();
    ASSERT_TRUE(lib.Exists("concepts.json.unhealthy"));
    // Before the rename the build id is in the staged file, after it in concepts.json. Recovery
    // has to complete from either.
    EXPECT_EQ(lib.Exists("concepts.json.next"), !renamed);
    EXPECT_EQ(recoverAndCheck(lib, renamed ? "after the rename" : "before the rename"), "completed");
  }
  // Neither state file carries the build id and no previous layer was
  // recorded: nothing is rolled back, the marker stays.
  Library lib;
  ASSERT_OK(lib.Start(4, 75, /*previous=*/false));
  size_t g = 0;
  auto seq2 = rebuildSequence(nullptr);
  for (size_t i = 0, sets = 0; i < seq2.size() && g == 0; ++i) {
    if (seq2[i] == QdrantStandIn::kSetPayload && ++sets == 6) g = i + 1;
  }
  crashedRebuild(lib, seq2, g, 0);
  ASSERT_OK(platform::Remove(lib.Path("concepts.json.next")));
  auto marker = readConceptSwapMarker(lib.Path("concepts.json.unhealthy"), persist::osFileOps());
  ASSERT_OK(marker);
  ASSERT_TRUE(marker->has_value()) << "no marker was read";
  core::Error err = RecoverConceptSwap(lib.dir.path(), lib.store.get());
  EXPECT_EQ(err.message(), "complete interrupted concept swap: staged concept state for build " + (**marker).BuildID +
                               " is missing or invalid; no prior routable layer is available for rollback");
  // Unlike after a rollback, the swap is still unresolved, so the next start must meet the marker
  // again.
  EXPECT_TRUE(lib.Exists("concepts.json.unhealthy"));
}

// Every crash gets a fresh library. crashedRebuild takes a store position when g is above 0 and a
// file step otherwise, hence (g, 0) in the first loop and (0, n) in the second.
TEST(ConceptRecovery, FromEveryCrashPointOfARebuild) {
  int steps = 0;
  const auto seq = rebuildSequence(&steps);
  std::map<std::string, int> outcomes;
  for (size_t g = 1; g <= seq.size(); ++g) {
    Library lib;
    ASSERT_OK(lib.Start());
    crashedRebuild(lib, seq, g, 0);
    outcomes[recoverAndCheck(lib, fmt::format("crash before store request {} ({})", g, seq[g - 1]))]++;
  }
  for (int n = 1; n <= steps; ++n) {
    Library lib;
    ASSERT_OK(lib.Start());
    crashedRebuild(lib, seq, 0, n);
    outcomes[recoverAndCheck(lib, fmt::format("crash before file step {}", n))]++;
  }
  // Reading an outcome that never occurred yields 0, so a sweep that misses one of these phases
  // fails here. Rollback is not required, since other tests force it by deleting the staged file.
  EXPECT_GT(outcomes["no marker"], 0);
  EXPECT_GT(outcomes["completed"], 0);
  // StepFiles writes half the data when a write fails, so a crash at the marker's write leaves
  // JSON that ends too early.
  EXPECT_GT(outcomes["refused"], 0) << "a marker cut short while being written";
  for (const auto& [k, v] : outcomes) RecordProperty(k, v);
}

// Interrupts recovery itself: a crashed rebuild leaves a marker, one step of the recovery fails,
// and a further run without faults must still reach a verified layer. Both directions are covered,
// completion and rollback.
TEST(ConceptRecovery, EveryRecoveryStepFailingInTurn) {
  const auto seq = rebuildSequence(nullptr);
  size_t g = 0;  // crash in the middle of activating the new members
  // One set-payload request later than in the other tests, so the layer is already partly switched
  // when the crash comes.
  for (size_t i = 0, sets = 0; i < seq.size() && g == 0; ++i) {
    if (seq[i] == QdrantStandIn::kSetPayload && ++sets == 7) g = i + 1;
  }
  ASSERT_GT(g, 0u);
  for (bool rollback : {false, true}) {
    auto crashed = [&](Library& lib) {
      EXPECT_OK(lib.Start());
      crashedRebuild(lib, seq, g, 0);
      EXPECT_TRUE(lib.Exists("concepts.json.unhealthy"));
      if (rollback) {
        EXPECT_OK(platform::Remove(lib.Path("concepts.json.next")));
      }
    };
    // The recovery's own store requests and file steps, unfaulted.
    std::vector<std::string> rseq;
    int rsteps = 0;
    {
      // The measuring run gets its own library because recovery uses up the marker.
      Library lib;
      crashed(lib);
      // The request log also holds the setup and the crashed rebuild; entries from this index on
      // belong to recovery.
      const size_t before = lib.qdrant->Requests().size();
      StepFiles files;
      core::Error err = recoverConceptSwapWithOps(lib.dir.path(), lib.store.get(), files.Ops());
      EXPECT_EQ(err.ok(), !rollback) << err.message();
      auto all = lib.StoreSequence();
      rseq.assign(all.begin() + static_cast<long>(before), all.end());
      rsteps = files.Steps;
    }
    for (size_t j = 1; j <= rseq.size(); ++j) {
      Library lib;
      crashed(lib);
      int call = 0;
      // Faults are set per route, so the j-th request is turned into its rank within its route. If
      // the first three were scroll, set payload, scroll, then j = 3 gives call = 2. Adding the
      // calls already made gives the absolute number FailWith expects.
      for (size_t i = 0; i < j; ++i) call += rseq[i] == rseq[j - 1] ? 1 : 0;
      lib.qdrant->FailWith(rseq[j - 1], lib.qdrant->Calls(rseq[j - 1]) + call, 500, "boom");
      const std::string name =
          fmt::format("{} store request {} ({})", rollback ? "rollback" : "completion", j, rseq[j - 1]);
      core::Error err = RecoverConceptSwap(lib.dir.path(), lib.store.get());
      EXPECT_ERR(err) << name;
      lib.ClearStoreFaults();
      // The outcome is not fixed: the failed run may have kept the marker or already restored the
      // old layer. recoverAndCheck verifies the layer in each case.
      recoverAndCheck(lib, name);
    }
    for (int n = 1; n <= rsteps; ++n) {
      Library lib;
      crashed(lib);
      StepFiles files;
      // Sticky stays false, so this one step fails and later ones work, which lets recovery go on
      // or undo its work, unlike in a crash.
      files.FailAt = n;
      const std::string name = fmt::format("{} file step {}", rollback ? "rollback" : "completion", n);
      core::Error err = recoverConceptSwapWithOps(lib.dir.path(), lib.store.get(), files.Ops());
      // A completion that reports success despite the failed step is recorded as a failure, and
      // the follow-up check is skipped.
      if (!err && !rollback) {
        ADD_FAILURE() << name << ": a failed step went unnoticed";
        continue;
      }
      recoverAndCheck(lib, name);
    }
  }
}

// Passes false for the strict rule throughout, because the old layer has a concept without members
// that would be reported instead of the stray tags.
TEST(ConceptRecovery, VerificationFindsStrayTags) {
  Library lib;
  ASSERT_OK(lib.Start());
  ASSERT_OK(lib.OldLayerInService());
  const std::string leaf = lib.oldTags[0].PointIDs[0];
  ASSERT_OK(lib.store->SetPayloadByIDs({leaf}, {{"concept_id_next", core::json::Value("x")}}));
  EXPECT_EQ(verifyConceptLayer(*lib.store, lib.oldConcepts, lib.oldTags, conceptStagedPayload, false).message(),
            "leaf " + leaf + " retains staged concept tag x");
  // Clears the staged tag again, or the next check would stop at it.
  ASSERT_OK(lib.store->DeletePayloadKeys({"concept_id_next"}, conceptLeafFilter()));
  // leafID counts from 0, so 299 is the last of the 4 × 75 = 300 passages. The old layer tags
  // indexes 0 to 149, so this one belongs to no concept.
  const std::string untagged = testing::leafID(299);
  ASSERT_OK(lib.store->SetPayloadByIDs({untagged}, {{"concept_id", core::json::Value("y")}}));
  EXPECT_EQ(verifyConceptLayer(*lib.store, lib.oldConcepts, lib.oldTags, conceptStagedPayload, false).message(),
            "leaf " + untagged + " has unexpected concept \"y\"");
  // Two passages are wrong now and the test does not fix which is named first, so it compares the
  // prefix alone.
  ASSERT_OK(lib.store->SetPayloadByIDs({untagged, leaf}, {{"concept_id", core::json::Value("y")}}));
  EXPECT_TRUE(verifyConceptLayer(*lib.store, lib.oldConcepts, lib.oldTags, conceptStagedPayload, false)
                  .message()
                  .starts_with("leaf "));
  // The wrong tags are still in the store and no groups are passed, yet the count is what gets
  // reported: 3 active points against 2 expected.
  auto fewer = lib.oldConcepts;
  fewer.pop_back();
  EXPECT_EQ(verifyConceptLayer(*lib.store, fewer, {}, conceptStagedPayload, false).message(),
            "active concept count is 3, want 2");
}

}  // namespace
}  // namespace vemo::indexer
