// The guide's ledger: loading and the damaged-file cases, every change and
// its rollback, committed writes, ids after a load, power loss at every file
// step, merging and fingerprints, the noticing counts, and many threads at
// once.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/crypto.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/server/guide/zu_record.h"
#include "tests/support/assertions.h"
#include "tests/support/sim_fs.h"
#include "tests/support/temp_dir.h"

namespace vemo::server {
namespace {

namespace fs = std::filesystem;

// A clock that moves one second per reading.
std::function<core::Time()> steppingClock(int64_t start = 1'780'000'000) {
  // The counter sits behind a shared pointer because std::function may be copied, and the copies
  // must go on from one count. It is atomic since several threads can read the clock. fetch_add
  // returns the value before the step, so the first reading is start itself.
  auto t = std::make_shared<std::atomic<int64_t>>(start);
  return [t] { return core::Unix(t->fetch_add(1), 0); };
}

// Each call builds a new ledger from what is on disk, with a clock that starts over. Calling it
// again on the same folder therefore stands for a restart of the app.
std::shared_ptr<zuLedger> loadOS(const std::string& dir) {
  return zuLedger::load(dir, zuLedgerFileOpsOver(persist::osFileOps()), steppingClock());
}

// Binary mode keeps the bytes exact for the comparisons with the raw text. A file that cannot be
// opened reads as an empty string, so tests that care about a missing file ask fs::exists instead.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed when the function returns, so a ledger loaded right after it sees the
// complete text.
void writeRaw(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Returns full paths in whatever order the folder is walked, which is unspecified. Callers rely on
// the count, or on the single entry when there is just one.
std::vector<std::string> copiesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("zu_unhealthy.json.corrupt-copy-")) out.push_back(e.path().string());
  }
  return out;
}

// ID and At are left unset. Tests that need a certain instant or id fill them in afterwards, and
// the others take the id that Open returns.
ZURecord recordLine(std::string action, std::string what, std::string decision = "confirmed") {
  ZURecord r;
  r.Action = std::move(action);
  r.What = std::move(what);
  r.Decision = std::move(decision);
  return r;
}

const char* kLine = R"({"id":"zu-1","at":"2026-03-07T10:00:00Z","action":"open","what":"x","decision":"confirmed"})";

