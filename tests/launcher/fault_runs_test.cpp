// Faults as a person meets them, on whole launcher cycles of the built vemo
// over the stand-in services: VE MO killed during a folder import and started
// again within a second (and killed again right after that start), the search
// index killed in the middle of an import and then Restart from the page, a
// large library stopped in order and started again, kills during imports
// while one document is held for the person (listed with a source that can
// no longer be read), and restores and backups killed at each step. Each
// run ends with a start that serves, a library whose records and passages
// agree (nothing left without passages and off the re-import list), and
// every document the person saw imported still there. Each prints one
// summary line of what it counted.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/core/strings.h"
#include "internal/demo/qdrant_standin.h"

#include "internal/indexer/library_repair.h"
#include "internal/launcher/qdrant_service.h"
#include "internal/server/backup.h"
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
    lastLines = lines ? *lines : std::vector<std::string>{};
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

  // What the last start printed up to its page's address.
  std::vector<std::string> lastLines;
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
// records and the passages agree, apart from the documents held for the
// person (listed with a source that cannot be read), which stay listed.
// The bound only ends a run that hangs.
::testing::AssertionResult settlesWhole(const CycleFolder& f, std::chrono::seconds within = 300s,
                                        const std::set<std::string>& held = {}) {
  LibraryAgreement last;
  json status;
  const bool ok = pollUntil(
      [&] {
        if (jobsRunning(f.port)) return false;
        status = getJSON(f.port, "/api/status");
        if (!status.is_object() || status.contains("attention")) return false;
        last = readAgreement(f);
        if (held.empty()) return last.agree();
        LibraryAgreement rest = last;
        std::erase_if(rest.listed, [&](const std::string& id) { return held.contains(id); });
        return rest.agree() && std::set<std::string>(last.listed.begin(), last.listed.end()) == held;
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
  int kills = 0, midImport = 0, inAttention = 0, withoutPassagesUnlisted = 0;
  CycleFolder f;
  writeNotes(f, "notes", 600, 3);
  RunningVemo vemo(f);
  // What a start shows right after it served: the attention state, and
  // documents without their passages that are on no list.
  auto look = [&] {
    inAttention += getJSON(f.port, "/api/status").contains("attention") ? 1 : 0;
    withoutPassagesUnlisted += static_cast<int>(readAgreement(f).incompleteUnlisted.size());
  };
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
    look();
    // Killed again as soon as it serves, then started again at once.
    vemo.killAll();
    ASSERT_TRUE(vemo.start()) << "the start right after the second kill";
    look();
    EXPECT_TRUE(noneLost(seen, docIDs(f.port)));
  }
  EXPECT_TRUE(settlesWhole(f));
  EXPECT_TRUE(noneLost(seen, docIDs(f.port)));
  ChildRun end = vemo.interrupt();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  std::cout << fmt::format(
      "fault runs: 6 kills of VE MO ({} mid-import, {} with its services), {} starts, {} served, longest {:.1f} s; "
      "{} starts in the attention state, {} documents without passages unlisted\n",
      midImport, kills, vemo.starts, vemo.served, vemo.longestStart, inAttention, withoutPassagesUnlisted);
}

// The documents the page marks "Needs importing again", and whether each
// source can still be read: doc id to readable.
std::map<std::string, bool> pageNeedsReimport(uint16_t port) {
  std::map<std::string, bool> out;
  const json list = getJSON(port, "/api/library/needs-reimport");
  if (!list.is_object() || !list["documents"].is_array()) return out;
  for (const json& d : list["documents"]) out[d.value("doc_id", "")] = d.value("readable", true);
  return out;
}

// One document held for the person, as "Repair the library" leaves it: its
// passages lost from the search index and its file moved away, so that
// `vemo --repair-library` lists it as a source that can no longer be read.
// Then VE MO killed during folder imports (every other kill with its
// services, as a power cut), each kill followed by a start. Every start
// serves and is not in the attention state: the held document is all that
// needs the person, and it never stops the repair of the rest. It stays
// listed and marked on the page; no other document is left without
// passages off the list; once the start's re-import has run, records and
// passages agree.
TEST(FaultRuns, OneDocumentHeldForThePersonThenKillsDuringImportsStartWithoutAttention) {
  CycleFolder f;
  writeNotes(f, "kept", 6, 2);
  writeNotes(f, "notes", 600, 3);
  RunningVemo vemo(f);
  ASSERT_TRUE(vemo.start());
  ASSERT_TRUE(importFolder(f, "kept"));
  ASSERT_TRUE(settlesWhole(f));
  const std::string source = f.path("kept/note-00003.md");
  std::string held;
  for (const json& d : getJSON(f.port, "/api/docs")) {
    if (d.value("origin", "") == source) held = d.value("doc_id", "");
  }
  ASSERT_FALSE(held.empty()) << "no record of " << source;
  {
    auto key = launcher::readQdrantAPIKey(f.path("app"));
    ASSERT_TRUE(key && *key);
    store::ClientOptions o;
    o.APIKey = **key;
    o.Timeout = 60s;
    store::Client index(fmt::format("http://127.0.0.1:{}", f.qdrantPort), "vemo", o);
    ASSERT_OK(index.DeleteByDoc(held));
  }
  ChildRun stopped = vemo.interrupt();
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  std::filesystem::rename(source, f.path("moved-note-00003.md"));
  ChildRun repaired = f.runArgs({"--repair-library"});
  auto listed = indexer::ReadRecoveryList(f.path("app/data"));
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u) << repaired.out << repaired.err;
  ASSERT_EQ(listed->front().DocID, held);
  ASSERT_FALSE(listed->front().Readable) << repaired.out;
  const std::set<std::string> heldSet{held};

  ASSERT_TRUE(vemo.start());
  EXPECT_FALSE(getJSON(f.port, "/api/status").contains("attention")) << "the start right after the repair";
  std::set<std::string> seen = docIDs(f.port);
  int kills = 0, midImport = 0, served = 0, inAttention = 0, heldLost = 0, withoutPassagesUnlisted = 0,
      disagreed = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(importFolder(f, "notes"));
    const size_t target = seen.size() + 20;
    ASSERT_TRUE(pollUntil([&] { return docIDs(f.port).size() >= target || !jobsRunning(f.port); }, 180s));
    const auto before = docIDs(f.port);
    seen.insert(before.begin(), before.end());
    const bool servicesToo = round % 2 == 1;
    const std::vector<pid_t> services = servicePIDs(f);
    midImport += jobsRunning(f.port) ? 1 : 0;
    vemo.killAll();
    if (servicesToo) {
      for (pid_t p : services) ::kill(p, SIGKILL);
    }
    ++kills;
    const int servedBefore = vemo.served;
    ASSERT_TRUE(vemo.start()) << "the start after the kill";
    served += vemo.served - servedBefore;
    const json status = getJSON(f.port, "/api/status");
    if (status.contains("attention")) ++inAttention;
    EXPECT_FALSE(status.contains("attention")) << status.dump();
    auto list = indexer::ReadRecoveryList(f.path("app/data"));
    ASSERT_OK(list);
    const bool stillHeld = std::any_of(list->begin(), list->end(),
                                       [&](const indexer::RecoveryEntry& e) { return e.DocID == held && !e.Readable; });
    const auto marked = pageNeedsReimport(f.port);
    const bool markedUnreadable = marked.contains(held) && !marked.at(held);
    if (!stillHeld || !markedUnreadable) ++heldLost;
    EXPECT_TRUE(stillHeld) << "the held document left the list";
    EXPECT_TRUE(markedUnreadable) << "the page does not mark the held document";
    const LibraryAgreement right = readAgreement(f);
    withoutPassagesUnlisted += static_cast<int>(right.incompleteUnlisted.size());
    EXPECT_TRUE(right.incompleteUnlisted.empty()) << right;
    std::cout << "after a kill" << (servicesToo ? " of VE MO and its services" : " of VE MO") << " with one document "
              << "held, the page shows " << pageSays(f.port) << "\n";
    const ::testing::AssertionResult whole = settlesWhole(f, 300s, heldSet);
    if (!whole) ++disagreed;
    EXPECT_TRUE(whole);
    EXPECT_TRUE(noneLost(seen, docIDs(f.port)));
  }
  ChildRun end = vemo.interrupt();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  std::cout << fmt::format(
      "held-document kills: {} tried ({} mid-import), {} starts served, {} in the attention state, {} lost the held "
      "document, {} documents without passages unlisted, {} runs whose records and points disagreed\n",
      kills, midImport, served, inAttention, heldLost, withoutPassagesUnlisted, disagreed);
  EXPECT_EQ(served, kills);
  EXPECT_EQ(inAttention, 0);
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
  // Every note reads: an import the search index cut short refuses none.
  json jobs = getJSON(f.port, "/api/jobs");
  if (jobs.is_object() && jobs.contains("jobs")) jobs = jobs["jobs"];
  int64_t refused = 0;
  std::string ended;
  for (const json& j : jobs.is_array() ? jobs : json::array()) {
    if (!j.contains("result") || !j["result"].contains("counts")) continue;
    refused += j["result"]["counts"].value("failed", int64_t{0});
    ended = j.value("status", "");
  }
  EXPECT_EQ(refused, 0) << jobs.dump();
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
  const ::testing::AssertionResult whole = settlesWhole(f);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(noneLost(before, docIDs(f.port)));
  std::cout << fmt::format(
      "search index killed mid-import: the import ended {}, {} readable files refused; the start after Restart "
      "served, the library {}\n",
      ended, refused, whole ? "whole" : "not whole");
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

