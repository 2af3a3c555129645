// The library recovery's orchestration: the manifest's repair and the
// learning repair given to it, the report under logs/, the outcome the start
// acts on and the person's request file. Over the Qdrant and Ollama
// stand-ins and real files.
#include "internal/server/recovery.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/import.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;

std::string sections(int n, const std::string& tag) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("# Part {}\n", i);
    for (int w = 0; w < 8; ++w) out += fmt::format("{}{}w{} ", tag, i, w);
    out += "\n\n";
  }
  return out;
}

// A state folder (data/ and logs/ below it) over fresh stand-ins.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = testsupport::StartServiceStandIns(64, "vemo");
    ASSERT_OK(services);
    ollama = std::move(services->ollama);
    qdrant = std::move(services->qdrant);
    root = dir / fmt::format("state{}", ++runs);
    data = root + "/data";
    ASSERT_OK(platform::MkdirAll(data, 0700));
    st = std::make_shared<store::Client>(qdrant->URL(), "vemo");
    llm::ClientOptions lo;
    lo.Warmup = false;
    model = std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
  }

  // Imports a real file whole.
  indexer::DocRecord importWhole(const std::string& name) {
    const std::string path = dir.Write(name, sections(5, name));
    indexer::Indexer ix;
    ix.Manifest = indexer::LoadManifest(data);
    ix.Store = st;
    ix.LLM = model;
    ix.DataDir = data;
    ix.ChunkTokens = 100;
    ix.SkipSummary = true;
    sources::SourceIdentity id;
    id.IdentityOrigin = path;
    id.DisplayOrigin = path;
    auto got = indexer::IngestFileResultAtSource(ix, core::Context::Background(), path, id);
    EXPECT_EQ(got.Result.Succeeded, 1) << got.Err.message();
    auto rec = ix.Manifest->Get(indexer::DocIDFor(path));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(indexer::DocRecord{});
  }

  // Leaves only `keep` of the document's points.
  void keepPoints(const indexer::DocRecord& rec, size_t keep) {
    auto pts = st->DocPoints(rec.DocID);
    EXPECT_OK(pts);
    pts->resize(std::min(pts->size(), keep));
    EXPECT_OK(st->DeleteByDoc(rec.DocID));
    if (!pts->empty()) {
      EXPECT_OK(st->Upsert(*pts));
    }
  }

  // Imports a real file, then leaves only `keep` of its points and the
  // marker of an import in flight, as a kill would.
  indexer::DocRecord importThenBreak(const std::string& name, size_t keep) {
    const indexer::DocRecord rec = importWhole(name);
    keepPoints(rec, keep);
    EXPECT_OK(indexer::LoadManifest(data)->BeginCrossStoreTransaction("import or replace " + rec.DocID));
    return rec;
  }

  RecoveryInputs inputs(bool personAsked = false) {
    RecoveryInputs in;
    in.stateRoot = root;
    in.dataDir = data;
    in.store = st;
    in.llm = model;
    in.personAsked = personAsked;
    return in;
  }

  bool manifestMarker() const { return platform::Lstat(data + "/manifest.json.unhealthy").has_value(); }
  static std::string read(const std::string& path) { return platform::ReadFile(path).value_or(""); }

  vemo::testing::TempDir dir;
  int runs = 0;
  std::string root, data;
  std::unique_ptr<demo::OllamaStandIn> ollama;
  std::unique_ptr<demo::QdrantStandIn> qdrant;
  std::shared_ptr<store::Client> st;
  std::shared_ptr<llm::Client> model;
};

