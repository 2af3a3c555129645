#include "internal/indexer/folder_import.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/core/filepath.h"
#include "internal/indexer/queue.h"
#include "internal/platform/process.h"
#include "internal/store/store.h"
#include "tests/indexer/ingest_fixture.h"
#include "tests/sources/zip_writer.h"
#include "tests/support/kill_child.h"
#include "tests/support/pdf_writer.h"

namespace vemo::indexer {
namespace {

using testing::IngestTest;
using testing::originOf;
using testing::sections;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

bool havePoppler() { return platform::LookPath("pdftotext").has_value() && platform::LookPath("pdffonts").has_value(); }

class FolderTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    root_ = fmt::format("{}/lib{}", dir_.path(), runs_);
    ASSERT_OK(platform::MkdirAll(root_, 0755));
  }
  std::string put(const std::string& rel, const std::string& bytes) {
    const std::string path = root_ + "/" + rel;
    EXPECT_OK(platform::MkdirAll(core::filepath::Dir(path), 0755));
    return dir_.Write(path.substr(dir_.path().size() + 1), bytes);
  }
  IngestOutcome importLocal(const core::Context& ctx = core::Context::Background(), std::string display = "") {
    sources::SourceIdentity root;
    root.IdentityOrigin = root_;
    root.DisplayOrigin = std::move(display);
    return ingestDirResultAtSources(ix_, ctx, root_, {}, &root);
  }

  // Every document of the manifest has its points, leaf count, hash and
  // filing keys in the store, and the store has no document the manifest
  // lacks.
  void expectStoresAgree() {
    auto ids = ix_.Store->AllDocIDs();
    ASSERT_OK(ids);
    std::set<std::string> manifestIDs;
    for (const DocRecord& r : ix_.Manifest->List()) {
      manifestIDs.insert(r.DocID);
      auto pts = pointsOf(r.DocID);
      int64_t leaves = 0;
      for (const auto& [id, p] : pts) {
        EXPECT_EQ(p.system, r.PerspectiveName()) << r.Title;
        EXPECT_EQ(p.perspective, r.PerspectiveName()) << r.Title;
        EXPECT_EQ(p.collection, r.CollectionName()) << r.Title;
        if (p.level != "leaf") continue;
        ++leaves;
        EXPECT_EQ(p.hash, r.Hash) << r.Title;
      }
      EXPECT_EQ(leaves, r.Chunks) << r.Title;
    }
    EXPECT_EQ(*ids, manifestIDs);
    EXPECT_FALSE(markerOnDisk());
  }

  std::string root_;
};

