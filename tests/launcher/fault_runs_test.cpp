// Faults as a person meets them, on whole launcher cycles of the built vemo
// over the stand-in services: VE MO killed during a folder import and started
// again within a second (and killed again right after that start), the search
// index killed in the middle of an import and then Restart from the page, a
// large library stopped in order and started again. Each run ends with a
// start that serves, a library whose records and passages agree (nothing
// left without passages and off the re-import list), and every document
// the person saw imported still there.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/indexer/library_repair.h"
#include "internal/launcher/qdrant_service.h"
#include "internal/store/store.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/cycle_folder.h"
#include "tests/launcher/standin_services.h"
#include "tests/support/assertions.h"
#include "tests/support/live_processes.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The running VE MO of a folder: the child started and the processes of its
// program (the launcher and its server); whatever is left at the end of a
// case is killed and reaped, on every way out.
class RunningVemo {
 public:
  explicit RunningVemo(const CycleFolder& f) : f_(f) {}
  RunningVemo(const RunningVemo&) = delete;
  RunningVemo& operator=(const RunningVemo&) = delete;
  ~RunningVemo() {
    killAll();
    // The services the last launcher started are ended by their records.
    for (const char* record : {"app/data/vemo-qdrant.pid", "app/data/vemo-ollama.pid"}) {
      const std::string raw = readAll(f_.path(record));
      const size_t at = raw.find("pid=");
      if (at != std::string::npos) ::kill(static_cast<pid_t>(std::stol(raw.substr(at + 4))), SIGKILL);
    }
  }

  // Starts VE MO and waits for its page; false (with why) when it did not
  // come up.
  ::testing::AssertionResult start() {
    reap();
    const auto began = std::chrono::steady_clock::now();
    child_ = f_.start();
    started_ = true;
    auto lines = readUntil(child_.out, "VE MO opened at ", 180s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ++starts;
    longestStart = std::max(longestStart, took);
    if (lines) {
      ++served;
      return ::testing::AssertionSuccess();
    }
    ::kill(child_.pid, SIGKILL);
    // What it said on its error output, without waiting for services that
    // may hold the pipe open.
    std::string err;
    ::fcntl(child_.err, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(child_.err, buf, sizeof buf)) > 0 && err.size() < 65536;) err.append(buf, n);
    reap();
    return ::testing::AssertionFailure() << "the page did not come up: " << err;
  }

  // SIGKILL to every process of this folder's vemo program, as a crash of
  // VE MO alone leaves its services running.
  void killAll() {
    for (int round = 0; round < 3; ++round) {
      for (pid_t p : programPIDs()) ::kill(p, SIGKILL);
    }
    reap();
    // A process VE MO had forked to start a service, killed before it became
    // that program, is not this test's child: it ends a moment later, and
    // until then it holds a copy of the page's listening socket. A start
    // before that finds its port taken, as a crash leaves nothing running.
    (void)vemo::testing::WaitUntil(
        [&] {
          const std::vector<pid_t> left = programPIDs();
          for (pid_t p : left) ::kill(p, SIGKILL);
          return left.empty();
        },
        std::chrono::seconds(60));
  }

  // Ctrl+C in the terminal: the orderly stop of VE MO and its services.
  ChildRun interrupt() {
    ::kill(child_.pid, SIGINT);
    started_ = false;
    return finish(child_);
  }

  // What the runs of this folder came to, for the summary line.
  int starts = 0, served = 0;
  double longestStart = 0;

  std::vector<pid_t> programPIDs() const {
    const std::string program = f_.path("app/bin/vemo");
    return testsupport::LiveProcesses([&](std::string_view argv0, std::string_view) { return argv0 == program; });
  }

 private:
  void reap() {
    if (!started_) return;
    started_ = false;
    ::kill(child_.pid, SIGKILL);
    // Not finish(): the services a killed launcher leaves running may still
    // hold its output pipes open.
    for (int fd : {child_.in, child_.out, child_.err}) {
      if (fd >= 0) ::close(fd);
    }
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
  }

