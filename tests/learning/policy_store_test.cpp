/*
 * Exercises the store that keeps the current rulebook in one file and numbered copies in a history
 * folder, through loading, updating, switching the mode, rolling back and failing. Most tests run
 * on a simulated file system whose operations load() passes in, with faults set through failOp,
 * failFrom or a replaced writer; a few use a real directory. Results are judged by the bytes in
 * both places, by Get and by PersistenceError. An update writes the history copy before the policy
 * file, so a failure between the two leaves a number that the next update must skip.
 */
#include "internal/learning/policy_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "internal/core/json.h"
#include "internal/core/strconv.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/sim_fs.h"
#include "tests/support/temp_dir.h"

namespace vemo::learning {
namespace {

using testsupport::SimFS;

const std::string kPolicy = "/state/policy.json";
const std::string kData = "/state/data";
// The store is given only the policy path and the data folder and adds this last part itself, so
// the constant has to agree with the name it uses.
const std::string kHistory = "/state/data/policy_versions";

std::string historyFile(int64_t n) { return kHistory + "/v" + std::to_string(n) + ".json"; }

// The file operations are always replaced by those of the simulated disk. A writeJSON hook is kept
// as given, so it must itself write through fs.Ops() if its files are to land there.
std::shared_ptr<PolicyStore> load(SimFS& fs, PolicyStoreHooks hooks = {}) {
  hooks.ops = fs.Ops();
  return LoadPolicyStoreWithHooks(kPolicy, kData, std::move(hooks));
}

// Many tests compare stored bytes with this text, which works because the store writes the same
// indented form.
std::string encode(const Policy& p) { return core::json::MarshalIndent(p).value(); }

Policy withVersion(Policy p, int64_t version) {
  p.Version = version;
  return p;
}

// The rulebook stored at path, decoded; fails the test when it does not decode.
Policy stored(const SimFS& fs, const std::string& path) {
  // A missing or undecodable file is recorded as a failure and an empty rulebook is returned, so
  // the calling test goes on and reports its other checks too.
  auto raw = fs.Read(path);
  if (!raw) {
    ADD_FAILURE() << path << " is missing";
    return {};
  }
  auto got = decodePersistedPolicy(*raw);
  if (!got) {
    ADD_FAILURE() << path << ": " << got.error().message();
    return {};
  }
  return got->policy;
}

std::vector<int64_t> versionNumbers(const PolicyStore& s) {
  std::vector<int64_t> out;
  for (const VersionInfo& v : s.Versions()) out.push_back(v.Version);
  return out;
}

// Every history file holds the version of its name.
void expectHistoryNamesMatchContent(const SimFS& fs) {
  for (const std::string& name : fs.List(kHistory)) {
    // The scan also accepts names with something after ".json", as the listing test shows, so the
    // ending is checked separately before the file is decoded.
    auto n = core::ScanVersionFileName(name);
    if (!n || !name.ends_with(".json")) continue;
    EXPECT_EQ(stored(fs, kHistory + "/" + name).Version, *n) << name;
  }
}

// A stored rulebook without its "schema_version" line: the older layout.
std::string layoutZeroOf(std::string raw) {
  // The match includes the line break and the indent of the following line, so what remains is
  // still well-formed JSON. If the encoding changed, find would return npos and replace would
  // throw, so the helper cannot quietly return its input.
  const std::string line = "\"schema_version\": 1,\n  ";
  return raw.replace(raw.find(line), line.size(), "");
}

// Differs from the default in three values but keeps its version number, 1. Tests that need
// another number wrap it in withVersion.
Policy changedValues() {
  Policy p = DefaultPolicy();
  p.TopK = 9;
  p.EvidenceMode = "open";
  p.GlobalKeywords = std::vector<std::string>{"everything"};
  return p;
}

TEST(PolicyStoreLoad, FirstStartWritesTheDefaultAndItsHistory) {
  SimFS fs;
  auto s = load(fs);
  ASSERT_OK(s->PersistenceError());
  // Losing the power before reading leaves only what was made durable, so the checks below also
  // cover syncing.
  fs.PowerLoss();
  EXPECT_EQ(fs.Read(kPolicy), encode(DefaultPolicy()));
  EXPECT_EQ(fs.Read(historyFile(1)), encode(DefaultPolicy()));
  // The rulebook and its history are the person's alone.
  EXPECT_EQ(fs.Mode(kPolicy), 0600u);
  EXPECT_EQ(fs.Mode(historyFile(1)), 0600u);
  EXPECT_EQ(versionNumbers(*s), std::vector<int64_t>{1});
  EXPECT_EQ(s->Get().EvidenceMode, "guided");
}

// The default starts at version 1 even if a v1.json with other content is there. That older file
// is history and is not overwritten, so here the two files with number 1 differ.
TEST(PolicyStoreLoad, MissingPolicyFileBesideAnOlderFirstVersion) {
  SimFS fs;
  const std::string older = encode(withVersion(changedValues(), 1));
  fs.Seed(historyFile(1), older);
  auto s = load(fs);
  ASSERT_OK(s->PersistenceError());
  EXPECT_EQ(fs.Read(historyFile(1)), older);
  EXPECT_EQ(fs.Read(kPolicy), encode(DefaultPolicy()));

  // v2.json appears after the load, so an update that took its number from memory would choose 2
  // and overwrite it. The number has to come from the folder at the time of the update.
  fs.Seed(historyFile(2), encode(withVersion(DefaultPolicy(), 2)));
  PolicyResult r = s->Update(DefaultPolicy());
  ASSERT_OK(r.err);
  EXPECT_EQ(r.policy.Version, 3);
}

// A policy file in the older layout or with a mode in other letter case is rewritten in canonical
// form under the same version. Its history copy is written only if there is none.
TEST(PolicyStoreLoad, RewritesOldLayoutsAndNonCanonicalModes) {
  struct Case {
    const char* name;
    std::string file;     // the policy file as stored
    bool historyPresent;  // v3.json exists beforehand
  };
  Policy v3 = withVersion(DefaultPolicy(), 3);
  v3.EvidenceMode = "open";
  std::string layoutZero = encode(v3);
  layoutZero = layoutZeroOf(layoutZero);
  std::string capital = encode(v3);
  capital.replace(capital.find("\"open\""), 6, "\"Open\"");
  const Case cases[] = {
      {"layout 0, history missing", layoutZero, false},
      {"layout 0, history present", layoutZero, true},
      {"capital mode, history missing", capital, false},
      {"capital mode, history present", capital, true},
  };
  // The existing copy has other values than the policy file, so overwriting it would show in the
  // comparison below.
  const std::string existing = encode(withVersion(changedValues(), 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFS fs;
    fs.Seed(kPolicy, c.file);
    if (c.historyPresent) fs.Seed(historyFile(3), existing);
    auto s = load(fs);
    ASSERT_OK(s->PersistenceError());
    EXPECT_EQ(fs.Read(kPolicy), encode(v3));
    EXPECT_EQ(fs.Read(historyFile(3)), c.historyPresent ? existing : encode(v3));
    EXPECT_EQ(encode(s->Get()), encode(v3));
  }
}

TEST(PolicyStoreLoad, CanonicalFileIsNotRewritten) {
  SimFS fs;
  Policy p = withVersion(changedValues(), 2);
  fs.Seed(kPolicy, encode(p));
  fs.Seed(historyFile(2), encode(p));
  // Resetting the counter makes the expected two steps those of the load alone: reading the policy
  // file and looking for v2.json. Any rewrite would add more.
  fs.ResetSteps();
  auto s = load(fs);
  ASSERT_OK(s->PersistenceError());
  EXPECT_EQ(fs.Steps(), 2) << "one read and one examination";
  EXPECT_EQ(encode(s->Get()), encode(p));
}

// Writes through the real durable writer over ops, except that the paths
// for which fail returns an error fail with it.
std::function<core::Error(const std::string&, const Policy&, mode_t)> writerFailingFor(
    persist::fileOps ops, std::function<core::Error(const std::string&)> fail) {
  return [ops, fail](const std::string& path, const Policy& value, mode_t perm) -> core::Error {
    // The chosen path fails before anything is written, so the simulated disk stays as it was.
    if (core::Error err = fail(path)) return err;
    return persist::WriteJSON(path, value, perm, ops);
  };
}

// Each load step that can fail is made to fail alone. The store object still comes back and can be
// read, but it keeps the error and refuses updates with that same text behind a fixed prefix.
TEST(PolicyStoreLoad, FailuresLeaveTheStoreUnhealthyWithTheirRecord) {
  const core::Error diskFull = core::NewError("disk full");
  auto failOn = [&](std::string target) {
    return [target, diskFull](const std::string& path) { return path == target ? diskFull : core::Error(); };
  };
  Policy v2 = withVersion(changedValues(), 2);
  std::string layoutZero = encode(v2);
  layoutZero = layoutZeroOf(layoutZero);
  struct Case {
    const char* name;
    std::function<void(SimFS&)> seed;
    std::function<void(SimFS&, PolicyStoreHooks&)> hook;
    std::string want;
    // What Get returns despite the failure. A rulebook that was decoded stays in use even if
    // archiving or rewriting it failed, and a first start uses the default. The strict fallback is
    // for a file that could not be read or decoded.
    Policy current;
  };
  // The wanted texts also fix the order of the steps: a first start names the history copy and the
  // default policy separately, and a copy that cannot be made for a corrupt file adds a second
  // line to the decoding error.
  const Case cases[] = {
      {"seed history", [](SimFS&) {},
       [&](SimFS& fs, PolicyStoreHooks& h) { h.writeJSON = writerFailingFor(fs.Ops(), failOn(historyFile(1))); },
       "seed policy history: disk full", DefaultPolicy()},
      {"create default", [](SimFS&) {},
       [&](SimFS& fs, PolicyStoreHooks& h) { h.writeJSON = writerFailingFor(fs.Ops(), failOn(kPolicy)); },
       "create default policy: disk full", DefaultPolicy()},
      {"read", [&](SimFS& fs) { fs.Seed(kPolicy, encode(v2)); },
       [](SimFS& fs, PolicyStoreHooks&) { fs.failOp = "readFile"; },
       "read policy state: readFile /state/policy.json: input/output error", strictFallbackPolicy()},
      {"archive current", [&](SimFS& fs) { fs.Seed(kPolicy, encode(v2)); },
       [&](SimFS& fs, PolicyStoreHooks& h) { h.writeJSON = writerFailingFor(fs.Ops(), failOn(historyFile(2))); },
       "archive current policy: disk full", v2},
      {"examine current history", [&](SimFS& fs) { fs.Seed(kPolicy, encode(v2)); },
       [](SimFS& fs, PolicyStoreHooks&) { fs.failOp = "stat"; },
       "archive current policy: stat /state/data/policy_versions/v2.json: input/output error", v2},
      {"migrate", [&](SimFS& fs) { fs.Seed(kPolicy, layoutZero); },
       [&](SimFS& fs, PolicyStoreHooks& h) { h.writeJSON = writerFailingFor(fs.Ops(), failOn(kPolicy)); },
       "migrate policy state: disk full", v2},
      {"corrupt, copy failed", [](SimFS& fs) { fs.Seed(kPolicy, "{oops"); },
       [](SimFS& fs, PolicyStoreHooks&) { fs.failOp = "createTmp"; },
       "decode policy state: invalid character 'o' looking for beginning of object key string\n"
       "preserve corrupt policy state: create corruption copy: createTmp /state: input/output error",
       strictFallbackPolicy()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFS fs;
    c.seed(fs);
    PolicyStoreHooks hooks;
    c.hook(fs, hooks);
    auto s = load(fs, hooks);
    ASSERT_ERR(s->PersistenceError());
    EXPECT_EQ(s->PersistenceError().message(), c.want);
    EXPECT_EQ(encode(s->Get()), encode(c.current));
    PolicyResult r = s->Update(DefaultPolicy());
    ASSERT_ERR(r.err);
    EXPECT_EQ(r.err.message(), "policy persistence is unhealthy: " + c.want);
  }
}

TEST(PolicyStoreLoad, UnreadablePolicyFileOnDisk) {
  vemo::testing::TempDir dir;
  // A directory at the policy path makes the read fail whatever rights the user running the test
  // has. A failed read is not the same as damaged content, so no copy is made aside.
  std::filesystem::create_directory(dir / "policy.json");
  auto s = LoadPolicyStore(dir / "policy.json", dir / "data");
  ASSERT_ERR(s->PersistenceError());
  EXPECT_EQ(s->PersistenceError().message(), "read policy state: read " + (dir / "policy.json") + ": is a directory");
  EXPECT_EQ(s->Get().EvidenceMode, "strict");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no copy, no history";
}

// Damaged policy files on the real file system: each is copied aside byte
// for byte, left in place, and the store runs on the strict fallback.
TEST(PolicyStoreLoad, DamagedFilesAreCopiedAside) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string cause;  // the decoding error's text, or a prefix ending in "…"
  };
  std::string invalidMode = encode(DefaultPolicy());
  // Swaps the eight characters of "guided" with its quotes for two bytes that are not UTF-8. The
  // JSON still parses, each bad byte is read as one replacement character, and so it is the mode
  // check that refuses the file.
  invalidMode.replace(invalidMode.find("\"guided\""), 8, "\"\xff\xfe\"");
  // The string is never closed, so the decoder has to go through all 50 MB before it can report
  // the early end.
  std::string huge = "{\"version\": 1, \"global_keywords\": [\"" + std::string(50u << 20, 'x');
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"null", "null", "policy must be a JSON object, not null"},
      {"array", "[]", "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']'), "invalid character '[' …"},
      {"invalid UTF-8 bytes", "\xff\xfe\xfd", "invalid character 'ÿ' looking for beginning of value"},
      {"invalid UTF-8 mode", invalidMode, "policy has invalid evidence_mode \"\uFFFD\uFFFD\""},
      {"50 MB, cut short", huge, "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vemo::testing::TempDir dir;
    const std::string path = dir.Write("policy.json", c.bytes);
    auto s = LoadPolicyStore(path, dir / "data");
    ASSERT_ERR(s->PersistenceError());
    const std::string msg = s->PersistenceError().message();
    const std::string prefix = "decode policy state: ";
    ASSERT_TRUE(msg.starts_with(prefix)) << msg.substr(0, 300);
    // The ellipsis takes three bytes in UTF-8, so taking three off the size leaves the bare
    // prefix. Causes without it must match in full, up to the note that names the copy.
    if (c.cause.ends_with("…")) {
      EXPECT_TRUE(msg.substr(prefix.size()).starts_with(c.cause.substr(0, c.cause.size() - 3))) << msg.substr(0, 300);
    } else {
      EXPECT_TRUE(msg.substr(prefix.size()).starts_with(c.cause + " (preserved at ")) << msg.substr(0, 300);
    }
    std::string copy;
    // The rest of the copy's name is not fixed, so it is found by its prefix and then checked
    // against the path given in the message.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("policy.json.corrupt-copy-")) copy = e.path().string();
    }
    ASSERT_FALSE(copy.empty());
    EXPECT_TRUE(msg.ends_with(" (preserved at " + copy + ")")) << msg.substr(0, 300);
    EXPECT_EQ(platform::ReadFile(copy).value(), c.bytes);
    EXPECT_EQ(platform::ReadFile(path).value(), c.bytes);
    EXPECT_EQ(platform::Stat(copy)->Perm(), 0600u);
    EXPECT_EQ(encode(s->Get()), encode(strictFallbackPolicy()));
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "nothing else written";
  }
}

TEST(PolicyStoreUpdate, EveryUpdateTakesTheNextFreeNumber) {
  SimFS fs;
  Policy v3 = withVersion(DefaultPolicy(), 3);
  fs.Seed(kPolicy, encode(v3));
  fs.Seed(historyFile(3), encode(v3));
  // v4 and v5 exist in the history although the policy file is still at 3, as updates that failed
  // at their last write would leave them.
  fs.Seed(historyFile(4), encode(withVersion(DefaultPolicy(), 4)));
  fs.Seed(historyFile(5), encode(withVersion(DefaultPolicy(), 5)));
  auto s = load(fs);
  ASSERT_OK(s->PersistenceError());

  Policy change = changedValues();
  // The caller's number has no effect: the highest in the folder is 5, so the update becomes 6 and
  // no v99.json appears. The padded mode " Grounded " is another name for guided and is stored
  // that way.
  change.Version = 99;
  change.EvidenceMode = " Grounded ";
  PolicyResult r = s->Update(change);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.policy.Version, 6);
  EXPECT_EQ(r.policy.EvidenceMode, "guided");
  EXPECT_EQ(r.policy.SchemaVersion, 1);
  EXPECT_EQ(fs.Read(historyFile(6)), encode(r.policy));
  EXPECT_EQ(fs.Read(kPolicy), encode(r.policy));
  EXPECT_FALSE(fs.Read(historyFile(99)));

