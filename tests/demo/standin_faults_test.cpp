// The stand-in programs' fault language: which items a mode takes, what each
// sets, and which it ignores with which words.
#include "internal/demo/standin_faults.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/scoped_env.h"

namespace vemo::demo {

// Every field, so that a failed comparison shows which differ.
void PrintTo(const StandInFaults& f, std::ostream* os) {
  *os << fmt::format(
      "{{exit={} exit-if={} silent={} status={} late={} late-until={} bind-any={} child={} ignore-term={} "
      "grandchild={} outlive-stop={} slow-exit={} closed={} hold-embed={} hold-load={} stop-if={} hold={} "
      "record={} pull-fail={} pull-state={} pull-lines={} pull-pace={} exit-status={} version-file={} "
      "version-exit={} status-seq={} exit-after={} version={} version-size={} version-twice={} "
      "version-redirect={} models-null={}}}",
      f.exitAtOnce, f.exitIfFile, f.silent, f.status, f.lateSeconds, f.lateUntilFile, f.bindAny, f.child,
      f.ignoreTerm, f.grandchild, f.outliveStopSeconds, f.slowExitFile, f.slowExitClosed, f.holdEmbedWord,
      f.holdLoadFile, f.stopIfFile, f.holdRoute, f.record, f.pullFailures, f.pullState, f.pullLines, f.pullPaceMs,
      f.exitStatus, f.versionFile, f.versionExit, fmt::join(f.statusSequence, ":"), f.exitAfterMs, f.apiVersion,
      f.versionSize, f.versionTwice, f.versionRedirect, f.modelsNull);
}

namespace {

struct faultSpecCase {
  const char* name;
  const char* spec;
  const char* mode;
  // Changes the zero value into the faults expected.
  std::function<void(StandInFaults&)> expect;
  std::vector<std::string> ignored;
};

std::vector<std::string> ignoredMessages(const ParsedStandInFaults& parsed) {
  std::vector<std::string> out;
  for (const core::Error& err : parsed.Ignored) out.push_back(err.message());
  return out;
}

TEST(StandInFaults, SpecsAndWhatTheyAsk) {
  const std::vector<faultSpecCase> cases = {
      {"empty", "", "qdrant", [](StandInFaults&) {}, {}},
      {"white space and empty items", " exit , ,silent ,", "qdrant",
       [](StandInFaults& f) {
         f.exitAtOnce = true;
         f.silent = true;
       },
       {}},
      {"own mode", "qdrant:exit,ollama:silent", "qdrant", [](StandInFaults& f) { f.exitAtOnce = true; }, {}},
      {"other mode", "qdrant:exit,ollama:silent", "ollama", [](StandInFaults& f) { f.silent = true; }, {}},
      {"space after the mode", "ollama: status=503", "ollama", [](StandInFaults& f) { f.status = 503; }, {}},
      {"a colon in a value is no mode", "late-until=/tmp/qdrant:ready", "ollama",
       [](StandInFaults& f) { f.lateUntilFile = "/tmp/qdrant:ready"; },
       {}},
      {"an equals sign in a value", "record=/tmp/a=b", "qdrant", [](StandInFaults& f) { f.record = "/tmp/a=b"; }, {}},
      {"the later item wins", "status=503,status=200", "qdrant", [](StandInFaults& f) { f.status = 200; }, {}},
      {"late in fractions", "late=1.5", "qdrant", [](StandInFaults& f) { f.lateSeconds = 1.5; }, {}},
      {"status sequence", "status-seq=503:503:200", "qdrant",
       [](StandInFaults& f) { f.statusSequence = {503, 503, 200}; },
       {}},
      {"a later sequence replaces one", "status-seq=500,status-seq=503:200", "qdrant",
       [](StandInFaults& f) { f.statusSequence = {503, 200}; },
       {}},
      {"slow exit, closed", "slow-exit-closed=/r", "qdrant",
       [](StandInFaults& f) {
         f.slowExitFile = "/r";
         f.slowExitClosed = true;
       },
       {}},
      {"slow exit after a closed one", "slow-exit-closed=/a,slow-exit=/b", "qdrant",
       [](StandInFaults& f) { f.slowExitFile = "/b"; },
       {}},
      {"process faults", "exit-if=/gone,exit-status=3,exit-after=250,child,grandchild,ignore-term,bind-any",
       "qdrant",
       [](StandInFaults& f) {
         f.exitIfFile = "/gone";
         f.exitStatus = 3;
         f.exitAfterMs = 250;
         f.child = true;
         f.grandchild = true;
         f.ignoreTerm = true;
         f.bindAny = true;
       },
       {}},
      {"qdrant's holds", "hold-load=/l,stop-if=/p,hold=POST /collections/{name}/snapshots/upload,outlive-stop=60",
       "qdrant",
       [](StandInFaults& f) {
         f.holdLoadFile = "/l";
         f.stopIfFile = "/p";
         f.holdRoute = "POST /collections/{name}/snapshots/upload";
         f.outliveStopSeconds = 60;
       },
       {}},
      {"pulls", "pull-fail=2,pull-state=/s,pull-lines=100,pull-pace=50,hold-embed=evening", "ollama",
       [](StandInFaults& f) {
         f.pullFailures = 2;
         f.pullState = "/s";
         f.pullLines = 100;
         f.pullPaceMs = 50;
         f.holdEmbedWord = "evening";
       },
       {}},
      {"versions and answers",
       "version=0.31.9,version-size=65537,version-twice,version-redirect,models-null,version-file=/v,version-exit=4",
       "ollama",
       [](StandInFaults& f) {
         f.apiVersion = "0.31.9";
         f.versionSize = 65537;
         f.versionTwice = true;
         f.versionRedirect = true;
         f.modelsNull = true;
         f.versionFile = "/v";
         f.versionExit = 4;
       },
       {}},

      // Items that change nothing; the others still apply.
      {"unknown key", "bogus,silent", "qdrant", [](StandInFaults& f) { f.silent = true; },
       {R"(ignoring unknown fault "bogus")"}},
      {"unknown key of the own mode", "qdrant:bogus", "qdrant", [](StandInFaults&) {},
       {R"(ignoring unknown fault "bogus")"}},
      {"unknown key of another mode", "ollama:bogus", "qdrant", [](StandInFaults&) {}, {}},
      {"no mode of this system", "mongo:exit", "qdrant", [](StandInFaults&) {},
       {R"(ignoring unknown fault "mongo:exit")"}},
      {"not a number", "status=abc", "qdrant", [](StandInFaults&) {}, {R"(ignoring fault "status=abc")"}},
      {"a number and more", "status=503,status=5x", "qdrant", [](StandInFaults& f) { f.status = 503; },
       {R"(ignoring fault "status=5x")"}},
      {"a number asked, none given", "exit-after", "qdrant", [](StandInFaults&) {},
       {R"(ignoring fault "exit-after")"}},
      {"an empty number", "late=", "qdrant", [](StandInFaults&) {}, {R"(ignoring fault "late=")"}},
      {"a negative size", "version-size=-1", "ollama", [](StandInFaults&) {},
       {R"(ignoring fault "version-size=-1")"}},
      {"whole numbers only", "pull-pace=0.5", "ollama", [](StandInFaults&) {},
       {R"(ignoring fault "pull-pace=0.5")"}},
      {"a bad code keeps the earlier sequence", "status-seq=200,status-seq=503:x", "qdrant",
       [](StandInFaults& f) { f.statusSequence = {200}; },
       {R"(ignoring fault "status-seq=503:x")"}},
      {"an empty code", "status-seq=503::200", "qdrant", [](StandInFaults&) {},
       {R"(ignoring fault "status-seq=503::200")"}},
      {"each in order", "late=x,nope,exit", "qdrant", [](StandInFaults& f) { f.exitAtOnce = true; },
       {R"(ignoring fault "late=x")", R"(ignoring unknown fault "nope")"}},
      {"quoted as Go does", "say=\"hi\"", "qdrant", [](StandInFaults&) {},
       {R"(ignoring unknown fault "say=\"hi\"")"}},
  };
  for (const faultSpecCase& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFaults want;
    c.expect(want);
    const ParsedStandInFaults got = ParseStandInFaults(c.spec, c.mode);
    EXPECT_EQ(ignoredMessages(got), c.ignored);
    EXPECT_EQ(got.Faults, want);
  }
}

TEST(StandInFaults, ReadFromTheEnvironment) {
  testsupport::ScopedEnv set(kStandInFaultsVariable, "ollama:exit-status=7,nope");
  const ParsedStandInFaults ollama = ReadStandInFaults("ollama");
  EXPECT_EQ(ollama.Faults.exitStatus, 7);
  EXPECT_EQ(ignoredMessages(ollama), std::vector<std::string>{R"(ignoring unknown fault "nope")"});
  EXPECT_EQ(ReadStandInFaults("qdrant").Faults.exitStatus, 1);

  testsupport::ScopedEnv unset(kStandInFaultsVariable, nullptr);
  const ParsedStandInFaults none = ReadStandInFaults("qdrant");
  EXPECT_EQ(none.Faults, StandInFaults{});
  EXPECT_TRUE(none.Ignored.empty());
}

}  // namespace
}  // namespace vemo::demo