TEST(ZULedger, DamagedFilesAreSetAsideNeverOverwritten) {
  struct Case {
    const char* name;
    std::string raw;
    std::string err;  // the load error before the set-aside sentence
  } cases[] = {
      {"array", "[]",
       "ZU's record is not a JSON object: json: cannot unmarshal array into Go value of type "
       "map[string]json.RawMessage"},
      {"null", "null", "ZU's record must be a JSON object, not null"},
      {"empty object", "{}", "ZU's record is missing \"records\""},
      {"records null, no version", R"({"records":null})", "ZU's record is version 0, this build keeps version 3"},
      {"version 0", R"({"schema_version":0,"records":[]})", "ZU's record is version 0, this build keeps version 3"},
      {"version 4", R"({"schema_version":4,"records":[]})", "ZU's record is version 4, this build keeps version 3"},
      {"wrong type", R"({"schema_version":"3","records":[]})",
       "json: cannot unmarshal string into Go struct field zuRecordDisk.schema_version of type int64"},
      {"line 3 incomplete",
       std::string(R"({"schema_version":3,"records":[)") + kLine + "," + kLine +
           R"(,{"id":"zu-3","at":"2026-03-07T10:00:00Z","action":"open","what":"x"}]})",
       "line 3 of ZU's record is incomplete"},
      {"truncated", std::string(R"({"schema_version":3,"records":[)") + kLine,
       "ZU's record is not a JSON object: unexpected end of JSON input"},
      {"empty file", "", "ZU's record is not a JSON object: unexpected end of JSON input"},
  };
  // Each case goes through the same stages: the load fails and sets a copy aside, changes are
  // refused while zu.json keeps its bytes, and Erase then makes the ledger usable again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vemo::testing::TempDir dir;
    const std::string path = dir / "zu.json";
    writeRaw(path, c.raw);
    auto l = loadOS(dir.path());
    ASSERT_TRUE(l->Err());
    // The copy has to be found first, because its file name is part of the error message checked
    // next.
    std::vector<std::string> copies = copiesIn(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(l->Err().message(), c.err + " — the file was set aside as " + fs::path(copies[0]).filename().string() +
                                      " and nothing was overwritten");
    EXPECT_EQ(readFile(copies[0]), c.raw);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner alone, as the copy holds the same private text as the record.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // While the load error stands, a change must hand back that same error rather than start a new
    // record, since a write would replace the damaged file.
    auto opened = l->Open(recordLine("open", "x"));
    ASSERT_ERR(opened);
    EXPECT_EQ(opened.error().message(), l->Err().message());
    EXPECT_EQ(l->Dismiss("k").message(), l->Err().message());
    EXPECT_EQ(l->Noticed("k", {}).message(), l->Err().message());
    EXPECT_EQ(l->Forget("").message(), l->Err().message());
    EXPECT_ERR(l->SetRecording(true));
    EXPECT_ERR(l->Merge({recordLine("open", "y")}, {}, {}));
    EXPECT_FALSE(l->Recording());
    // Close reports a missing line instead of the load error, because a damaged file contributes
    // no lines at all. This holds even in the cases whose raw text contains zu-1.
    EXPECT_EQ(l->Close("zu-1", "done").message(), "ZU's record has no line \"zu-1\"");
    EXPECT_EQ(readFile(path), c.raw) << "zu.json changed";

    // Erase is the way out of the damaged state: it removes zu.json, clears the load error and
    // restarts the numbering at zu-1. The copy set aside is left for the user.
    ASSERT_OK(l->Erase());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(copiesIn(dir.path()).size(), 1u) << "the copy stays";
    EXPECT_OK(l->Err());
    auto first = l->Open(recordLine("open", "x"));
    ASSERT_OK(first);
    EXPECT_EQ(*first, "zu-1");
  }
}

// An empty folder name gives an error that Erase cannot clear, unlike a damaged file. Reading
// calls still answer, with noticing off and an empty list.
TEST(ZULedger, NoDataFolder) {
  auto l = zuLedger::load("", zuLedgerFileOpsOver(persist::osFileOps()), steppingClock());
  const std::string want = "this app has no data folder configured, so ZU cannot keep a record of what it does";
  EXPECT_EQ(l->Err().message(), want);
  EXPECT_EQ(l->Open(recordLine("open", "x")).error().message(), want);
  EXPECT_EQ(l->Erase().message(), want);
  EXPECT_FALSE(l->Recording());
  EXPECT_TRUE(l->List().empty());
}