  const CycleFolder& f_;
  Child child_;
  bool started_ = false;
};

// Checks pred every `every` until it holds; false when it still does not
// after within. The checks here are page and index requests, so they are
// spaced instead of run every millisecond.
template <class Pred>
bool pollUntil(Pred&& pred, std::chrono::milliseconds within, std::chrono::milliseconds every = 300ms) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

// `vemo <args>` of the folder, started and left to run; ended and reaped on
// every way out.
class AppFolderChild {
 public:
  AppFolderChild(const CycleFolder& f, const std::vector<std::string>& args)
      : child_(f.startArgs(args)) {}
  AppFolderChild(const AppFolderChild&) = delete;
  AppFolderChild& operator=(const AppFolderChild&) = delete;
  ~AppFolderChild() {
    if (done_) return;
    ::kill(child_.pid, SIGKILL);
    (void)finish();
  }
  ChildRun finish() {
    done_ = true;
    return launchertest::finish(child_);
  }

 private:
  Child child_;
  bool done_ = false;
};

// The pids the folder's service records name.
std::vector<pid_t> servicePIDs(const CycleFolder& f) {
  std::vector<pid_t> out;
  for (const char* record : {"app/data/vemo-qdrant.pid", "app/data/vemo-ollama.pid"}) {
    const std::string raw = readAll(f.path(record));
    const size_t at = raw.find("pid=");
    if (at != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(raw.substr(at + 4))));
  }
  return out;
}

bool jobsRunning(uint16_t port) {
  auto r = pageRequest(port, "GET", "/api/jobs");
  return !r || r->StatusCode != 200 || r->Body.find(R"("status":"running")") != std::string::npos;
}

// The records the page lists: doc id to (chunks, hash).
std::map<std::string, std::pair<int64_t, std::string>> pageRecords(uint16_t port) {
  std::map<std::string, std::pair<int64_t, std::string>> out;
  const json docs = getJSON(port, "/api/docs");
  if (!docs.is_array()) return out;
  for (const json& d : docs) {
    out[d.value("doc_id", "")] = {d.value("chunks", int64_t{0}), d.value("hash", "")};
  }
  return out;
}

// What the library holds, read from the page and from the search index of
// the running VE MO: the records whose passages are not all there, and
// whether each is on the re-import list.
struct LibraryAgreement {
  size_t records = 0;
  int64_t passages = 0;  // leaf points in the search index
  int64_t chunks = 0;    // passages the records name
  std::vector<std::string> incompleteUnlisted;
  std::vector<std::string> listed;
  std::vector<std::string> orphanDocuments;
  std::string error;
  bool agree() const { return error.empty() && incompleteUnlisted.empty() && listed.empty() && orphanDocuments.empty(); }
};

std::ostream& operator<<(std::ostream& os, const LibraryAgreement& a) {
  os << a.records << " records naming " << a.chunks << " passages, " << a.passages << " in the index";
  if (!a.error.empty()) os << "; error: " << a.error;
  if (!a.incompleteUnlisted.empty()) os << "; " << a.incompleteUnlisted.size() << " without passages, unlisted";
  if (!a.listed.empty()) os << "; " << a.listed.size() << " on the re-import list";
  if (!a.orphanDocuments.empty()) os << "; " << a.orphanDocuments.size() << " documents with points, no record";
  return os;
}