TEST_F(FolderTest, EndToEndAcrossKindsAgainAndEdited) {
  const bool pdf = havePoppler();
  put("a.md", sections(3, "alpha"));
  put("b.html",
      "<html><head><title>B</title></head><body><h1>Bee</h1><p>" + sections(1, "beta") + "</p></body></html>");
  put("c.docx", vemo::testing::MakeDocx(vemo::testing::DocumentXML(
                    "<w:p><w:r><w:t>Gamma paragraph about docx contents and more words</w:t></w:r></w:p>")));
  if (pdf) put("d.pdf", vemo::testing::MakePDF({"Delta page with its own words"}));
  put("dup.md", sections(3, "alpha"));
  put("notes.csv", "a,b\n");
  put("sub/e.md", sections(2, "epsilon"));
  put(".hidden/f.txt", "Hidden folders are walked like any other folder");
  ASSERT_EQ(::symlink((root_ + "/a.md").c_str(), (root_ + "/link.md").c_str()), 0);

  ix_.System = "Research";
  ix_.Collection = " Reading list ";
  std::vector<std::string> order;
  ix_.OnImportProgress = [&](const core::Context&, const ImportProgress& p) {
    if (p.Stage == "reading_source")
      order.push_back(fmt::format("{}/{} {}", p.CurrentFile, p.TotalFiles, p.SourceName));
  };
  IngestOutcome got = importLocal({}, "Library/");
  ASSERT_OK(got.Err);
  const int stored = pdf ? 6 : 5;
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = stored, .Skipped = 1, .Unsupported = 2})) << log();
  const int n = stored + 1;
  // Each named with the folder it is in, as shown ("Library/" is the
  // folder's display name).
  const std::string top = "Library";
  std::vector<std::string> want = {fmt::format("1/{} .hidden/f.txt", n), fmt::format("2/{} {}/a.md", n, top),
                                   fmt::format("3/{} {}/b.html", n, top), fmt::format("4/{} {}/c.docx", n, top)};
  if (pdf) want.push_back(fmt::format("5/{} {}/d.pdf", n, top));
  want.push_back(fmt::format("{}/{} {}/dup.md", n - 1, n, top));
  want.push_back(fmt::format("{}/{} sub/e.md", n, n));
  EXPECT_EQ(order, want);
  auto e = ix_.Manifest->Get(DocIDFor(root_ + "/sub/e.md"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->DisplayOrigin, "Library/sub/e.md");
  EXPECT_EQ(e->Origin, root_ + "/sub/e.md");
  EXPECT_EQ(e->PerspectiveName(), "Research");
  EXPECT_EQ(e->CollectionName(), "Reading list");
  EXPECT_EQ(static_cast<int>(ix_.Manifest->List().size()), stored);
  expectStoresAgree();
  EXPECT_EQ(CountEnrich(ix_.DataDir), 0);

  // A second run changes no point.
  ix_.seen.clear();
  const int upserts = qdrant_->Calls(QdrantStandIn::kUpsert);
  const int deletes = qdrant_->Calls(QdrantStandIn::kDeletePoints);
  got = importLocal({}, "Library/");
  EXPECT_EQ(got.Result, (IngestResult{.Skipped = stored + 1, .Unsupported = 2}));
  EXPECT_EQ(got.Err.message(), fmt::format("no files imported (0 failed, {} skipped, 2 unsupported)", stored + 1));
  EXPECT_EQ(qdrant_->Calls(QdrantStandIn::kUpsert), upserts);
  EXPECT_EQ(qdrant_->Calls(QdrantStandIn::kDeletePoints), deletes);

  // An edited file embeds only its changed passage; its former duplicate
  // is now a document of its own.
  ix_.seen.clear();
  ollama_->ClearRecord();
  put("a.md", sections(2, "alpha") + sections(1, "edited", 2));
  got = importLocal({}, "Library/");
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 2, .Skipped = stored - 1, .Unsupported = 2}));
  EXPECT_EQ(embedSizes(), (std::vector<size_t>{1, 3}));
  expectStoresAgree();
}

TEST_F(FolderTest, BadInputAndIdentities) {
  const auto bg = core::Context::Background();
  // A folder that does not exist.
  const std::string missing = dir_.path() + "/missing";
  IngestOutcome got = ingestDirResultAtSources(ix_, bg, missing, {}, nullptr);
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  EXPECT_EQ(got.Err.message(), "no files imported (1 failed, 0 skipped, 0 unsupported)\ndiscover " + missing +
                                   ": lstat " + missing + ": no such file or directory");
  EXPECT_ERR_IS(got.Err, core::ErrNotExist);

  // A single file named as the folder of a local import.
  const std::string single = put("one.md", sections(1, "one"));
  sources::SourceIdentity root = originOf(single);
  got = ingestDirResultAtSources(ix_, bg, single, {}, &root);
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  EXPECT_TRUE(logged(fmt::format("error on {}: could not derive a safe relative upload path", single))) << log();

  // An upload whose second file has no identity; a display origin ending in
  // a slash gets no second one.
  put("two.md", sections(1, "two"));
  std::map<std::string, sources::SourceIdentity> ids = {{"one.md", originOf("upload://upload-stable/one.md", "one.md")},
                                                        {"two.md", originOf("  ")}};
  got = ingestDirResultAtSources(ix_, bg, root_, ids, nullptr);
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 1, .Failed = 1}));
  EXPECT_TRUE(logged("error on two.md: upload source identity was not provided")) << log();
  EXPECT_TRUE(ix_.Manifest->Get(DocIDFor("upload://upload-stable/one.md")).has_value());

  // A FIFO and a name that is not UTF-8: the FIFO is not a regular file, the
  // name is imported under its bytes.
  ASSERT_EQ(::mkfifo((root_ + "/pipe.md").c_str(), 0644), 0);
  put("caf\xe9.md", sections(1, "latin"));
  ix_.seen.clear();
  sources::SourceIdentity folder = originOf(root_, "F/");
  got = ingestDirResultAtSources(ix_, bg, root_, {}, &folder);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 2, .Skipped = 1, .Unsupported = 1})) << log();
  auto latin = ix_.Manifest->Get(DocIDFor(root_ + "/caf\xe9.md"));
  ASSERT_TRUE(latin.has_value());
  EXPECT_EQ(latin->DisplayOrigin, "F/caf\xe9.md");
  expectStoresAgree();
}