TEST(ZULedger, FirstOpenRestartAndOldVersions) {
  vemo::testing::TempDir dir;
  const std::string path = dir / "zu.json";
  {
    auto l = loadOS(dir.path());
    ASSERT_OK(l->Err());
    // Loading alone must not create the file; the first successful change does.
    EXPECT_FALSE(fs::exists(path));
    for (int i = 1; i <= 5; ++i) {
      auto id = l->Open(recordLine("open", "x" + std::to_string(i)));
      ASSERT_OK(id);
      EXPECT_EQ(*id, "zu-" + std::to_string(i));
    }
    ASSERT_OK(l->Close("zu-2", "Opened it."));
    // Closing a line a second time is allowed and replaces the outcome, which the reload below
    // confirms.
    ASSERT_OK(l->Close("zu-2", "Opened it again."));
    EXPECT_EQ(l->Close("zu-9", "x").message(), "ZU's record has no line \"zu-9\"");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    core::json::Value v;
    ASSERT_OK(core::json::Unmarshal(readFile(path), v));
    EXPECT_EQ(v.Find("schema_version")->Float64(), 3);
    // The learning key is left out while noticing is off and nothing has been counted.
    EXPECT_EQ(v.Find("learning"), nullptr);
    // This pins the two-space indentation and the key order, with the version ahead of the
    // records.
    EXPECT_TRUE(readFile(path).starts_with("{\n  \"schema_version\": 3,\n  \"records\": [\n"));
  }
  auto again = loadOS(dir.path());
  ASSERT_OK(again->Err());
  ASSERT_EQ(again->List().size(), 5u);
  EXPECT_EQ(again->List()[1].Outcome, "Opened it again.");
  // The next number is worked out from the loaded lines: five lines up to zu-5 give zu-6.
  EXPECT_EQ(again->Open(recordLine("open", "y")).value_or(""), "zu-6");

  // Versions 1 and 2 still load without an error, and the next change writes the whole file as
  // version 3. The damaged cases above show that 0 and 4 are refused.
  for (int version : {1, 2}) {
    vemo::testing::TempDir old;
    writeRaw(old / "zu.json", "{\"schema_version\":" + std::to_string(version) + ",\"records\":[" + kLine + "]}");
    auto l = loadOS(old.path());
    ASSERT_OK(l->Err()) << version;
    EXPECT_EQ(l->Open(recordLine("ask", "q")).value_or(""), "zu-2");
    EXPECT_TRUE(core::Contains(readFile(old / "zu.json"), "\"schema_version\": 3"));
  }

  // Erase with no file present succeeds.
  vemo::testing::TempDir none;
  EXPECT_OK(loadOS(none.path())->Erase());
}

// Ids that are not exactly zu-1…zu-N never make Open reuse an id, so Close
// completes the line it means.
TEST(ZULedger, IdsAfterALoadContinueAfterTheLargest) {
  vemo::testing::TempDir dir;
  auto rec = [](const char* id) {
    return std::string(R"({"id":")") + id +
           R"(","at":"2026-03-07T10:00:00Z","action":"open","what":"x","decision":"confirmed"})";
  };
  writeRaw(dir / "zu.json", std::string(R"({"schema_version":2,"records":[)") + rec("zu-1") + "," + rec("zu-7") + "," +
                                rec("legacy") + "," + rec("zu-03x") + "]}");
  auto l = loadOS(dir.path());
  ASSERT_OK(l->Err());
  auto id = l->Open(recordLine("ask", "new"));
  ASSERT_OK(id);
  // Four lines are loaded, so counting them alone would give zu-5 and numbering would later run
  // into the existing zu-7. The largest well-formed number is 7, which gives zu-8; "legacy" and
  // "zu-03x" have no usable number and are kept as they are.
  EXPECT_EQ(*id, "zu-8");
  ASSERT_OK(l->Close(*id, "Asked."));
  std::vector<ZURecord> all = l->List();
  // The outcome must land on the new line at index 4 and leave the loaded zu-7 untouched.
  EXPECT_EQ(all[1].ID, "zu-7");
  EXPECT_TRUE(all[1].Outcome.empty());
  EXPECT_EQ(all[4].Outcome, "Asked.");

  // Fewer ids than lines: the line count still leads.
  vemo::testing::TempDir few;
  writeRaw(few / "zu.json", std::string(R"({"schema_version":3,"records":[)") + rec("a") + "," + rec("b") + "]}");
  // Neither "a" nor "b" carries a number, so the count of two lines decides and the next id is
  // zu-3.
  EXPECT_EQ(loadOS(few.path())->Open(recordLine("ask", "x")).value_or(""), "zu-3");
}