TEST_F(RecoveryTest, RepairedLibraryWritesTheReportOfBothRepairs) {
  const indexer::DocRecord doc = importThenBreak("doc.md", 2);
  // The learning file is checked because its own marker is on disk.
  ASSERT_OK(persist::WriteBytes(data + "/learning_unhealthy.json", "{}", 0600));
  RecoveryInputs in = inputs();
  int learningCalls = 0;
  in.learning = [&](const core::Context&, const LearningRepairRequest& r) {
    ++learningCalls;
    EXPECT_EQ(r.dataDir, data);
    EXPECT_FALSE(r.personAsked);
    return LearningRepairReport{true, true, "", {"lesson L1 had no point"}, {"embedded lesson L1 again"}};
  };
  LibraryRecovery r = RecoverLibrary(core::Context::Background(), in);
  EXPECT_EQ(learningCalls, 1);
  EXPECT_TRUE(r.markersFound);
  EXPECT_TRUE(r.repaired) << r.attention;
  EXPECT_EQ(r.attention, "");
  EXPECT_TRUE(r.documents.empty()) << "a readable document is imported again by itself";
  EXPECT_FALSE(manifestMarker());
  EXPECT_TRUE(std::regex_match(r.reportPath, std::regex(".*/logs/recovery-[0-9]{8}-[0-9]{6}\\.txt")))
      << r.reportPath;
  const std::string report = read(r.reportPath);
  for (const std::string& want : std::vector<std::string>{
           "Outcome: repaired", "\"doc\": the search index holds 2 of its 5 passages.",
        "\"doc\" was listed as needing re-import.", "Removed the library's safety marker.", "lesson L1 had no point",
        "embedded lesson L1 again", "\"doc\" (" + doc.Origin + ") is imported again by itself"}) {
    EXPECT_TRUE(core::Contains(report, want)) << want << "\n" << report;
  }
  // A second run in the same second keeps the first report.
  LibraryRecovery again = RecoverLibrary(core::Context::Background(), in);
  EXPECT_NE(again.reportPath, r.reportPath);
  EXPECT_EQ(read(r.reportPath), report);
}

TEST_F(RecoveryTest, TheLearningFileIsComparedOnlyForItsMarkerOrThePersonsRequest) {
  importThenBreak("doc.md", 2);
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "at start");
    RecoveryInputs in = inputs();
    in.personAsked = asked;
    int learningCalls = 0;
    in.learning = [&](const core::Context&, const LearningRepairRequest&) {
      ++learningCalls;
      return LearningRepairReport{false, false, "a difference the start must not act on", {}, {}};
    };
    LibraryRecovery r = RecoverLibrary(core::Context::Background(), in);
    EXPECT_EQ(learningCalls, asked ? 1 : 0);
    EXPECT_EQ(r.repaired, !asked) << r.attention;
  }
}

