// The library's check at start, in process: the repair after an
// interrupted change over a search index that accepts connections and never
// answers ends within its bounds in the attention state, saying so on the
// terminal before it begins; a read of the passages per document and
// version finds a search index that lost them with no marker (also when the
// totals cancel out), the repair lists those documents for re-import, and
// lessons that lost their points are listed for a new embedding. `vemo --repair-library` prints a long report by its summary and
// ends on a line true to what it did, also when run again.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "internal/config/config.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/import.h"
#include "internal/indexer/library_repair.h"
#include "internal/launcher/library_recovery.h"
#include "internal/learning/learning.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/reembed_list.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/launcher/recording_writer.h"
#include "tests/support/printers.h"
#include "tests/support/assertions.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace vemo::launchertest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStartCheckMarker =
    R"({"schema_version":1,"state":"pending","token":"0123456789abcdef0123456789abcdef",)"
    R"("operation":"import or replace 0123456789abcdef0123456789abcdef","recorded_at":"2026-01-01T00:00:00Z"})";

TEST(LibraryStartCheck, ASearchIndexThatNeverAnswersEndsInAttentionWithinTheBounds) {
  // Accepts every connection and never answers.
  auto silent = demo::ScriptedServer::Start();
  ASSERT_OK(silent);
  ASSERT_OK((*silent)->Route("/", demo::Reply::JSON("{}")));
  demo::Fault stall;
  stall.Stall = true;
  (*silent)->SetFault("/", stall);

  struct Case {
    const char* name;
    std::chrono::milliseconds request;
    std::chrono::milliseconds bound;
    const char* attention;
    const char* found;  // the report's words for the request that got no answer
  };
  const Case cases[] = {
      // Each request ends on its own short time-out.
      {"request time-out", 200ms, 60s, "The search index did not answer",
       "The search index did not answer within 200 ms."},
      // The whole check's bound ends the request in flight, however long
      // a request may take.
      {"bound", 60s, 500ms, "The search index did not answer in time", "The search index did not answer in time."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vemo::testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_OK(platform::MkdirAll(data, 0700));
    ASSERT_OK(persist::WriteBytes(data + "/manifest.json.unhealthy", std::string(kStartCheckMarker), 0600));
    launcher::libraryStartCheck check;
    check.stateRoot = dir.path();
    check.dataDir = data;
    check.vectorDim = 64;
    check.qdrantURL = (*silent)->URL();
    check.collection = "vemo";
    check.requestTimeout = c.request;
    check.bound = c.bound;
    RecordingWriter out;
    // Bounded by the check's own bounds; the wait here only tells a check
    // that outlives them (each request would otherwise run its full time).
    auto pending = std::async(std::launch::async, [&] { return launcher::repairLibraryAtStart(check, out); });
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the check outlived its bounds";
    auto r = pending.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->repaired);
    EXPECT_TRUE(r->attention.starts_with(c.attention)) << r->attention;
    const std::string said = out.text();
    EXPECT_TRUE(said.starts_with("Checking the library after an interrupted change\u2026\n")) << said;
    EXPECT_TRUE(core::Contains(said, "The library needs attention: " + r->attention)) << said;
    EXPECT_TRUE(platform::Lstat(data + "/manifest.json.unhealthy").has_value()) << "nothing changes on a guess";
    // The report and the terminal say in words what did not answer and in
    // what time, never the HTTP client's own text.
    const std::string report = platform::ReadFile(r->reportPath).value_or("");
    EXPECT_TRUE(core::Contains(report, c.found)) << report;
    for (const std::string& text : {report, said}) {
      EXPECT_FALSE(core::Contains(text, "deadline exceeded")) << text;
      EXPECT_FALSE(core::Contains(text, "Client.Timeout")) << text;
    }
  }
}

TEST(LibraryStartCheck, NothingToCheckSaysNothing) {
  vemo::testing::TempDir dir;
  launcher::libraryStartCheck check;
  check.dataDir = dir / "data";
  ASSERT_OK(platform::MkdirAll(check.dataDir, 0700));
  check.qdrantURL = "http://127.0.0.1:1";
  RecordingWriter out;
  EXPECT_FALSE(launcher::repairLibraryAtStart(check, out).has_value());
  EXPECT_EQ(out.text(), "");
}