// Every file step fails in turn: the change is undone in memory and matches
// what loads back; a failed Open gives its id to the next one; a write that
// is renamed into place but not flushed is kept.
TEST(ZULedger, FailedStepsRollBackAndCommittedWritesStay) {
  // The names run in the order of a durable write: fill a temporary file, rename it into place,
  // then flush the folder. A failure up to the rename leaves the old file current, while a later
  // one finds the new file already there.
  for (const char* op : {"createTmp", "chmod", "write", "sync", "close", "rename", "openDir", "dirSync", "dirClose"}) {
    SCOPED_TRACE(op);
    testsupport::SimFS sim;
    const std::string dir = "/state";
    auto l = zuLedger::load(dir, zuLedgerFileOpsOver(sim.Ops()), steppingClock());
    ASSERT_OK(l->Open(recordLine("open", "kept")));
    std::vector<ZURecord> before = l->List();
    sim.failOp = op;
    auto failed = l->Open(recordLine("open", "maybe"));
    // Success here means that Open reported the line as written although a step failed. The rest
    // of the round expects either a kept line or a full rollback, depending on this.
    bool committed = failed.has_value();
    sim.failOp.clear();
    // The failure is switched off before this load, so the comparison shows what the file holds
    // and not a failing read.
    auto back = zuLedger::load(dir, zuLedgerFileOpsOver(sim.Ops()), steppingClock());
    ASSERT_OK(back->Err());
    EXPECT_EQ(back->List(), l->List()) << "memory and file differ";
    if (committed) {
      EXPECT_EQ(l->List().size(), 2u);
      EXPECT_EQ(*failed, "zu-2");
    } else {
      EXPECT_TRUE(core::HasPrefix(failed.error().message(), "write ZU's record: ")) << failed.error().message();
      EXPECT_EQ(l->List(), before);
      EXPECT_EQ(l->Open(recordLine("open", "next")).value_or(""), "zu-2") << "the failed id is reused";
    }

    // The same for Close, the counts and the noticing switch.
    sim.failOp = op;
    core::Error closeErr = l->Close("zu-1", "Done.");
    core::Error noticeErr = l->Noticed("question", {});
    core::Error dismissErr = l->Dismiss("tidy");
    auto rec = l->SetRecording(true);
    sim.failOp.clear();
    back = zuLedger::load(dir, zuLedgerFileOpsOver(sim.Ops()), steppingClock());
    EXPECT_EQ(back->List(), l->List());
    EXPECT_EQ(back->Learning(), l->Learning());
    // After a rollback the four changes must fail too and leave no trace: line zu-1 stays without
    // an outcome and the learning equals a fresh one. In the committed case, the comparisons with
    // the reloaded ledger above are the check.
    if (!committed) {
      EXPECT_ERR(closeErr);
      EXPECT_ERR(noticeErr);
      EXPECT_ERR(dismissErr);
      EXPECT_ERR(rec);
      EXPECT_TRUE(l->List()[0].Outcome.empty());
      EXPECT_EQ(l->Learning(), zuLearning{});
    }
  }
}

// Power is cut at every step of an Open: after the loss the file holds the
// old lines or the new ones, never a torn file.
TEST(ZULedger, PowerLossAtEveryStep) {
  for (int step = 1;; ++step) {
    testsupport::SimFS sim;
    const std::string dir = "/state";
    auto l = zuLedger::load(dir, zuLedgerFileOpsOver(sim.Ops()), steppingClock());
    ASSERT_OK(l->Open(recordLine("open", "first")));
    std::vector<ZURecord> old = l->List();
    // The count starts over so that the steps of the first Open do not shift the step under test.
    sim.ResetSteps();
    sim.failFrom = step;
    auto r = l->Open(recordLine("open", "second"));
    // If the write took nine steps, round ten would count nine, which is less than ten. The
    // failure was then never reached and the loop can end after this round's checks.
    const bool finished = sim.Steps() < step;
    // The lines in memory are taken before the power loss, as they are the only other state the
    // file may show. The failure setting is then cleared so that the load can run normally.
    std::vector<ZURecord> now = l->List();
    sim.failFrom.reset();
    sim.PowerLoss();
    auto back = zuLedger::load(dir, zuLedgerFileOpsOver(sim.Ops()), steppingClock());
    ASSERT_OK(back->Err()) << "step " << step;
    std::vector<ZURecord> got = back->List();
    EXPECT_TRUE(got == old || got == now) << "step " << step << ": " << got.size() << " lines";
    // When Open reports an error, memory must already be back to the old lines, whatever the file
    // turns out to hold.
    if (!r) {
      EXPECT_EQ(now, old) << "step " << step;
    }
    if (finished) break;
    // An upper bound, so that a write which never completes fails the test instead of looping
    // forever.
    ASSERT_LT(step, 50);
  }
}

