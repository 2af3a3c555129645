// The rulebook routes over a real rulebook store: statuses and texts of each
// refusal, version numbering on save and rollback, the evidence-mode switch
// in place, and the files on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/core/filepath.h"
#include "internal/learning/policy.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "tests/server/knowledge_fixture.h"

namespace vemo::server::testing {
namespace {

// Parse failures are reported with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller then goes on with whatever was filled in, so a refused request shows its
// body here first.
learning::Policy policyOf(const testsupport::RawResponse& r) {
  learning::Policy p;
  EXPECT_OK(core::json::Unmarshal(r.Body, p)) << r.Body;
  return p;
}

// Takes a copy and returns an empty string when the policy cannot be marshalled. The failure is
// recorded at this point, before a request is sent with the empty body.
std::string policyJSON(learning::Policy p) {
  auto js = core::json::Marshal(p);
  EXPECT_OK(js);
  return js ? *js : "";
}

// Every file of the rulebook with its modification time and content.
std::map<std::string, std::string> rulebookFiles(const KnowledgeHarness& k) {
  // Each path maps to "nanoseconds|content", so a file rewritten with the same bytes still makes
  // two snapshots differ. A file that cannot be read gets no entry, so a deleted one shows as a
  // missing key.
  std::map<std::string, std::string> out;
  auto add = [&out](const std::string& path) {
    auto info = platform::Stat(path);
    auto data = platform::ReadFile(path);
    if (info && data) out[path] = std::to_string(info->ModTime.UnixNano()) + "|" + *data;
  };
  // The rulebook in force and the numbered versions are stored apart, so both places go into the
  // snapshot.
  add(k.h.cfg.PolicyPath);
  const std::string dir = core::filepath::Join(k.h.dir.path(), "policy_versions");
  for (const auto& e : platform::ReadDir(dir).entries) add(core::filepath::Join(dir, e.Name()));
  return out;
}

// All cases run against one store, with one snapshot before the first and one after the last. A
// refusal that wrote anything would therefore be caught even if its answer was right.
TEST(RulebookRoutes, RefusalsAnswerTheirStatusAndChangeNothing) {
  KnowledgeHarness k;
  auto before = rulebookFiles(k);
  // Two empty snapshots would compare equal and prove nothing.
  ASSERT_FALSE(before.empty());
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string text;  // the whole body, or its start when prefix
    bool prefix = false;
  };
  // For version numbers, text that is no whole number gets 400, while a whole number with no saved
  // version gets 404. So "3.0" and 1.5 are 400, but -1 and 99 are 404. A rollback body without a
  // version counts as version 0, hence also 404.
  std::vector<Case> cases = {
      // A rulebook refused for its own content is the client's error.
      {"put empty object names the empty mode", "PUT", "/api/policy", "{}", 400,
       "policy has invalid evidence_mode \"\"\n"},
      {"put schema 2", "PUT", "/api/policy", R"({"schema_version":2,"evidence_mode":"strict"})", 400,
       "unsupported policy schema version 2\n"},
      {"put not json", "PUT", "/api/policy", "{oops", 400, "invalid policy json: ", true},
      {"put missing lists", "PUT", "/api/policy", R"({"evidence_mode":"open","top_k":3})", 400,
       "policy collections must be arrays or objects, not null\n"},
      {"patch other word", "PATCH", "/api/policy/evidence-mode", R"({"evidence_mode":"loose"})", 400,
       "policy has invalid evidence_mode \"loose\"\n"},
      {"patch not json", "PATCH", "/api/policy/evidence-mode", "nope", 400, "evidence_mode required\n"},
      {"version word", "GET", "/api/policy/versions/abc", "", 400, "version required\n"},
      {"version with fraction", "GET", "/api/policy/versions/3.0", "", 400, "version required\n"},
      {"version missing", "GET", "/api/policy/versions/99", "", 404, "version 99 not found\n"},
      {"version negative", "GET", "/api/policy/versions/-1", "", 404, "version -1 not found\n"},
      {"rollback empty object", "POST", "/api/policy/rollback", "{}", 404, "version 0 not found\n"},
      {"rollback not json", "POST", "/api/policy/rollback", "[", 400, "version required\n"},
      {"rollback fraction", "POST", "/api/policy/rollback", R"({"version":1.5})", 400, "version required\n"},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? k.get(c.path) : k.send(c.method, c.path, c.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    // Only the start is fixed for broken JSON, because the parser's own message follows it.
    if (c.prefix) {
      EXPECT_TRUE(r->Body.starts_with(c.text)) << c.name << ": " << r->Body;
    } else {
      EXPECT_EQ(r->Body, c.text) << c.name;
    }
  }
  // Modification times are part of the comparison, so even an identical rewrite by one of the
  // refused requests fails here.
  EXPECT_EQ(rulebookFiles(k), before);

  // A valid rulebook the store cannot save stays the server's failure.
  auto cur = k.get("/api/policy");
  ASSERT_OK(cur);
  const std::string versions = core::filepath::Join(k.h.dir.path(), "policy_versions");
  // The current rulebook was fetched first, so the body sent below is valid and the store is the
  // only thing that can fail. A plain file then takes the folder's name, and no version file can
  // be created beneath it.
  ASSERT_OK(platform::RemoveAll(versions));
  {
    std::ofstream file(versions);
    file << "not a folder";
  }
  auto r = k.send("PUT", "/api/policy", cur->Body);
  ASSERT_OK(r);
  // The store holds version 1, so the failed save is the one that would have become v2.
  EXPECT_EQ(r->Status, 500) << r->Body;
  EXPECT_TRUE(r->Body.starts_with("archive policy v2: ")) << r->Body;
}

TEST(RulebookRoutes, SavesNumberVersionsAndRollbackSavesAnOldContentAnew) {
  KnowledgeHarness k;
  auto cur = k.get("/api/policy");
  ASSERT_OK(cur);
  ASSERT_EQ(cur->Status, 200);
  learning::Policy base = policyOf(*cur);
  EXPECT_EQ(base.Version, 1);

  // Versions 2 to 5; version 2 has its own top_k.
  for (int64_t v = 2; v <= 5; ++v) {
    // Each save starts from the same base, which carries version 1, so the rising numbers can only
    // come from the server. The top_k of 17 marks version 2 for the lookups and the rollback
    // below.
    learning::Policy p = base;
    p.TopK = v == 2 ? 17 : 5;
    auto r = k.send("PUT", "/api/policy", policyJSON(p));
    ASSERT_OK(r);
    ASSERT_EQ(r->Status, 200) << r->Body;
    EXPECT_EQ(policyOf(*r).Version, v);
  }
  // The number in the body never decides: version 1 sent, 6 given.
  learning::Policy p = base;
  p.Version = 1;
  auto r = k.send("PUT", "/api/policy", policyJSON(p));
  ASSERT_OK(r);
  EXPECT_EQ(policyOf(*r).Version, 6);
  // The same body sent again still gets a new number: equal content is not merged into version 6.
  r = k.send("PUT", "/api/policy", policyJSON(p));
  EXPECT_EQ(policyOf(*r).Version, 7);

  auto versions = k.get("/api/policy/versions");
  ASSERT_OK(versions);
  std::vector<learning::VersionInfo> list;
  ASSERT_OK(core::json::Unmarshal(versions->Body, list)) << versions->Body;
  ASSERT_EQ(list.size(), 7u);
  // The list runs from newest to oldest: index 0 holds version 7 and index 6 holds version 1.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Version, static_cast<int64_t>(7 - i));

  // Signed decimal path numbers.
  for (std::string_view path : {"/api/policy/versions/+2", "/api/policy/versions/002"}) {
    auto one = k.get(path);
    ASSERT_OK(one);
    ASSERT_EQ(one->Status, 200) << path;
    // Both spellings mean 2, and 17 is the mark that only version 2 carries.
    EXPECT_EQ(policyOf(*one).TopK, 17) << path;
  }

  r = k.send("POST", "/api/policy/rollback", R"({"version":2})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  learning::Policy rolled = policyOf(*r);
  // A rollback does not go back to number 2. It stores the old content as the next version, 7 + 1
  // = 8, and the later versions stay in the history.
  EXPECT_EQ(rolled.Version, 8);
  EXPECT_EQ(rolled.TopK, 17);
  auto v8 = platform::ReadFile(core::filepath::Join(k.h.dir.path(), "policy_versions", "v8.json"));
  ASSERT_OK(v8);
  learning::Policy onDisk;
  ASSERT_OK(core::json::Unmarshal(*v8, onDisk));
  EXPECT_EQ(onDisk.TopK, 17);
  // The answer, the archived file and the policy held in memory must agree after a rollback.
  EXPECT_EQ(k.agent->Policies->Get().Version, 8);
}

TEST(RulebookRoutes, EvidenceModeChangesInPlaceAndTheModeInForceWritesNothing) {
  KnowledgeHarness k;
  auto r = k.send("PATCH", "/api/policy/evidence-mode", R"({"evidence_mode":"  Grounded  "})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  learning::Policy p = policyOf(*r);
  // The mode is trimmed, matched without regard to case and stored under one name: "  Grounded  "
  // becomes "guided".
  EXPECT_EQ(p.EvidenceMode, "guided");
  EXPECT_EQ(p.Version, 1);
  auto saved = platform::ReadFile(k.h.cfg.PolicyPath);
  ASSERT_OK(saved);
  // This reads the raw file, so it depends on the one space after the colon as well as on the
  // stored name.
  EXPECT_NE(saved->find("\"evidence_mode\": \"guided\""), std::string::npos) << *saved;

  // Taken after the first switch, when "guided" is in force. The next request names the same mode
  // in capitals, and the unchanged modification times show that nothing was written.
  auto before = rulebookFiles(k);
  r = k.send("PATCH", "/api/policy/evidence-mode", R"({"evidence_mode":"GUIDED"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(policyOf(*r).EvidenceMode, "guided");
  EXPECT_EQ(rulebookFiles(k), before);

  r = k.send("PATCH", "/api/policy/evidence-mode", R"({"evidence_mode":"strict"})");
  ASSERT_OK(r);
  EXPECT_EQ(policyOf(*r).EvidenceMode, "strict");
  auto versions = k.get("/api/policy/versions");
  std::vector<learning::VersionInfo> list;
  ASSERT_OK(core::json::Unmarshal(versions->Body, list));
  EXPECT_EQ(list.size(), 1u) << "no version is added by a mode switch";
}

TEST(RulebookRoutes, NoSavedVersionListsNull) {
  KnowledgeHarness k;
  const std::string dir = core::filepath::Join(k.h.dir.path(), "policy_versions");
  auto entries = platform::ReadDir(dir);
  ASSERT_OK(entries.err);
  // Without a version file to begin with, the removals below would not test the change to an empty
  // list.
  ASSERT_FALSE(entries.entries.empty());
  // Only the files go. The folder itself stays, so the route lists an empty folder rather than a
  // missing one.
  for (const auto& e : entries.entries) ASSERT_OK(platform::Remove(core::filepath::Join(dir, e.Name())));
  auto r = k.get("/api/policy/versions");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  // An empty list is sent as null, not as [], so a client of this route has to accept both null
  // and an array.
  EXPECT_EQ(r->Body, "null\n");
}

}  // namespace
}  // namespace vemo::server::testing
