// Cross-store transactions: the safety check, the marker's removal, and what
// each failure of a lesson change leaves in memory, in the vector store, in
// learning.json and on disk as a marker.
#include "internal/learning/transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/learning/lessons.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/learning/learning_fixture.h"
#include "tests/support/sim_fs.h"
#include "tests/support/assertions.h"

namespace vemo::learning {
namespace {

using testsupport::MessageOf;
using testing::StandInsTest;
using Q = demo::QdrantStandIn;
using vemo::testing::TempDir;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Lists markers that were renamed for removal but not yet deleted. Such a leftover makes the next
// load refuse, so tests use this to show that a cleanup either finished or left its trace.
std::vector<std::string> clearingFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("learning_unhealthy.json.clearing-")) out.push_back(name);
  }
  return out;
}

// 32 lower-case hex digits, the valid length. Tests derive bad tokens from it: substr(1) has 31
// digits, and an added "0" makes 33.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Joins the pieces without escaping, so arguments must not hold quotes or backslashes. The reason
// is fixed text and does not follow op: a marker with a blank operation still says "add lesson x"
// in its reason.
std::string txnMarker(std::string token, std::string op = "add lesson x", int schema = 2,
                      std::string kind = "cross_store_transaction") {
  return R"({"schema_version":)" + std::to_string(schema) + R"(,"kind":")" + kind + R"(","token":")" + token +
         R"(","operation":")" + op +
         R"(","reason":"cross-store learning transaction \"add lesson x\" did not complete","recorded_at":"2026-01-01T00:00:00Z"})";
}

TEST(SafetyCheck, MarkersAndLeftovers) {
  struct Case {
    const char* name;
    std::string file;  // name in the data folder
    std::string raw;
    std::string want;  // {dir} stands for the data folder
  };
  const std::string tail = " (remove {dir}/learning_unhealthy.json only after repairing learning.json and Qdrant)";
  // The rows separate three outcomes. A readable marker yields its own reason, with a general one
  // for a blank reason. An unreadable marker still counts as unsafe, so a broken marker cannot
  // unlock the store. A detached marker blocks even though the main name is free. The last row
  // shows that a name which merely begins like the marker's is ignored.
  const std::vector<Case> cases = {
      {"older form with a reason", "learning_unhealthy.json", R"({"reason":" restore failed "})",
       "learning consistency is unsafe: restore failed" + tail},
      {"older form, blank reason", "learning_unhealthy.json", R"({"schema_version":1,"reason":"  "})",
       "learning consistency is unsafe: a previous persistence compensation failed" + tail},
      {"current form", "learning_unhealthy.json", txnMarker(kToken),
       "learning consistency is unsafe: cross-store learning transaction \"add lesson x\" did not complete" + tail},
      {"token in capitals", "learning_unhealthy.json", txnMarker("0123456789ABCDEF0123456789ABCDEF"),
       "learning consistency is unsafe: cross-store learning transaction \"add lesson x\" did not complete" + tail},
      {"31-digit token", "learning_unhealthy.json", txnMarker(kToken.substr(1)),
       "learning consistency is unsafe; its safety marker is unreadable: learning transaction marker has invalid "
       "identity"},
      {"blank operation", "learning_unhealthy.json", txnMarker(kToken, " "),
       "learning consistency is unsafe; its safety marker is unreadable: learning transaction marker has invalid "
       "identity"},
      {"schema 3", "learning_unhealthy.json", txnMarker(kToken, "add lesson x", 3),
       "learning consistency is unsafe; its safety marker is unreadable: unsupported learning safety marker format"},
      {"other kind", "learning_unhealthy.json", txnMarker(kToken, "add lesson x", 2, "manifest"),
       "learning consistency is unsafe; its safety marker is unreadable: unsupported learning safety marker format"},
      {"a token in the older form", "learning_unhealthy.json", R"({"schema_version":1,"token":"x"})",
       "learning consistency is unsafe; its safety marker is unreadable: unsupported learning safety marker format"},
      {"leftover detached marker", "learning_unhealthy.json.clearing-" + kToken, txnMarker(kToken),
       "learning consistency is unsafe; unfinished safety-marker cleanup remains at {dir}/learning_unhealthy.json."
       "clearing-" +
           kToken},
      {"unrelated files", "learning_unhealthy.jsonx", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write(c.file, c.raw);
    std::string want = c.want;
    // The 5 is the length of "{dir}". The search starts again from the front after each
    // replacement, so it ends because the folder's path does not itself contain "{dir}".
    for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir.path());
    // The check runs once directly and once through a load. Both must give the same text, so the
    // load may neither wrap nor shorten it. An empty want means that the folder is considered
    // safe.
    EXPECT_EQ(MessageOf(loadLearningUnsafeMarker(dir / "learning_unhealthy.json", persist::osFileOps())), want);
    auto l = LoadLearning(dir.path(), nullptr, nullptr);
    EXPECT_EQ(MessageOf(l->PersistenceError()), want);
  }
  // Garbage reads as unreadable; a missing folder is safe.
  TempDir dir;
  // Cut-off JSON is compared by prefix, because the rest of the message comes from the JSON
  // reader.
  dir.Write("learning_unhealthy.json", "{");
  EXPECT_TRUE(MessageOf(loadLearningUnsafeMarker(dir / "learning_unhealthy.json", persist::osFileOps()))
                  .starts_with("learning consistency is unsafe; its safety marker is unreadable: "));
  EXPECT_OK(loadLearningUnsafeMarker(dir / "none/learning_unhealthy.json", persist::osFileOps()));
}