// Root lists a mode-000 folder all the same, so the import runs in a child
// (this program started again) that first drops to uid and gid 65534 when it
// starts as root. It imports the folder into the test's stand-ins and writes
// its counts, then its error's text, to the pipe it is given.
// arg: "<pipe fd> <state> <folder> <qdrant> <ollama>".
const bool kUnprivilegedImport = testsupport::RegisterKillChild("folder-import-unprivileged", [](std::string_view arg) {
  std::istringstream in{std::string(arg)};
  int fd = -1;
  std::string state, folder, qdrant, ollama;
  in >> fd >> state >> folder >> qdrant >> ollama;
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
  if (::geteuid() == 0) ::_exit(4);
  Indexer ix;
  llm::ClientOptions lo;
  lo.Warmup = false;
  ix.LLM = std::make_shared<llm::Client>(ollama, "bge-m3:latest", testing::kGenModel, "", 0, 0, lo);
  ix.Store = std::make_shared<store::Client>(qdrant, testing::kCollection);
  ix.Manifest = LoadManifest(state);
  ix.DataDir = state;
  ix.ChunkTokens = 100;
  ix.ChunkOverlap = 0;
  ix.SkipSummary = true;
  sources::SourceIdentity root;
  root.IdentityOrigin = folder;
  IngestOutcome got = ingestDirResultAtSources(ix, core::Context::Background(), folder, {}, &root);
  const IngestResult& r = got.Result;
  const std::string out = fmt::format("{} {} {} {} {}\n{}", r.Succeeded, r.Failed, r.Skipped, r.Unsupported,
                                      r.Cancelled, got.Err ? got.Err.message() : "");
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) ::_exit(5);
    done += static_cast<size_t>(n);
  }
});

TEST_F(FolderTest, UnreadableSubFolderCountsAsFailed) {
  struct Case {
    const char* name;
    bool withReadable;  // a readable sibling folder with one file
    IngestResult want;
    std::string wantErr;  // "{closed}" stands for the unreadable folder's path
  };
  const std::vector<Case> cases = {
      {"beside a readable folder", true, {.Succeeded = 1, .Failed = 1}, ""},
      {"alone",
       false,
       {.Failed = 1},
       "no files imported (1 failed, 0 skipped, 0 unsupported)\ndiscover {closed}: open {closed}: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.withReadable) put("open/a.md", sections(1, "a"));
    put("closed/b.md", sections(1, "b"));
    const std::string closed = root_ + "/closed";
    const std::string state = fmt::format("{}/child-state{}", dir_.path(), runs_);
    ASSERT_OK(platform::MkdirAll(state, 0700));
    if (::geteuid() == 0) {
      // The child must reach the whole temporary folder as its owner.
      ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
      }
    }
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = testsupport::StartKillChild(
        "folder-import-unprivileged",
        fmt::format("{} {} {} {} {}", fds[1], state, root_, qdrant_->URL(), ollama_->URL()));
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(closed.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    IngestResult got;
    std::istringstream in(report);
    in >> got.Succeeded >> got.Failed >> got.Skipped >> got.Unsupported >> got.Cancelled;
    in.ignore(1);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.want) << report;
    std::string wantErr = c.wantErr;
    for (size_t at; (at = wantErr.find("{closed}")) != std::string::npos;) wantErr.replace(at, 8, closed);
    EXPECT_EQ(err, wantErr);

    // Only the readable file was stored.
    auto m = LoadManifest(state);
    EXPECT_FALSE(m->Get(DocIDFor(closed + "/b.md")).has_value());
    EXPECT_EQ(m->Get(DocIDFor(root_ + "/open/a.md")).has_value(), c.withReadable);
    auto ids = ix_.Store->AllDocIDs();
    ASSERT_OK(ids);
    EXPECT_EQ(ids->size(), c.withReadable ? 1u : 0u);
  }
}