// A search index that lost every passage of a library whose manifest is
// healthy: the count finds it, the repair lists the documents, and the next
// start (before they are imported again) does not repair again.
TEST(LibraryStartCheck, ASearchIndexThatLostItsPassagesIsRepairedAtStart) {
  auto services = testsupport::StartServiceStandIns(64, "vemo");
  ASSERT_OK(services);
  vemo::testing::TempDir dir;
  const std::string data = dir / "data";
  ASSERT_OK(platform::MkdirAll(data, 0700));
  auto st = std::make_shared<store::Client>(services->qdrant->URL(), "vemo");
  llm::ClientOptions lo;
  lo.Warmup = false;
  auto model =
      std::make_shared<llm::Client>(services->ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
  std::vector<std::string> paths;
  for (const char* name : {"tea.md", "bicycle.md"}) {
    std::string text = fmt::format("# {}\n\n", name);
    for (int i = 0; i < 40; ++i) text += fmt::format("Sentence {} about {} for the passages. ", i, name);
    paths.push_back(dir.Write(name, text));
    indexer::Indexer ix;
    ix.Manifest = indexer::LoadManifest(data);
    ix.Store = st;
    ix.LLM = model;
    ix.DataDir = data;
    ix.ChunkTokens = 60;
    ix.SkipSummary = true;
    sources::SourceIdentity id;
    id.IdentityOrigin = paths.back();
    id.DisplayOrigin = paths.back();
    ASSERT_EQ(indexer::IngestFileResultAtSource(ix, core::Context::Background(), paths.back(), id).Result.Succeeded,
              1);
  }
  launcher::libraryStartCheck check;
  check.stateRoot = dir.path();
  check.dataDir = data;
  check.vectorDim = 64;
  check.qdrantURL = services->qdrant->URL();
  check.collection = "vemo";
  check.llm = model;

  // All agree: a few reads (one page each of passages, summaries, lessons
  // and notes), nothing said, no repair.
  RecordingWriter out;
  const int scrolls = services->qdrant->Calls(demo::QdrantStandIn::kScroll);
  const int before = static_cast<int>(services->qdrant->Requests().size());
  EXPECT_FALSE(
      launcher::checkLibraryCountsAtStart(check, *indexer::LoadManifest(data)->Records(), out).has_value());
  EXPECT_EQ(services->qdrant->Calls(demo::QdrantStandIn::kScroll), scrolls + 4);
  EXPECT_EQ(static_cast<int>(services->qdrant->Requests().size()), before + 4);
  EXPECT_EQ(out.text(), "");

  // The search index loses every passage; nothing marks it.
  for (const std::string& p : paths) ASSERT_OK(st->DeleteByDoc(indexer::DocIDFor(p)));
  auto r = launcher::checkLibraryCountsAtStart(check, *indexer::LoadManifest(data)->Records(), out);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->repaired) << r->attention;
  EXPECT_EQ(r->listedNow.size(), 2u);
  auto listed = indexer::ReadRecoveryList(data);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& e : *listed) EXPECT_TRUE(e.Readable) << e.Title;
  const std::string said = out.text();
  EXPECT_TRUE(said.starts_with("Checking the library: ")) << said;
  EXPECT_TRUE(core::Contains(said, "2 documents lost passages and are listed to be imported again.")) << said;
  EXPECT_TRUE(core::Contains(platform::ReadFile(r->reportPath).value_or(""), "holding 0 passages where"))
      << r->reportPath;

  // Until they are imported again, the listed documents are left out of
  // the count: the next start does not repair again.
  out.clear();
  EXPECT_FALSE(
      launcher::checkLibraryCountsAtStart(check, *indexer::LoadManifest(data)->Records(), out).has_value());
  EXPECT_EQ(out.text(), "");
}

