// The install stamp: acceptance as a table of stamps, the files it refuses,
// a stamp changed while it is read, the installer beside the folder, the
// packaged run's own stamp and the --repair run.
#include "internal/launcher/install_stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "internal/core/json.h"
#include "internal/httpclient/no_answer.h"
#include "internal/launcher/cycle.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"
#include "tests/launcher/recording_writer.h"
#include "tests/launcher/service_fixture.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launcher {
namespace {

using launchertest::RecordingWriter;

// Twelve lowercase hex digits. The raw JSON rows in Contents and the expected file in
// ThePackagedRunsStampIsAcceptedByTheSameBuild spell the same value out, so a change here must be
// made there too.
constexpr std::string_view kCommit = "0123456789ab";

// Builds a stamp that passes each check verify() makes for linux/amd64. The ollama object and the
// qdrant array differ in shape on purpose: such members must not disturb the decoding. Text in
// extra lands right after the array, so it has to bring its own leading comma.
std::string goodStamp(std::string_view extra = "") {
  return fmt::format(
      "{{\"schema\": 2, \"installer_version\": \"1.0\", \"app_commit\": \"{}\", "
      "\"installed_utc\": \"2026-01-02T03:04:05Z\", \"os\": \"linux\", \"arch\": \"amd64\", "
      "\"verify\": {{\"ollama_service\": \"pass\", \"qdrant_smoke\": \"pass\"}}, "
      "\"ollama\": {{\"x\": 1}}, \"qdrant\": [1, 2]{}, \"result\": \"READY\"}}",
      kCommit, extra);
}

// gtest makes a new fixture object for each test, so a FIFO, link or folder left under the stamp's
// name in one test cannot reach the next. Inside a test the name is shared, and the table loops
// rely on put() to reset it.
class Stamp : public ::testing::Test {
 public:
  // The data folder has to exist before put() or swap() runs, because O_CREAT makes the file but
  // not its parent.
  void SetUp() override {
    ASSERT_OK(root_.Err());
    ::mkdir((root_ / "data").c_str(), 0700);
  }
  std::string path() const { return installStampPath(root_.path()); }
  // Another file under the name (written beside it, then renamed over it,
  // so it cannot reuse the old file's inode).
  void swap() {
    const std::string other = root_ / "data/other.json";
    auto f = platform::OpenFile(other, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_OK(f);
    // The bytes are the same ones the swap cases put there first, so neither size nor content
    // tells the two files apart. The verifier has to notice the change by the file's identity.
    ASSERT_OK(f->Write(goodStamp()));
    // The rename replaces the name in one step. A reader that already holds the old file open
    // keeps reading the old one, while the path leads to the new one.
    ASSERT_EQ(::rename(other.c_str(), path().c_str()), 0);
  }
  // Unlinks first so the write makes a new regular file whatever stood there. After the FIFO case
  // of ChangedWhileOpenedOrRead this is essential: opening that FIFO for writing would wait for a
  // reader, and a symlink would be written through to its target. A folder is not removed by
  // unlink, so Files uses rmdir for that.
  void put(const std::string& bytes) {
    ::unlink(path().c_str());
    auto f = platform::OpenFile(path(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_OK(f);
    ASSERT_OK(f->Write(bytes));
  }
  // Folds the outcome into one string, "" for acceptance and the error's text otherwise, so a
  // table row needs a single want. Default hooks are empty, which leaves the read undisturbed.
  std::string verify(const installStampReadHooks& hooks = {}) {
    core::Error err = verifyLauncherInstallStamp(root_.path(), kCommit, "linux", "amd64", hooks);
    return err ? err.message() : "";
  }
  testing::TempDir root_;
};

// The short rows also pin the order of the checks, since each lacks what later checks need. The
// degraded row has no commit yet fails on its result; the other-commit row has no system yet fails
// on the commit; the other-system row has no verify block yet fails on the system. A bad time
// fails in decoding, before the missing result is looked at.
TEST_F(Stamp, Contents) {
  // Pads with spaces up to exactly total bytes. Trailing white space is accepted, so 65,536
  // against 65,537 bytes differ in nothing but size. The total must be at least the stamp's own
  // length, or the unsigned subtraction wraps to a huge count.
  auto padded = [](size_t total) {
    std::string s = goodStamp();
    s += std::string(total - s.size(), ' ');
    return s;
  };
  // In the row with keys in another case, names match without regard to case and the later
  // duplicate wins: SCHEMA 1 then schema 2 reads as 2, and DEGRADED then READY reads as READY. The
  // null row decodes without an error and leaves the schema at 0, so the schema check is what
  // refuses it.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "" when accepted
  } cases[] = {
      {"accepted", goodStamp(), ""},
      {"exactly 65,536 bytes", padded(65536), ""},
      {"65,537 bytes", padded(65537), "the install stamp has an invalid size"},
      {"empty", "", "the install stamp has an invalid size"},
      {"trailing white space", goodStamp() + " \n\t", ""},
      {"a second value", goodStamp() + " {}", "the install stamp contains trailing data"},
      {"trailing text", goodStamp() + " x", "the install stamp contains trailing data"},
      {"keys in another case, twice",
       R"({"SCHEMA": 1, "schema": 2, "App_Commit": "0123456789ab", "OS": "linux", "Arch": "amd64",
           "Verify": {"Ollama_Service": "pass", "QDRANT_SMOKE": "pass"}, "Result": "DEGRADED", "result": "READY"})",
       ""},
      {"null", "null", "the install stamp schema is 0, not 2"},
      {"not JSON", "{", "read the install stamp: unexpected EOF"},
      {"schema 1", R"({"schema": 1})", "the install stamp schema is 1, not 2"},
      {"schema as text", R"({"schema": "2"})",
       "read the install stamp: json: cannot unmarshal string into Go struct field launcherInstallStamp.schema of "
       "type int64"},
      {"degraded", R"({"schema": 2, "result": "DEGRADED"})", "the installer recorded result \"DEGRADED\", not READY"},
      {"another commit", R"({"schema": 2, "result": "READY", "app_commit": "fedcba987654"})",
       "the install stamp is for app commit \"fedcba987654\", not \"0123456789ab\""},
      {"another system",
       R"({"schema": 2, "result": "READY", "app_commit": "0123456789ab", "os": "darwin", "arch": "arm64"})",
       "the install stamp is for darwin/arm64, not linux/amd64"},
      {"search index skipped",
       R"({"schema": 2, "result": "READY", "app_commit": "0123456789ab", "os": "linux", "arch": "amd64",
           "verify": {"ollama_service": "pass", "qdrant_smoke": "skipped"}})",
       "search-index verification is \"skipped\", not pass"},
      {"Ollama skipped",
       R"({"schema": 2, "result": "READY", "app_commit": "0123456789ab", "os": "linux", "arch": "amd64",
           "verify": {"ollama_service": "skipped", "qdrant_smoke": "pass"}})",
       "Ollama verification is \"skipped\", not pass"},
      {"a time that is not RFC 3339", R"({"schema": 2, "installed_utc": "yesterday"})",
       "read the install stamp: parsing time \"yesterday\"*"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    put(tc.bytes);
    // A want that ends in * is compared as a prefix without the star. The time row uses it so the
    // test does not depend on how the rest of the parser's message is worded.
    if (tc.want.ends_with("*")) {
      EXPECT_TRUE(core::HasPrefix(verify(), tc.want.substr(0, tc.want.size() - 1))) << verify();
    } else {
      EXPECT_EQ(verify(), tc.want);
    }
  }
}

