/*
 * Exercises the two persistent work queues, enrichment tasks and curiosities, which live as JSON
 * files in a folder. A dequeue moves a task from its queue file to an in-flight file; completing
 * drops it there, while requeueing or recovery puts it back, so a task must be settled before the
 * next dequeue. The tests check this through return values, through the raw files and through
 * queueFileOps(), a shared table of file operations that they replace to count writes, count reads
 * or inject failures. Because that table and the log output outlive a single test, the fixture
 * saves and restores both.
 */
#include "internal/indexer/queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "internal/core/log.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/sim_fs.h"
#include "tests/support/temp_dir.h"

namespace vemo::indexer {
namespace {

using testsupport::SimFS;
using vemo::testing::TempDir;

// Sets the three fields that the tests vary and leaves the others at their defaults, so a test
// that needs a profile, a collection or candidate keys adds them afterwards.
Enrich task(std::string doc, std::string hash, std::string kind) {
  Enrich e;
  e.DocID = std::move(doc);
  e.ContentHash = std::move(hash);
  e.Kind = std::move(kind);
  return e;
}

// Turns a failed read into a visible marker, so a comparison fails with readable text instead of
// dereferencing an error result.
std::string read(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "<missing>";
}

// Restores the queue's file operations and the log output after a test.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before a test can replace an operation, so TearDown puts back the real table even when
    // a test stops at a failed ASSERT.
    saved_ = queueFileOps();
    // The sink captures this fixture, so it must be replaced by the previous one before the
    // fixture is destroyed.
    logSink_ = core::SetLogOutput([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    queueFileOps() = saved_;
    core::SetLogOutput(logSink_);
  }
  // Counts queue writes: each durable replacement starts with one
  // temporary ".<name>.tmp-*" file.
  int* countWrites() {
    // Copies the current operation before overwriting it; the wrapper then forwards to that copy
    // rather than to itself. A second call in one test would wrap the wrapper and count each write
    // twice.
    auto inner = queueFileOps().createTmp;
    queueFileOps().createTmp = [this, inner](const std::string& folder, const std::string& pattern) {
      if (pattern.ends_with(".tmp-*")) ++writes_;
      return inner(folder, pattern);
    };
    // Points at the member, so the caller sees the count grow as the test goes on, starting from
    // the moment the wrapper was installed.
    return &writes_;
  }
  std::vector<std::string> logs_;
  TempDir dir_;
  int writes_ = 0;

 private:
  persist::fileOps saved_;
  core::LogSink logSink_;
};

TEST_F(QueueTest, DamagedFilesAreSetAsideAndReadAsEmpty) {
  // In order: blank text, a JSON null, an object where an array is expected, a field of the wrong
  // type, and an array that is cut off.
  const char* contents[] = {"  \n", "null", "{}", "[{\"doc_id\": 1}]", "[{\"doc_id\":\"a\""};
  for (const char* content : contents) {
    // A fresh folder for each content, so the directory scan below finds just the file that was
    // set aside.
    TempDir dir;
    const std::string path = dir.Write("enrich_queue.json", content);
    logs_.clear();
    EXPECT_EQ(CountEnrich(dir.path()), 0) << content;
    EXPECT_FALSE(std::filesystem::exists(path)) << content;
    ASSERT_EQ(logs_.size(), 1u) << content;
    EXPECT_NE(logs_[0].find("VE MO deferred-work queue error: decode deferred-work queue " + path), std::string::npos)
        << logs_[0];
    std::string copy;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) copy = e.path().string();
    EXPECT_NE(copy.find("enrich_queue.json.corrupt-copy-"), std::string::npos) << content;
    // The damaged bytes are preserved exactly, so the content can still be inspected or rescued by
    // hand.
    EXPECT_EQ(read(copy), content);
    EXPECT_NE(logs_[0].find("; preserved at " + copy), std::string::npos) << logs_[0];
    // The operation goes on with an empty queue.
    ASSERT_OK(EnqueueEnrich(dir.path(), task("d", "h", "full_summary")));
    EXPECT_EQ(CountEnrich(dir.path()), 1);
  }
  // An unreadable file is renamed aside.
  queueFileOps().readFile = [](const std::string& p) -> core::Result<std::string> {
    return std::unexpected(core::NewPathError("open", p, EACCES));
  };
  logs_.clear();
  dir_.Write("curiosity.json", "[]");
  EXPECT_EQ(CountCuriosity(dir_.path()), 0);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_NE(logs_[0].find("read deferred-work queue " + (dir_ / "curiosity.json") + ": open "), std::string::npos);
  EXPECT_NE(logs_[0].find("; preserved at " + (dir_ / "curiosity.json.unreadable-")), std::string::npos) << logs_[0];
  EXPECT_FALSE(std::filesystem::exists(dir_ / "curiosity.json"));
}

TEST_F(QueueTest, DequeueCompleteAndKinds) {
  const std::string d = dir_.path();
  int* writes = countWrites();
  auto none = DequeueEnrich(d);
  ASSERT_OK(none);
  // An empty queue is a success without a value, distinct from an error, and it creates no
  // in-flight file.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(*writes, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "enrich_inflight.json"));

  // A task stored with the older kind.
  dir_.Write("enrich_queue.json", R"([{"doc_id":"a","content_hash":"h","kind":"intake","skip_analysis":false},)"
                                  R"({"doc_id":"b","content_hash":"h","kind":"full_summary","skip_analysis":true}])");
  auto got = DequeueEnrich(d);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // The older kind is translated in the returned task, while the in-flight file keeps the stored
  // spelling, as the check on the file below shows.
  EXPECT_EQ((*got)->Kind, "run_intake");
  EXPECT_EQ(CountEnrich(d), 1);
  EXPECT_NE(read(dir_ / "enrich_inflight.json").find("\"kind\": \"intake\""), std::string::npos);

  // There is one in-flight slot. A second dequeue is refused while it is occupied, and the queued
  // task "b" stays where it is.
  auto second = DequeueEnrich(d);
  ASSERT_ERR(second);
  EXPECT_EQ(second.error().message(),
            "persist enrichment dequeue before execution: deferred work already has an in-flight task; recover it "
            "before dequeue");
  EXPECT_EQ(CountEnrich(d), 1);

  // Completion compares the kind as well as the document and hash. The stored "intake" counts as
  // equal to "run_intake", so the next call succeeds.
  EXPECT_EQ(CompleteEnrich(d, task("a", "h", "full_summary")).message(),
            "in-flight enrichment task changed before completion");
  ASSERT_OK(CompleteEnrich(d, task("a", "h", "run_intake")));
  // Completion leaves an empty array behind rather than deleting the file.
  EXPECT_EQ(read(dir_ / "enrich_inflight.json"), "[]");
  const int before = *writes;
  // Completing with an empty slot succeeds without a write, so a repeated completion is harmless.
  EXPECT_OK(CompleteEnrich(d, task("a", "h", "run_intake"))) << "nothing in flight";
  EXPECT_EQ(*writes, before);

  // Recovery puts a dequeued task back into the count.
  auto b = DequeueEnrich(d);
  ASSERT_OK(b);
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ(CountEnrich(d), 0);
  ASSERT_OK(RecoverDeferredWork(d));
  EXPECT_EQ(CountEnrich(d), 1);
  EXPECT_EQ(read(dir_ / "enrich_inflight.json"), "[]");
  const int beforeRecover = *writes;
  ASSERT_OK(RecoverDeferredWork(d));
  EXPECT_EQ(*writes, beforeRecover) << "empty in-flight files write nothing";
}

TEST_F(QueueTest, EnqueueRules) {
  const std::string d = dir_.path();
  ASSERT_OK(EnqueueEnrich(d, task("a", "h1", "full_summary")));
  ASSERT_OK(EnqueueEnrich(d, task("b", "h1", "full_summary")));
  ASSERT_OK(EnqueueEnrichFollowUp(d, task("a", "h1", "run_intake")));
  // Replacing zero characters at position 1 inserts the entry right after the opening bracket. The
  // file is edited directly because enqueueing "a" would replace its existing entry instead of
  // adding a second one.
  dir_.Write("enrich_queue.json",
             read(dir_ / "enrich_queue.json")
                 .replace(1, 0, R"({"doc_id":"a","content_hash":"old","kind":"x","skip_analysis":false},)"));
  // Now: a(old), a(h1), b(h1). A new task for a takes the first one's place.
  ASSERT_OK(EnqueueEnrich(d, task("a", "h2", "intake")));
  auto first = DequeueEnrich(d);
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  // Getting h2 first shows that the new task took the front position. The count of 1 below shows
  // that both earlier entries for "a" are gone and just "b" remains.
  EXPECT_EQ((*first)->ContentHash, "h2");
  EXPECT_EQ((*first)->Kind, "run_intake");
  EXPECT_EQ(CountEnrich(d), 1);
  // Enqueueing stores the current spelling even when the caller passes "intake", unlike the
  // hand-written file in the previous test.
  EXPECT_NE(read(dir_ / "enrich_inflight.json").find("\"kind\": \"run_intake\""), std::string::npos);
  // A follow-up for a document that is not queued is added, even while another task is in flight:
  // "b" and "c" make 2.
  ASSERT_OK(EnqueueEnrichFollowUp(d, task("c", "h", "intake")));
  EXPECT_EQ(CountEnrich(d), 2);
  ASSERT_OK(RemoveEnrich(d, "b"));
  EXPECT_EQ(CountEnrich(d), 1);
  int* writes = countWrites();
  ASSERT_OK(RemoveEnrich(d, "nothing"));
  // An empty folder is accepted as nothing to do, as is an unknown document above.
  ASSERT_OK(RemoveEnrich("", "c"));
  EXPECT_EQ(*writes, 0);
}

TEST_F(QueueTest, ReconcileForAnUnchangedImport) {
  // Each case gives the queue before the import, the two import settings, and the tasks expected
  // afterwards in dequeue order. Tasks for "d" are subject to change; those for "x" must survive
  // untouched.
  struct Case {
    const char* name;
    std::vector<Enrich> queued;
    bool summarize, analyze;
    std::vector<std::pair<std::string, std::string>> want;  // doc, kind
  } cases[] = {
      {"summary wins",
       {task("x", "1", "run_intake"), task("d", "0", "intake"), task("d", "0", "full_summary")},
       true,
       true,
       {{"x", "run_intake"}, {"d", "full_summary"}}},
      {"no summary removes all", {task("d", "0", "intake"), task("d", "0", "full_summary")}, false, true, {}},
      {"no analysis removes an intake",
       {task("d", "0", "intake"), task("x", "1", "full_summary")},
       true,
       false,
       {{"x", "full_summary"}}},
      {"other kinds removed", {task("d", "0", "other")}, true, true, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Builds the file by hand, since enqueueing would merge the two entries for "d" into one. Each
    // entry carries an old candidate key, so that the check below can tell whether it was cleared.
    std::string raw = "[";
    for (const Enrich& e : c.queued) {
      if (raw.size() > 1) raw += ",";
      raw += R"({"doc_id":")" + e.DocID + R"(","content_hash":")" + e.ContentHash + R"(","kind":")" + e.Kind +
             R"(","skip_analysis":false,"stored_candidate_keys":["old"]})";
    }
    dir.Write("enrich_queue.json", raw + "]");
    Enrich current = task("d", "new", "");
    current.Profile = "quick";
    // Neither this key nor the stored "old" may reach the reconciled task: its key list must come
    // out empty.
    current.StoredCandidateKeys = {"ignored"};
    ASSERT_OK(ReconcileEnrichForImport(dir.path(), current, c.summarize, c.analyze)) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    std::vector<Enrich> all;
    while (true) {
      auto t = DequeueEnrich(dir.path());
      ASSERT_OK(t);
      if (!t->has_value()) break;
      got.emplace_back((*t)->DocID, (*t)->Kind);
      all.push_back(**t);
      // Each task has to be completed before the loop can dequeue the next one, because the
      // in-flight slot holds one task.
      ASSERT_OK(CompleteEnrich(dir.path(), **t));
    }
    EXPECT_EQ(got, c.want) << c.name;
    for (const Enrich& e : all) {
      // "summary wins" is the case that leaves a task for "d". It must carry the hash and profile
      // of the current import, with SkipAnalysis being the inverse of the analyze setting.
      if (e.DocID != "d") continue;
      EXPECT_EQ(e.ContentHash, "new") << c.name;
      EXPECT_EQ(e.Profile, "quick") << c.name;
      EXPECT_EQ(e.SkipAnalysis, !c.analyze) << c.name;
      EXPECT_TRUE(e.StoredCandidateKeys.empty()) << c.name;
    }
  }
  // Counting starts here, after the cases, so a total of 0 covers just the two calls below: a
  // document that is not queued and an empty folder.
  int* writes = countWrites();
  ASSERT_OK(ReconcileEnrichForImport(dir_.path(), task("none", "h", ""), true, true));
  ASSERT_OK(ReconcileEnrichForImport("", task("none", "h", ""), true, true));
  EXPECT_EQ(*writes, 0);
}