  r = s->Update(s->Get());
  ASSERT_OK(r.err);
  EXPECT_EQ(r.policy.Version, 7) << "the same content is saved again";
  EXPECT_EQ(versionNumbers(*s), (std::vector<int64_t>{7, 6, 5, 4, 3}));
  expectHistoryNamesMatchContent(fs);
}

// The comparison comes after normalising. Other letter case in the mode, version 0 and schema 0
// therefore make no difference, and no new history file is written.
TEST(PolicyStoreUpdate, UpdateIfChangedComparesThePreparedRecord) {
  SimFS fs;
  auto s = load(fs);
  Policy same = DefaultPolicy();
  same.EvidenceMode = "GUIDED";
  same.Version = 0;
  same.SchemaVersion = 0;
  PolicyChange c = s->UpdateIfChanged(same);
  ASSERT_OK(c.err);
  EXPECT_FALSE(c.changed);
  EXPECT_EQ(versionNumbers(*s), std::vector<int64_t>{1});

  c = s->UpdateIfChanged(changedValues());
  ASSERT_OK(c.err);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.policy.Version, 2);
  EXPECT_EQ(c.policy.TopK, 9);
}

// A rulebook is validated before any write, so a refusal returns the current one and leaves files,
// numbers and health as they were. Both ways of updating must give the same message.
TEST(PolicyStoreUpdate, BadRulebooksAreRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    void (*change)(Policy&);
    const char* want;
  };
  // Schema 0 is accepted as the older layout, so that case is refused for its empty mode and not
  // for its schema. A collection that is null is refused as well.
  const Case cases[] = {
      {"schema 2", [](Policy& p) { p.SchemaVersion = 2; }, "unsupported policy schema version 2"},
      {"schema -1", [](Policy& p) { p.SchemaVersion = -1; }, "unsupported policy schema version -1"},
      {"layout 0 with empty mode",
       [](Policy& p) {
         p.SchemaVersion = 0;
         p.EvidenceMode = "";
       },
       "policy has invalid evidence_mode \"\""},
      {"unknown mode", [](Policy& p) { p.EvidenceMode = "anything goes"; },
       "policy has invalid evidence_mode \"anything goes\""},
      {"null rules", [](Policy& p) { p.SynthesisRules.reset(); },
       "policy collections must be arrays or objects, not null"},
      {"top_k zero", [](Policy& p) { p.TopK = 0; }, "policy top_k must be positive"},
      {"negative retries", [](Policy& p) { p.MaxRetries = -2; }, "policy counts must not be negative"},
      {"score above 1", [](Policy& p) { p.SkipJudgeAbove = 2; }, "policy score thresholds must be between 0 and 1"},
  };
  SimFS fs;
  auto s = load(fs);
  const std::string before = *fs.Read(kPolicy);
  for (const Case& c : cases) {
    Policy p = DefaultPolicy();
    c.change(p);
    PolicyResult r = s->Update(p);
    ASSERT_ERR(r.err) << c.name;
    EXPECT_EQ(r.err.message(), c.want) << c.name;
    EXPECT_EQ(encode(r.policy), encode(DefaultPolicy())) << c.name;
    PolicyChange ch = s->UpdateIfChanged(p);
    ASSERT_ERR(ch.err) << c.name;
    EXPECT_EQ(ch.err.message(), c.want) << c.name;
  }
  PolicyResult r = s->SetEvidenceMode("loose");
  ASSERT_ERR(r.err);
  EXPECT_EQ(r.err.message(), "policy has invalid evidence_mode \"loose\"");
  // A refused value is the caller's mistake and not a storage failure, so the store must go on
  // accepting changes.
  EXPECT_OK(s->PersistenceError());
  EXPECT_EQ(fs.Read(kPolicy), before);
  EXPECT_EQ(versionNumbers(*s), std::vector<int64_t>{1});
}