TEST_F(RecoveryTest, AttentionNamesTheDocumentsAndWhy) {
  struct Case {
    const char* name;
    bool learningSeam;
    bool learningRepaired;
    const char* attention;
  };
  const Case cases[] = {
      {"learning not repaired", true, false, "the local AI did not answer"},
      {"learning marker without a learning repair", false, false, "cannot check learning.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    (void)importThenBreak(fmt::format("doc{}.md", &c - cases), 1);
    ASSERT_OK(persist::WriteBytes(data + "/learning_unhealthy.json", "{}", 0600));
    RecoveryInputs in = inputs();
    if (c.learningSeam) {
      in.learning = [&](const core::Context&, const LearningRepairRequest&) {
        return LearningRepairReport{true, c.learningRepaired,
                                    c.learningRepaired ? "" : "The learning file needs the local AI, and the local AI "
                                                              "did not answer.",
                                    {},
                                    {}};
      };
    }
    LibraryRecovery r = RecoverLibrary(core::Context::Background(), in);
    EXPECT_FALSE(r.repaired);
    EXPECT_TRUE(core::Contains(r.attention, c.attention)) << r.attention;
    EXPECT_TRUE(core::Contains(read(r.reportPath), c.attention)) << read(r.reportPath);
    EXPECT_FALSE(manifestMarker()) << "the manifest's own repair completes";
  }
}

// A marker another version of VE MO wrote stops every run of this one the
// same way: the terminal's last line and the report's outcome give the
// cause's own way out, the same one, and never a repair again.
TEST_F(RecoveryTest, TheOutcomeOfAMarkerOfAnotherVersionGivesItsOwnWayOut) {
  (void)importThenBreak("doc.md", 1);
  ASSERT_OK(persist::WriteBytes(data + "/manifest.json.unhealthy",
                                R"({"schema_version":4,"state":"pending","token":"t","operation":"import or replace x"})",
                                0600));
  RecoveryInputs in = inputs();
  in.personAsked = true;
  LibraryRecovery r = RecoverLibrary(core::Context::Background(), in);
  ASSERT_FALSE(r.repaired);
  const std::string wayOut =
      "start the version of VE MO that wrote it (usually the newer one you used last) and let it repair the library.";
  const std::string line = RecoveryOutcomeLine(r);
  EXPECT_TRUE(line.ends_with(wayOut)) << line;
  const std::string report = read(r.reportPath);
  const size_t outcome = report.find("Outcome: needs attention: ");
  ASSERT_NE(outcome, std::string::npos) << report;
  EXPECT_TRUE(report.substr(outcome, report.find('\n', outcome) - outcome).ends_with(wayOut)) << report;
  for (const std::string& said : {line, report}) {
    const std::string lower = core::ToLowerASCII(said);
    for (std::string_view generic : {"repair the library again", "press repair the library", "--repair-library"}) {
      EXPECT_FALSE(core::Contains(lower, generic)) << generic << " in:\n" << said;
    }
  }
}

// Whether repairing again can help, per cause the repair stops on: never
// where every run stops alike (a marker another version wrote, a record
// damaged beyond its marker, a restore cut short), whose sentence names its
// own way out; always where a later run can get further (the search index,
// the run's time, the learning file's own repair beside a stop for good).
TEST_F(RecoveryTest, WhetherARepairAgainHelpsFollowsTheCause) {
  struct Case {
    const char* name;
    std::string marker;  // the manifest marker's bytes; empty: an import in flight
    bool damagedRecord, deadStore, outOfTime, learningFails;
    bool retryHelps;
  };
  const std::string another =
      R"({"schema_version":4,"state":"pending","token":"t","operation":"import or replace x"})";
  const Case cases[] = {
      {"a marker of another version", another, false, false, false, false, false},
      {"a record damaged beyond its marker", "", true, false, false, false, false},
      {"a restore cut short", "restore", false, false, false, false, false},
      {"the search index not answering", "", false, true, false, false, true},
      {"the run's time bound", "", false, false, true, false, true},
      {"a marker of another version beside a learning file to repair", another, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    (void)importThenBreak("doc.md", 1);
    if (c.marker == "restore") {
      ASSERT_OK(platform::Remove(data + "/manifest.json.unhealthy"));
      ASSERT_OK(indexer::LoadManifest(data)->BeginCrossStoreTransaction(std::string(indexer::RestoreOperation) +
                                                                        root + "/backups/vemo.tar.gz"));
    } else if (!c.marker.empty()) {
      ASSERT_OK(persist::WriteBytes(data + "/manifest.json.unhealthy", c.marker, 0600));
    }
    if (c.damagedRecord) {
      ASSERT_OK(persist::WriteBytes(data + "/manifest.json", "{not json", 0600));
    }
    RecoveryInputs in = inputs(true);
    if (c.deadStore) in.store = std::make_shared<store::Client>("http://127.0.0.1:1", "vemo");
    if (c.learningFails) {
      in.learning = [](const core::Context&, const LearningRepairRequest&) {
        return LearningRepairReport{true, false, "The learning file could not be written; press Repair the library.",
                                    {}, {}};
      };
    }
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), c.outOfTime ? 0ms : 1h);
    core::CancelScope end(cancel);
    if (c.outOfTime) {
      // The search index's requests end with the run's bound, as at start.
      store::ClientOptions bounded;
      bounded.Ctx = ctx;
      in.store = std::make_shared<store::Client>(qdrant->URL(), "vemo", std::move(bounded));
    }
    LibraryRecovery r = RecoverLibrary(ctx, in);
    ASSERT_FALSE(r.repaired);
    EXPECT_EQ(r.outOfTime, c.outOfTime) << r.attention;
    EXPECT_EQ(r.retryHelps, c.retryHelps) << r.attention;
  }
}

// A document whose source is gone is held for the person, never a reason
// to stop: at start, after a kill during an import, the repair completes,
// the document is listed and named for the page, and a later run keeps it
// listed, without the attention state.
TEST_F(RecoveryTest, ADocumentWhoseSourceIsGoneIsListedForThePersonWithoutStopping) {
  const indexer::DocRecord doc = importThenBreak("doc.md", 1);
  ASSERT_OK(platform::Remove(doc.Origin));
  LibraryRecovery r = RecoverLibrary(core::Context::Background(), inputs());
  ASSERT_TRUE(r.repaired) << r.attention;
  EXPECT_TRUE(r.attention.empty()) << r.attention;
  EXPECT_FALSE(manifestMarker());
  ASSERT_EQ(r.documents.size(), 1u);
  EXPECT_EQ(r.documents[0].title, doc.Title);
  EXPECT_EQ(r.documents[0].origin, doc.Origin);
  EXPECT_TRUE(core::Contains(r.documents[0].why, "any more: bring the file back to where it was")) << r.documents[0].why;
  const std::string summary = core::JoinStrings(r.summary, "\n");
  EXPECT_TRUE(core::Contains(summary, "bring each file back and press Import again, or press Remove")) << summary;
  EXPECT_FALSE(core::Contains(summary, "stopped")) << summary;
  auto listed = NeedsReimport(data);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Readable);

  // Another kill during an import of another document: the held one stays
  // listed and the other is repaired beside it.
  const indexer::DocRecord other = importThenBreak("other.md", 2);
  r = RecoverLibrary(core::Context::Background(), inputs());
  ASSERT_TRUE(r.repaired) << r.attention;
  EXPECT_FALSE(manifestMarker());
  ASSERT_EQ(r.stillListed.size(), 1u);
  EXPECT_EQ(r.stillListed[0].title, doc.Title);
  ASSERT_EQ(r.listedNow.size(), 1u);
  EXPECT_EQ(r.listedNow[0].title, other.Title);
  EXPECT_EQ(NeedsReimport(data).size(), 2u);
}