TEST_F(FolderTest, FileSwappedAfterDiscovery) {
  for (const char* swap : {"link", "fifo"}) {
    SCOPED_TRACE(swap);
    TearDown();
    SetUp();
    put("a.md", sections(1, "a"));
    const std::string b = put("b.md", sections(1, "b"));
    put("target.txt", sections(1, "outside"));
    ix_.OnImportProgress = [&](const core::Context&, const ImportProgress& p) {
      if (p.Stage != "reading_source" || p.CurrentFile != 2) return;
      ::unlink(b.c_str());
      if (std::string_view(swap) == "link") {
        EXPECT_EQ(::symlink("/etc/hostname", b.c_str()), 0);
      } else {
        EXPECT_EQ(::mkfifo(b.c_str(), 0644), 0);
      }
    };
    IngestOutcome got = importLocal();
    ASSERT_OK(got.Err);
    EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 2, .Failed = 1})) << log();
    EXPECT_FALSE(ix_.Manifest->Get(DocIDFor(b)).has_value());
    EXPECT_TRUE(logged("error on b.md: " + sources::errNonRegularSource.message())) << log();
  }
}

TEST_F(FolderTest, CancellationAndRollbackFailureStopTheRun) {
  for (int i = 0; i < 5; ++i) put(fmt::format("f{}.md", i), sections(1, fmt::format("file{}x", i)));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ix_.OnImportProgress = [&, cancel = cancel](const core::Context&, const ImportProgress& p) {
    if (p.Stage == "reading_source" && p.CurrentFile == 3) cancel();
  };
  IngestOutcome got = importLocal(ctx);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 2, .Cancelled = 3}));
  EXPECT_ERR_IS(got.Err, core::ErrCanceled);

  // The third file's replacement fails and so does its rollback: the run
  // ends there and the last two files are counted nowhere.
  TearDown();
  SetUp();
  for (int i = 0; i < 5; ++i) put(fmt::format("f{}.md", i), sections(1, fmt::format("file{}x", i)));
  qdrant_->FailWith(QdrantStandIn::kUpsert, 3, 500, "disk full");
  qdrant_->FailWith(QdrantStandIn::kDeletePoints, 4, 500, "disk full");
  got = importLocal();
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 2, .Failed = 1})) << log();
  EXPECT_ERR_IS(got.Err, ErrReplacementRollback);
  EXPECT_TRUE(markerOnDisk());
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), 3);
}

// The search index stops answering in the middle of a folder (the
// connection refused, cut, timed out, or a 5xx answer; between two files or
// while a file is being stored): the import ends there with
// ErrSearchIndexStopped. The file it stopped at and the rest are neither
// counted nor refused as files that could not be read, and once the index
// answers again the same import brings in the rest.
class IndexStopTest : public FolderTest {
 protected:
  struct Stop {
    const char* name;
    std::string stage;  // the third file's stage at which the index stops
    demo::Fault fault;
    bool refused = false;  // the stand-in stops listening for good
  };