TEST(ZULedger, MergeAndFingerprints) {
  ZURecord a = recordLine("open", "A");
  // The 500 nanoseconds show how the fraction is trimmed: .000000500 becomes .0000005 in the text
  // that is hashed below.
  a.At = core::Date(2026, 3, 7, 10, 0, 0, 500, core::Location::UTC());
  ZURecord sameOtherID = a;
  // The id is left out of the fingerprint because ledgers number their lines on their own, so one
  // and the same line can carry different ids.
  sameOtherID.ID = "zu-99";
  EXPECT_EQ(zuRecordFingerprint(a), zuRecordFingerprint(sameOtherID));
  ZURecord offset = a;
  offset.At = a.At.In(core::Location::Fixed("", 2 * 3600));
  EXPECT_EQ(zuRecordFingerprint(a), zuRecordFingerprint(offset)) << "the same instant in another zone";
  ZURecord nano = a;
  nano.At = a.At.Add(core::Nanosecond);
  EXPECT_NE(zuRecordFingerprint(a), zuRecordFingerprint(nano));
  ZURecord withFact = a;
  withFact.Facts.push_back({"3 sources", "from your library, 3 sources"});
  EXPECT_NE(zuRecordFingerprint(a), zuRecordFingerprint(withFact));
  // Fields are separated, so moving text between them changes the identity.
  ZURecord shifted = a;
  shifted.What = "";
  shifted.Request = "A";
  EXPECT_NE(zuRecordFingerprint(a), zuRecordFingerprint(shifted));
  std::string fp = zuRecordFingerprint(a);
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, core::ToLower(fp));
  // The text behind it: UTC time with trimmed nanoseconds, then NUL-separated fields.
  EXPECT_EQ(fp, core::SHA256Hex(std::string("2026-03-07T10:00:00.0000005Z\0open\0A\0\0\0confirmed\0", 48)));

  vemo::testing::TempDir dir;
  auto l = loadOS(dir.path());
  ASSERT_OK(l->Open(a));
  ZURecord older = recordLine("ask", "older");
  older.At = core::Date(2026, 1, 1, 0, 0, 0, 0, core::Location::UTC());
  ZURecord newer = recordLine("ask", "newer");
  newer.At = core::Date(2026, 12, 1, 0, 0, 0, 0, core::Location::UTC());
  core::Time t1 = core::Date(2026, 2, 1, 0, 0, 0, 0, core::Location::UTC());
  core::Time t2 = core::Date(2027, 4, 1, 0, 0, 0, 0, core::Location::UTC());
  ASSERT_OK(l->Noticed("question", t1));
  ASSERT_OK(l->Dismiss("tidy"));
  ASSERT_OK(l->Dismiss("tidy"));
  // The list holds a line already present under another id, and one new line twice. Both repeats
  // are recognised by fingerprint. The kind with an empty name and the kind with a zero count are
  // dropped.
  auto merged = l->Merge({sameOtherID, newer, older, newer},
                         {{"question", 3, core::Date(2025, 1, 1, 0, 0, 0, 0, core::Location::UTC()), t2},
                          {"filing", 2, t1, t1},
                          {"", 5, t1, t1},
                          {"zero", 0, t1, t1}},
                         {{"tidy", 1, t2}, {"alpha", 4, t1}});
  ASSERT_OK(merged);
  EXPECT_EQ(merged->first, 2);
  EXPECT_EQ(merged->second, 2);
  std::vector<ZURecord> all = l->List();
  // One line was there and two are new, newer and older, which makes three.
  ASSERT_EQ(all.size(), 3u);
  // The list is ordered by time, while ids follow the order of arrival. newer came first and got
  // zu-2, older got zu-3 yet stands at the front, so an id says nothing about a line's position.
  EXPECT_EQ(all[0].What, "older");
  EXPECT_EQ(all[0].ID, "zu-3");
  EXPECT_EQ(all[1].ID, "zu-1");
  EXPECT_EQ(all[2].What, "newer");
  EXPECT_EQ(all[2].ID, "zu-2");
  zuLearning learned = l->Learning();
  ASSERT_EQ(learned.Kinds.size(), 2u);
  // Kinds come out sorted by name, so filing stands before question although question was counted
  // first.
  EXPECT_EQ(learned.Kinds[0].Kind, "filing");
  EXPECT_EQ(learned.Kinds[1].Kind, "question");
  // Counts of a noticed kind add up: one here and three merged make four. First takes the earlier
  // of the two times, 2025 over February 2026, and Last the later one, April 2027.
  EXPECT_EQ(learned.Kinds[1].Count, 4);
  EXPECT_EQ(learned.Kinds[1].First, core::Date(2025, 1, 1, 0, 0, 0, 0, core::Location::UTC()));
  EXPECT_EQ(learned.Kinds[1].Last, t2);
  ASSERT_EQ(learned.Dismissed.size(), 2u);
  EXPECT_EQ(learned.Dismissed[0].Kind, "alpha");
  // Dismissals do not add up as the noticing counts do: two here and one merged stay two, not
  // three. The time is settled separately, so Last still moves to the merged t2, which is later
  // than the clock's readings in 2026.
  EXPECT_EQ(learned.Dismissed[1].Count, 2) << "the larger count is kept";
  EXPECT_EQ(learned.Dismissed[1].Last, t2);
  EXPECT_FALSE(learned.Recording) << "a merge never switches noticing";
  auto back = loadOS(dir.path());
  EXPECT_EQ(back->List(), all);
  // Three lines with zu-3 as the largest number give zu-4 after the reload, even though zu-3 is
  // not the last line.
  EXPECT_EQ(back->Open(recordLine("open", "after")).value_or(""), "zu-4");
}