// The snapshots the search index of the folder holds of the library's
// collection (every one is a leftover once no backup or restore runs).
std::vector<std::string> indexSnapshots(const CycleFolder& f) {
  std::vector<std::string> out;
  auto key = launcher::readQdrantAPIKey(f.path("app"));
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  o.Timeout = 60s;
  httpclient::Client client(o);
  httpclient::Request req;
  req.Method = "GET";
  req.URL = fmt::format("http://127.0.0.1:{}/collections/vemo/snapshots", f.qdrantPort);
  if (key && *key) req.Headers.Set("api-key", **key);
  auto got = client.Do(core::Context::Background(), req);
  if (!got || got->StatusCode != 200) return {"(the snapshot list could not be read)"};
  const json body = json::parse(got->Body, nullptr, false);
  if (!body.is_object() || !body["result"].is_array()) return {"(the snapshot list could not be read)"};
  for (const json& s : body["result"]) out.push_back(s.value("name", "?"));
  return out;
}

// What a killed backup or restore may have left once VE MO started again:
// entries of the case's temporary folder, entries of the backups folder
// other than the archives and the saved libraries of restores (and their
// saved copy of the collection, which goes when the restore ends), and
// snapshots on the search index.
std::vector<std::string> leftovers(const CycleFolder& f) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(f.path("tmp"))) out.push_back("tmp/" + e.path().filename().string());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(f.path("app/backups"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("vemo-backup-") && name.ends_with(".tar.gz")) continue;
    if (name.starts_with("pre-restore-") && !std::filesystem::exists(e.path() / "qdrant")) continue;
    out.push_back("backups/" + name);
  }
  for (const std::string& s : indexSnapshots(f)) out.push_back("snapshot " + s);
  return out;
}

