// The pace of finished imports (data/import-rates.json): a folder import or
// an upload that went to its end records the files per minute it took under
// its preparation, which the status and a folder's review carry for the
// page's estimate; a failed, cancelled or cut import records nothing; the
// record survives a restart; a damaged record is ignored, said and written
// again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/strings.h"
#include "internal/platform/file.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {
namespace {

using namespace std::chrono_literals;

// A folder of n small notes under the test's state folder.
std::string paceNotes(const LibraryHarness& lib, const std::string& name, int n) {
  const std::string dir = lib.h.dir / name;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    lib.h.dir.Write(fmt::format("{}/note-{:02}.md", name, i), fmt::format("# {} {}\n\nA {} note, number {}.\n", name, i, name, i));
  }
  return dir;
}

// "import_rates" of an answer's JSON body: preparation -> files a minute.
std::map<std::string, double> paceRatesIn(std::string_view body) {
  core::json::Value v;
  EXPECT_OK(core::json::Unmarshal(body, v)) << body;
  std::map<std::string, double> out;
  const core::json::Value* rates = v.Find("import_rates");
  if (rates == nullptr) return out;
  EXPECT_TRUE(rates->IsObject()) << body;
  if (!rates->IsObject()) return out;
  for (const auto& [k, r] : rates->Fields()) out[k] = r.Float64();
  return out;
}

std::map<std::string, double> paceRatesOfStatus(const LibraryHarness& lib) {
  auto r = lib.h.get("/api/status");
  EXPECT_OK(r);
  return r ? paceRatesIn(r->Body) : std::map<std::string, double>{};
}