TEST(ZULedger, Noticing) {
  vemo::testing::TempDir dir;
  auto l = loadOS(dir.path());
  auto on = l->SetRecording(true);
  ASSERT_OK(on);
  ASSERT_TRUE(on->Since.has_value());
  const core::Time since = *on->Since;
  ASSERT_OK(l->SetRecording(false));
  auto again = l->SetRecording(true);
  ASSERT_OK(again);
  // The clock moves on with each reading, so an equal time shows that switching noticing back on
  // does not stamp it again.
  EXPECT_EQ(*again->Since, since) << "the first since time is kept";
  EXPECT_TRUE(l->Recording());

  core::Time early = core::Date(2026, 1, 1, 0, 0, 0, 0, core::Location::UTC());
  core::Time late = core::Date(2026, 6, 1, 0, 0, 0, 0, core::Location::UTC());
  // The later time is passed first on purpose. First and Last must follow the times themselves and
  // not the order of the calls.
  ASSERT_OK(l->Noticed("question", late));
  ASSERT_OK(l->Noticed("question", early));
  ASSERT_OK(l->Noticed("answer", {}));
  zuLearning s = l->Learning();
  ASSERT_EQ(s.Kinds.size(), 2u);
  EXPECT_EQ(s.Kinds[0].Kind, "answer");
  EXPECT_FALSE(s.Kinds[0].First.IsZero()) << "an unset time counts now";
  EXPECT_EQ(s.Kinds[1].Count, 2);
  EXPECT_EQ(s.Kinds[1].First, early);
  EXPECT_EQ(s.Kinds[1].Last, late);
  // An empty kind is refused for counting and for putting aside. Forget gives it a meaning of its
  // own, namely everything.
  EXPECT_EQ(l->Noticed("", {}).message(), "ZU cannot count something with no kind");
  EXPECT_EQ(l->Dismiss("").message(), "ZU cannot put aside something with no kind");
  ASSERT_OK(l->Dismiss("tidy"));
  EXPECT_EQ(l->Dismissals(), (std::map<std::string, int64_t>{{"tidy", 1}}));

  // Forgetting one kind removes its count and leaves the dismissals alone; the empty kind below
  // clears both.
  ASSERT_OK(l->Forget("answer"));
  EXPECT_EQ(l->Learning().Kinds.size(), 1u);
  EXPECT_EQ(l->Dismissals().size(), 1u);
  ASSERT_OK(l->Forget(""));
  EXPECT_TRUE(l->Learning().Kinds.empty());
  EXPECT_TRUE(l->Dismissals().empty());
  EXPECT_TRUE(l->Recording()) << "forgetting keeps noticing on";
  // The switch and the emptied counts must have reached the file as well, not just memory.
  EXPECT_EQ(loadOS(dir.path())->Learning(), l->Learning());

  // Off with nothing counted: the file carries no learning, so a restart
  // loses the since time.
  ASSERT_OK(l->SetRecording(false));
  EXPECT_FALSE(core::Contains(readFile(dir / "zu.json"), "learning"));
  EXPECT_FALSE(loadOS(dir.path())->Learning().Since.has_value());
}