// A search index that lost its last answered changes while the records kept
// them: a note removed and another of the same size imported, and a lesson
// added. The totals agree; the start's check finds the difference all the
// same, the repair deletes the removed note's passages and lists the
// imported one, the lesson goes to the re-embed list, and the report says
// what the check found.
TEST(LibraryStartCheck, LossesThatCancelOutInTheTotalAreFoundAndRepaired) {
  auto services = testsupport::StartServiceStandIns(64, "vemo");
  ASSERT_OK(services);
  vemo::testing::TempDir dir;
  const std::string data = dir / "data";
  ASSERT_OK(platform::MkdirAll(data, 0700));
  auto st = std::make_shared<store::Client>(services->qdrant->URL(), "vemo");
  llm::ClientOptions lo;
  lo.Warmup = false;
  auto model =
      std::make_shared<llm::Client>(services->ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
  std::map<std::string, indexer::DocRecord> docs;
  for (const char* name : {"kept.md", "gone.md", "came.md"}) {
    std::string text = fmt::format("# {}\n\n", name);
    for (int i = 0; i < 40; ++i) text += fmt::format("Sentence {} about {} for the passages. ", i, name);
    const std::string path = dir.Write(name, text);
    indexer::Indexer ix;
    ix.Manifest = indexer::LoadManifest(data);
    ix.Store = st;
    ix.LLM = model;
    ix.DataDir = data;
    ix.ChunkTokens = 60;
    ix.SkipSummary = true;
    sources::SourceIdentity id;
    id.IdentityOrigin = path;
    id.DisplayOrigin = path;
    ASSERT_EQ(indexer::IngestFileResultAtSource(ix, core::Context::Background(), path, id).Result.Succeeded, 1);
    docs[name] = *ix.Manifest->Get(indexer::DocIDFor(path));
  }
  const indexer::DocRecord gone = docs["gone.md"], came = docs["came.md"];
  ASSERT_EQ(gone.Chunks, came.Chunks);
  auto learned = learning::LoadLearning(data, model, st);
  ASSERT_OK(learned->PersistenceError());
  learning::LessonResult lesson = learned->AddLesson(core::Context::Background(), "cite the page number", "");
  ASSERT_OK(lesson.err);
  learned.reset();
  // The index lost the removal, the import and the lesson.
  ASSERT_OK(indexer::LoadManifest(data)->Remove(gone.DocID));
  ASSERT_OK(st->DeleteByDoc(came.DocID));
  ASSERT_OK(st->DeleteByDoc(learning::lessonDocID(lesson.lesson.ID)));

  launcher::libraryStartCheck check;
  check.stateRoot = dir.path();
  check.dataDir = data;
  check.vectorDim = 64;
  check.qdrantURL = services->qdrant->URL();
  check.collection = "vemo";
  check.llm = model;
  RecordingWriter out;
  auto r = launcher::checkLibraryCountsAtStart(check, *indexer::LoadManifest(data)->Records(), out);
  ASSERT_TRUE(r.has_value()) << out.text();
  EXPECT_TRUE(r->repaired) << r->attention;
  auto leftover = st->DocPoints(gone.DocID);
  ASSERT_OK(leftover);
  EXPECT_TRUE(leftover->empty()) << "the removed note's passages are deleted";
  auto listed = indexer::ReadRecoveryList(data);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].DocID, came.DocID);
  EXPECT_TRUE((*listed)[0].Readable);
  auto reembed = learning::ReadReembedList(data);
  ASSERT_OK(reembed);
  EXPECT_EQ(*reembed, (std::vector<learning::ReembedEntry>{{"lesson", lesson.lesson.ID}}));
  const std::string said = out.text();
  EXPECT_TRUE(core::Contains(said, "The search index had lost the points of 1 lesson or note")) << said;
  const std::string report = platform::ReadFile(r->reportPath).value_or("");
  EXPECT_TRUE(core::Contains(report, "passages of 1 document that the library no longer has and no passages of 1 "
                                     "document"))
      << report;

  // The next start finds the library and its index in step.
  out.clear();
  EXPECT_FALSE(
      launcher::checkLibraryCountsAtStart(check, *indexer::LoadManifest(data)->Records(), out).has_value());
}

