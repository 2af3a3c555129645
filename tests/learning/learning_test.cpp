// learning.json: the checks at load, migration, damaged files copied aside,
// saving and the sticky health state.
#include "internal/learning/learning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/policy.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::learning {
namespace {

using testsupport::MessageOf;
using vemo::testing::TempDir;

// A read that fails for whatever reason, not just absence, becomes the sentinel text. A comparison
// with the expected content then fails and shows "<missing>", and no empty result is dereferenced.
std::string readOr(const std::string& path, std::string missing = "<missing>") {
  auto r = platform::ReadFile(path);
  return r ? *r : missing;
}

// The names in dir that begin with prefix.
std::vector<std::string> namesWith(const std::string& dir, std::string_view prefix) {
  // The iterator's order is unspecified, so callers may rely on the count, or on out[0] once they
  // have asserted that there is exactly one name. A missing dir makes the iterator throw.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Holds the three required members without braces, so a test can put more members before or after
// them and let doc() close the object. For example, doc("\"schema_version\":3," + kEmptyBody)
// gives {"schema_version":3,"lessons":[],"patterns":[],"proposals":{}}.
constexpr const char* kEmptyBody = R"("lessons":[],"patterns":[],"proposals":{})";

std::string doc(std::string members) { return "{" + members + "}"; }

struct DamagedCase {
  const char* name;
  std::string raw;
  std::string message;  // after "decode learning state: "; empty: any reader error
};

// Runs each damaged text through a full load and checks four results: the error and its cause, one
// private copy with the same bytes, an unchanged original, and a store that reports itself
// unhealthy from then on.
TEST(LoadLearning, DamagedFilesAreCopiedAsideAndRefused) {
  // Some rows fix which check wins. Text after the object is an error of its own, yet with
  // "lessons" absent the missing key is reported. Top-level names must match exactly to count as
  // present, so "Lessons" does not supply "lessons", but repeats are found regardless of case, so
  // "LESSONS" collides with "lessons". Positions in messages count from 0: the second source of
  // the first rejection is "rejection 0 source 1".
  const std::vector<DamagedCase> cases = {
      {"null", "null", "learning state must be a JSON object, not null"},
      {"array", " [] ", "learning state must be a JSON object, not []"},
      {"number", "12", "learning state must be a JSON object, not 12"},
      {"empty", "", ""},
      {"garbage bytes", "\xff\xfe\x00\x01", ""},
      {"capitalised key", doc(R"("Lessons":[],"patterns":[],"proposals":{})"),
       R"(learning state is missing "lessons")"},
      {"missing before trailing text", doc(R"("patterns":[],"proposals":{})") + " trailing",
       R"(learning state is missing "lessons")"},
      {"repeated key", doc(R"("lessons":[],"LESSONS":[],"patterns":[],"proposals":{})"),
       R"(learning state repeats top-level key "LESSONS" (previously "lessons"))"},
      {"proposals null", doc(R"("lessons":[],"patterns":[],"proposals":null)"),
       R"(learning field "proposals" must be an object, not null)"},
      {"schema null", doc(R"("schema_version":null,)" + std::string(kEmptyBody)),
       "learning schema version must be an integer, not null"},
      {"schema 3", doc(R"("schema_version":3,)" + std::string(kEmptyBody)), "unsupported learning schema version 3"},
      {"schema -1", doc(R"("schema_version":-1,)" + std::string(kEmptyBody)), "unsupported learning schema version -1"},
      {"trailing text", doc(kEmptyBody) + " x", ""},
      {"lessons of the wrong type", doc(R"("lessons":5,"patterns":[],"proposals":{})"), ""},
      {"lesson id with a trailing blank", doc(R"("lessons":[{"id":"a ","text":"t"}],"patterns":[],"proposals":{})"),
       "lesson 0 has an invalid identity"},
      {"lesson without text", doc(R"("lessons":[{"id":"a","text":" "}],"patterns":[],"proposals":{})"),
       R"(lesson "a" has no text)"},
      {"duplicate lesson",
       doc(R"("lessons":[{"id":"a","text":"t"},{"id":"a","text":"u"}],"patterns":[],"proposals":{})"),
       R"(lesson identity "a" is duplicated)"},
      {"note without identity",
       doc(R"("lessons":[],"patterns":[{"id":"","topic":"t","text":"x","status":"candidate"}],"proposals":{})"),
       "working knowledge 0 has an invalid identity"},
      {"note without topic",
       doc(R"("lessons":[],"patterns":[{"id":"p","topic":"","text":"x","status":"candidate"}],"proposals":{})"),
       R"(working knowledge "p" requires a topic and text)"},
      {"note status in capitals",
       doc(R"("lessons":[],"patterns":[{"id":"p","topic":"t","text":"x","status":"Validated"}],"proposals":{})"),
       R"(working knowledge "p" has invalid status "Validated")"},
      {"duplicate note",
       doc(R"("lessons":[],"patterns":[{"id":"p","topic":"t","text":"x","status":"stale"},{"id":"p","topic":"t","text":"x","status":"paused"}],"proposals":{})"),
       R"(working knowledge identity "p" is duplicated)"},
      {"proposal under another key",
       doc(R"("lessons":[],"patterns":[],"proposals":{"k":{"id":"other","kind":"lesson"}})"),
       R"(proposal "k" has an invalid identity)"},
      {"proposal kind", doc(R"("lessons":[],"patterns":[],"proposals":{"k":{"id":"k","kind":"note"}})"),
       R"(proposal "k" has unsupported kind "note")"},
      {"rejection without topic", doc(std::string(kEmptyBody) + R"(,"rejections":[{"topic":" ","sources":[]}])"),
       "working-knowledge rejection 0 has no topic"},
      {"rejection source without id",
       doc(std::string(kEmptyBody) +
           R"(,"rejections":[{"topic":"t","sources":[{"doc_id":"d","content_hash":"h"},{"doc_id":" d","content_hash":"h"}]}])"),
       "working-knowledge rejection 0 source 1 has an invalid document identity"},
      {"rejection source without hash",
       doc(std::string(kEmptyBody) + R"(,"rejections":[{"topic":"t","sources":[{"doc_id":"d","content_hash":""}]}])"),
       R"(working-knowledge rejection 0 source "d" has no valid content hash)"},
      {"rejection repeats a source",
       doc(std::string(kEmptyBody) +
           R"(,"rejections":[{"topic":"t","sources":[{"doc_id":"d","content_hash":"h"},{"doc_id":"d","content_hash":"i"}]}])"),
       R"(working-knowledge rejection 0 repeats source "d")"},
      {"nesting beyond the reader's limit", "{\"lessons\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
       ""},
      {"50 MB text where a list belongs",
       "{\"lessons\":\"" + std::string(50 << 20, 'a') + "\",\"patterns\":[],\"proposals\":{}}", ""},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per row matters, because the copies are counted below and must come to
    // exactly one.
    TempDir dir;
    const std::string file = dir.Write("learning.json", c.raw);
    // The load hands back a usable object even when the file is refused. The failure is held
    // inside it and has to be asked for through PersistenceError.
    auto l = LoadLearning(dir.path(), nullptr, nullptr);
    core::Error err = l->PersistenceError();
    ASSERT_ERR(err);
    const std::string msg = err.message();
    // With an empty c.message this tests just the "decode learning state: " prefix, which leaves
    // the wording of the JSON reader's own errors open.
    EXPECT_TRUE(msg.starts_with("decode learning state: " + c.message)) << msg;
    auto copies = namesWith(dir.path(), "learning.json.corrupt-copy-");
    // Has to be an ASSERT, since copies[0] is indexed on the next line and would be out of bounds
    // if no copy had been made.
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = dir / copies[0];
    // The message must end with the path of the copy actually found on disk, so whoever reads the
    // error can go straight to the preserved bytes.
    EXPECT_TRUE(msg.ends_with(" (preserved at " + copy + ")")) << msg;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which would be 50
    // MB each in the last row.
    EXPECT_TRUE(readOr(copy) == c.raw);
    // The mask with perms::all drops the special bits, and the remainder must equal owner read and
    // write, 0600. A copy readable by group or others fails here.
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(readOr(file) == c.raw) << "the damaged file stays untouched";
    // requireHealthy has to refuse as well, putting its own prefix before the stored error, so the
    // cause still shows to a caller that never looked at PersistenceError.
    EXPECT_ERR(l->requireHealthy());
    EXPECT_TRUE(
        MessageOf(l->requireHealthy()).starts_with("learning persistence is unhealthy: decode learning state: "));
  }
}

TEST(LoadLearning, AcceptedShapes) {
  struct Case {
    const char* name;
    std::string raw;
    size_t lessons;
  };
  // These rows mark the tolerant side of the checks. Null is accepted for the two lists, although
  // "proposals": null is refused in the table above. A missing schema version is accepted,
  // although a null one is not. Keys inside a lesson match in any case ("ID", "Text"), unlike the
  // top-level names. A stray non-UTF-8 byte in a text does not make the file damaged.
  const std::vector<Case> cases = {
      {"lists null", doc(R"("schema_version":2,"lessons":null,"patterns":null,"proposals":{})"), 0},
      {"no schema version, unknown keys",
       doc(R"("lessons":[{"id":"a","text":"t","extra":1}],"patterns":[],"proposals":{},"future":{"x":[1,2]})"), 1},
      {"deep nesting in an unknown key",
       "{\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + "," + kEmptyBody + "}", 0},
      {"invalid UTF-8 inside a text",
       doc("\"schema_version\":2,\"lessons\":[{\"id\":\"a\",\"text\":\"caf\xe9\"}],\"patterns\":[],\"proposals\":{}"),
       1},
      {"field names in other case",
       doc(R"("schema_version":2,"lessons":[{"ID":"a","Text":"t"}],"patterns":[],"proposals":{})"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("learning.json", c.raw);
    auto l = LoadLearning(dir.path(), nullptr, nullptr);
    EXPECT_OK(l->PersistenceError());
    // The count shows that the records were really read: a load that dropped the lesson and still
    // reported success would pass the line above.
    EXPECT_EQ(l->LessonCount(), c.lessons);
  }
}

TEST(LoadLearning, MissingFileGivesAHealthyEmptyStoreAndWritesNothing) {
  TempDir dir;
  auto l = LoadLearning(dir.path(), nullptr, nullptr);
  EXPECT_OK(l->PersistenceError());
  EXPECT_EQ(l->LessonCount(), 0u);
  // An absent file must not be created by loading; the folder stays empty until something is
  // saved.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Here the data folder itself is absent, which must count as a first start and not as a read
  // error.
  auto gone = LoadLearning(dir / "not-yet", nullptr, nullptr);
  EXPECT_OK(gone->PersistenceError());
}

TEST(LoadLearning, UnreadableFileIsNotCopied) {
  TempDir dir;
  // A directory under the file's name makes the path exist while reading it fails. That separates
  // a read error from both a missing file and damaged content.
  std::filesystem::create_directory(dir / "learning.json");
  auto l = LoadLearning(dir.path(), nullptr, nullptr);
  EXPECT_TRUE(MessageOf(l->PersistenceError()).starts_with("read learning state: "))
      << MessageOf(l->PersistenceError());
  // Nothing was read, so there are no bytes to preserve. A copy here would suggest that the
  // content had been examined and found damaged.
  EXPECT_TRUE(namesWith(dir.path(), "learning.json.corrupt-copy-").empty());
}

TEST(LoadLearning, FailedQuarantineIsJoinedToTheCause) {
  TempDir dir;
  dir.Write("learning.json", "null");
  learningHooks hooks;
  // Replaces the step that copies the damaged file aside, so the load meets two failures: the
  // decode error and then this one.
  hooks.quarantine = [](const std::string&, std::string_view) -> core::Result<std::string> {
    return std::unexpected(core::NewError("disk full"));
  };
  auto l = LoadLearningWithHooks(dir.path(), nullptr, nullptr, hooks);
  // The whole text is compared: the cause comes first, the failed copy follows on its own line,
  // and there is no "(preserved at ...)" ending, as no copy exists.
  EXPECT_EQ(MessageOf(l->PersistenceError()),
            "decode learning state: learning state must be a JSON object, not null\n"
            "preserve corrupt learning state: disk full");
}

// Every key of every record survives a load and a save; unknown keys do not;
// null and [] stay apart.
TEST(LoadLearning, MigrationRewritesEveryKnownKey) {
  // The text is laid out just as the writer lays it out, with two-space indents and the writer's
  // key order, because the result is compared byte for byte. Version 1 is what triggers the
  // rewrite. The second source has a doc_id and nothing else, so optional keys that are absent
  // must stay absent, and the varied times check that fractions and offsets survive. A new record
  // field belongs here too, at the place where the writer puts it.
  const std::string v1 = R"({
  "schema_version": 1,
  "lessons": null,
  "patterns": [
    {
      "id": "0d6f1e2a-1111-2222-3333-444455556666",
      "topic": "Tariffs × Quotas",
      "text": "They differ <in> scope & reach.",
      "systems": null,
      "doc_ids": [
        "d1"
      ],
      "source_refs": [
        {
          "doc_id": "d1",
          "title": "Atlas",
          "section": "2 / 1",
          "content_hash": "aa",
          "excerpt": "…",
          "basis": "Original source"
        },
        {
          "doc_id": "d2"
        }
      ],
      "origin": "local_model",
      "provider": "Private on this computer",
      "model": "qwen2.5:3b",
      "evidence_basis": "sources",
      "category": "comparison",
      "owner_confidence": 60,
      "tags": [
        "law"
      ],
      "review_note": "ok",
      "reviewed_at": "2026-01-02T03:04:05.123456789+01:00",
      "stale_reason": "changed",
      "paused_from": "validated",
      "status": "paused",
      "created": "2026-01-01T00:00:00Z"
    },
    {
      "id": "p2",
      "topic": "t",
      "text": "x",
      "systems": [],
      "doc_ids": null,
      "status": "candidate",
      "created": "2026-01-01T00:00:00.5Z"
    }
  ],
  "proposals": {
    "k1": {
      "id": "k1",
      "kind": "policy",
      "summary": "Rule change: stricter",
      "policy": @POLICY@,
      "created": "2026-01-01T00:00:00Z"
    },
    "k2": {
      "id": "k2",
      "kind": "lesson",
      "summary": "Learn from correction: x",
      "lesson": {
        "id": "l1",
        "text": "x",
        "scope": "global",
        "created": "2026-01-01T00:00:00Z"
      },
      "created": "2026-01-01T00:00:00Z"
    },
    "k3": {
      "id": "k3",
      "kind": "pattern",
      "summary": "Pattern from analysis: t",
      "pattern": {
        "id": "p3",
        "topic": "t",
        "text": "x",
        "systems": null,
        "doc_ids": null,
        "status": "candidate",
        "created": "2026-01-01T00:00:00Z"
      },
      "created": "2026-01-01T00:00:00Z"
    }
  },
  "rejections": [
    {
      "topic": "t",
      "sources": [
        {
          "doc_id": "a",
          "content_hash": "h1"
        },
        {
          "doc_id": "b",
          "content_hash": "h2"
        }
      ]
    }
  ]
})";
  // The rulebook as its own writer puts it at that depth; a key it does not
  // know is read past and not written back.
  auto policy = core::json::MarshalIndent(DefaultPolicy(), "      ", "  ");
  ASSERT_OK(policy);
  std::string stored = *policy;
  // Position 1 is just after the opening brace. The inserted text brings its own line break,
  // indent and closing comma, so the object stays valid JSON with the unknown key in front.
  stored.insert(1, "\n        \"unknown_rule\": [1, 2.5],");
  // The 8 is the length of "@POLICY@". The text is taken by value, so v1 stays intact and can
  // serve for both the input and the expected output. Inside the lambda the parameter hides the
  // function doc().
  auto withPolicy = [](std::string doc, const std::string& p) { return doc.replace(doc.find("@POLICY@"), 8, p); };
  TempDir dir;
  dir.Write("learning.json", withPolicy(v1, stored));
  auto l = LoadLearning(dir.path(), nullptr, nullptr);
  ASSERT_OK(l->PersistenceError());
  // Built from *policy and not from stored, so the unknown rule is expected to be gone after the
  // save.
  std::string want = withPolicy(v1, *policy);
  // The 19 counts the characters of "schema_version": 1 with its quotes, colon and blank: 16 + 1 +
  // 1 + 1. A change to the searched text needs a new count.
  want.replace(want.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  // The writer escapes <, > and & as Go does.
  want.replace(want.find("<in> scope & reach"), 18, "\\u003cin\\u003e scope \\u0026 reach");
  // Besides the keys, equality fixes the raw bytes: × and … stay plain UTF-8 instead of becoming
  // escapes, and the file ends at its last brace without a line break.
  EXPECT_EQ(readOr(dir / "learning.json"), want);
}

TEST(LoadLearning, UnknownKeysAreDroppedOnRewrite) {
  TempDir dir;
  // Version 0 is accepted and migrated like version 1, in contrast to -1, which the damaged table
  // refuses. One unknown key sits inside a lesson and one at the top level, so both depths are
  // covered.
  dir.Write(
      "learning.json",
      doc(R"("schema_version":0,"lessons":[{"id":"a","text":"t","scope":"global","created":"2026-01-01T00:00:00Z","extra":1}],"patterns":[],"proposals":{},"future":true)"));
  auto l = LoadLearning(dir.path(), nullptr, nullptr);
  ASSERT_OK(l->PersistenceError());
  const std::string out = readOr(dir / "learning.json");
  EXPECT_EQ(out.find("extra"), std::string::npos) << out;
  EXPECT_EQ(out.find("future"), std::string::npos) << out;
  EXPECT_NE(out.find("\"schema_version\": 2"), std::string::npos) << out;
  EXPECT_NE(out.find("\"patterns\": []"), std::string::npos) << out;
  EXPECT_NE(out.find("\"proposals\": {}"), std::string::npos) << out;
  // Empty patterns and proposals are written out, since the next load requires those keys, but a
  // rejections list that was absent is left out altogether.
  EXPECT_EQ(out.find("rejections"), std::string::npos) << out;
}

TEST(LoadLearning, FailedMigrationSaveLeavesTheStoreUnhealthy) {
  TempDir dir;
  const std::string raw = doc(R"("schema_version":1,)" + std::string(kEmptyBody));
  dir.Write("learning.json", raw);
  learningHooks hooks;
  // The hook writes nothing and reports failure, so the decoded content is fine and the save after
  // migration is the sole thing that goes wrong.
  hooks.writeJSON = [](const std::string&, const learningDisk&, mode_t) { return core::NewError("no space left"); };
  auto l = LoadLearningWithHooks(dir.path(), nullptr, nullptr, hooks);
  EXPECT_EQ(MessageOf(l->PersistenceError()), "save learning state: no space left");
  EXPECT_EQ(MessageOf(l->requireHealthy()), "learning persistence is unhealthy: save learning state: no space left");
  // The old version 1 text must still be there, so a later start can read it and try the migration
  // again.
  EXPECT_EQ(readOr(dir / "learning.json"), raw);
}

TEST(LoadLearning, MarkerKeepsContentReadableAndSkipsMigration) {
  TempDir dir;
  const std::string raw =
      doc(R"("schema_version":1,"lessons":[{"id":"a","text":"!learn Use metric units"}],"patterns":[],"proposals":{})");
  dir.Write("learning.json", raw);
  // The reason is padded with blanks, and the expected message below has them trimmed.
  dir.Write("learning_unhealthy.json", R"({"schema_version":1,"reason":"  restore failed  "})");
  auto l = LoadLearning(dir.path(), nullptr, nullptr);
  EXPECT_EQ(MessageOf(l->PersistenceError()), "learning consistency is unsafe: restore failed (remove " +
                                                  (dir / "learning_unhealthy.json") +
                                                  " only after repairing learning.json and Qdrant)");
  ASSERT_EQ(l->List().size(), 1u);
  // The "!learn " prefix is removed from the text in memory, while the file keeps it, as the next
  // check shows. Cleaning at load therefore does not imply a save.
  EXPECT_EQ(l->List()[0].Text, "Use metric units");
  // Version 1 would normally be rewritten as version 2. With the marker present the file has to
  // stay byte for byte as it was, because its state is in doubt until someone repairs it.
  EXPECT_EQ(readOr(dir / "learning.json"), raw);
}

TEST(LoadLearning, ReadErrorReplacesTheMarkerError) {
  TempDir dir;
  // Both problems exist at once, a marker and an unreadable learning.json. The load keeps one
  // error, and the read failure is the one that must show.
  dir.Write("learning_unhealthy.json", "{}");
  std::filesystem::create_directory(dir / "learning.json");
  auto l = LoadLearning(dir.path(), nullptr, nullptr);
  EXPECT_TRUE(MessageOf(l->PersistenceError()).starts_with("read learning state: "))
      << MessageOf(l->PersistenceError());
}

TEST(Learning, GateRefusesWhileUnhealthyAndAdmitsOtherwise) {
  TempDir dir;
  auto healthy = LoadLearning(dir.path(), nullptr, nullptr);
  {
    influenceRead r = healthy->beginInfluenceReadContext(core::Context::Background());
    EXPECT_TRUE(r.granted());
    // Asked for while r is still in scope, so two reads are held at the same time. A gate that
    // admitted one holder would refuse or block here.
    influenceRead second = healthy->beginInfluenceReadContext(core::Context::Background());
    EXPECT_TRUE(second.granted()) << "readers share the gate";
  }
  TempDir bad;
  bad.Write("learning.json", "null");
  auto unhealthy = LoadLearning(bad.path(), nullptr, nullptr);
  // An unhealthy store answers at once with a read that is not granted, so callers have to test
  // granted() before they use any learned content.
  influenceRead r = unhealthy->beginInfluenceReadContext(core::Context::Background());
  EXPECT_FALSE(r.granted());
}

}  // namespace
}  // namespace vemo::learning