// `vemo <args>` of the folder, killed (SIGKILL) once it printed a line
// starting with trigger and then `after` passed; the lines it printed. An
// empty result: it ended, or never printed the line.
std::optional<std::vector<std::string>> runKilledAt(const CycleFolder& f, const std::vector<std::string>& args,
                                                    std::string_view trigger, std::chrono::milliseconds after) {
  Child c = f.startArgs(args);
  auto lines = readUntil(c.out, trigger, 300s);
  if (lines && after.count() > 0) std::this_thread::sleep_for(after);
  ::kill(c.pid, SIGKILL);
  // What it printed before it died, without waiting for a service it
  // started that may hold the pipe open.
  if (lines) {
    ::waitpid(c.pid, nullptr, 0);
    ::fcntl(c.out, F_SETFL, O_NONBLOCK);
    std::string rest;
    char buf[4096];
    for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) rest.append(buf, n);
    for (std::string_view l : core::Split(rest, "\n")) lines->emplace_back(l);
  }
  for (int fd : {c.in, c.out, c.err}) {
    if (fd >= 0) ::close(fd);
  }
  ::waitpid(c.pid, nullptr, 0);
  return lines;
}

// `vemo <args>` of the folder, its search index told to hold the first
// request of route unanswered (the stand-in's hold fault, which writes
// "held-request" into record as the request starts to wait); killed
// (SIGKILL) once the index holds it, so that the run dies at exactly that
// request and the index never did what it asked (the search index a
// launcher service started ends with the run). The lines the run
// printed; an error when it ended, or never reached the request.
core::Result<std::vector<std::string>> runKilledAtRequest(const CycleFolder& f, const std::vector<std::string>& args,
                                                          std::string_view route, const std::string& record) {
  Child c = f.startArgs(args, {fmt::format("VEMO_STANDIN_FAULTS=qdrant:hold={},qdrant:record={}", route, record)});
  bool ended = false;
  const bool held = vemo::testing::WaitUntil(
      [&] {
        if (readAll(record).find("\nheld-request ") != std::string::npos) return true;
        ended = ::waitpid(c.pid, nullptr, WNOHANG) == c.pid;
        return ended;
      },
      300s);
  if (!ended) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
  }
  // What it printed before it died, without waiting for the search index
  // it started, which may hold the pipe open.
  ::fcntl(c.out, F_SETFL, O_NONBLOCK);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) out.append(buf, n);
  for (int fd : {c.in, c.out, c.err}) {
    if (fd >= 0) ::close(fd);
  }
  if (ended || !held) {
    return std::unexpected(core::Errorf("the run {} before the search index held {}; it printed:\n{}",
                                        ended ? "ended" : "was still going", route, out));
  }
  std::vector<std::string> lines;
  for (std::string_view l : core::Split(out, "\n")) lines.emplace_back(l);
  return lines;
}