  // Imports a folder of five files with the index stopping at the third;
  // with again, lifts the fault and imports the folder again.
  void importWithIndexStopping(size_t k, const Stop& c, bool again) {
    SCOPED_TRACE(c.name);
    static const std::vector<std::string> routes = {
        QdrantStandIn::kGetCollection, QdrantStandIn::kUpsert,           QdrantStandIn::kGetPoints,
        QdrantStandIn::kGetPoint,      QdrantStandIn::kSearch,           QdrantStandIn::kScroll,
        QdrantStandIn::kCount,         QdrantStandIn::kDeletePoints,     QdrantStandIn::kSetPayload,
        QdrantStandIn::kOverwritePayload, QdrantStandIn::kDeletePayload, QdrantStandIn::kClearPayload};
    // A held request ends at the client's bound. The bound also covers the
    // requests before the stop, which a loaded machine may answer slowly,
    // so it is far above any answer's time and only the held one reaches it.
    store::ClientOptions bounded;
    if (c.fault.Stall) bounded.Timeout = std::chrono::seconds(10);
    ix_.Store = std::make_shared<store::Client>(qdrant_->URL(), testing::kCollection, bounded);
    const std::string folder = fmt::format("case{}", k);
    for (int f = 1; f <= 5; ++f) put(fmt::format("{}/{}.md", folder, f), sections(1, fmt::format("case{}file{}", k, f)));
    std::vector<RefusedFile> refused;
    ix_.OnRefusedFile = [&](const RefusedFile& f) { refused.push_back(f); };
    bool stopped = false;
    ix_.OnImportProgress = [&](const core::Context&, const ImportProgress& p) {
      if (stopped || p.CurrentFile != 3 || p.Stage != c.stage) return;
      stopped = true;
      if (c.refused) {
        // Without grace: connections the client keeps open are cut too,
        // which Shutdown reports as its deadline passing.
        (void)qdrant_->Shutdown(std::chrono::milliseconds(0));
        return;
      }
      for (const std::string& r : routes) qdrant_->SetFault(r, c.fault);
    };
    sources::SourceIdentity root;
    root.IdentityOrigin = root_ + "/" + folder;
    IngestOutcome got = ingestDirResultAtSources(ix_, core::Context::Background(), root.IdentityOrigin, {}, &root);
    ix_.OnImportProgress = nullptr;
    EXPECT_TRUE(stopped);
    EXPECT_ERR_IS(got.Err, ErrSearchIndexStopped);
    EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 2})) << log();
    for (const RefusedFile& f : refused) ADD_FAILURE() << "refused " << f.Name << ": " << f.Reason;
    if (!again) return;
    for (const std::string& r : routes) qdrant_->ClearFaults(r);
    refused.clear();
    IngestOutcome rest = ingestDirResultAtSources(ix_, core::Context::Background(), root.IdentityOrigin, {}, &root);
    EXPECT_OK(rest.Err);
    EXPECT_EQ(rest.Result, (IngestResult{.Succeeded = 3, .Skipped = 2})) << log();
    EXPECT_TRUE(refused.empty());
  }
};

TEST_F(IndexStopTest, BetweenFilesTheImportIsCutShortAndTheRestRunsOnceItAnswers) {
  const std::vector<Stop> cases = {
      {"connection cut", "reading_source", {.Drop = true}},
      {"5xx answer", "reading_source", {.Status = 503}},
      {"time-out", "reading_source", {.Stall = true}},
  };
  for (size_t k = 0; k < cases.size(); ++k) importWithIndexStopping(k, cases[k], true);
}

// A store write without an answer keeps the change's marker for the repair
// (the library then waits for it), and the import is cut short the same way.
TEST_F(IndexStopTest, WhileAFileIsStored) {
  importWithIndexStopping(0, {"connection cut while storing", "indexing", {.Drop = true}}, false);
  EXPECT_ERR(ix_.Manifest->PersistenceError());
}

TEST_F(IndexStopTest, TheIndexStopsListening) {
  importWithIndexStopping(0, {"connection refused", "reading_source", {}, true}, false);
}

}  // namespace
}  // namespace vemo::indexer