// A lesson and a working note the person deleted whose points came back
// (learning.json without them, the index with them, as a crash or an older
// copy of the index leaves it): the start's check counts them as a
// disagreement, the repair it runs deletes them and keeps what is taught,
// and the report and terminal say so in words, never by id. Both starts:
// the check of a start with nothing marked, and the repair after an
// interrupted change of the library.
TEST(LibraryStartCheck, PointsOfDeletedLessonsAndNotesAreRemovedAtStart) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "repair after an interrupted change" : "check at start");
    auto services = testsupport::StartServiceStandIns(64, "vemo");
    ASSERT_OK(services);
    vemo::testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_OK(platform::MkdirAll(data, 0700));
    auto st = std::make_shared<store::Client>(services->qdrant->URL(), "vemo");
    llm::ClientOptions lo;
    lo.Warmup = false;
    auto model =
        std::make_shared<llm::Client>(services->ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    auto learned = learning::LoadLearning(data, model, st);
    ASSERT_OK(learned->PersistenceError());
    const core::Context bg = core::Context::Background();
    learning::LessonResult kept = learned->AddLesson(bg, "cite the page number", "");
    ASSERT_OK(kept.err);
    learning::LessonResult gone = learned->AddLesson(bg, "always answer in French", "");
    ASSERT_OK(gone.err);
    learning::Pattern n;
    n.Topic = "ferry crossings";
    n.Text = "The ferry crosses twice a day.";
    n.Status = "validated";
    learning::PatternResult goneNote = learned->AddPattern(bg, n);
    ASSERT_OK(goneNote.err);
    // Deleted by the person; the index then gets their points back.
    auto lessonPoints = st->DocPoints(learning::lessonDocID(gone.lesson.ID));
    auto notePoints = st->DocPoints(learning::patternDocID(goneNote.pattern.ID));
    ASSERT_OK(lessonPoints);
    ASSERT_OK(notePoints);
    ASSERT_OK(learned->DeleteLesson(gone.lesson.ID));
    ASSERT_OK(learned->RejectPattern(goneNote.pattern.ID, nullptr));
    learned.reset();
    ASSERT_OK(st->Upsert(*lessonPoints));
    ASSERT_OK(st->Upsert(*notePoints));
    if (marked) {
      ASSERT_OK(persist::WriteBytes(data + "/manifest.json.unhealthy", std::string(kStartCheckMarker), 0600));
    }

    launcher::libraryStartCheck check;
    check.stateRoot = dir.path();
    check.dataDir = data;
    check.vectorDim = 64;
    check.qdrantURL = services->qdrant->URL();
    check.collection = "vemo";
    check.llm = model;
    RecordingWriter out;
    std::optional<server::LibraryRecovery> r = marked ? launcher::repairLibraryAtStart(check, out)
                                                      : launcher::checkLibraryCountsAtStart(check, {}, out);
    ASSERT_TRUE(r.has_value()) << out.text();
    EXPECT_TRUE(r->repaired) << r->attention;
    for (const std::string& doc : {learning::lessonDocID(gone.lesson.ID), learning::patternDocID(goneNote.pattern.ID)}) {
      auto left = st->DocPoints(doc);
      ASSERT_OK(left);
      EXPECT_TRUE(left->empty()) << doc << " is still in the index";
    }
    auto still = st->DocPoints(learning::lessonDocID(kept.lesson.ID));
    ASSERT_OK(still);
    EXPECT_EQ(still->size(), 1u) << "the kept lesson keeps its point";
    auto reloaded = learning::LoadLearning(data, model, st);
    ASSERT_OK(reloaded->PersistenceError());
    EXPECT_EQ(reloaded->LessonCount(), 1u);

    const std::string report = platform::ReadFile(r->reportPath).value_or("");
    EXPECT_TRUE(core::Contains(report, "Deleted the point of the lesson \"always answer in French\"")) << report;
    EXPECT_TRUE(core::Contains(report, "Deleted the point of the working-knowledge note \"ferry crossings\""))
        << report;
    for (const std::string& id : {gone.lesson.ID, goneNote.pattern.ID}) {
      EXPECT_FALSE(core::Contains(report, id)) << "the report names " << id << ":\n" << report;
    }
    if (!marked) {
      EXPECT_TRUE(core::Contains(report, "The search index still held the points of 2 lessons and notes that were "
                                         "deleted."))
          << report;
      EXPECT_TRUE(out.text().starts_with(
          "Checking the library: its search index holds points of lessons or notes that were deleted…"))
          << out.text();
    }

    // The next start finds the index and learning.json in step.
    out.clear();
    EXPECT_FALSE(launcher::checkLibraryCountsAtStart(check, {}, out).has_value()) << out.text();
  }
}