TEST(ZULedger, SixteenThreadsOpeningAndClosing) {
  vemo::testing::TempDir dir;
  auto l = loadOS(dir.path());
  std::vector<std::thread> threads;
  // The mutex guards the list of ids and nothing else. The ledger calls are made outside it, so
  // that they really overlap and the ledger's own locking is put to the test.
  std::mutex idsMu;
  std::vector<std::string> ids;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto id = l->Open(recordLine("open", "t" + std::to_string(t)));
        ASSERT_OK(id);
        ASSERT_OK(l->Close(*id, "Done by " + std::to_string(t) + "."));
        std::lock_guard lock(idsMu);
        ids.push_back(*id);
      }
    });
  }
  // The joins must come first, because ids is read without the lock from here on.
  for (auto& th : threads) th.join();
  std::set<std::string> unique(ids.begin(), ids.end());
  // Sixteen threads with three lines each make 48. An id handed out twice would shrink the set.
  EXPECT_EQ(unique.size(), 48u);
  // Reading from disk shows whether one thread's write has dropped another's line or outcome. A
  // lost Close would leave an empty outcome here.
  std::vector<ZURecord> back = loadOS(dir.path())->List();
  ASSERT_EQ(back.size(), 48u);
  for (const ZURecord& r : back) {
    EXPECT_TRUE(unique.contains(r.ID)) << r.ID;
    EXPECT_FALSE(r.Outcome.empty()) << r.ID;
  }
}

}  // namespace
}  // namespace vemo::server