namespace vemo::indexer {
namespace {

// A request the index holds past its bound is the index not answering: the
// import stops there at that bound, without a rollback or a question to the
// index (each would wait as long again: here a minute, the count's bound).
// The bounds also cover the two files before the hold, which a loaded
// machine may answer slowly: they are far above any answer's time.
TEST_F(IndexStopTest, ARequestHeldPastItsBoundStopsTheImportWithoutAskingAgain) {
  using std::chrono::milliseconds;
  store::ClientOptions o;
  o.Bounds = store::RequestBounds{.Write = milliseconds(10'000),
                                  .Search = milliseconds(10'000),
                                  .ScrollPage = milliseconds(10'000),
                                  .Payload = milliseconds(10'000),
                                  .Delete = milliseconds(10'000),
                                  .Count = milliseconds(60'000),
                                  .Collection = milliseconds(10'000)};
  ix_.Store = std::make_shared<store::Client>(qdrant_->URL(), testing::kCollection, o);
  for (int f = 1; f <= 5; ++f) put(fmt::format("held/{}.md", f), sections(1, fmt::format("heldfile{}", f)));
  bool hung = false;
  std::chrono::steady_clock::time_point since;
  ix_.OnImportProgress = [&](const core::Context&, const ImportProgress& p) {
    if (hung || p.CurrentFile != 3 || p.Stage != "indexing") return;
    hung = true;
    since = std::chrono::steady_clock::now();
    // Every request from here on is held without an answer.
    for (const char* r : {QdrantStandIn::kUpsert, QdrantStandIn::kGetCollection, QdrantStandIn::kCount,
                          QdrantStandIn::kScroll, QdrantStandIn::kDeletePoints, QdrantStandIn::kSearch})
      qdrant_->SetFault(r, {.Stall = true});
  };
  sources::SourceIdentity root;
  root.IdentityOrigin = root_ + "/held";
  IngestOutcome got = ingestDirResultAtSources(ix_, core::Context::Background(), root.IdentityOrigin, {}, &root);
  ix_.OnImportProgress = nullptr;
  ASSERT_TRUE(hung);
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(30)) << "the index was asked again";
  EXPECT_ERR_IS(got.Err, ErrSearchIndexStopped);
  EXPECT_ERR_IS(got.Err, store::ErrNoAnswer);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 2})) << log();
  // The change it was making is left to the repair.
  EXPECT_ERR(ix_.Manifest->PersistenceError());
}

}  // namespace
}  // namespace vemo::indexer

namespace vemo::indexer {
namespace {

// A job's import whose request the index holds is ended by the job's end (a
// cancel, a restart, a turn-off): the import ends cancelled, the cancel in
// its error's chain, wherever in a file the request was held, so a stop is
// never taken for a search index that failed.
TEST_F(FolderTest, AStopWhileTheIndexHoldsARequestStaysAStop) {
  struct Case {
    const char* name;
    const char* route;
  } cases[] = {
      {"the file's opening count", QdrantStandIn::kGetCollection},
      {"the file's write", QdrantStandIn::kUpsert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (int f = 1; f <= 5; ++f) put(fmt::format("{}.md", f), sections(1, fmt::format("stopfile{}", f)));
    auto [ctx, stop] = core::WithCancel(core::Context::Background());
    core::CancelScope release(stop);
    store::ClientOptions o;
    // Only the stalled request waits this long, even on a loaded machine.
    o.HeldAfter = std::chrono::seconds(5);
    auto base = std::make_shared<store::Client>(qdrant_->URL(), testing::kCollection, o);
    // The job stops once the third file's request is held.
    ix_.Store = base->Derive(ctx, [stop = stop](bool held) {
      if (held) stop();
    });
    qdrant_->FailCall(c.route, qdrant_->Calls(c.route) + 3, {.Stall = true});
    IngestOutcome got = importLocal(ctx);
    EXPECT_ERR_IS(got.Err, core::ErrCanceled);
    EXPECT_FALSE(got.Err.Is(ErrSearchIndexStopped)) << got.Err.message();
    EXPECT_EQ(got.Result.Succeeded, 2) << log();
    // The held file ends cancelled, never failed; how far the files after
    // it had come while it was held depends on the machine.
    EXPECT_GE(got.Result.Cancelled, 1) << log();
    EXPECT_EQ(got.Result.Failed, 0) << log();
  }
}

}  // namespace
}  // namespace vemo::indexer

namespace vemo::indexer {
namespace {

// A file is stored, and a later step of it (its analysis, its connection
// notes) then meets an index that holds every request past its bound: the
// file counts as imported (never as one that could not be read), and the
// import stops there, cut short, without trying the rest one request after
// another. Asked again once the index answers, the same import brings in
// the rest.
TEST_F(FolderTest, AnIndexThatStopsAnsweringAfterAFileIsStoredCutsTheImportShort) {
  using std::chrono::milliseconds;
  static const char* const everyRoute[] = {
      QdrantStandIn::kGetCollection, QdrantStandIn::kUpsert,           QdrantStandIn::kGetPoints,
      QdrantStandIn::kGetPoint,      QdrantStandIn::kSearch,           QdrantStandIn::kScroll,
      QdrantStandIn::kCount,         QdrantStandIn::kDeletePoints,     QdrantStandIn::kSetPayload,
      QdrantStandIn::kOverwritePayload, QdrantStandIn::kDeletePayload, QdrantStandIn::kClearPayload};
  struct Case {
    const char* name;
    const char* stage;  // the third file's stage from which the index holds requests
    std::vector<const char*> routes;  // the requests it holds
  } cases[] = {
      {"every request from the analysis on", "analyzing", {std::begin(everyRoute), std::end(everyRoute)}},
      {"every request from the summary on", "summarizing", {std::begin(everyRoute), std::end(everyRoute)}},
      {"the write of a related document's link", "analyzing", {QdrantStandIn::kSetPayload}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* const stage = c.stage;
    TearDown();
    SetUp();
    ix_.SkipSummary = false;
    ix_.ImportMode = "full";
    ix_.SkipAnalysis = false;
    ix_.System = "General";
    store::ClientOptions o;
    // Only a held request reaches its bound: each is far above any
    // answer's time on a loaded machine.
    o.Bounds = store::RequestBounds{.Write = milliseconds(5'000),
                                    .Search = milliseconds(5'000),
                                    .ScrollPage = milliseconds(5'000),
                                    .Payload = milliseconds(5'000),
                                    .Delete = milliseconds(5'000),
                                    .Count = milliseconds(5'000),
                                    .Collection = milliseconds(5'000)};
    o.HeldAfter = std::chrono::seconds(30);
    // No probe is sent within the test's run once the index has not
    // answered.
    o.Watch = store::IndexWatch::New(std::chrono::minutes(10));
    ix_.Store = std::make_shared<store::Client>(qdrant_->URL(), testing::kCollection, o);
    for (int f = 1; f <= 5; ++f) put(fmt::format("an/{}.md", f), sections(2, fmt::format("analysisfile{}", f)));
    std::vector<RefusedFile> refused;
    ix_.OnRefusedFile = [&](const RefusedFile& f) { refused.push_back(f); };
    auto heldCalls = [&] {
      int n = 0;
      for (const char* r : c.routes) n += qdrant_->Calls(r);
      return n;
    };
    bool hung = false;
    int heldBefore = 0;
    ix_.OnImportProgress = [&](const core::Context&, const ImportProgress& p) {
      if (hung || p.CurrentFile != 3 || p.Stage != stage) return;
      hung = true;
      heldBefore = heldCalls();
      for (const char* r : c.routes) qdrant_->SetFault(r, {.Stall = true});
    };
    sources::SourceIdentity root;
    root.IdentityOrigin = root_ + "/an";
    IngestOutcome got = ingestDirResultAtSources(ix_, core::Context::Background(), root.IdentityOrigin, {}, &root);
    ix_.OnImportProgress = nullptr;
    ASSERT_TRUE(hung) << log();
    EXPECT_ERR_IS(got.Err, ErrSearchIndexStopped);
    EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 3})) << log();
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(log().find("error on "), std::string::npos) << "an imported file was called unreadable: " << log();
    EXPECT_TRUE(ix_.Manifest->Get(DocIDFor(root_ + "/an/3.md")).has_value());
    EXPECT_FALSE(ix_.Manifest->Get(DocIDFor(root_ + "/an/4.md")).has_value()) << "the rest was tried";
    EXPECT_EQ(heldCalls(), heldBefore + 1) << "the index was asked again after it held a request";

    for (const char* r : everyRoute) qdrant_->ClearFaults(r);
    ix_.Store = std::make_shared<store::Client>(qdrant_->URL(), testing::kCollection);
    IngestOutcome rest = ingestDirResultAtSources(ix_, core::Context::Background(), root.IdentityOrigin, {}, &root);
    EXPECT_OK(rest.Err);
    EXPECT_EQ(rest.Result.Succeeded, 2) << log();
  }
}

}  // namespace
}  // namespace vemo::indexer