// The folder's Qdrant as --repair-library starts it: here a stand-in that
// is already running, so nothing is started or stopped.
class repairCommandQdrant : public launcher::qdrantShutdownController {
 public:
  bool attemptedBeforeAppShutdown() override { return false; }
  prepareResult prepare(const core::Context&) override { return {"stopped", {}}; }
};

TEST(LibraryRepairCommand, PrintsALongReportBySummaryAndSaysWhatWasDone) {
  auto services = testsupport::StartServiceStandIns(64, "vemo");
  ASSERT_OK(services);
  vemo::testing::TempDir dir;
  const std::string data = dir / "data";
  ASSERT_OK(platform::MkdirAll(data, 0700));
  auto st = std::make_shared<store::Client>(services->qdrant->URL(), "vemo");
  llm::ClientOptions lo;
  lo.Warmup = false;
  auto model = std::make_shared<llm::Client>(services->ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
  std::vector<std::string> ids;
  for (int n = 0; n < 12; ++n) {
    const std::string path = dir.Write(fmt::format("notes/note-{:02}.md", n),
                                       fmt::format("# Note {}\n\nThe heron number {} stands in pond {}.\n", n, n, n));
    indexer::Indexer ix;
    ix.Manifest = indexer::LoadManifest(data);
    ix.Store = st;
    ix.LLM = model;
    ix.DataDir = data;
    ix.SkipSummary = true;
    sources::SourceIdentity id;
    id.IdentityOrigin = path;
    id.DisplayOrigin = path;
    ASSERT_EQ(indexer::IngestFileResultAtSource(ix, core::Context::Background(), path, id).Result.Succeeded, 1);
    ids.push_back(indexer::DocIDFor(path));
  }
  ASSERT_OK(st->DeleteLevels({"leaf"}));

  config::Config cfg;
  cfg.DataDir = data;
  cfg.QdrantURL = services->qdrant->URL();
  cfg.Collection = "vemo";
  cfg.VectorDim = 64;
  cfg.OllamaURL = services->ollama->URL();
  cfg.EmbedModel = "bge-m3:latest";
  auto start = [](const core::Context&, const std::string&, const std::string&, std::string_view, launcher::Writer&)
      -> core::Result<std::unique_ptr<launcher::qdrantShutdownController>> {
    return std::make_unique<repairCommandQdrant>();
  };
  struct Run {
    const char* name;
    const char* heading;
    const char* last;
  };
  const Run runs[] = {
      {"first", "Lost passages; imported again by themselves once the local AI answers (12 documents):",
       "The library was checked: 12 documents lost passages and are listed to be imported again."},
      {"again", "Still listed to be imported again, as an earlier repair found (12 documents):",
       "The library needed no repair; 12 documents listed earlier still wait to be imported again."},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    RecordingWriter out, err;
    EXPECT_EQ(launcher::runLibraryRepairCommand(core::Context::Background(), dir.path(), dir.path(), cfg, out, err,
                                                start),
              0)
        << err.text();
    const std::string said = out.text();
    std::vector<std::string> lines;
    for (std::string_view l : core::Split(core::TrimSuffix(said, "\n"), "\n")) lines.emplace_back(l);
    EXPECT_LT(lines.size(), 25u) << said;
    EXPECT_TRUE(core::Contains(said, run.heading)) << said;
    EXPECT_TRUE(core::Contains(said, "and 2 more, named in the report")) << said;
    for (const std::string& id : ids) EXPECT_FALSE(core::Contains(said, id)) << said;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], run.last) << said;
    EXPECT_TRUE(lines.back().starts_with("Report: ")) << said;
  }
}

}  // namespace
}  // namespace vemo::launchertest