// Adding one to the largest 64-bit number would overflow, so the update is refused instead. The
// store stays healthy, and the mode can still change because that needs no new number.
TEST(PolicyStoreUpdate, TheLargestNumberHasNoSuccessor) {
  SimFS fs;
  const int64_t last = std::numeric_limits<int64_t>::max();
  fs.Seed(kPolicy, encode(withVersion(DefaultPolicy(), last)));
  auto s = load(fs);
  ASSERT_OK(s->PersistenceError());
  EXPECT_TRUE(fs.Read(historyFile(last)));
  PolicyResult r = s->Update(changedValues());
  ASSERT_ERR(r.err);
  EXPECT_EQ(r.err.message(), "policy version 9223372036854775807 has no successor");
  EXPECT_EQ(r.policy.Version, last);
  EXPECT_OK(s->PersistenceError());
  ASSERT_OK(s->SetEvidenceMode("open").err) << "the mode can still be switched in place";
  EXPECT_EQ(stored(fs, historyFile(last)).EvidenceMode, "open");
}

TEST(PolicyStoreUpdate, FailedWritesMakeTheStoreUnhealthy) {
  const core::Error diskFull = core::NewError("disk full");
  struct Case {
    const char* name;
    std::string failPath;
    // True when the new file reached its place before the error, so the disk already has the new
    // content although the write reports a failure.
    bool committed;
    const char* want;
    int64_t currentAfter;
    bool historyWritten;
  };
  // The current version follows what the policy file holds. A failure at the history copy leaves
  // it at 1 even if that copy arrived; a committed failure at the policy file moves it to 2,
  // because the next start will read 2.
  const Case cases[] = {
      {"history", historyFile(2), false, "archive policy v2: disk full", 1, false},
      {"history committed", historyFile(2), true, "archive policy v2: open state directory: disk full", 1, true},
      {"policy file", kPolicy, false, "save policy v2: disk full", 1, true},
      {"policy file committed", kPolicy, true, "save policy v2: open state directory: disk full", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFS fs;
    // Off during the first load, which writes the policy file too and has to succeed.
    bool armed = false;
    PolicyStoreHooks hooks;
    hooks.writeJSON = [&](const std::string& path, const Policy& value, mode_t perm) -> core::Error {
      if (armed && path == c.failPath) {
        if (!c.committed) return diskFull;
        // The file reaches its place, its durability unknown.
        persist::fileOps ops = fs.Ops();
        // Opening the folder comes after the new file is in place, so failing there gives an error
        // that counts as committed.
        ops.openDir = [&](const std::string&) -> core::Result<persist::fileHandlePtr> {
          return std::unexpected(diskFull);
        };
        core::Error err = persist::WriteJSON(path, value, perm, ops);
        EXPECT_TRUE(persist::IsCommitted(err));
        return err;
      }
      return persist::WriteJSON(path, value, perm, fs.Ops());
    };
    auto s = load(fs, hooks);
    ASSERT_OK(s->PersistenceError());
    armed = true;
    PolicyResult r = s->Update(changedValues());
    ASSERT_ERR(r.err);
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_EQ(r.policy.Version, c.currentAfter);
    EXPECT_EQ(s->Get().Version, c.currentAfter);
    EXPECT_EQ(fs.Read(historyFile(2)).has_value(), c.historyWritten);
    EXPECT_EQ(s->PersistenceError().message(), r.err.message());

    // Each way of changing the store must be refused with the first failure's text, so the cause
    // is still visible however many calls follow.
    for (auto attempt : std::vector<std::function<core::Error()>>{
             [&] { return s->Update(DefaultPolicy()).err; },
             [&] { return s->UpdateIfChanged(changedValues()).err; },
             [&] { return s->SetEvidenceMode("strict").err; },
             [&] { return s->Rollback(1).err; },
         }) {
      core::Error err = attempt();
      ASSERT_ERR(err);
      EXPECT_EQ(err.message(), "policy persistence is unhealthy: " + r.err.message());
    }
    EXPECT_EQ(s->Rollback(42).err.message(), "version 42 not found") << "reading comes first";

    // The next start reads the policy file on disk; a history file left by
    // the failed change is skipped by the next number.
    armed = false;
    auto again = load(fs, hooks);
    ASSERT_OK(again->PersistenceError());
    EXPECT_EQ(again->Get().Version, c.currentAfter);
    PolicyResult next = again->Update(DefaultPolicy());
    ASSERT_OK(next.err);
    // The next number is 3 if version 2 is current or its history file was left behind. It is 2
    // only in the first case, where nothing of the failed update reached the disk.
    EXPECT_EQ(next.policy.Version, c.currentAfter == 2 ? 3 : (c.historyWritten ? 3 : 2));
  }
}

TEST(PolicyStoreVersions, ListsTheNumberedNamesHighestFirst) {
  SimFS fs;
  auto s = load(fs);
  EXPECT_EQ(versionNumbers(*s), std::vector<int64_t>{1});
  for (const char* name : {"v10.json", "v9.json", "notes.txt", "v7.json.old", "V8.json", "vx.json", "v 5.json",
                           "v+4.json", "v99999999999999999999.json", "v-2.json", "v11.jsn"}) {
    // The content is not a valid rulebook, which shows that listing goes by names and does not
    // decode the files.
    fs.Seed(kHistory + "/" + name, "{}");
  }
  // The number is read leniently after a small "v": a space, a sign or text after ".json" is
  // accepted, so "v 5.json", "v+4.json" and "v7.json.old" count. A capital V, a wrong extension
  // and a number too large for 64 bits do not. Order is numeric, so 10 comes before 9.
  EXPECT_EQ(versionNumbers(*s), (std::vector<int64_t>{10, 9, 7, 5, 4, 1, -2}));
  for (const VersionInfo& v : s->Versions()) {
    EXPECT_EQ(v.SavedAt.ZoneKind(), core::Location::Kind::Local) << v.Version;
  }
  EXPECT_EQ(core::json::Marshal(VersionInfo{3, core::Unix(0, 500).UTC()}).value(),
            R"({"version":3,"saved_at":"1970-01-01T00:00:00.0000005Z"})");
  fs.failOp = "readDir";
  // A folder that cannot be read gives an empty list and not an error.
  EXPECT_TRUE(s->Versions().empty());
}

TEST(PolicyStoreVersions, OnDiskFoldersCountAndTimesAreTheFiles) {
  vemo::testing::TempDir dir;
  auto s = LoadPolicyStore(dir / "policy.json", dir / "data");
  ASSERT_OK(s->PersistenceError());
  // A folder with a matching name is listed too, since only the name is looked at.
  std::filesystem::create_directories(dir / "data/policy_versions/v12.json");
  const std::string v1 = dir / "data/policy_versions/v1.json";
  // The first entry is the access time and the second the modification time. They differ in their
  // nanoseconds, so the check shows both which one is used and that it is not rounded.
  struct timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, v1.c_str(), times, 0), 0);
  auto v = s->Versions();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Version, 12);
  EXPECT_EQ(v[1].Version, 1);
  EXPECT_EQ(v[1].SavedAt.UnixNano(), 1700000000123456789);
  std::filesystem::remove_all(dir / "data");
  EXPECT_TRUE(s->Versions().empty()) << "a missing folder lists nothing";
}