TEST_F(QueueTest, RequeueAndRecoveryOfIntakeTasks) {
  const std::string d = dir_.path();
  ASSERT_OK(EnqueueEnrich(d, task("a", "h", "run_intake")));
  auto t = DequeueEnrich(d);
  ASSERT_OK(t);
  ASSERT_TRUE(t->has_value());
  // Keys are trimmed before the check, so blanks alone count as empty. By the same rule " k2 "
  // below is stored as "k2".
  EXPECT_EQ(MarkEnrichCandidateStored(d, "a", "h", "   ").message(), "stored candidate key is empty");
  ASSERT_OK(MarkEnrichCandidateStored(d, "a", "h", " k2 "));
  ASSERT_OK(MarkEnrichCandidateStored(d, "a", "h", "k1"));
  int* writes = countWrites();
  ASSERT_OK(MarkEnrichCandidateStored(d, "a", "h", "k1"));
  EXPECT_EQ(*writes, 0) << "a key already stored is not written again";
  // The hash must match as well as the document, so a key from another version of the content is
  // not recorded.
  EXPECT_EQ(MarkEnrichCandidateStored(d, "a", "other", "k").message(), "matching intake in-flight task is unavailable");

  Indexer ix;
  // A copy of the task as it was dequeued, before any key was recorded in the in-flight file.
  Enrich inFlight = **t;
  inFlight.StoredCandidateKeys = {" k1 ", "", "k2"};
  inFlight.Collection = "C";
  // Hands the task's context to the indexer. Keys are trimmed, blank ones dropped, and the rest
  // collected in a set; a null indexer is accepted.
  inFlight.Apply(&ix);
  inFlight.Apply(nullptr);
  EXPECT_EQ(ix.intakeTaskDocID, "a");
  EXPECT_EQ(ix.Collection, "C");
  EXPECT_EQ(ix.intakeStoredCandidates, (std::set<std::string>{"k1", "k2"}));

  // Requeue carries the keys recorded during the failed run.
  ASSERT_OK(RequeueEnrichInFlight(d, **t));
  // Unlike completion, a requeue with nothing in flight is an error, because there is no task to
  // put back.
  EXPECT_EQ(RequeueEnrichInFlight(d, **t).message(), "in-flight enrichment task changed before requeue");
  auto again = DequeueEnrich(d);
  ASSERT_OK(again);
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->StoredCandidateKeys, (std::vector<std::string>{"k1", "k2"}));

  // A crash between the two dequeue writes: the same task queued and in
  // flight; recovery merges the keys into the queued one, sorted.
  const std::string queued =
      R"([{"doc_id":"a","content_hash":"h","kind":"run_intake","skip_analysis":false,"stored_candidate_keys":["k3"]}])";
  // The in-flight file still holds the same task with k1 and k2, and the queued copy holds k3.
  // Recovery must end with one task that has all three.
  dir_.Write("enrich_queue.json", queued);
  ASSERT_OK(RecoverDeferredWork(d));
  auto merged = DequeueEnrich(d);
  ASSERT_OK(merged);
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->StoredCandidateKeys, (std::vector<std::string>{"k1", "k2", "k3"}));

  // A newer version queued meanwhile: the old in-flight task is dropped.
  ASSERT_OK(EnqueueEnrich(d, task("a", "h-new", "run_intake")));
  ASSERT_OK(RecoverDeferredWork(d));
  EXPECT_EQ(CountEnrich(d), 1);
  auto newer = DequeueEnrich(d);
  ASSERT_OK(newer);
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->ContentHash, "h-new");

  // A full summary in flight accepts no candidate keys.
  ASSERT_OK(CompleteEnrich(d, **newer));
  ASSERT_OK(EnqueueEnrich(d, task("s", "h", "full_summary")));
  ASSERT_OK(DequeueEnrich(d));
  EXPECT_EQ(MarkEnrichCandidateStored(d, "s", "h", "k").message(), "matching intake in-flight task is unavailable");
}