std::vector<std::string> paceKeys(const std::map<std::string, double>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

// The record on disk as JSON, or null when there is none.
core::json::Value paceRecordOnDisk(const std::string& dataDir) {
  core::json::Value v;
  auto raw = platform::ReadFile(library::importRatesPath(dataDir));
  if (!raw) return v;
  EXPECT_OK(core::json::Unmarshal(*raw, v)) << *raw;
  return v;
}

// Lines the standard logger writes while it lives.
class PaceLogLines {
 public:
  PaceLogLines() {
    previous_ = core::SetLogOutput([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~PaceLogLines() { core::SetLogOutput(previous_); }
  std::vector<std::string> containing(std::string_view part) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  core::LogSink previous_;
};

// Each import that went to its end records its pace under the preparation
// it ran with, where its work was that preparation's; the status and a
// folder's review carry it.
TEST(ImportPace, AFinishedImportRecordsItsPaceUnderItsPreparation) {
  struct Case {
    std::string name;
    int files;
    std::string options;  // the request's options besides path and dir
    bool upload;
    std::vector<std::string> want;  // preparations recorded afterwards
  } cases[] = {
      {"fast folder", 12, R"("profile": "quick", "summarize": false, "analyze": false)", false, {"quick"}},
      {"balanced folder", 12, R"("profile": "balanced")", false, {"balanced"}},
      {"deeper review folder", 12, R"("profile": "thorough", "connection_scope": "collection")", false, {"thorough"}},
      {"fast upload", 12, "", true, {"quick"}},
      {"a handful of files", 9, R"("profile": "quick", "summarize": false, "analyze": false)", false, {}},
      // Balanced by name, but its summaries and checks left to Connected AI.
      {"balanced left to Connected AI", 12, R"("profile": "balanced", "enrichment_mode": "connected")", false, {}},
      // Fast by name, but with summaries made now.
      {"fast with summaries", 12, R"("profile": "quick", "summarize": true, "analyze": false)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryHarness lib;
    lib.serve();
    jobResponse job;
    if (c.upload) {
      std::vector<UploadPart> parts = {{"profile", "", "quick", ""},
                                       {"summarize", "", "false", ""},
                                       {"analyze", "", "false", ""}};
      for (int i = 0; i < c.files; ++i) {
        parts.push_back({"file", fmt::format("up-{:02}.md", i), fmt::format("# Up {}\n\nUploaded note {}.\n", i, i), ""});
      }
      auto r = lib.upload(parts);
      ASSERT_OK(r);
      ASSERT_EQ(r->Status, 200) << r->Body;
      job = lib.wait(LibraryHarness::jobOf(*r).ID);
    } else {
      const std::string dir = paceNotes(lib, "notes", c.files);
      job = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, )" + c.options + "}");
    }
    ASSERT_EQ(job.Status, "done") << core::JoinStrings(job.Log.value_or(std::vector<std::string>{}), "\n");
    ASSERT_TRUE(job.Result && job.Result->Counts);
    EXPECT_EQ(job.Result->Counts->Succeeded, c.files);

    const auto rates = paceRatesOfStatus(lib);
    EXPECT_EQ(paceKeys(rates), c.want);
    for (const auto& [p, r] : rates) EXPECT_GT(r, 0) << p;
    // The review of a folder says the same.
    auto review = lib.post("/api/ingest", R"({"path": ")" + lib.dataDir() + R"(", "dir": true, "review": true})");
    ASSERT_OK(review);
    EXPECT_EQ(paceRatesIn(review->Body), rates) << review->Body;
    if (c.want.empty()) {
      EXPECT_FALSE(std::filesystem::exists(library::importRatesPath(lib.dataDir())));
      continue;
    }
    // On disk: the import's files and the time it took.
    const core::json::Value disk = paceRecordOnDisk(lib.dataDir());
    const core::json::Value* paces = disk.Find("preparations");
    ASSERT_NE(paces, nullptr);
    const core::json::Value* mine = paces->Find(c.want[0]);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(mine->Items().size(), 1u);
    EXPECT_EQ(mine->Items()[0].Find("files")->Int64(), c.files);
    const double seconds = mine->Items()[0].Find("seconds")->Float64();
    EXPECT_GT(seconds, 0);
    EXPECT_DOUBLE_EQ(rates.at(c.want[0]), c.files * 60 / seconds);
  }
}

// The pace is taken over the last imports of a preparation, the oldest
// dropped past importRateImportsKept; it survives a restart on the same
// data folder.
TEST(ImportPace, ThePaceIsOfTheLastImportsAndSurvivesARestart) {
  // The data folder outlives the first server's own folder.
  vemo::testing::TempDir state;
  const std::string dataDir = state.path();
  auto sameDataDir = [&dataDir](config::Config& c) { c.DataDir = dataDir; };
  std::map<std::string, double> before;
  {
    LibraryHarness lib(sameDataDir);
    lib.serve();
    // Five earlier imports of Fast, each 600 files a minute.
    for (int i = 0; i < 5; ++i) {
      ASSERT_OK(library::recordImportPace(dataDir, "quick", 100, 10, core::Now()));
    }
    EXPECT_DOUBLE_EQ(paceRatesOfStatus(lib).at("quick"), 600);
    const std::string dir = paceNotes(lib, "notes", 12);
    auto job = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "profile": "quick", "summarize": false, "analyze": false})");
    ASSERT_EQ(job.Status, "done");
    const core::json::Value disk = paceRecordOnDisk(dataDir);
    ASSERT_NE(disk.Find("preparations"), nullptr);
    const core::json::Value* quick = disk.Find("preparations")->Find("quick");
    ASSERT_NE(quick, nullptr);
    ASSERT_EQ(quick->Items().size(), library::importRateImportsKept);
    // The oldest went; the newest is the import's own.
    EXPECT_EQ(quick->Items().back().Find("files")->Int64(), 12);
    const double seconds = quick->Items().back().Find("seconds")->Float64();
    before = paceRatesOfStatus(lib);
    EXPECT_DOUBLE_EQ(before.at("quick"), (4 * 100 + 12) * 60 / (4 * 10 + seconds));
  }
  LibraryHarness again(sameDataDir);
  again.serve();
  EXPECT_EQ(paceRatesOfStatus(again), before);
}

// An import that did not go to its end records nothing, though it imported
// more than enough files before it ended: cancelled by the person, cut
// short when VE MO stopped, failed.
TEST(ImportPace, AnImportThatDidNotGoToItsEndRecordsNothing) {
  enum class Ending { cancelled, stopped, failed };
  struct Case {
    std::string name;
    Ending ending;
    std::string completion;
  } cases[] = {
      {"cancelled by the person", Ending::cancelled, "cancelled"},
      {"VE MO stopped", Ending::stopped, ""},
      {"failed", Ending::failed, "failed"},
  };
  constexpr int heldEmbed = 14;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryHarness lib;
    lib.serve();
    const std::string dir = paceNotes(lib, "notes", heldEmbed + 4);
    std::atomic<bool> indexFails = false;
    if (c.ending == Ending::failed) {
      // From the held embedding on, the search index refuses to remove
      // points: the file's replacement and its rollback both fail.
      lib.h.ollama->BeforeEachRequest([&lib, &indexFails](const demo::RecordedRequest& r) {
        if (r.Route != demo::OllamaStandIn::kEmbed || r.Call != heldEmbed) return;
        lib.h.qdrant->SetFault(demo::QdrantStandIn::kDeletePoints, {.Status = 500});
        indexFails = true;
      });
    } else {
      // The embedding is held until the import's request ends.
      lib.h.ollama->FailCall(demo::OllamaStandIn::kEmbed, heldEmbed, {.Stall = true});
    }
    auto started = lib.post("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "profile": "quick", "summarize": false, "analyze": false})");
    ASSERT_OK(started);
    ASSERT_EQ(started->Status, 200) << started->Body;
    const int64_t id = LibraryHarness::jobOf(*started).ID;
    if (c.ending == Ending::failed) {
      auto job = lib.wait(id);
      EXPECT_TRUE(indexFails);
      ASSERT_TRUE(job.Result);
      EXPECT_EQ(job.Result->Completion, c.completion);
    } else {
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return lib.h.ollama->Calls(demo::OllamaStandIn::kEmbed) >= heldEmbed; }, 60s));
      if (c.ending == Ending::cancelled) {
        auto r = lib.post(fmt::format("/api/jobs/{}/cancel", id), "{}");
        ASSERT_OK(r);
        auto job = lib.wait(id);
        ASSERT_TRUE(job.Result);
        EXPECT_EQ(job.Result->Completion, c.completion);
      } else {
        lib.h.Stop();
      }
    }
    // Enough files were in before it ended for a pace to be recorded.
    EXPECT_GE(static_cast<int64_t>(lib.manifest().List().size()), library::importRateLeastFiles);
    EXPECT_FALSE(std::filesystem::exists(library::importRatesPath(lib.dataDir())));
    if (c.ending != Ending::stopped) {
      EXPECT_TRUE(paceRatesOfStatus(lib).empty());
    }
  }
}