TEST(PolicyStoreVersions, StatFailureGivesTheZeroTime) {
  SimFS fs;
  auto s = load(fs);
  // Failing to examine a file must not drop its version from the list; only the time is lost.
  fs.failOp = "stat";
  auto v = s->Versions();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].SavedAt.IsZero());
}

TEST(PolicyStoreVersions, VersionAndRollback) {
  SimFS fs;
  auto s = load(fs);
  Policy two = changedValues();
  two.EvidenceMode = "strict";
  ASSERT_OK(s->Update(two).err);              // 2
  ASSERT_OK(s->Update(DefaultPolicy()).err);  // 3
  ASSERT_OK(s->Update(DefaultPolicy()).err);  // 4
  ASSERT_OK(s->Update(DefaultPolicy()).err);  // 5
  const std::string v2 = *fs.Read(historyFile(2));

  auto got = s->Version(2);
  ASSERT_OK(got);
  EXPECT_EQ(got->Version, 2);
  EXPECT_EQ(got->EvidenceMode, "strict");

  // Rolling back saves the old values as a new version and does not return to the old number.
  // After five versions it becomes 6, and v2.json keeps its bytes.
  PolicyResult r = s->Rollback(2);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.policy.Version, 6);
  EXPECT_TRUE(samePolicyValues(r.policy, stored(fs, historyFile(2))));
  EXPECT_EQ(stored(fs, historyFile(6)).Version, 6);
  EXPECT_EQ(fs.Read(historyFile(2)), v2);

  r = s->Rollback(9);
  ASSERT_ERR(r.err);
  EXPECT_EQ(r.err.message(), "version 9 not found");
  // If the wanted version is missing, an empty rulebook comes back, unlike a refused update, which
  // returns the current one. The store's own current version is untouched.
  EXPECT_EQ(encode(r.policy), encode(Policy{}));
  EXPECT_EQ(s->Get().Version, 6);

  // Valid JSON but an incomplete rulebook. It cannot be rolled back to, yet its name still takes
  // number 8.
  fs.Seed(historyFile(8), "{\"version\": 8}");
  r = s->Rollback(8);
  ASSERT_ERR(r.err);
  EXPECT_EQ(r.err.message(), "version 8 is invalid: policy is missing \"global_keywords\"");
  EXPECT_EQ(s->Get().Version, 6);
  EXPECT_OK(s->PersistenceError());

  // An old layout reads back normalised, with the number it was saved under.
  std::string old = encode(withVersion(changedValues(), 7));
  old = layoutZeroOf(old);
  old.replace(old.find("\"open\""), 6, "\"Grounded\"");
  fs.Seed(historyFile(7), old);
  got = s->Version(7);
  ASSERT_OK(got);
  EXPECT_EQ(got->SchemaVersion, 1);
  EXPECT_EQ(got->EvidenceMode, "guided");
  EXPECT_EQ(got->Version, 7);
  r = s->Rollback(7);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.policy.Version, 9) << "8 is taken by the invalid file";
}