// The finished snapshots of the library's collection in the snapshot
// folder of the search index whose start record wrote (its environment:
// "env QDRANT__STORAGE__SNAPSHOTS_PATH=…"); read from the disk, as the
// index a killed run started ends with it.
std::vector<std::string> snapshotFiles(const std::string& record) {
  constexpr std::string_view key = "env QDRANT__STORAGE__SNAPSHOTS_PATH=";
  std::string folder;
  for (std::string_view l : core::Split(readAll(record), "\n")) {
    if (l.starts_with(key)) folder = std::string(l.substr(key.size()));
  }
  std::vector<std::string> out;
  std::error_code ec;
  if (folder.empty()) return {"(no snapshot folder in the record)"};
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder) / "vemo", ec))
    if (e.path().extension() == ".snapshot") out.push_back(e.path().filename().string());
  return out;
}

// `vemo -restore` of the other library's archive killed at each of its
// steps that talk to the search index, each held there by the index until
// the kill (the index it started ends with it), then a start of VE MO.
// Each row says the state the kill left (the last line the restore said,
// the library's marker, the saved library, the copy of the collection on
// the index) and the one outcome the start must give: nothing to finish
// (killed before the marker: the library stays the one it was, the start
// says nothing), completed from the archive, or undone when the archive
// was moved away; the terminal and the page say which, the library is
// whole and exactly that one, a completed restore keeps the replaced
// library's files, and nothing the killed run made is left in the
// temporary folder, the backups folder or on the index. The library
// alternates: each restore puts back the library the one before did not
// end in, so that the archive's documents are never the ones the index
// already holds. The kills while the archive's files are put in place and
// before the marker goes meet no request to hold them at: the restore
// step tests of tests/server kill a restore at each of those file steps.
TEST(FaultRuns, RestoresOfAnotherLibraryKilledAtEachStepEndWholeAtTheNextStart) {
  CycleFolder f;
  std::filesystem::create_directories(f.path("tmp"));
  f.extraEnv = {"TMPDIR=" + f.path("tmp")};
  writeNotes(f, "notes-a", 30, 2);
  writeNotes(f, "notes-b", 45, 3);
  RunningVemo vemo(f);
  ASSERT_TRUE(vemo.start());
  // The page's Back up now, which holds the library and writes its
  // records whole first: the archive a person restores. (`vemo -backup`
  // beside a running VE MO archives manifest.json without the records its
  // journal still holds.)
  auto backupNow = [&]() -> std::string {
    auto archives = [&] {
      std::set<std::string> out;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(f.path("app/backups"), ec))
        if (e.path().extension() == ".gz") out.insert(e.path().string());
      return out;
    };
    const std::set<std::string> before = archives();
    auto started = pageRequest(f.port, "POST", "/api/backup");
    EXPECT_TRUE(started && started->StatusCode == 200);
    std::string written;
    EXPECT_TRUE(pollUntil(
        [&] {
          if (jobsRunning(f.port)) return false;
          for (const std::string& a : archives())
            if (!before.contains(a)) written = a;
          return !written.empty();
        },
        300s));
    return written;
  };
  ASSERT_TRUE(importFolder(f, "notes-a"));
  ASSERT_TRUE(settlesWhole(f));
  const std::set<std::string> idsA = docIDs(f.port);
  const std::string archiveA = backupNow();
  ASSERT_FALSE(archiveA.empty());
  auto cleared = pageRequest(f.port, "POST", "/api/docs/clear");
  ASSERT_OK(cleared);
  ASSERT_EQ(cleared->StatusCode, 200) << cleared->Body;
  ASSERT_TRUE(importFolder(f, "notes-b"));
  ASSERT_TRUE(settlesWhole(f));
  const std::set<std::string> idsB = docIDs(f.port);
  ASSERT_EQ(idsA.size(), 30u);
  ASSERT_EQ(idsB.size(), 45u);
  const std::string archiveB = backupNow();
  ASSERT_FALSE(archiveB.empty());
  ChildRun stopped = vemo.interrupt();
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;

  enum class ends { nothingToFinish, completed, undone };
  using Q = demo::QdrantStandIn;
  struct killAt {
    std::string step;
    const char* held;      // the index's route the restore is killed at
    std::string lastSaid;  // the start of the last line the restore printed
    bool archiveGone;      // moved away after the kill, back after the start
    // The state the kill left: the library marked for the restore, the
    // copy of the replaced collection made on the index (the archive's
    // collection is in the index once the held request is the count that
    // follows its upload).
    bool marked, copyOnIndex;
    ends outcome;
  };
  const std::string saving = "saving current governance files to backups/pre-restore-",
                    copying = "snapshotting current Qdrant state for rollback", uploading = "uploading Qdrant snapshot";
  const std::vector<killAt> kills = {
      {"after saving the library's files, looking for its collection", Q::kGetCollection, saving, false, false, false,
       ends::nothingToFinish},
      {"asking the index for a copy of the collection", Q::kCreateSnapshot, copying, false, false, false,
       ends::nothingToFinish},
      {"downloading the copy of the collection", Q::kDownloadSnapshot, copying, false, false, true,
       ends::nothingToFinish},
      {"uploading the archive's collection", Q::kUploadSnapshot, uploading, false, true, true, ends::completed},
      {"uploading the archive's collection, the archive then gone", Q::kUploadSnapshot, uploading, true, true,
       true, ends::undone},
      {"after the upload, before the files", Q::kCount, uploading, false, true, true, ends::completed},
      {"after the upload, before the files, the archive then gone", Q::kCount, uploading, true, true, true,
       ends::undone},
  };
  bool isA = false;  // the library now is B's
  int tried = 0, completed = 0, undone = 0, untouched = 0;
  size_t keptLibraries = 0;
  for (size_t i = 0; i < kills.size(); ++i) {
    const killAt& k = kills[i];
    SCOPED_TRACE(k.step);
    const std::string archive = isA ? archiveB : archiveA;
    const std::set<std::string>& archiveIDs = isA ? idsB : idsA;
    const std::set<std::string>& currentIDs = isA ? idsA : idsB;
    auto printed = runKilledAtRequest(f, {"-restore", archive}, k.held, f.path(fmt::format("held-{}", i)));
    ASSERT_OK(printed);
    ++tried;

    // The state the kill left, read before anything finishes it.
    std::vector<std::string> lines = *printed;
    std::erase_if(lines, [](const std::string& l) { return core::TrimSpace(l).empty(); });
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(k.lastSaid)) << core::JoinStrings(lines, "\n");
    size_t savedNow = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.path("app/backups")))
      savedNow += e.path().filename().string().starts_with("pre-restore-") ? 1 : 0;
    EXPECT_EQ(savedNow, keptLibraries + 1) << "the replaced library saved";
    const std::string marker = readAll(f.path("app/data/manifest.json.unhealthy"));
    EXPECT_EQ(core::Contains(marker, "restore backup"), k.marked) << marker;
    if (k.marked) {
      EXPECT_TRUE(core::Contains(marker, archive)) << marker;
    }
    const std::string record = f.path(fmt::format("held-{}", i));
    const std::vector<std::string> snapshots = snapshotFiles(record);
    EXPECT_EQ(snapshots.size(), k.copyOnIndex ? 1u : 0u) << ::testing::PrintToString(snapshots);
    // The archive unpacked in the temporary folder.
    EXPECT_FALSE(std::filesystem::is_empty(f.path("tmp")));

    const std::string moved = f.path("moved-" + std::filesystem::path(archive).filename().string());
    if (k.archiveGone) std::filesystem::rename(archive, moved);
    ASSERT_TRUE(vemo.start());
    const json status = getJSON(f.port, "/api/status");
    EXPECT_FALSE(status.contains("attention")) << status.dump();
    const std::string said = core::JoinStrings(vemo.lastLines, "\n");
    EXPECT_TRUE(settlesWhole(f));
    const std::set<std::string> now = docIDs(f.port);
    const bool saysCompleted = core::Contains(said, "The restore of " + archive + " was completed");
    const bool saysUndone = core::Contains(said, "The restore of " + archive + " was undone");
    const std::string notice = status.value("restore_notice", "");
    switch (k.outcome) {
      case ends::nothingToFinish:
        ++untouched;
        EXPECT_FALSE(core::Contains(said, "restore of")) << said;
        EXPECT_FALSE(status.contains("restore_notice")) << status.dump();
        EXPECT_EQ(now, currentIDs);
        break;
      case ends::completed:
        ++completed;
        EXPECT_TRUE(saysCompleted) << said;
        EXPECT_TRUE(core::Contains(said, "backups/pre-restore-")) << said;
        EXPECT_TRUE(core::Contains(notice, "The restore of " + archive + " was completed")) << status.dump();
        EXPECT_EQ(now, archiveIDs);
        break;
      case ends::undone:
        ++undone;
        EXPECT_TRUE(saysUndone) << said;
        // The archive was gone: the words say how to bring it back.
        EXPECT_TRUE(
            core::Contains(said, "bring it back to " + archive + " and run " + server::RestoreCommand("vemo", archive)))
            << said;
        EXPECT_TRUE(core::Contains(notice, "The restore of " + archive + " was undone")) << status.dump();
        EXPECT_EQ(now, currentIDs);
        break;
    }
    if (k.outcome != ends::nothingToFinish) {
      // The page says it once, until dismissed.
      auto dismissed = pageRequest(f.port, "POST", "/api/restore-notice/dismiss");
      ASSERT_OK(dismissed);
      EXPECT_EQ(dismissed->StatusCode, 200);
      EXPECT_FALSE(getJSON(f.port, "/api/status").contains("restore_notice"));
    }
    EXPECT_FALSE(std::filesystem::exists(f.path("app/data/manifest.json.unhealthy")))
        << readAll(f.path("app/data/manifest.json.unhealthy"));
    // A restore that ended in the archive keeps the replaced library's
    // files (never its collection's copy: leftovers names a saved library
    // that still holds one); any other keeps none.
    if (k.outcome == ends::completed) ++keptLibraries;
    std::vector<std::string> saved;
    for (const auto& e : std::filesystem::directory_iterator(f.path("app/backups")))
      if (e.path().filename().string().starts_with("pre-restore-")) saved.push_back(e.path().filename().string());
    EXPECT_EQ(saved.size(), keptLibraries) << ::testing::PrintToString(saved);
    const LibraryAgreement agreement = readAgreement(f);
    EXPECT_TRUE(agreement.agree()) << agreement;
    const std::vector<std::string> left = leftovers(f);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    std::cout << fmt::format("restore killed {}: the start {}; the library is {} ({} documents); left: {}\n", k.step,
                             saysCompleted ? "completed it" : saysUndone ? "undid it" : "found nothing to finish",
                             now == idsA ? "A" : now == idsB ? "B" : "neither", now.size(), left.size());
    ChildRun end = vemo.interrupt();
    ASSERT_EQ(end.exitCode, 0) << end.err;
    if (k.archiveGone) std::filesystem::rename(moved, archive);
    isA = now == idsA;
  }
  std::cout << fmt::format("restore kills: {} tried; {} completed, {} undone, {} before any change\n", tried,
                           completed, undone, untouched);
}