TEST(ClearMarker, RemovesOnlyItsOwnToken) {
  const std::string path = "learning_unhealthy.json";
  {
    TempDir dir;
    dir.Write(path, txnMarker(kToken));
    // Removal takes two steps, a rename to a name ending in the token and then the delete. The
    // checks below look for both names, since a detached file left behind would block the next
    // start.
    EXPECT_OK(clearLearningUnsafeMarker(dir / path, kToken, persist::osFileOps()));
    EXPECT_FALSE(exists(dir / path));
    EXPECT_TRUE(clearingFiles(dir.path()).empty());
  }
  {
    SCOPED_TRACE("token differs in case");
    TempDir dir;
    dir.Write(path, txnMarker("0123456789ABCDEF0123456789ABCDEF"));
    // The comparison of tokens is exact, although the shape check accepts capitals. The same
    // digits in another case count as a different owner, and the marker stays.
    EXPECT_EQ(MessageOf(clearLearningUnsafeMarker(dir / path, kToken, persist::osFileOps())),
              "learning safety marker token mismatch");
    EXPECT_TRUE(exists(dir / path));
  }
  {
    SCOPED_TRACE("detached name taken");
    TempDir dir;
    dir.Write(path, txnMarker(kToken));
    // Occupies the name that the marker would be renamed to. A plain rename on POSIX replaces its
    // target silently, so the cleanup has to notice the existing file and stop before it.
    dir.Write(path + ".clearing-" + kToken, "{}");
    EXPECT_EQ(MessageOf(clearLearningUnsafeMarker(dir / path, kToken, persist::osFileOps())),
              "learning safety marker cleanup path already exists");
    EXPECT_TRUE(exists(dir / path));
  }
  {
    SCOPED_TRACE("replaced while detached: linked back");
    TempDir dir;
    dir.Write(path, txnMarker(kToken));
    persist::fileOps ops = persist::osFileOps();
    // Copied out before ops.rename is replaced; otherwise the hook would end up calling itself.
    auto rename = ops.rename;
    // Does the real rename and then overwrites the detached file with a marker of another valid
    // token. The check before the rename has already passed at that point, so just a second check
    // of the detached file can notice the swap.
    ops.rename = [&](const std::string& from, const std::string& to) {
      core::Error err = rename(from, to);
      dir.Write(core::filepath::Base(to), txnMarker("ffffffffffffffffffffffffffffffff"));
      return err;
    };
    EXPECT_EQ(MessageOf(clearLearningUnsafeMarker(dir / path, kToken, ops)),
              "detached learning safety marker token mismatch: expected transaction token was replaced");
    // The foreign marker must be visible again under the main name, so that the store stays
    // blocked. The detached name remains too, which gives one clearing file.
    EXPECT_TRUE(exists(dir / path));
    EXPECT_EQ(clearingFiles(dir.path()).size(), 1u);
  }
  {
    SCOPED_TRACE("missing marker");
    TempDir dir;
    // A marker that is already gone is reported as an error and not taken for success: the caller
    // expected to own it, so its absence means that something else removed it.
    EXPECT_ERR_IS(clearLearningUnsafeMarker(dir / path, kToken, persist::osFileOps()), core::ErrNotExist);
  }
}