TEST(PolicyStoreEvidenceMode, SwitchesTheCurrentVersionInPlace) {
  SimFS fs;
  auto s = load(fs);
  for (int i = 0; i < 3; ++i) ASSERT_OK(s->Update(DefaultPolicy()).err);  // 2, 3, 4
  const auto before = fs.List(kHistory);

  for (const char* same : {"guided", " GUIDED", "grounded"}) {
    // The given mode is normalised and compared in memory first, so choosing the mode already in
    // force costs no file step at all.
    fs.ResetSteps();
    PolicyResult r = s->SetEvidenceMode(same);
    ASSERT_OK(r.err) << same;
    EXPECT_EQ(fs.Steps(), 0) << same << ": nothing read or written";
  }

  PolicyResult r = s->SetEvidenceMode("Open");
  ASSERT_OK(r.err);
  EXPECT_EQ(r.policy.Version, 4);
  EXPECT_EQ(r.policy.EvidenceMode, "open");
  EXPECT_EQ(stored(fs, historyFile(4)).EvidenceMode, "open");
  EXPECT_EQ(stored(fs, kPolicy).EvidenceMode, "open");
  EXPECT_EQ(stored(fs, historyFile(4)).Version, 4);
  // Switching the mode rewrites the copy of version 4 and adds none, and the third version keeps
  // its old mode.
  EXPECT_EQ(fs.List(kHistory), before) << "no new history file";
  EXPECT_EQ(stored(fs, historyFile(3)).EvidenceMode, "guided");
}