LibraryAgreement readAgreement(const CycleFolder& f) {
  LibraryAgreement a;
  auto key = launcher::readQdrantAPIKey(f.path("app"));
  if (!key || !*key) {
    a.error = "no search-index key";
    return a;
  }
  store::ClientOptions o;
  o.APIKey = **key;
  o.Timeout = 60s;
  store::Client index(fmt::format("http://127.0.0.1:{}", f.qdrantPort), "vemo", o);
  const auto records = pageRecords(f.port);
  a.records = records.size();
  std::set<std::string> listed;
  if (auto list = indexer::ReadRecoveryList(f.path("app/data"))) {
    for (const auto& e : *list) listed.insert(e.DocID);
  }
  auto ids = index.AllDocIDs();
  if (!ids) {
    a.error = ids.error().message();
    return a;
  }
  for (const std::string& id : *ids) {
    if (!records.contains(id)) a.orphanDocuments.push_back(id);
  }
  for (const auto& [id, rec] : records) {
    a.chunks += rec.first;
    auto chunks = index.DocChunks(id);
    if (!chunks) {
      a.error = chunks.error().message();
      return a;
    }
    int64_t whole = 0;
    for (const auto& c : *chunks) {
      auto h = c.find("content_hash");
      if (h != c.end() && h->second.IsString() && h->second.String() == rec.second) ++whole;
    }
    a.passages += static_cast<int64_t>(chunks->size());
    if (listed.contains(id)) {
      a.listed.push_back(id);
    } else if (whole != rec.first || static_cast<int64_t>(chunks->size()) != rec.first) {
      a.incompleteUnlisted.push_back(id);
    }
  }
  return a;
}

void writeNotes(const CycleFolder& f, const std::string& folder, int n, int firstLines = 1) {
  std::filesystem::create_directories(f.path(folder));
  for (int i = 0; i < n; ++i) {
    std::ofstream out(f.path(fmt::format("{}/note-{:05}.md", folder, i)));
    out << fmt::format("# Note {}\n\n", i);
    for (int l = 0; l < firstLines; ++l) {
      out << fmt::format("Heron count {} at pond {} was {} on day {}. ", i, l, (i * 31 + l) % 97, i % 28 + 1);
    }
    out << "\n";
  }
}

// An import of a folder as the page's Add sources sends it; fast: the
// page's "Fast" (no summaries, no analysis).
::testing::AssertionResult importFolder(const CycleFolder& f, const std::string& folder, bool fast = false) {
  json body{{"path", f.path(folder)}, {"dir", true}};
  if (fast) {
    body["summarize"] = false;
    body["analyze"] = false;
  }
  auto job = pageRequest(f.port, "POST", "/api/ingest", body.dump());
  if (!job) return ::testing::AssertionFailure() << job.error().message();
  if (job->StatusCode != 200) return ::testing::AssertionFailure() << job->StatusCode << " " << job->Body;
  return ::testing::AssertionSuccess();
}

// Waits until the library is whole: no job runs, no attention, and the
// records and the passages agree. The bound only ends a run that hangs.
::testing::AssertionResult settlesWhole(const CycleFolder& f, std::chrono::seconds within = 300s) {
  LibraryAgreement last;
  json status;
  const bool ok = pollUntil(
      [&] {
        if (jobsRunning(f.port)) return false;
        status = getJSON(f.port, "/api/status");
        if (!status.is_object() || status.contains("attention")) return false;
        last = readAgreement(f);
        return last.agree();
      },
      within, 1s);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the library did not come back whole: " << last
                                       << "; status: " << status.dump();
}

// What the page shows right after a start: the attention banner, the card
// of a cut-short import, documents waiting for a new import, running jobs.
std::string pageSays(uint16_t port) {
  const json status = getJSON(port, "/api/status");
  const json library = getJSON(port, "/api/library");
  std::string out = status.contains("attention") ? "attention banner" : "no attention banner";
  if (status.contains("interrupted_imports")) {
    out += fmt::format(", {} cut-short import card(s)", status["interrupted_imports"].size());
  }
  if (library.is_object() && library.contains("needs_reimport")) {
    out += fmt::format(", {} document(s) marked to import again", library["needs_reimport"].size());
  }
  out += fmt::format(", {} job(s) running", status.value("jobs_running", 0));
  return out;
}

std::set<std::string> docIDs(uint16_t port) {
  std::set<std::string> out;
  for (const auto& [id, _] : pageRecords(port)) out.insert(id);
  return out;
}