namespace vemo::server {
namespace {

TEST(ZULedger, CopyThatCannotBeMadeAndReadFailures) {
  vemo::testing::TempDir dir;
  writeRaw(dir / "zu.json", "[]");
  zuLedgerFileOps ops = zuLedgerFileOpsOver(persist::osFileOps());
  // Just the step that sets the copy aside fails. The load must still give the reason the record
  // is unreadable, with the copy's failure added in brackets, and leave zu.json as it was.
  ops.quarantine = [](const std::string&, std::string_view) -> core::Result<std::string> {
    return std::unexpected(core::NewError("disk full"));
  };
  auto l = zuLedger::load(dir.path(), ops, steppingClock());
  EXPECT_EQ(l->Err().message(),
            "ZU's record is not a JSON object: json: cannot unmarshal array into Go value of type "
            "map[string]json.RawMessage (the unreadable file could not be set aside: disk full)");
  EXPECT_EQ(readFile(dir / "zu.json"), "[]");

  // The operations are rebuilt so that the failing copy step is gone and the read is the only
  // thing that fails.
  ops = zuLedgerFileOpsOver(persist::osFileOps());
  ops.read = [](const std::string&) -> core::Result<std::string> {
    return std::unexpected(core::NewError("permission denied"));
  };
  // A file that could not be read is not known to be damaged, so the error has its own wording and
  // mentions no copy.
  auto unreadable = zuLedger::load(dir.path(), ops, steppingClock());
  EXPECT_EQ(unreadable->Err().message(), "read ZU's record: permission denied");
  EXPECT_TRUE(copiesIn(dir.path()).empty()) << "nothing is copied aside when the file cannot be read";

  // A failed removal changes nothing.
  ops = zuLedgerFileOpsOver(persist::osFileOps());
  ops.remove = [](const std::string&) { return core::NewError("busy"); };
  // The subfolder has no record yet, so this ledger loads without an error, whereas the parent
  // folder still holds the damaged file. Erase then fails on the removal alone.
  auto healthy = zuLedger::load(dir.path() + "/sub", ops, steppingClock());
  EXPECT_EQ(healthy->Erase().message(), "erase ZU's record: busy");
}

}  // namespace
}  // namespace vemo::server

namespace vemo::server {
namespace {

// The ledger's own encoder writes exactly the bytes of the generic indented
// encoding of the whole document.
TEST(ZULedger, EncoderMatchesTheIndentedDocument) {
  // The text mixes characters that JSON encoders treat in different ways: angle brackets, an
  // ampersand, quotes, a tab, an accented letter and the line separator U+2028.
  ZURecord full = recordLine("file", "Tax <guide> & \"notes\"\t\u00e9\u2028");
  full.ID = "zu-12";
  // Nine digits of nanoseconds and a two-hour offset test how the fraction and the zone are
  // written.
  full.At = core::Date(2026, 3, 7, 10, 0, 0, 123456789, core::Location::Fixed("", 2 * 3600));
  full.Request = "file it";
  full.Why = "you asked";
  full.Facts = {{"3 sources", "from your library, 3 sources"}, {"", ""}};
  full.Outcome = "Filed.";
  // The other extreme: an empty What, no optional fields and the time at the epoch, to show which
  // empty fields are written and which are left out.
  ZURecord bare = recordLine("open", "");
  bare.ID = "zu-13";
  bare.At = core::Unix(0, 0);

  zuLearning on;
  on.Recording = true;
  on.Since = core::Date(2026, 1, 2, 3, 4, 5, 0, core::Location::UTC());
  zuLearning counted = on;
  // Noticing is off here but a since time and counts remain, which is a different form from the
  // learning that is merely switched on.
  counted.Recording = false;
  counted.Kinds = {{"question", 2, core::Unix(1, 0), core::Unix(2, 0)}};
  counted.Dismissed = {{"tidy", 1, core::Unix(3, 0)}};

  // The documents cover no lines, one and several, with learning absent, switched on, counted, and
  // present but empty. The last has version 1, so the encoder must write the version it is given.
  std::vector<zuRecordDisk> docs = {
      {3, {}, std::nullopt}, {3, {bare}, std::nullopt}, {3, {full, bare, full}, std::nullopt},
      {3, {}, on},           {3, {full}, counted},      {1, {bare}, zuLearning{}},
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    // The generic encoder sets the expected bytes. A change to the record's fields has to reach
    // both encoders, or this comparison fails.
    auto want = persist::MarshalState("zu.json", docs[i]);
    auto got = zuEncodeRecordDisk(docs[i]);
    ASSERT_OK(want);
    ASSERT_OK(got);
    EXPECT_EQ(*got, *want) << "document " << i;
  }
}

}  // namespace
}  // namespace vemo::server