TEST_F(QueueTest, Curiosities) {
  const std::string d = dir_.path();
  // Twenty-one different topics against a limit of 20: "topic 20" is not stored, yet the call
  // still reports success.
  for (int i = 0; i < 21; ++i) {
    Curiosity c;
    c.Topic = "topic " + std::to_string(i);
    c.Systems = {"Law", "Tax"};
    ASSERT_OK(EnqueueCuriosity(d, c));
  }
  EXPECT_EQ(CountCuriosity(d), 20) << "the 21st is refused silently";
  Curiosity dup;
  dup.Topic = "topic 0";
  ASSERT_OK(EnqueueCuriosity(d, dup));
  EXPECT_EQ(CountCuriosity(d), 20);
  const std::string raw = read(dir_ / "curiosity.json");
  EXPECT_NE(raw.find("\"systems\": [\n      \"Law\""), std::string::npos);
  // An empty list is left out of the file, while the creation time is written although the caller
  // did not set it.
  EXPECT_EQ(raw.find("doc_ids"), std::string::npos);
  EXPECT_NE(raw.find("\"created\": \""), std::string::npos);

  auto c = DequeueCuriosity(d);
  ASSERT_OK(c);
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->Topic, "topic 0");
  Curiosity extra;
  extra.Topic = "new";
  // The dequeue left 19, so this one fits and fills the queue again.
  ASSERT_OK(EnqueueCuriosity(d, extra));
  EXPECT_EQ(CountCuriosity(d), 20);
  // A requeue may bring the queue above 20.
  ASSERT_OK(RequeueCuriosityInFlight(d, **c));
  EXPECT_EQ(CountCuriosity(d), 21);
  EXPECT_EQ(RequeueCuriosityInFlight(d, **c).message(), "in-flight curiosity task changed before requeue");

  auto next = DequeueCuriosity(d);
  ASSERT_OK(next);
  ASSERT_TRUE(next->has_value());
  // A different topic does not match the in-flight task, so the slot stays occupied and the
  // correct completion below still succeeds.
  EXPECT_EQ(CompleteCuriosity(d, extra).message(), "in-flight curiosity task changed before completion");
  ASSERT_OK(CompleteCuriosity(d, **next));
  EXPECT_EQ(CountCuriosity(d), 20);
}