// Walks one name through missing, FIFO, symlink and folder. Each kind is removed before the next
// is made, because mkfifo, symlink and mkdir fail on a name that is taken.
TEST_F(Stamp, Files) {
  EXPECT_EQ(verify(), "the READY install stamp is missing");
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test. The
  // refusal has to come without waiting for a writer.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  EXPECT_EQ(verify(), "the install stamp is not a regular file");
  ::unlink(path().c_str());
  put(goodStamp());
  ::rename(path().c_str(), (root_ / "data/real.json").c_str());
  // The link's target is a complete, acceptable stamp. The refusal is therefore about the link
  // itself and not about what it leads to.
  ASSERT_EQ(::symlink((root_ / "data/real.json").c_str(), path().c_str()), 0);
  EXPECT_EQ(verify(), "the install stamp is not a regular file");
  ::unlink(path().c_str());
  ::mkdir(path().c_str(), 0700);
  EXPECT_EQ(verify(), "the install stamp is not a regular file");
  ::rmdir(path().c_str());
  // The build's commit differs from kCommit only in the case of its letters. No stamp exists at
  // this point, yet the message is about the build's identity and not a missing stamp, so the
  // identity is checked before the file.
  EXPECT_EQ(verifyLauncherInstallStamp(root_.path(), "0123456789AB", "linux", "amd64").message(),
            "this app build has no exact installer commit identity");
}