// `vemo -backup` killed at its steps while VE MO runs, then VE MO stopped
// and started again: the start leaves nothing the killed backups made (the
// staging folder and download in the temporary folder, the archive being
// written, the snapshot on the search index, its record) and serves with
// the library whole.
TEST(FaultRuns, BackupsKilledAtEachStepLeaveNothingAfterTheNextStart) {
  CycleFolder f;
  std::filesystem::create_directories(f.path("tmp"));
  f.extraEnv = {"TMPDIR=" + f.path("tmp")};
  writeNotes(f, "notes", 40, 3);
  RunningVemo vemo(f);
  ASSERT_TRUE(vemo.start());
  ASSERT_TRUE(importFolder(f, "notes"));
  ASSERT_TRUE(settlesWhole(f));
  const std::set<std::string> ids = docIDs(f.port);
  struct killAt {
    std::string trigger;
    std::chrono::milliseconds after;
  };
  const std::vector<killAt> kills = {{"snapshotting the base", 0ms}, {"snapshotting the base", 2ms},
                                     {"snapshotting the base", 10ms}, {"archiving", 0ms},
                                     {"archiving", 5ms}};
  int tried = 0, served = 0, leftBeforeStart = 0;
  size_t leftAfterStarts = 0;
  for (const killAt& k : kills) {
    SCOPED_TRACE(fmt::format("{} +{} ms", k.trigger, k.after.count()));
    auto printed = runKilledAt(f, {"-backup"}, k.trigger, k.after);
    ASSERT_TRUE(printed.has_value()) << "the backup never said: " << k.trigger;
    ++tried;
    leftBeforeStart += leftovers(f).empty() ? 0 : 1;
    ChildRun end = vemo.interrupt();
    ASSERT_EQ(end.exitCode, 0) << end.err;
    const int before = vemo.served;
    ASSERT_TRUE(vemo.start());
    served += vemo.served - before;
    EXPECT_TRUE(settlesWhole(f));
    EXPECT_EQ(docIDs(f.port), ids);
    const std::vector<std::string> left = leftovers(f);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    leftAfterStarts += left.size();
    std::cout << fmt::format("backup killed at {} +{} ms: left after the start: {}\n", k.trigger, k.after.count(),
                             left.size());
  }
  std::cout << fmt::format(
      "backup kills: {} tried ({} left something before the start), {} starts served, {} left in the temporary and "
      "backups folders and on the index after the starts\n",
      tried, leftBeforeStart, served, leftAfterStarts);
  EXPECT_EQ(served, tried);
  ChildRun end = vemo.interrupt();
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