::testing::AssertionResult noneLost(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::vector<std::string> lost;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
  if (lost.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << lost.size() << " documents the person saw imported are gone, e.g. "
                                       << lost.front();
}

// Kills of VE MO alone during a folder import: each start comes within a
// second of the kill, and the second kill of each round comes right after
// that start served its page. Every start serves; in the end the library is
// whole and nothing imported before a kill is lost.
TEST(FaultRuns, KillsOfVEMOAloneDuringImportsAndStartsRightAfter) {
  int kills = 0, midImport = 0;
  CycleFolder f;
  writeNotes(f, "notes", 600, 3);
  RunningVemo vemo(f);
  ASSERT_TRUE(vemo.start());
  std::set<std::string> seen;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(pollUntil([&] { return getJSON(f.port, "/api/status").is_object(); }, 60s));
    ASSERT_TRUE(importFolder(f, "notes"));
    const size_t target = seen.size() + 20;
    ASSERT_TRUE(pollUntil([&] { return docIDs(f.port).size() >= std::min<size_t>(target, 600) ||
                                                !jobsRunning(f.port); },
                                   180s));
    const auto before = docIDs(f.port);
    seen.insert(before.begin(), before.end());
    // Odd rounds end the services at the same moment, as a power cut would.
    const bool servicesToo = round % 2 == 1;
    const std::vector<pid_t> services = servicePIDs(f);
    midImport += jobsRunning(f.port) ? 1 : 0;
    vemo.killAll();
    if (servicesToo) {
      for (pid_t p : services) ::kill(p, SIGKILL);
    }
    kills += servicesToo ? 1 : 0;
    ASSERT_TRUE(vemo.start()) << "the start right after the kill";
    std::cout << "after a kill" << (servicesToo ? " of VE MO and its services" : " of VE MO") << ", the page shows "
              << pageSays(f.port) << "\n";
    // Killed again as soon as it serves, then started again at once.
    vemo.killAll();
    ASSERT_TRUE(vemo.start()) << "the start right after the second kill";
    EXPECT_TRUE(noneLost(seen, docIDs(f.port)));
  }
  EXPECT_TRUE(settlesWhole(f));
  EXPECT_TRUE(noneLost(seen, docIDs(f.port)));
  ChildRun end = vemo.interrupt();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  std::cout << fmt::format(
      "fault runs: 6 kills of VE MO ({} mid-import, {} with its services), {} starts, {} served, longest {:.1f} s\n",
      midImport, kills, vemo.starts, vemo.served, vemo.longestStart);
}

// The search index killed while an import stores passages, then Restart
// from the page: the start repairs what the import left half-written, and
// the library comes back whole.
TEST(FaultRuns, SearchIndexKilledMidImportThenRestart) {
  CycleFolder f;
  writeNotes(f, "notes", 200, 3);
  RunningVemo vemo(f);
  ASSERT_TRUE(vemo.start());
  ASSERT_TRUE(importFolder(f, "notes"));
  ASSERT_TRUE(pollUntil([&] { return docIDs(f.port).size() >= 30 || !jobsRunning(f.port); }, 180s));
  const std::string raw = readAll(f.path("app/data/vemo-qdrant.pid"));
  const size_t at = raw.find("pid=");
  ASSERT_NE(at, std::string::npos) << raw;
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(raw.substr(at + 4))), SIGKILL), 0);
  ASSERT_TRUE(pollUntil([&] { return !jobsRunning(f.port); }, 180s));
  const auto before = docIDs(f.port);
  auto again = pageRequest(f.port, "POST", "/api/restart");
  ASSERT_OK(again);
  ASSERT_EQ(again->StatusCode, 200) << again->Body;
  // The second cycle's page answers.
  ASSERT_TRUE(pollUntil(
      [&] {
        const std::string log = readAll(f.path("app/logs/launcher.log"));
        size_t starts = 0;
        for (size_t p = log.find(" launcher start ---"); p != std::string::npos; p = log.find(" launcher start ---", p + 1)) {
          ++starts;
        }
        return starts >= 2 && getJSON(f.port, "/api/status").is_object();
      },
      180s));
  std::cout << "after the search index died mid-import and Restart, the page shows " << pageSays(f.port) << "\n";
  EXPECT_TRUE(settlesWhole(f));
  EXPECT_TRUE(noneLost(before, docIDs(f.port)));
  ChildRun end = vemo.interrupt();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