TEST_F(RecoveryTest, StartRunsOnlyForAMarkerOrTheRequest) {
  // Nothing left behind: no repair and no report.
  EXPECT_FALSE(RecoverLibraryAtStart(core::Context::Background(), inputs()).has_value());
  EXPECT_FALSE(platform::Lstat(root + "/logs").has_value());

  // The person's request with an unreachable store: kept for the next start.
  const indexer::DocRecord doc = importThenBreak("doc.md", 0);
  ASSERT_OK(platform::Remove(doc.Origin));
  ASSERT_OK(persist::WriteBytes(repairRequestPath(data), "", 0600));
  RecoveryInputs dead = inputs();
  dead.store = std::make_shared<store::Client>("http://127.0.0.1:1", "vemo");
  auto r = RecoverLibraryAtStart(core::Context::Background(), dead);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->repaired);
  EXPECT_TRUE(platform::Lstat(repairRequestPath(data)).has_value());

  // Asked by the person: the unreadable document is listed and the repair
  // completes; the request is consumed.
  r = RecoverLibraryAtStart(core::Context::Background(), inputs());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->repaired) << r->attention;
  EXPECT_FALSE(manifestMarker());
  EXPECT_FALSE(platform::Lstat(repairRequestPath(data)).has_value());
  ASSERT_EQ(r->documents.size(), 1u);
  auto listed = NeedsReimport(data);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Readable);
  EXPECT_TRUE(core::Contains(read(r->reportPath), "Asked by the person: yes")) << read(r->reportPath);
}

// A document an earlier run listed is not found anew: a second repair says
// it still waits, and the outcome line says what was done, not "no repair"
// under a report that lists a repair.
TEST_F(RecoveryTest, AListedDocumentIsNotFoundAgainAndTheOutcomeSaysWhatWasDone) {
  const indexer::DocRecord doc = importThenBreak("doc.md", 1);
  ASSERT_OK(platform::Remove(doc.Origin));
  LibraryRecovery first = RecoverLibrary(core::Context::Background(), inputs(true));
  ASSERT_TRUE(first.repaired) << first.attention;
  ASSERT_EQ(first.listedNow.size(), 1u);
  EXPECT_EQ(first.listedNow[0].title, doc.Title);
  EXPECT_EQ(first.listedNow[0].origin, doc.Origin);
  EXPECT_TRUE(first.stillListed.empty());
  EXPECT_EQ(RecoveryOutcomeLine(first), "The library was repaired; 1 document lost passages and is listed to be "
                                        "imported again.");

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    LibraryRecovery again = RecoverLibrary(core::Context::Background(), inputs(true));
    ASSERT_TRUE(again.repaired) << again.attention;
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(again.listedNow.empty());
    ASSERT_EQ(again.stillListed.size(), 1u);
    EXPECT_EQ(again.stillListed[0].title, doc.Title);
    EXPECT_EQ(RecoveryOutcomeLine(again),
              "The library needed no repair; 1 document listed earlier still waits to be imported again.");
    const std::string report = read(again.reportPath);
    EXPECT_FALSE(core::Contains(report, "was listed as needing re-import")) << report;
    EXPECT_TRUE(core::Contains(report, "\"doc\" (" + doc.Origin + ") is still listed to be imported again"))
        << report;
    // The entry stays until the document is imported again.
    ASSERT_EQ(NeedsReimport(data).size(), 1u);
  }

  // A document damaged since, with no marker: listed, which is not called a
  // repair.
  const indexer::DocRecord other = importWhole("other.md");
  keepPoints(other, 2);
  LibraryRecovery listed = RecoverLibrary(core::Context::Background(), inputs(true));
  ASSERT_TRUE(listed.repaired) << listed.attention;
  ASSERT_EQ(listed.listedNow.size(), 1u);
  EXPECT_EQ(listed.listedNow[0].title, other.Title);
  EXPECT_EQ(RecoveryOutcomeLine(listed),
            "The library was checked: 1 document lost passages and is listed to be imported again.");
}