TEST_F(Stamp, ChangedWhileOpenedOrRead) {
  struct Case {
    const char* name;
    // Each action gets the fixture as an argument, so the table can be built from lambdas that
    // capture nothing. A nullptr entry means that hook stays unset for the row. afterInspect acts
    // between the look at the file and its open, afterRead once the bytes are in.
    std::function<void(Stamp&)> afterInspect, afterRead;
    std::string want;
  } cases[] = {
      {"swapped before the open", [](Stamp& t) { t.swap(); }, nullptr,
       "the install stamp changed identity while it was opened"},
      {"swapped for a FIFO before the open",
       [](Stamp& t) {
         ::unlink(t.path().c_str());
         ::mkfifo(t.path().c_str(), 0600);
       },
       nullptr, "the install stamp changed identity while it was opened"},
      {"grown while read", nullptr,
       [](Stamp& t) {
         // Appending keeps the same file and makes it three bytes longer. The result would still
         // be a valid stamp, as Contents accepts trailing white space, so the refusal can only
         // come from noticing the growth.
         auto f = platform::OpenFile(t.path(), O_WRONLY | O_APPEND, 0);
         (void)f->Write("   ");
       },
       "the install stamp changed while it was read"},
      {"swapped while read", nullptr, [](Stamp& t) { t.swap(); }, "the install stamp changed while it was read"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every row starts from a fresh good stamp, because the row before it left a swapped file, a
    // FIFO or a longer stamp under the name.
    put(goodStamp());
    installStampReadHooks hooks;
    // Wrapped only when the row has an action: a lambda around an empty std::function would look
    // set to the verifier and throw std::bad_function_call when run.
    if (tc.afterInspect) hooks.afterInspect = [&] { tc.afterInspect(*this); };
    if (tc.afterRead) hooks.afterRead = [&] { tc.afterRead(*this); };
    EXPECT_EQ(verify(hooks), tc.want);
  }
}

// A stamp as the packaged run would publish it, complete enough for both the writer and the
// verifier. Tests that need a refusal change one field of the copy they get.
launcherInstallStamp packagedStamp() {
  launcherInstallStamp s;
  s.Schema = 2;
  s.AppCommit = std::string(kCommit);
  // The seconds are 2026-01-02T02:50:45Z and 120,000,000 ns is 0.12 s. The file is expected to
  // show "02:50:45.12Z", so the fraction is written without its trailing zeros.
  s.InstalledUTC = core::Unix(1767322245, 120000000).UTC();
  s.SetupKind = "packaged-run";
  s.OS = "linux";
  s.Arch = "amd64";
  s.Verify = {"pass", "pass"};
  s.Result = "READY";
  return s;
}

TEST_F(Stamp, ThePackagedRunsStampIsAcceptedByTheSameBuild) {
  ASSERT_OK(writeLauncherInstallStamp(root_.path(), packagedStamp()));
  EXPECT_EQ(verify(), "");
  auto bytes = platform::ReadFile(path());
  ASSERT_OK(bytes);
  // The whole file is compared, so member order, the two-space indent and the closing newline are
  // all part of the format. A new member in the stamp changes this text.
  EXPECT_EQ(*bytes,
            "{\n  \"schema\": 2,\n  \"app_commit\": \"0123456789ab\",\n  \"installed_utc\": "
            "\"2026-01-02T02:50:45.12Z\",\n  \"setup_kind\": \"packaged-run\",\n  \"os\": \"linux\",\n  \"arch\": "
            "\"amd64\",\n  \"verify\": {\n    \"ollama_service\": \"pass\",\n    \"qdrant_smoke\": \"pass\"\n  },\n  "
            "\"result\": \"READY\"\n}\n");
  // Only the owner may read or write the published stamp, whatever mode the writer's temporary
  // file passes through before it.
  EXPECT_EQ(platform::Lstat(path())->Perm(), 0600u);
  // Rewritten over an older stamp.
  ASSERT_OK(writeLauncherInstallStamp(root_.path(), packagedStamp()));
  EXPECT_EQ(verify(), "");
}

TEST_F(Stamp, WriterRefusalsAndFailedSteps) {
  // The result still says READY. One check recorded as skipped is enough for the writer to refuse,
  // so it does not rely on the result field alone.
  auto incomplete = packagedStamp();
  incomplete.Verify.QdrantSmoke = "skipped";
  EXPECT_EQ(writeLauncherInstallStamp(root_.path(), incomplete).message(),
            "refuse to publish an incomplete install stamp");
  // The link's target does not exist, so a test that follows the link would report no file there.
  // The refusal shows that the link itself is looked at, and the check after it that the link is
  // left in place.
  ASSERT_EQ(::symlink("elsewhere", path().c_str()), 0);
  EXPECT_EQ(writeLauncherInstallStamp(root_.path(), packagedStamp()).message(),
            "refuse to replace a symlinked install stamp");
  EXPECT_TRUE(platform::Lstat(path())->IsSymlink());
  ::unlink(path().c_str());

  // Each step failing in turn: an error, and no temporary file left.
  const core::Error boom = core::NewError("boom");
  // Each row replaces one file operation and leaves the others as they are, so the failure lands
  // at a known step. The prefix before "boom" names that step.
  struct Case {
    const char* name;
    std::function<void(persist::fileOps&)> fail;
    std::string want;
  } cases[] = {
      {"folder", [&](persist::fileOps& o) { o.mkdirAll = [&](const std::string&, mode_t) { return boom; }; },
       "create setup stamp folder: boom"},
      {"stage",
       [&](persist::fileOps& o) {
         o.createTmp = [&](const std::string&, const std::string&) -> core::Result<persist::fileHandlePtr> {
           return std::unexpected(boom);
         };
       },
       "stage packaged-run install stamp: boom"},
      {"remove",
       [&](persist::fileOps& o) {
         // Fails for the stamp's own path only and really deletes any other. If it failed for the
         // temporary file as well, that file would stay behind and the check for leftovers below
         // would fail. No earlier stamp exists here, so the row also shows that the removal is
         // attempted regardless.
         o.remove = [&](const std::string& p) {
           return p == installStampPath(root_.path()) ? boom : persist::osFileOps().remove(p);
         };
       },
       "replace prior install stamp: boom"},
      {"rename", [&](persist::fileOps& o) { o.rename = [&](const std::string&, const std::string&) { return boom; }; },
       "publish packaged-run install stamp: boom"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    persist::fileOps ops;
    tc.fail(ops);
    EXPECT_EQ(writeLauncherInstallStamp(root_.path(), packagedStamp(), ops).message(), tc.want);
    // The glob itself must succeed too: a failed listing would otherwise pass for an empty folder.
    auto names = platform::Glob(root_ / "data/.install-stamp.packaged-*");
    EXPECT_TRUE(names && names->empty());
  }
}

// The steps build on each other: the parent folder gains one candidate after another, and each
// lookup shows which of those present wins. Moving a step changes the expected path of the later
// ones.
TEST(LocateInstaller, NamesBesideTheApplicationFolder) {
  testing::TempDir parent;
  const std::string app = parent / "VE MO";
  ::mkdir(app.c_str(), 0755);
  auto make = [&](const std::string& name) { platform::OpenFile(parent / name, O_WRONLY | O_CREAT, 0755); };
  // With an absolute application path and no installer next to it the answer is moved. A relative
  // or blank path gives unknown instead, as it does not say which folder to look beside.
  EXPECT_EQ(locateInstaller(app).Kind, installerPointerKind::installerMoved);
  EXPECT_EQ(locateInstaller("relative/VE MO").Kind, installerPointerKind::installerUnknown);
  EXPECT_EQ(locateInstaller("  ").Kind, installerPointerKind::installerUnknown);
  ::mkdir((parent / "VE MO Installer").c_str(), 0755);  // a plain folder is skipped
  make("VE-MO-Installer");
  make("VE MO Installer.exe");
  // Two installer files are present and the .exe is chosen over the hyphenated name. The trailing
  // slash must not shift the search into the application folder itself.
  auto found = locateInstaller(app + "/");
  EXPECT_EQ(found.Kind, installerPointerKind::installerBeside);
  EXPECT_EQ(found.Path, parent / "VE MO Installer.exe");
  // A bundle counts only with its inner program.
  ::mkdir((parent / "VE MO Installer.app").c_str(), 0755);
  // The bundle folder exists but is still empty, so the .exe keeps winning. Once the inner program
  // is there the bundle comes first, and the path returned is the bundle, not the program inside
  // it.
  EXPECT_EQ(locateInstaller(app).Path, parent / "VE MO Installer.exe");
  ::mkdir((parent / "VE MO Installer.app/Contents").c_str(), 0755);
  ::mkdir((parent / "VE MO Installer.app/Contents/MacOS").c_str(), 0755);
  make("VE MO Installer.app/Contents/MacOS/vemo-installer");
  EXPECT_EQ(locateInstaller(app).Path, parent / "VE MO Installer.app");

  RecordingWriter out;
  // The reason holds a line break and a double space, and both are printed as single spaces, which
  // keeps the "Setup check:" entry on one line. The installer shown is the bundle that the lookup
  // above settled on.
  printSetupIncomplete(out, app, core::NewError("the READY install\nstamp  is missing"));
  EXPECT_EQ(out.text(),
            "VE MO setup isn't finished on this computer.\n"
            "Please run \"VE MO Installer\" first — it places the app files and sets up Ollama, the private local "
            "AI.\n"
            "Installer: " +
                parent / "VE MO Installer.app" +
                "\n"
                "(If you just moved VE MO here, run the installer once more to finish.)\n"
                "Setup check: the READY install stamp is missing\n"
                "Advanced recovery: run this VE MO executable with --repair to download missing AI models only.\n");
}

TEST(PackagedRun, ChecksThenWritesAnAcceptedStamp) {
  testing::TempDir state;
  auto ollama = demo::OllamaStandIn::Start();
  ASSERT_OK(ollama);
  demo::QdrantStandIn::Options qo;
  qo.APIKey = std::string(64, 'a');
  auto qdrant = demo::QdrantStandIn::Start(qo);
  ASSERT_OK(qdrant);
  config::Config cfg;
  cfg.OllamaURL = (*ollama)->URL();
  // The doubled slash at the end must not spoil the address that the setup check asks.
  cfg.QdrantURL = (*qdrant)->URL() + "//";
  packagedRunOptions o;
  o.qdrantAPIKey = qo.APIKey;
  ASSERT_OK(completePackagedRunSetup(core::Context::Background(), state.path(), kCommit, "linux", "amd64", cfg, o));
  EXPECT_OK(verifyLauncherInstallStamp(state.path(), kCommit, "linux", "amd64"));

  o.qdrantAPIKey = "";
  EXPECT_EQ(
      completePackagedRunSetup(core::Context::Background(), state.path(), kCommit, "linux", "amd64", cfg, o).message(),
      "private search index setup check returned HTTP 401");
  // The key is still the wrong one, yet the error is about the commit, so the build's identity is
  // judged before the search index's answer is reported.
  EXPECT_EQ(
      completePackagedRunSetup(core::Context::Background(), state.path(), "nope", "linux", "amd64", cfg, o).message(),
      "this app build has no exact commit identity for its setup stamp");
  cfg.OllamaURL = launchertest::loopbackURL(launchertest::freePort());
  EXPECT_TRUE(core::HasPrefix(
      completePackagedRunSetup(core::Context::Background(), state.path(), kCommit, "linux", "amd64", cfg, o).message(),
      "Ollama did not answer its local setup check: "));
}

// A stop that lands while a check of the packaged setup waits for its
// service is a stop (errLauncherCancelled), whichever check it cut short,
// and leaves no stamp behind.
TEST(PackagedRun, AStopDuringAnyCheckIsAStopAndWritesNoStamp) {
  struct Case {
    const char* what;
    bool stallOllama;
  };
  for (const Case& c : {Case{"the model list", true}, Case{"the search index", false}}) {
    SCOPED_TRACE(c.what);
    testing::TempDir state;
    auto ollama = demo::OllamaStandIn::Start();
    ASSERT_OK(ollama);
    auto qdrant = demo::QdrantStandIn::Start();
    ASSERT_OK(qdrant);
    // The cast gives both branches the common base type, which the conditional needs. From here on
    // the row's stalled service is handled the same way whichever it is.
    demo::StandIn& stalled = c.stallOllama ? static_cast<demo::StandIn&>(**ollama) : **qdrant;
    const char* route = c.stallOllama ? demo::OllamaStandIn::kTags : demo::QdrantStandIn::kRoot;
    stalled.SetFault(route, {.Stall = true});
    config::Config cfg;
    cfg.OllamaURL = (*ollama)->URL();
    cfg.QdrantURL = (*qdrant)->URL();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::jthread stopper([&, cancel = cancel] {
      // Cancels only after the stalled route has counted a call. A cancel sent earlier could end
      // the setup before the check in question began, and the row would show nothing about it.
      vemo::testing::WaitUntil([&] { return stalled.Calls(route) > 0; }, std::chrono::seconds(60));
      cancel();
    });
    core::Error err = completePackagedRunSetup(ctx, state.path(), kCommit, "linux", "amd64", cfg, {});
    stopper.join();
    EXPECT_TRUE(err.Is(errLauncherCancelled)) << err.message();
    EXPECT_FALSE(platform::Lstat(installStampPath(state.path()))) << "a stopped setup wrote its stamp";
  }
}

// A service that holds the setup check's request past its bound is named
// in words with the bound, which is what the terminal prints after "VE MO
// could not complete its verified packaged setup:"; the client's text stays
// in the chain only, and no stamp is written.
TEST(PackagedRun, AServiceThatHoldsItsCheckIsNamedWithTheBound) {
  struct Case {
    const char* what;
    bool stallOllama;
    const char* want;
  };
  const Case cases[] = {
      {"the model list", true, "The model server (Ollama) did not answer within 300 ms."},
      {"the search index", false, "The private search index did not answer within 300 ms."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir state;
    auto ollama = demo::OllamaStandIn::Start();
    ASSERT_OK(ollama);
    auto qdrant = demo::QdrantStandIn::Start();
    ASSERT_OK(qdrant);
    demo::StandIn& stalled = c.stallOllama ? static_cast<demo::StandIn&>(**ollama) : **qdrant;
    stalled.SetFault(c.stallOllama ? demo::OllamaStandIn::kTags : demo::QdrantStandIn::kRoot, {.Stall = true});
    config::Config cfg;
    cfg.OllamaURL = (*ollama)->URL();
    cfg.QdrantURL = (*qdrant)->URL();
    packagedRunOptions o;
    // Both bounds are shortened although only one service stalls in each row. The 300 ms also
    // appears in the wanted sentences, so the two must change together.
    o.ollamaProbeTimeout = core::Duration(std::chrono::milliseconds(300));
    o.qdrantCheckTimeout = std::chrono::milliseconds(300);
    core::Error err = completePackagedRunSetup(core::Context::Background(), state.path(), kCommit, "linux", "amd64",
                                               cfg, o);
    ASSERT_ERR(err);
    // Two views of one error are checked: the cleaned text must be the plain sentence, while
    // NoAnswerInTime must still recognise the cause in the chain. Replacing the error with a new
    // one would keep the first and lose the second.
    EXPECT_EQ(cleanLauncherDiagnostic(err), c.want);
    EXPECT_TRUE(httpclient::NoAnswerInTime(err)) << "the client's time-out left the chain";
    EXPECT_FALSE(err.Is(errLauncherCancelled)) << "a bound that passed is no stop";
    for (const char* raw : {"deadline", "Client.Timeout", "timed out", "timeout"})
      EXPECT_EQ(err.message().find(raw), std::string::npos) << raw << " in: " << err.message();
    EXPECT_FALSE(platform::Lstat(installStampPath(state.path()))) << "a failed setup wrote its stamp";
  }
}

// An installed folder whose installer stamp is refused runs the packaged
// setup once: its stamp in the state folder is accepted on later starts,
// wherever the state folder is; a folder the installer did not place keeps
// its one stamp and never looks for a second.
TEST(PackagedRun, AnInstalledFolderAcceptsItsPackagedStampOnLaterStarts) {
  testing::TempDir app, state;
  ::mkdir((app / "data").c_str(), 0700);
  const applicationLayout installed{app.path(), state.path(), true};
  // Mind the two polarities: the verifier returns an error, so true means refused, while
  // packagedRunStampAccepted returns true for accepted. The application's data folder is empty
  // here, so both say no.
  EXPECT_TRUE(verifyLauncherInstallStamp(installStampRoot(installed), kCommit, "linux", "amd64"));
  EXPECT_FALSE(packagedRunStampAccepted(installed, kCommit, "linux", "amd64"));

  ASSERT_OK(writeLauncherInstallStamp(state.path(), packagedStamp()));
  EXPECT_TRUE(packagedRunStampAccepted(installed, kCommit, "linux", "amd64"));
  // Another build, or a stamp for another processor, sets up again.
  EXPECT_FALSE(packagedRunStampAccepted(installed, "fedcba987654", "linux", "amd64"));
  EXPECT_FALSE(packagedRunStampAccepted(installed, kCommit, "linux", "arm64"));
  // Not placed by the installer: the state folder's stamp is the one stamp.
  EXPECT_FALSE(packagedRunStampAccepted({app.path(), state.path(), false}, kCommit, "linux", "amd64"));
  // The state folder holds a good stamp and the folder counts as installed, yet the answer is no:
  // with both paths the same there is no second stamp to fall back on.
  EXPECT_FALSE(packagedRunStampAccepted({state.path(), state.path(), true}, kCommit, "linux", "amd64"));
}

TEST(ModelRepair, Outcomes) {
  testing::TempDir app, state, bin;
  const std::string exe = launchertest::linkStandin(bin / "b", "ollama");
  auto ollama = demo::OllamaStandIn::Start();
  ASSERT_OK(ollama);
  config::Config cfg;
  cfg.OllamaURL = (*ollama)->URL();
  cfg.EmbedModel = "bge-m3";
  cfg.GenModel = "qwen2.5:3b";
  modelRepairOptions o;
  o.ollama.locate = [&]() -> core::Result<std::string> { return exe; };
  o.ollama.probeTimeout = 2 * core::Second;
  o.pulls.probeTimeout = 2 * core::Second;

  struct Case {
    const char* name;
    std::string plumbing;
    bool found;
    int code;
    std::string out, err;
  } cases[] = {
      {"everything present", "", true, 0, "Every AI model VE MO needs is now on this computer.\nOpen VE MO normally.\n",
       ""},
      {"a model that cannot be pulled", "no-such-model:1b", true, 1, "",
       "These AI models are still missing: no-such-model:1b\nWhat already downloaded is kept. Check your internet "
       "connection and run this again to carry on.\n"},
      {"no Ollama", "", false, 1, "",
       "The AI models cannot be downloaded because Ollama is not installed.\nRun VE MO Installer; --repair "
       "downloads missing AI models only and never installs programs.\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cfg.PlumbingModel = tc.plumbing;
    // This replaces the lookup for good, so the row without Ollama has to stay last in the table.
    if (!tc.found) o.ollama.locate = []() -> core::Result<std::string> { return std::unexpected(core::ErrNotExist); };
    RecordingWriter out, err;
    EXPECT_EQ(runLauncherModelRepair(core::Context::Background(), app.path(), state.path(), cfg, out, err, o), tc.code);
    // The pull's own error lines come first on the console.
    EXPECT_TRUE(core::HasSuffix(err.text(), tc.err)) << err.text();
    if (tc.code == 0) {
      EXPECT_EQ(out.text(), tc.out);
    }
  }
  EXPECT_EQ((*ollama)->Calls(demo::OllamaStandIn::kPull), 3);
}

}  // namespace
}  // namespace vemo::launcher