// The search index killed while `vemo -restore` puts an archive back (VE MO
// stopped, so the restore starts the folder's own search index): the next
// start serves, and the library is whole with every archived document.
TEST(FaultRuns, SearchIndexKilledMidRestoreThenStart) {
  CycleFolder f;
  writeNotes(f, "notes", 120, 3);
  RunningVemo vemo(f);
  ASSERT_TRUE(vemo.start());
  ASSERT_TRUE(importFolder(f, "notes"));
  ASSERT_TRUE(settlesWhole(f));
  const auto archived = docIDs(f.port);
  ASSERT_EQ(archived.size(), 120u);
  ChildRun backup = f.runArgs({"-backup"});
  ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
  const size_t at = backup.out.rfind("Backup written: ");
  ASSERT_NE(at, std::string::npos) << backup.out;
  const std::string archive = backup.out.substr(at + 16, backup.out.find('\n', at) - at - 16);
  ChildRun end = vemo.interrupt();
  ASSERT_EQ(end.exitCode, 0) << end.err;

  // The restore's marker is written before its upload: the search index
  // dies as soon as it is on disk.
  AppFolderChild restore(f, {"-restore", archive});
  const std::string marker = f.path("app/data/manifest.json.unhealthy");
  ASSERT_TRUE(pollUntil([&] { return readAll(marker).find("restore backup") != std::string::npos; }, 120s, 5ms))
      << "the restore never marked the library";
  for (pid_t p : servicePIDs(f)) ::kill(p, SIGKILL);
  ChildRun restored = restore.finish();
  ASSERT_NE(restored.exitCode, -1) << restored.err;

  ASSERT_TRUE(vemo.start());
  std::cout << "after the search index died mid-restore, the start's page shows " << pageSays(f.port) << "\n";
  EXPECT_TRUE(settlesWhole(f));
  EXPECT_TRUE(noneLost(archived, docIDs(f.port)));
  end = vemo.interrupt();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

// A large library stopped in order (Ctrl+C) and started again keeps every
// passage: the demo's search index saves what it holds before it ends.
TEST(FaultRuns, ALargeLibraryStoppedAndStartedKeepsItsPassages) {
  const int documents = std::getenv("VEMO_FAULT_RUNS_LARGE") ? 10000 : 3000;
  CycleFolder f;
  writeNotes(f, "notes", documents);
  RunningVemo vemo(f);
  ASSERT_TRUE(vemo.start());
  ASSERT_TRUE(importFolder(f, "notes", true));
  ASSERT_TRUE(pollUntil([&] { return !jobsRunning(f.port); }, 1800s, 1s));
  const auto before = docIDs(f.port);
  ASSERT_EQ(before.size(), static_cast<size_t>(documents));
  LibraryAgreement first = readAgreement(f);
  ASSERT_TRUE(first.agree()) << first;
  // The technical lines of the import are in their own log, not on the
  // terminal (which nothing reads here: thousands of lines would fill it).
  EXPECT_NE(readAll(f.path("app/logs/jobs.log")).find("job 1: "), std::string::npos);
  ChildRun end = vemo.interrupt();
  ASSERT_EQ(end.exitCode, 0) << end.err;

  ASSERT_TRUE(vemo.start());
  EXPECT_TRUE(settlesWhole(f));
  EXPECT_TRUE(noneLost(before, docIDs(f.port)));
  LibraryAgreement second = readAgreement(f);
  EXPECT_EQ(second.passages, first.passages) << second;
  end = vemo.interrupt();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

}  // namespace
}  // namespace vemo::launchertest