// With the policy file removed (the repair of a damaged one) the default
// becomes version 1 beside an older v1.json of other content. Switching the
// mode must leave that history file as it is.
TEST(PolicyStoreEvidenceMode, KeepsAnOlderHistoryFileOfTheSameNumber) {
  SimFS fs;
  Policy older = withVersion(changedValues(), 1);
  older.EvidenceMode = "strict";
  fs.Seed(historyFile(1), encode(older));
  auto s = load(fs);
  ASSERT_OK(s->PersistenceError());

  // v1.json differs from the current rulebook in more than the mode, so it is the record of
  // another rulebook and is left alone. Only the policy file takes the new mode.
  PolicyResult r = s->SetEvidenceMode("open");
  ASSERT_OK(r.err);
  EXPECT_EQ(fs.Read(historyFile(1)), encode(older));
  Policy want = DefaultPolicy();
  want.EvidenceMode = "open";
  EXPECT_EQ(fs.Read(kPolicy), encode(want));
  EXPECT_EQ(encode(s->Get()), encode(want));

  // A history file that holds the current rulebook in another mode is
  // rewritten, as is a missing one.
  PolicyResult two = s->Update(DefaultPolicy());
  ASSERT_OK(two.err);
  ASSERT_OK(s->SetEvidenceMode("strict").err);
  EXPECT_EQ(stored(fs, historyFile(2)).EvidenceMode, "strict");
  ASSERT_OK(fs.Ops().remove(historyFile(2)));
  ASSERT_OK(s->SetEvidenceMode("guided").err);
  EXPECT_EQ(stored(fs, historyFile(2)).EvidenceMode, "guided");
  EXPECT_EQ(stored(fs, historyFile(2)).Version, 2);
  // An undecodable one is history of its own and stays.
  fs.Seed(historyFile(2), "garbage");
  ASSERT_OK(s->SetEvidenceMode("open").err);
  EXPECT_EQ(fs.Read(historyFile(2)), "garbage");
  EXPECT_EQ(stored(fs, kPolicy).EvidenceMode, "open");
}