// The status route counts both queues every few seconds. A queue this
// process wrote or already counted is counted again without reading its
// file; every change made through the queue's operations shows in the next
// count, and a file replaced or removed by anyone else is read again.
TEST_F(QueueTest, CountsFollowEveryChangeWithoutRereadingAKnownFile) {
  const std::string d = dir_.path();
  int reads = 0;
  auto inner = queueFileOps().readFile;
  queueFileOps().readFile = [&reads, inner](const std::string& p) {
    // Counts reads of the two queue files; reads of "enrich_inflight.json" pass through uncounted.
    if (p.ends_with("enrich_queue.json") || p.ends_with("curiosity.json")) ++reads;
    return inner(p);
  };
  for (int i = 0; i < 3; ++i) ASSERT_OK(EnqueueEnrich(d, task("doc" + std::to_string(i), "h", "full_summary")));
  Curiosity c;
  c.Topic = "why";
  c.Systems = {"Law"};
  ASSERT_OK(EnqueueCuriosity(d, c));

  // Written here: counted without a read, again and again.
  reads = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(CountEnrich(d), 3);
    EXPECT_EQ(CountCuriosity(d), 1);
  }
  EXPECT_EQ(reads, 0);

  // Each operation's write is the next count, unread.
  struct Step {
    const char* what;
    std::function<core::Error()> run;
    int enrich, curiosity;
  };
  // These outlive the steps because one step hands its result to a later one: the curiosity taken
  // by a dequeue is what the requeue step returns.
  std::optional<Enrich> taken;
  std::optional<Curiosity> studied;
  // Starting from 3 enrichment tasks: the new doc3 makes 4, replacing doc0 keeps 4, the dequeue
  // leaves 3, recovery restores 4, and removing doc1 gives 3. The curiosity count goes from 1 to 0
  // and back.
  const Step steps[] = {
      {"enqueue", [&] { return EnqueueEnrich(d, task("doc3", "h", "run_intake")); }, 4, 1},
      {"replace", [&] { return EnqueueEnrich(d, task("doc0", "h2", "full_summary")); }, 4, 1},
      {"dequeue",
       [&] {
         auto t = DequeueEnrich(d);
         if (!t) return t.error();
         taken = **t;
         return core::Error{};
       },
       3, 1},
      {"recover", [&] { return RecoverDeferredWork(d); }, 4, 1},
      {"remove", [&] { return RemoveEnrich(d, "doc1"); }, 3, 1},
      {"dequeue curiosity",
       [&] {
         auto t = DequeueCuriosity(d);
         if (!t) return t.error();
         studied = **t;
         return core::Error{};
       },
       3, 0},
      {"requeue curiosity", [&] { return RequeueCuriosityInFlight(d, *studied); }, 3, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_OK(step.run());
    // Reset after the operation, which may itself read the file; the check concerns the counts
    // that follow.
    reads = 0;
    EXPECT_EQ(CountEnrich(d), step.enrich);
    EXPECT_EQ(CountCuriosity(d), step.curiosity);
    EXPECT_EQ(reads, 0);
  }

  // Replaced by another writer (a new file of another size): read again,
  // once, then known.
  const std::string path = dir_ / "enrich_queue.json";
  const std::string other = dir_.Write("other.json", R"([{"doc_id":"x","content_hash":"h","kind":"full_summary",)"
                                                     R"("skip_analysis":false}])");
  // Goes around the queue's own operations, so the remembered count has to be recognised as out of
  // date from the file itself.
  ASSERT_OK(platform::Rename(other, path));
  reads = 0;
  EXPECT_EQ(CountEnrich(d), 1);
  EXPECT_EQ(CountEnrich(d), 1);
  // The first count reads the replaced file and remembers the result; the second reuses it.
  EXPECT_EQ(reads, 1);
  // Damaged by another writer: set aside and counted as empty.
  dir_.Write("enrich_queue.json", "null");
  EXPECT_EQ(CountEnrich(d), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removed: empty, and a new queue counts from its first write.
  ASSERT_OK(EnqueueEnrich(d, task("doc9", "h", "full_summary")));
  EXPECT_EQ(CountEnrich(d), 1);
  ASSERT_OK(platform::Remove(path));
  EXPECT_EQ(CountEnrich(d), 0);
}

// Each write of a dequeue, and of the requeue, fails in turn, then the
// power goes: after recovery the task is queued exactly once.
TEST_F(QueueTest, CrashAtEachStepKeepsTheTaskOnce) {
  // The empty name is the control run without a failure. The others name the operations of one
  // durable replacement, tried for both writes of a dequeue.
  const char* steps[] = {"", "createTmp", "chmod", "write", "sync", "close", "rename", "openDir", "dirSync"};
  for (const char* step : steps) {
    for (int failingWrite = 1; failingWrite <= 2; ++failingWrite) {
      SimFS fs;
      const persist::fileOps ops = fs.Ops();
      // From here the queue works on the simulated file system; TearDown restores the real
      // operations.
      queueFileOps() = ops;
      ASSERT_OK(EnqueueEnrich("/s", task("a", "h", "run_intake")));
      ASSERT_OK(EnqueueEnrich("/s", task("b", "h", "full_summary")));
      // Each write begins with its temporary file: the step fails during
      // the chosen write only.
      int n = 0;
      queueFileOps().createTmp = [&](const std::string& folder, const std::string& pattern) {
        // Set before the forwarded call, so that "createTmp" itself can fail too. With
        // failingWrite 2, the first write sets an empty name and passes, and the second sets the
        // step.
        fs.failOp = ++n == failingWrite ? step : "";
        return ops.createTmp(folder, pattern);
      };
      auto got = DequeueEnrich("/s");
      // Cleared so that the failure does not carry over into recovery.
      fs.failOp.clear();
      EXPECT_EQ(got.has_value(), *step == '\0')
          << step << " write " << failingWrite << ": the failure reaches the caller";
      fs.PowerLoss();
      // Removes the wrapper, so the writes of recovery and of the drain below run without injected
      // failures.
      queueFileOps() = ops;
      ASSERT_OK(RecoverDeferredWork("/s")) << step;
      std::vector<std::string> docs;
      while (true) {
        auto t = DequeueEnrich("/s");
        ASSERT_OK(t) << step;
        if (!t->has_value()) break;
        docs.push_back((*t)->DocID);
        ASSERT_OK(CompleteEnrich("/s", **t));
      }
      // Sorted because the check is about which tasks survive, not their order. A lost "a" or one
      // queued twice would both change the list.
      std::sort(docs.begin(), docs.end());
      EXPECT_EQ(docs, (std::vector<std::string>{"a", "b"}))
          << step << " write " << failingWrite << (got ? "" : " (" + got.error().message() + ")");
    }
  }
}

}  // namespace
}  // namespace vemo::indexer