// A token is exactly 32 hex digits in either case. The refused ones differ in a single respect
// each: one digit short, one digit too many, and a "g" in a string of the right length.
TEST(TxnToken, Shape) {
  EXPECT_TRUE(validLearningTxnToken(kToken));
  EXPECT_TRUE(validLearningTxnToken("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(validLearningTxnToken(kToken.substr(1)));
  EXPECT_FALSE(validLearningTxnToken(kToken + "0"));
  EXPECT_FALSE(validLearningTxnToken("g123456789abcdef0123456789abcdef"));
  auto t = newLearningTxnToken();
  ASSERT_OK(t);
  EXPECT_TRUE(validLearningTxnToken(*t));
  // New tokens are lower case. Clearing compares tokens exactly, so the form that is generated is
  // also the form that must be found in the marker.
  EXPECT_EQ(*t, core::ToLower(*t));
}

// Builds a save error of the committed type: the new content counts as in place and a later step,
// such as flushing the folder, failed. The type is what tells the transaction not to undo the
// vector store. The cause is also attached as a wrapped error, and its message is used unchanged.
core::Error committedFailure(std::string text) {
  core::Error cause = core::NewError(std::move(text));
  return core::NewTypedError(persist::committedError{cause}, cause.message(), {cause});
}

class TxnTest : public StandInsTest {
 protected:
  std::string marker() const { return dir_ / "learning_unhealthy.json"; }
};

// One row per failure of a lesson change: which step fails, and what is
// left in memory, in the vector store, in learning.json and as a marker.
// Each row runs on fresh stand-ins and a fresh data folder.
TEST(TxnFailures, Table) {
  using testing::Services;
  struct Case {
    const char* name;
    bool remove;  // DeleteLesson of a stored lesson instead of AddLesson
    // Runs after the stored lesson is set up and before the store under test is loaded. The faults
    // it plants must therefore let that load succeed.
    std::function<void(Services&, learningHooks&)> arrange;
    std::vector<std::string> lines;  // the error's lines, each a prefix
    // Which changed: the lesson list and the points ("both"), the points
    // alone ("store") or nothing ("none").
    std::string changed;
    // Whether learning_unhealthy.json is still on disk afterwards. That is what decides if the
    // next start is refused.
    bool markerKept;
    // The state of the running store, which is separate from the marker. When a save fails and the
    // restore succeeds, there is no marker, yet this instance stays unhealthy until it is loaded
    // again.
    bool healthy;
  };
  // Makes an arrange function whose save fails with err. The inner lambdas hold copies of err,
  // since they run long after this call has returned. The hook writes nothing, so the file keeps
  // its old content even in the rows with a committed error.
  auto failWrite = [](core::Error err) {
    return [err](Services&, learningHooks& h) {
      h.writeJSON = [err](const std::string&, const learningDisk&, mode_t) { return err; };
    };
  };
  // The second argument of FailWith selects the call: 0 fails each call to the route, and 1 fails
  // just the first. "delete and restore fail" needs 0, because the restore begins with a delete as
  // well; "delete fails once" uses 1, so that the restore gets through.
  const std::vector<Case> cases = {
      {"add: embedding fails",
       false,
       [](Services& s, learningHooks&) { s.ollama_->FailWith(demo::OllamaStandIn::kEmbed, 0, 500, "no model"); },
       {"embedding lesson: "},
       "none",
       false,
       true},
      {"add: snapshot fails",
       false,
       [](Services& s, learningHooks&) { s.qdrant_->FailWith(Q::kScroll, 0, 500, "down"); },
       {"snapshot lesson before add: "},
       "none",
       false,
       true},
      {"add: marker folder cannot be listed",
       false,
       [](Services&, learningHooks& h) {
         // The load lists the folder once; arming is the second listing.
         auto calls = std::make_shared<int>(0);
         // The original function is kept for the first call, because the load must still see the
         // real folder.
         auto list = h.ops.readDir;
         h.ops.readDir = [calls, list](const std::string& p) -> core::Result<std::vector<std::string>> {
           // The counter is shared through a pointer, so copies of this hook, made when the hooks
           // are passed along, go on counting together. The first call makes it 1 and lists
           // normally; the second makes it 2 and fails.
           if (++*calls > 1) return std::unexpected(core::NewPathError("open", p, EACCES));
           return list(p);
         };
       },
       {"arm learning transaction \"add lesson "},
       "none",
       false,
       false},
      {"add: marker cannot be created",
       false,
       [](Services&, learningHooks& h) {
         // No marker gets written, so nothing protects a change to the two stores. The change must
         // stop here, and the store turns unhealthy although its content is untouched.
         h.armUnsafe = [](const std::string&, const learningUnsafeMarker&) { return core::NewError("read-only"); };
       },
       {"arm learning transaction \"add lesson "},
       "none",
       false,
       false},
      {"add: upsert fails, restore succeeds",
       false,
       [](Services& s, learningHooks&) { s.qdrant_->FailWith(Q::kUpsert, 0, 500, "full"); },
       {"qdrant upsert: status 500"},
       "none",
       false,
       true},
      {"add: upsert and restore fail",
       false,
       [](Services& s, learningHooks&) {
         // Undoing an add means deleting the new point, so the restore is broken by failing the
         // delete route. The refused upsert left no point behind, hence "none", but with the
         // restore failed the transaction cannot be sure of that and keeps its marker.
         s.qdrant_->FailWith(Q::kUpsert, 0, 500, "full");
         s.qdrant_->FailWith(Q::kDeletePoints, 0, 500, "gone");
       },
       {"qdrant upsert: status 500", "compensation failed: qdrant delete: status 500",
        "learning transaction \"add lesson "},
       "none",
       true,
       false},
      {"add: save fails, restore succeeds",
       false,
       failWrite(core::NewError("disk full")),
       {"save learning state: disk full"},
       "none",
       false,
       false},
      {"add: save and restore fail",
       false,
       [failWrite](Services& s, learningHooks& h) {
         // Calls the function that failWrite returns, to combine its failing save with a second
         // fault. The upsert went through and cannot be undone here, so the point stays without a
         // lesson in the list: "store".
         failWrite(core::NewError("disk full"))(s, h);
         s.qdrant_->FailWith(Q::kDeletePoints, 0, 500, "gone");
       },
       {"save learning state: disk full", "compensation failed: qdrant delete: status 500",
        "learning transaction \"add lesson "},
       "store",
       true,
       false},
      {"add: save committed but not flushed",
       false,
       failWrite(committedFailure("sync state directory: EIO")),
       {"save learning state: sync state directory: EIO", "learning transaction \"add lesson "},
       "both",
       true,
       false},
      {"add: marker cleanup fails",
       false,
       [](Services&, learningHooks& h) {
         // The lesson is saved in both stores and just the removal of the marker fails. The caller
         // gets an error even so, the lesson is listed, and the next start is refused because of
         // the marker.
         h.clearUnsafe = [](const std::string&, const std::string&) { return core::NewError("busy"); };
       },
       {"learning transaction \"add lesson "},
       "both",
       true,
       false},
      {"delete: snapshot fails",
       true,
       [](Services& s, learningHooks&) { s.qdrant_->FailWith(Q::kScroll, 0, 500, "down"); },
       {"snapshot lesson before removal: "},
       "none",
       false,
       true},
      {"delete: delete and restore fail",
       true,
       [](Services& s, learningHooks&) { s.qdrant_->FailWith(Q::kDeletePoints, 0, 500, "gone"); },
       {"qdrant delete: status 500", "compensation failed: qdrant delete: status 500",
        "learning transaction \"delete lesson "},
       "none",
       true,
       false},
      {"delete: delete fails once, restore succeeds",
       true,
       [](Services& s, learningHooks&) { s.qdrant_->FailWith(Q::kDeletePoints, 1, 500, "gone"); },
       {"qdrant delete: status 500"},
       "none",
       false,
       true},
      {"delete: save fails, restore succeeds",
       true,
       failWrite(core::NewError("disk full")),
       {"save learning state: disk full"},
       "none",
       false,
       false},
      {"delete: save committed",
       true,
       failWrite(committedFailure("sync state directory: EIO")),
       {"save learning state: sync state directory: EIO", "learning transaction \"delete lesson "},
       "both",
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    ASSERT_OK(s.Start());
    TempDir dir;
    const std::string markerPath = dir / "learning_unhealthy.json";
    std::string storedID;
    if (c.remove) {
      // The lesson to be deleted is added through a separate, short-lived store without hooks. The
      // faults come later, so they cannot hit this setup or use up their count on it.
      auto added = s.load(dir.path())->AddLesson(core::Context::Background(), "Use metric units", "");
      ASSERT_OK(added.err);
      storedID = added.lesson.ID;
    }
    learningHooks hooks;
    c.arrange(s, hooks);
    auto l = s.load(dir.path(), hooks);
    // Shows that the faults did not touch the load, so the error below comes from the lesson
    // change itself.
    ASSERT_OK(l->PersistenceError());
    const size_t before = l->LessonCount();
    const auto pointsBefore = s.pointLessonIDs();
    // In the add rows there is no file yet, so the value is "<missing>". The comparison further
    // down then also proves that a failed add did not create one.
    const std::string fileBefore = platform::ReadFile(dir / "learning.json").value_or("<missing>");
    core::Error err =
        c.remove ? l->DeleteLesson(storedID) : l->AddLesson(core::Context::Background(), "Prefer SI units", "").err;
    ASSERT_ERR(err);
    auto lines = core::Split(err.message(), "\n");
    // The number of lines is exact and fatal. An extra line would mean an unexpected second
    // failure, and the loop below indexes c.lines by the same count.
    ASSERT_EQ(lines.size(), c.lines.size()) << err.message();
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << err.message();
    EXPECT_EQ(l->LessonCount() != before, c.changed == "both");
    // The points differ for "both" and for "store", while the lesson list above differs for "both"
    // alone. The gap between the two checks is the state in which the stores disagree.
    EXPECT_EQ(s.pointLessonIDs() != pointsBefore, c.changed != "none");
    // Skipped for "both", where the file may have changed, as it does when just the marker's
    // cleanup fails.
    if (c.changed != "both") {
      EXPECT_EQ(platform::ReadFile(dir / "learning.json").value_or("<missing>"), fileBefore);
    }
    EXPECT_EQ(exists(markerPath), c.markerKept);
    // Holds for every row, including the failed cleanup: there the hook fails before any rename,
    // so the marker keeps its main name.
    EXPECT_TRUE(clearingFiles(dir.path()).empty());
    EXPECT_EQ(l->PersistenceError().ok(), c.healthy) << MessageOf(l->PersistenceError());
    if (!c.healthy) {
      // The unhealthy state is sticky. A further change is refused before it starts, even where
      // the fault was planted for a single step.
      EXPECT_TRUE(MessageOf(l->AddLesson(core::Context::Background(), "x", "").err)
                      .starts_with("learning persistence is unhealthy: "));
    } else {
      // A store that calls itself healthy must really work again, so the faults are lifted and a
      // normal add has to succeed.
      for (const char* route : {Q::kUpsert, Q::kDeletePoints, Q::kScroll}) s.qdrant_->ClearFaults(route);
      s.ollama_->ClearFaults(demo::OllamaStandIn::kEmbed);
      EXPECT_OK(l->AddLesson(core::Context::Background(), "the next change", "").err);
    }
    // The next start agrees: refused while the marker stays.
    auto again = s.load(dir.path());
    // Compared with markerKept and not with healthy. After "save fails, restore succeeds" the old
    // instance is unhealthy, but both stores agree and no marker exists, so a fresh load without
    // hooks is healthy.
    EXPECT_EQ(again->PersistenceError().ok(), !c.markerKept) << MessageOf(again->PersistenceError());
  }
}

// A marker that cannot reach the disk guards nothing: arming flushes the
// folder and fails when that fails; the marker stays for the next start.
TEST_F(TxnTest, ArmingFailsWhenTheMarkerFolderCannotBeFlushed) {
  testsupport::SimFS fs;
  // Makes the flush of the folder fail. The marker file itself can be written, but its name might
  // not survive a power loss.
  fs.failOp = "dirSync";
  learningHooks hooks;
  hooks.ops = fs.Ops();
  auto l = load(hooks);
  ASSERT_OK(l->PersistenceError());
  core::Error err = l->AddLesson(core::Context::Background(), "Prefer SI units", "").err;
  EXPECT_TRUE(MessageOf(err).starts_with("arm learning transaction \"add lesson ")) << MessageOf(err);
  EXPECT_NE(MessageOf(err).find("before Qdrant mutation: "), std::string::npos) << MessageOf(err);
  // No upsert was sent: the failed flush stopped the change while the two stores still agreed.
  EXPECT_EQ(qdrant_->Calls(Q::kUpsert), 0);
  // Read through the simulated file system, where the marker was written; the real folder does not
  // hold it.
  EXPECT_TRUE(fs.Read(marker()).has_value());
  EXPECT_ERR(l->PersistenceError());
}

// An id whose bytes are not UTF-8 would come back changed from the marker's
// read-back; it is refused before anything changes.
TEST_F(TxnTest, DeleteRefusesAnIdThatIsNotUTF8) {
  auto l = load();
  const std::string bad = "lesson-\xff\xfe";
  core::Error err = l->DeleteLesson(bad);
  // The bad bytes appear as \xff\xfe in the message, so the error is itself plain text.
  EXPECT_EQ(MessageOf(err), "delete lesson \"lesson-\\xff\\xfe\": the id is not valid UTF-8; nothing was changed");
  EXPECT_OK(l->PersistenceError());
  EXPECT_FALSE(exists(marker()));
  // Zero scroll calls show that the refusal comes even before the snapshot, the first thing a
  // delete would ask of the vector store.
  EXPECT_EQ(qdrant_->Calls(Q::kScroll), 0);
  EXPECT_OK(load()->PersistenceError());
  // Texts that merely look odd are fine.
  EXPECT_OK(l->DeleteLesson("lesson <&> \u2028 \"quoted\""));
  EXPECT_OK(l->PersistenceError());
}

TEST_F(TxnTest, SecondArmingIsRefused) {
  auto l = load();
  // Left open on purpose for the rest of the test, so its marker is still on disk when the second
  // arming is tried.
  auto first = l->armCrossStore("add lesson a");
  ASSERT_OK(first);
  // The marker on disk stops a second arming before anything is created.
  auto second = l->armCrossStore("add lesson b");
  ASSERT_ERR(second);
  EXPECT_TRUE(MessageOf(second.error())
                  .starts_with("arm learning transaction \"add lesson b\": learning consistency is unsafe"));
  EXPECT_ERR(l->PersistenceError());
}

TEST_F(TxnTest, ClearingChecksTheOwnerToken) {
  auto l = load();
  auto tx = l->armCrossStore("add lesson a");
  ASSERT_OK(tx);
  // A running transaction already counts as unhealthy. If the process stopped at this point,
  // memory and marker would tell the same story, and success has to lift the state explicitly.
  EXPECT_EQ(MessageOf(l->PersistenceError()), "learning cross-store transaction \"add lesson a\" is still in progress");
  learningCrossStoreTxn other = *tx;
  // kToken is well formed, so the refusal below rests on ownership alone and not on the token's
  // shape.
  other.token = kToken;
  EXPECT_EQ(MessageOf(l->clearCrossStore(other)), "learning transaction owner token mismatch; safety marker retained");
  // A refused clearing must leave the marker and the unhealthy state in place, because the real
  // owner has not finished yet.
  EXPECT_TRUE(exists(marker()));
  EXPECT_ERR(l->PersistenceError());
}

TEST_F(TxnTest, SuccessfulChangesLeaveNoMarker) {
  auto l = load();
  auto added = l->AddLesson(core::Context::Background(), "Use metric units", "");
  ASSERT_OK(added.err);
  // Uses the id that the add returned, so one instance goes through two complete transactions. The
  // second could not arm if the first had left its marker or its in-progress state.
  ASSERT_OK(l->DeleteLesson(added.lesson.ID));
  EXPECT_FALSE(exists(marker()));
  EXPECT_TRUE(clearingFiles(dir_.path()).empty());
  EXPECT_OK(l->PersistenceError());
}

TEST_F(TxnTest, SnapshotsRestoreInOrderAndReportEveryFailure) {
  std::vector<store::Point> pts;
  Lesson a{"00000000-0000-0000-0000-00000000000a", "a", "global", {}};
  Lesson b{"00000000-0000-0000-0000-00000000000b", "b", "global", {}};
  std::vector<float> v(testing::kDim, 0.5f);
  pts.push_back(lessonPoint(a, v));
  pts.push_back(lessonPoint(b, v));
  ASSERT_OK(store_->Upsert(pts));
  // The third document has no points. It still gets a snapshot, an empty one, so that restoring it
  // later means removing whatever was added in between.
  auto snaps = snapshotLearningPoints(*store_, {lessonDocID(a.ID), lessonDocID(b.ID), "lesson-none"});
  ASSERT_OK(snaps);
  ASSERT_EQ(snaps->size(), 3u);
  EXPECT_EQ((*snaps)[0].points.size(), 1u);
  EXPECT_EQ((*snaps)[2].points.size(), 0u);
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(a.ID)));
  // One document was deleted and the other is still present. The restore has to bring back the
  // first and leave the second as it was, which the set of ids confirms.
  ASSERT_OK(restoreLearningSnapshots(*store_, *snaps));
  EXPECT_EQ(pointLessonIDs(), (std::set<std::string>{a.ID, b.ID}));

  qdrant_->FailWith(Q::kDeletePoints, 0, 500, "gone");
  core::Error err = restoreLearningSnapshots(*store_, *snaps);
  // With deletes failing, three snapshots give three lines. So each restore begins with a delete,
  // even for the empty snapshot, and one failure does not stop the ones after it.
  EXPECT_EQ(core::Split(MessageOf(err), "\n").size(), 3u) << MessageOf(err);
  // Calls are numbered from the start of the service, so the count so far plus 2 is the second
  // scroll from now. The snapshot of a succeeds, that of b fails, and the error must name b.
  qdrant_->FailWith(Q::kScroll, qdrant_->Calls(Q::kScroll) + 2, 500, "down");
  auto failed = snapshotLearningPoints(*store_, {lessonDocID(a.ID), lessonDocID(b.ID)});
  ASSERT_ERR(failed);
  EXPECT_TRUE(MessageOf(failed.error()).starts_with("snapshot " + lessonDocID(b.ID) + ": "))
      << MessageOf(failed.error());
}

}  // namespace
}  // namespace vemo::learning