TEST(PolicyStoreEvidenceMode, FailedStepsMakeTheStoreUnhealthy) {
  struct Case {
    const char* failOp;
    const char* want;
  };
  // The history copy is first read, to see whether it belongs to the current rulebook, and then
  // rewritten. A failure at either point comes before the policy file is touched, and memory keeps
  // the old mode.
  const Case cases[] = {
      {"readFile", "rewrite policy v1 in place: readFile /state/data/policy_versions/v1.json: input/output error"},
      {"createTmp", "rewrite policy v1 in place: create temporary state file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failOp);
    SimFS fs;
    auto s = load(fs);
    fs.failOp = c.failOp;
    PolicyResult r = s->SetEvidenceMode("strict");
    ASSERT_ERR(r.err);
    EXPECT_TRUE(r.err.message().starts_with(c.want)) << r.err.message();
    EXPECT_EQ(r.policy.EvidenceMode, "guided");
    EXPECT_EQ(s->PersistenceError().message(), r.err.message());
  }

  // The policy file's write fails after the history file was rewritten.
  SimFS fs;
  PolicyStoreHooks hooks;
  bool armed = false;
  hooks.writeJSON = [&](const std::string& path, const Policy& value, mode_t perm) -> core::Error {
    if (armed && path == kPolicy) return core::NewError("disk full");
    return persist::WriteJSON(path, value, perm, fs.Ops());
  };
  auto s = load(fs, hooks);
  armed = true;
  PolicyResult r = s->SetEvidenceMode("strict");
  ASSERT_ERR(r.err);
  EXPECT_EQ(r.err.message(), "save policy v1 in place: disk full");
  // v1.json already says strict by now, but the policy file was not replaced, so memory stays with
  // it.
  EXPECT_EQ(s->Get().EvidenceMode, "guided");
  // The next start reads the old mode; a later switch rewrites v1.json again.
  armed = false;
  auto again = load(fs, hooks);
  ASSERT_OK(again->PersistenceError());
  EXPECT_EQ(again->Get().EvidenceMode, "guided");
  // The leftover copy differs from the current rulebook in its mode alone, so it counts as the
  // same version and the switch brings it into line.
  ASSERT_OK(again->SetEvidenceMode("open").err);
  EXPECT_EQ(stored(fs, historyFile(1)).EvidenceMode, "open");
}

// A crash at each file step in turn: from that step on every file step
// fails, then the power goes. The next start is healthy and holds either
// the rulebook from before the operation or the one it was making.
TEST(PolicyStorePowerLoss, CrashAtEachStepReloadsHealthy) {
  Policy v3 = withVersion(changedValues(), 3);
  std::string layoutZero = encode(v3);
  layoutZero = layoutZeroOf(layoutZero);
  Policy opened = DefaultPolicy();
  opened.EvidenceMode = "open";
  Policy rolledBack = changedValues();

  struct Scenario {
    const char* name;
    std::function<void(SimFS&)> seed;
    bool crashDuringLoad;
    std::function<core::Error(PolicyStore&)> run;  // the operation under test, after a healthy load
    // The last entry is the result of the completed operation, which a run without a crash must
    // reach. Operations after a healthy load also allow the rulebook from before. Values are
    // compared without the version number.
    std::vector<Policy> allowed;                   // the values the next start may hold
  };
  const Scenario scenarios[] = {
      {"load, first start", [](SimFS&) {}, true, nullptr, {DefaultPolicy()}},
      {"load, beside an older v1.json",
       [](SimFS& fs) { fs.Seed(historyFile(1), encode(withVersion(changedValues(), 1))); },
       true,
       nullptr,
       {DefaultPolicy()}},
      {"load, migration", [&](SimFS& fs) { fs.Seed(kPolicy, layoutZero); }, true, nullptr, {v3}},
      {"Update",
       [](SimFS&) {},
       false,
       [](PolicyStore& s) { return s.Update(changedValues()).err; },
       {DefaultPolicy(), changedValues()}},
      {"SetEvidenceMode",
       [](SimFS&) {},
       false,
       [](PolicyStore& s) { return s.SetEvidenceMode("open").err; },
       {DefaultPolicy(), opened}},
      {"Rollback",
       [](SimFS& fs) {
         fs.Seed(historyFile(1), encode(withVersion(changedValues(), 1)));
         fs.Seed(kPolicy, encode(withVersion(DefaultPolicy(), 2)));
         fs.Seed(historyFile(2), encode(withVersion(DefaultPolicy(), 2)));
       },
       false,
       [](PolicyStore& s) { return s.Rollback(1).err; },
       {DefaultPolicy(), rolledBack}},
  };
  for (const Scenario& sc : scenarios) {
    int crashes = 0;
    // The loop has no upper limit. It moves the crash one step later each time and ends with the
    // first run that finishes before reaching it, so added file steps are covered without changing
    // the test.
    for (int step = 1;; ++step) {
      SCOPED_TRACE(std::string(sc.name) + ", crash at step " + std::to_string(step));
      SimFS fs;
      sc.seed(fs);
      std::shared_ptr<PolicyStore> s;
      if (!sc.crashDuringLoad) {
        s = load(fs);
        ASSERT_OK(s->PersistenceError());
      }
      // Steps are counted from here, so those of seeding and of the healthy load do not shift the
      // crash point.
      fs.ResetSteps();
      fs.failFrom = step;
      core::Error opErr;
      if (sc.crashDuringLoad) {
        s = load(fs);
        opErr = s->PersistenceError();
      } else {
        opErr = sc.run(*s);
      }
      // At least this many steps were attempted, so the fault was met. The operation must then
      // report an error, since success would promise something the disk may not hold.
      const bool crashed = fs.Steps() >= step;
      if (crashed) {
        ++crashes;
        EXPECT_ERR(opErr);
      } else {
        EXPECT_OK(opErr);
        EXPECT_OK(s->PersistenceError());
      }
      // The fault is lifted before the power loss, so the next start works on a sound disk that
      // holds only what survived.
      fs.failFrom.reset();
      fs.PowerLoss();

      auto again = load(fs);
      ASSERT_OK(again->PersistenceError());
      Policy now = again->Get();
      bool known = false;
      for (const Policy& p : sc.allowed) known = known || samePolicyValues(now, p);
      EXPECT_TRUE(known) << encode(now);
      if (!crashed) {
        EXPECT_TRUE(samePolicyValues(now, sc.allowed.back())) << encode(now);
      }
      expectHistoryNamesMatchContent(fs);
      EXPECT_TRUE(fs.Read(historyFile(now.Version))) << "the current number has a history file";
      // An update after recovery shows that a history file left by the crash does not block the
      // next number.
      PolicyResult next = again->Update(DefaultPolicy());
      ASSERT_OK(next.err);
      EXPECT_GT(next.policy.Version, now.Version);
      if (!crashed) break;
    }
    // Ensures that a scenario really went through several file steps; one that wrote nothing would
    // otherwise pass unnoticed.
    EXPECT_GT(crashes, 3) << sc.name;
  }
}

TEST(PolicyStoreConcurrency, ConcurrentUpdatesNeverShareANumber) {
  vemo::testing::TempDir dir;
  auto s = LoadPolicyStore(dir / "policy.json", dir / "data");
  ASSERT_OK(s->PersistenceError());
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  // Each writer appends to its own list, so the lists need no lock, and they are read only after
  // the writers have ended.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::atomic<bool> done{false};
  std::atomic<int> readerFailures{0};
  std::thread reader([&] {
    while (!done) {
      Policy p = s->Get();
      // The first version is 1 and the keywords are always set, so anything else would be a
      // rulebook seen half changed.
      if (p.Version < 1 || !p.GlobalKeywords) ++readerFailures;
      (void)s->Versions();
    }
  });
  {
    // Leaving this block joins the writers, so the reader is told to stop only when the last
    // update is done.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Policy p = DefaultPolicy();
          // Gives each save a value of its own: thread 2 at its fourth turn uses 204. No two
          // coincide, because a thread has only 8 turns, so UpdateIfChanged must always find a
          // change.
          p.TopK = 100 * t + i + 1;
          if (i % 2 == 1) {
            PolicyChange c = s->UpdateIfChanged(p);
            if (c.err || !c.changed) ADD_FAILURE() << c.err.message();
            got[t].push_back(c.policy.Version);
          } else {
            PolicyResult r = s->Update(p);
            if (r.err) ADD_FAILURE() << r.err.message();
            got[t].push_back(r.policy.Version);
          }
        }
      });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(readerFailures, 0);
  std::set<int64_t> numbers;
  for (const auto& list : got) numbers.insert(list.begin(), list.end());
  // Four threads with eight saves each need 32 different numbers. As version 1 was taken by the
  // first start, they run from 2 to 33 without a gap, and the history lists 33 files.
  EXPECT_EQ(numbers.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*numbers.begin(), 2);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kEach + 1);
  EXPECT_EQ(s->Versions().size(), size_t{kThreads * kEach + 1});
  // Each history file holds what its writer saved under that number.
  for (int64_t n : numbers) {
    auto v = s->Version(n);
    ASSERT_OK(v);
    EXPECT_EQ(v->Version, n);
  }
}

}  // namespace
}  // namespace vemo::learning