TEST(RecoveryOutcomeLine, SaysWhatWasDone) {
  const RecoveryDocument d{"a", "/a.md", "lost"};
  struct Case {
    const char* name;
    LibraryRecovery r;
    const char* want;
  };
  auto make = [](bool repaired, bool changed, std::vector<RecoveryDocument> now, std::vector<RecoveryDocument> still) {
    LibraryRecovery r;
    r.repaired = repaired;
    r.changed = changed;
    r.listedNow = std::move(now);
    r.stillListed = std::move(still);
    if (!repaired) r.attention = "The search index did not answer.";
    return r;
  };
  const Case cases[] = {
      {"nothing", make(true, false, {}, {}), "The library needed no repair."},
      {"repaired", make(true, true, {}, {}), "The library was repaired."},
      {"repaired and listed", make(true, true, {d, d}, {}),
       "The library was repaired; 2 documents lost passages and are listed to be imported again."},
      {"only listed", make(true, false, {d}, {d}),
       "The library was checked: 1 document lost passages and is listed to be imported again."},
      {"only listed, many", make(true, false, std::vector<RecoveryDocument>(300, d), {}),
       "The library was checked: 300 documents lost passages and are listed to be imported again."},
      {"still listed", make(true, false, {}, {d, d}),
       "The library needed no repair; 2 documents listed earlier still wait to be imported again."},
      {"not repaired", make(false, true, {d}, {}), "The library still needs attention: The search index did not answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecoveryOutcomeLine(c.r), c.want);
  }
}

// The report opens with a summary in a person's words: documents by title
// and path (a few, then how many more), learned notes counted, not listed.
TEST_F(RecoveryTest, TheReportOpensWithASummaryThatNamesDocumentsAndCountsNotes) {
  std::vector<indexer::DocRecord> docs;
  for (int i = 0; i < 12; ++i) docs.push_back(importWhole(fmt::format("doc{:02}.md", i)));
  for (const auto& d : docs) keepPoints(d, 0);
  ASSERT_OK(persist::WriteBytes(data + "/learning_unhealthy.json", "{}", 0600));
  RecoveryInputs in = inputs();
  in.learning = [&](const core::Context&, const LearningRepairRequest&) {
    LearningRepairReport l{true, true, "", {}, {}};
    for (int i = 0; i < 300; ++i) {
      l.found.push_back(fmt::format("The note note-{} has no point in the vector store.", i));
      l.done.push_back(fmt::format("Embedded the note note-{} again and wrote its point.", i));
    }
    return l;
  };
  LibraryRecovery r = RecoverLibrary(core::Context::Background(), in);
  ASSERT_TRUE(r.repaired) << r.attention;
  EXPECT_EQ(r.listedNow.size(), 12u);
  const std::string summary = core::JoinStrings(r.summary, "\n");
  EXPECT_LT(r.summary.size(), 20u) << summary;
  EXPECT_TRUE(core::Contains(summary, "Learning file: 300 findings, 300 repairs done.")) << summary;
  EXPECT_FALSE(core::Contains(summary, "note-1")) << summary;
  int named = 0;
  for (const auto& d : docs) {
    named += core::Contains(summary, fmt::format("\"{}\" ({})", d.Title, d.Origin)) ? 1 : 0;
    EXPECT_FALSE(core::Contains(summary, d.DocID)) << summary;
    EXPECT_TRUE(core::Contains(read(r.reportPath), d.Origin)) << "every document is in the report";
  }
  EXPECT_EQ(named, 10) << summary;
  EXPECT_TRUE(core::Contains(summary, "and 2 more, named in the report")) << summary;

  // The report's file begins with that summary; every line follows it.
  const std::string report = read(r.reportPath);
  const size_t at = report.find("\nSummary\n");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_LT(at, report.find("Library record and search index")) << report;
  EXPECT_TRUE(core::Contains(report, "Embedded the note note-299 again")) << report;
}

}  // namespace
}  // namespace vemo::server