// A record VE MO cannot have written is ignored: said once in the log,
// written again empty (a link replaced, its target untouched), and the next
// finished import records its pace there.
TEST(ImportPace, ADamagedRecordIsIgnoredSaidAndWrittenAgain) {
  struct Case {
    std::string name;
    std::string contents;  // empty: a link to another file
    std::string why;       // in the log line
  } cases[] = {
      {"not JSON", "{\"preparations\": {\"quick\": [", ""},
      {"an unknown preparation", R"({"preparations": {"slow": [{"files": 20, "seconds": 5}]}})", "unknown preparation"},
      {"a time that cannot be", R"({"preparations": {"quick": [{"files": 20, "seconds": -5}]}})", "cannot be"},
      {"a handful of files", R"({"preparations": {"quick": [{"files": 2, "seconds": 5}]}})", "cannot be"},
      {"a link", "", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryHarness lib;
    const std::string path = library::importRatesPath(lib.dataDir());
    const std::string elsewhere = lib.h.dir / "elsewhere.json";
    const std::string elsewhereText = R"({"preparations": {"quick": [{"files": 50, "seconds": 1}]}})";
    if (c.contents.empty()) {
      lib.h.dir.Write("elsewhere.json", elsewhereText);
      std::filesystem::create_symlink(elsewhere, path);
    } else {
      lib.h.dir.Write(std::string(library::importRatesName), c.contents);
    }
    lib.serve();
    PaceLogLines log;
    EXPECT_TRUE(paceRatesOfStatus(lib).empty());
    const auto said = log.containing(path);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("was damaged"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(c.why), std::string::npos) << said[0];
    // Written again: the next reads say nothing more.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(paceRatesOfStatus(lib).empty());
    EXPECT_EQ(log.containing(path).size(), 1u);
    if (c.contents.empty()) {
      auto kept = platform::ReadFile(elsewhere);
      ASSERT_OK(kept);
      EXPECT_EQ(*kept, elsewhereText);
    }
    const std::string dir = paceNotes(lib, "notes", 12);
    auto job = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "profile": "quick", "summarize": false, "analyze": false})");
    ASSERT_EQ(job.Status, "done");
    EXPECT_EQ(paceKeys(paceRatesOfStatus(lib)), std::vector<std::string>{"quick"});
    const core::json::Value disk = paceRecordOnDisk(lib.dataDir());
    ASSERT_NE(disk.Find("preparations"), nullptr);
    const core::json::Value* quick = disk.Find("preparations")->Find("quick");
    ASSERT_NE(quick, nullptr);
    ASSERT_EQ(quick->Items().size(), 1u);
    EXPECT_EQ(quick->Items()[0].Find("files")->Int64(), 12);
  }
}

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::server::testing {
namespace {

// --- The time a running import has left ---

// The per-file seconds of recorded imports, and what the time left says at
// points of each: within 1.5 times what the rest took, from a tenth of the
// import on. The paces are those bench_import's BM_FolderImportPace read:
// a Balanced import of 1,000 notes (about 47 files a second throughout),
// the 10,000 notes of a library whose every file cost more than the one
// before (65 files a second at first, 10 at the end), 20,000 notes going
// slightly slower as the library grew, and a model that warms up over its
// first 300 files. Each file's time varies by up to a third (a fixed
// sequence), as files and a loaded computer make it.
TEST(ImportTimeLeftPace, RecordedPacesAreEstimatedWithinOneAndAHalfTimes) {
  struct Case {
    const char* name;
    int64_t files;
    std::function<double(int64_t n)> perFile;  // seconds of file n
  };
  const Case cases[] = {
      {"1,000 notes at an even pace", 1000, [](int64_t) { return 1.0 / 47; }},
      {"10,000 notes, each slower than the one before", 10000,
       [](int64_t n) { return 1.0 / 65 + static_cast<double>(n) * (1.0 / 10 - 1.0 / 65) / 10000; }},
      {"20,000 notes slowing slightly", 20000,
       [](int64_t n) { return 1.0 / 50 + static_cast<double>(n) * (1.0 / 40 - 1.0 / 50) / 20000; }},
      {"a model warming up", 5000, [](int64_t n) { return n < 300 ? 1.0 / 20 : 1.0 / 50; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The moment each file was done.
    std::vector<double> doneAt = {0};
    uint32_t jitter = 12345;
    for (int64_t n = 0; n < c.files; ++n) {
      jitter = jitter * 1103515245u + 12345u;
      const double spread = static_cast<double>((jitter >> 16) % 1000) / 1000 * 2 / 3 - 1.0 / 3;
      doneAt.push_back(doneAt.back() + c.perFile(n) * (1 + spread));
    }
    ImportTimeLeft left;
    size_t next = 0;
    const double points[] = {0.1, 0.25, 0.5, 0.75, 0.9};
    for (int64_t done = 0; done <= c.files && next < std::size(points); ++done) {
      left.Observe(1000 + doneAt[done], done, c.files);
      if (done < static_cast<int64_t>(points[next] * static_cast<double>(c.files))) continue;
      SCOPED_TRACE(fmt::format("{} of {} done", done, c.files));
      const double took = doneAt[c.files] - doneAt[done];
      std::optional<double> said = left.SecondsLeft();
      if (!said) {
        // Only a rest under a minute longer than what was seen goes unsaid.
        EXPECT_LT(took, 60);
        EXPECT_GT(c.files - done, done);
      } else {
        EXPECT_GE(*said, took / 1.5);
        EXPECT_LE(*said, took * 1.5);
      }
      ++next;
    }
  }
}

// Nothing is said on too few files or seconds, nor "less than a minute"
// while more is left than was seen; a wait forgets the pace, and a count
// that went back starts afresh.
TEST(ImportTimeLeftPace, SaysNothingOnTooLittle) {
  struct Step {
    double at;
    int64_t done;
    bool restart;
    std::optional<double> want;
  };
  struct Case {
    const char* name;
    int64_t total;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"too few files", 1000, {{0, 0, false, {}}, {30, 9, false, {}}, {31, 10, false, 990 * 3.1}}},
      {"too few seconds", 1000, {{0, 0, false, {}}, {9, 100, false, {}}, {10, 100, false, 900 * 0.1}}},
      {"under a minute with more left than seen", 1000,
       {{0, 0, false, {}}, {10, 200, false, {}}, {20, 400, false, {}}, {25, 500, false, 25.0}}},
      {"a wait forgets the pace", 100,
       {{0, 0, false, {}}, {10, 10, false, 90.0}, {500, 10, true, {}}, {505, 11, false, {}}, {515, 21, false, 79.0}}},
      {"a count that went back starts afresh", 100,
       {{0, 0, false, {}}, {20, 20, false, 80.0}, {21, 5, false, {}}, {31, 15, false, 85.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportTimeLeft left;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(fmt::format("{} done at {} s", s.done, s.at));
      if (s.restart) left.Restart();
      left.Observe(s.at, s.done, c.total);
      std::optional<double> got = left.SecondsLeft();
      ASSERT_EQ(got.has_value(), s.want.has_value()) << (got ? *got : -1);
      if (s.want) {
        EXPECT_NEAR(*got, *s.want, 1e-9);
      }
    }
  }
}

}  // namespace
}  // namespace vemo::server::testing
