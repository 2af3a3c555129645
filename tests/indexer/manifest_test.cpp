#include "internal/indexer/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest_json.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/sim_fs.h"
#include "tests/support/temp_dir.h"

// manifest.json written the plain way: the whole record map encoded as one
// value, indented.
namespace vemo::indexer::test {
struct plainManifest {
  int SchemaVersion = manifestSchemaVersion;
  std::map<std::string, DocRecord> Docs;
};
}  // namespace vemo::indexer::test

namespace vemo::core::json {
template <>
struct Record<indexer::test::plainManifest> {
  using T = indexer::test::plainManifest;
  static constexpr std::string_view Name = "plainManifest";
  static auto Fields() { return std::tuple{Field("schema_version", &T::SchemaVersion), Field("docs", &T::Docs)}; }
};
}  // namespace vemo::core::json

namespace vemo::indexer {
namespace {

using test::plainManifest;

using testsupport::SimFS;
using vemo::testing::TempDir;

DocRecord makeDoc(const std::string& origin, const std::string& hash, int64_t unixSec = 1700000000) {
  DocRecord r;
  r.DocID = DocIDFor(origin);
  r.Title = "T " + origin;
  r.SourceType = "book";
  r.Origin = origin;
  r.Hash = hash;
  r.Chunks = 3;
  r.IndexedAt = core::Unix(unixSec, 0).UTC();
  return r;
}

std::optional<std::string> readFile(const std::string& path) {
  auto r = platform::ReadFile(path);
  if (!r) return std::nullopt;
  return *r;
}

std::vector<std::string> corruptCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".corrupt-copy-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST(LoadManifest, MissingFileIsEmptyAndHealthyAndFirstWriteCreatesIt) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  EXPECT_OK(m->PersistenceError());
  EXPECT_TRUE(m->List().empty());
  DocRecord r = makeDoc("/a.md", std::string(64, 'a'));
  r.Tags = {"beta", "Alpha"};
  r.Collection = " Work ";
  ASSERT_OK(m->Record(r));
  const std::string want =
      "{\n  \"schema_version\": 1,\n  \"docs\": {\n    \"" + r.DocID + "\": {\n      \"doc_id\": \"" + r.DocID +
      "\",\n      \"title\": \"T /a.md\",\n      \"source_type\": \"book\",\n"
      "      \"origin\": \"/a.md\",\n      \"system\": \"\",\n      \"collection\": \"Work\",\n"
      "      \"tags\": [\n        \"Alpha\",\n        \"beta\"\n      ],\n"
      "      \"intake\": \"\",\n      \"hash\": \"" +
      std::string(64, 'a') + "\",\n      \"chunks\": 3,\n      \"indexed_at\": \"2023-11-14T22:13:20Z\"\n    }\n  }\n}";
  EXPECT_EQ(readFile(dir / "manifest.json").value_or(""), want);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = LoadManifest(dir.path());
  EXPECT_OK(again->PersistenceError());
  auto got = again->Get(r.DocID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CollectionName(), "Work");
  EXPECT_EQ(readFile(dir / "manifest.json").value_or(""), want) << "a current file is not rewritten";
}

TEST(LoadManifest, CorruptFilesAreCopiedAsideAndLeftUntouched) {
  const std::string id = DocIDFor("/a.md");
  struct Case {
    const char* name;
    std::string content;
    const char* wantErr;
  } cases[] = {
      {"null schema version", R"({"schema_version": null, "docs": {}})",
       "manifest schema version must be an integer, not null"},
      {"text schema version", R"({"schema_version": "1", "docs": {}})",
       "manifest JSON is corrupt: json: cannot unmarshal"},
      {"not an object", R"([1, 2])", "manifest JSON is corrupt: "},
      {"not JSON", "{\"docs\": {", "manifest JSON is corrupt: "},
      {"null docs", R"({"schema_version": 1, "docs": null})", "manifest JSON has no documents map"},
      {"no docs", R"({"schema_version": 1})", "manifest JSON has no documents map"},
      {"key differs from doc_id", R"({"schema_version":1,"docs":{"abc":{"doc_id":"abd"}}})",
       "manifest record \"abc\" has an invalid document identity"},
      {"blank doc_id", R"({"schema_version":1,"docs":{" ":{"doc_id":" "}}})",
       "manifest record \" \" has an invalid document identity"},
      {"bad time",
       R"({"schema_version":1,"docs":{")" + id + R"(":{"doc_id":")" + id + R"(","indexed_at":"yesterday"}}})",
       "manifest JSON is corrupt: "},
  };
  // Each file also comes after 1 MiB of leading white space: a file that
  // large is decoded by two passes side by side, with the same verdicts.
  for (const Case& c : cases) {
    for (const bool large : {false, true}) {
      SCOPED_TRACE(large ? "large" : "small");
      const std::string content = large ? std::string(size_t{1} << 20, ' ') + c.content : c.content;
      TempDir dir;
      const std::string path = dir.Write("manifest.json", content, 0640);
      auto m = LoadManifest(dir.path());
      core::Error err = m->PersistenceError();
      ASSERT_ERR(err) << c.name;
      EXPECT_TRUE(core::HasPrefix(err.message(), c.wantErr)) << c.name << ": " << err.message();
      EXPECT_TRUE(m->List().empty()) << c.name;
      EXPECT_EQ(readFile(path).value_or(""), content) << c.name;
      auto copies = corruptCopies(dir.path());
      ASSERT_EQ(copies.size(), 1u) << c.name;
      EXPECT_EQ(readFile(copies[0]).value_or(""), content) << c.name;
      EXPECT_NE(err.message().find("original preserved at " + path + " and copied to " + copies[0]),
                std::string::npos)
          << c.name << ": " << err.message();
      EXPECT_FALSE(std::filesystem::exists(dir / "manifest.json.unhealthy")) << c.name;
      // Changes are refused, reads work.
      EXPECT_ERR(m->Record(makeDoc("/b.md", "h")));
      EXPECT_ERR(m->BeginCrossStoreTransaction("x"));
    }
  }
}

TEST(LoadManifest, ALargeFileLoadsAsASmallOne) {
  const std::string id = DocIDFor("/a.md");
  const std::string body = R"({"schema_version":1,"docs":{")" + id + R"(":{"doc_id":")" + id +
                           R"(","title":"A","chunks":2}}})";
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    TempDir dir;
    dir.Write("manifest.json", large ? std::string(size_t{1} << 20, ' ') + body : body);
    auto m = LoadManifest(dir.path());
    ASSERT_OK(m->PersistenceError());
    auto got = m->Get(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Title, "A");
    EXPECT_EQ(got->Chunks, 2);
    EXPECT_TRUE(corruptCopies(dir.path()).empty());
  }
}

TEST(LoadManifest, UnsupportedVersionsMakeNoCopy) {
  for (const char* version : {"2", "-1"}) {
    TempDir dir;
    const std::string content = std::string(R"({"schema_version": )") + version + R"(, "docs": {}})";
    const std::string path = dir.Write("manifest.json", content);
    auto m = LoadManifest(dir.path());
    EXPECT_EQ(m->PersistenceError().message(),
              "manifest schema version " + std::string(version) + " is unsupported; " + path + " was not changed");
    EXPECT_TRUE(corruptCopies(dir.path()).empty());
    EXPECT_EQ(readFile(path).value_or(""), content);
  }
}

TEST(LoadManifest, MarkerBlocksWithOrWithoutAManifest) {
  TempDir dir;
  const std::string marker = dir.Write("manifest.json.unhealthy", "  {\"state\":\"pending\"}\n");
  auto empty = LoadManifest(dir.path());
  EXPECT_EQ(empty->PersistenceError().message(),
            "manifest reconciliation is blocked by " + marker + ": {\"state\":\"pending\"}");

  DocRecord r = makeDoc("/a.md", "h1");
  r.System = "";
  r.Perspective = " Law ";
  const std::string content = R"({"docs":{")" + r.DocID + R"(":{"doc_id":")" + r.DocID +
                              R"(","perspective":" Law ","indexed_at":"2024-01-01T00:00:00Z"}}})";
  dir.Write("manifest.json", content);
  auto loaded = LoadManifest(dir.path());
  EXPECT_ERR(loaded->PersistenceError());
  ASSERT_EQ(loaded->List().size(), 1u) << "records stay readable";
  // Normalised in memory, as every read hands them out; the file stays.
  for (const DocRecord& read : {loaded->List()[0], loaded->Records()->at(0), loaded->Get(r.DocID).value()}) {
    EXPECT_EQ(read.Perspective, "Law");
    EXPECT_EQ(read.System, "Law");
  }
  EXPECT_EQ(readFile(dir / "manifest.json").value_or(""), content) << "nothing is migrated while blocked";
}

TEST(LoadManifest, OlderFormsAreMigrated) {
  TempDir dir;
  dir.Write("manifest.json", R"({"docs": {}})");
  auto m = LoadManifest(dir.path());
  EXPECT_OK(m->PersistenceError());
  EXPECT_EQ(readFile(dir / "manifest.json").value_or(""), "{\n  \"schema_version\": 1,\n  \"docs\": {}\n}");

  TempDir dir2;
  const std::string id = DocIDFor("/a.md");
  dir2.Write("manifest.json",
             R"({"schema_version":1,"docs":{")" + id + R"(":{"doc_id":")" + id +
                 R"(","perspective":"Law","tags":["x","Tax","tax"],"indexed_at":"2024-01-01T00:00:00Z"}}})",
             0600);
  auto m2 = LoadManifest(dir2.path());
  ASSERT_OK(m2->PersistenceError());
  auto reread = LoadManifest(dir2.path());
  auto rec = reread->Get(id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->System, "Law");
  EXPECT_EQ(rec->Tags, std::vector<std::string>{"Tax"});
  const std::string raw = readFile(dir2 / "manifest.json").value_or("");
  EXPECT_NE(raw.find("\"system\": \"Law\""), std::string::npos) << raw;
  struct stat st {};
  ASSERT_EQ(::stat((dir2 / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the existing file's permission is kept";
}

TEST(NormalizeTags, Rules) {
  std::vector<std::string> in = {"  Tax   Law ", "tax law", "x", std::string(70, 'q')};
  for (int i = 0; i < 30; ++i) in.push_back("tag" + std::to_string(100 + i));
  auto out = NormalizeTags(in);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_NE(std::find(out.begin(), out.end(), "Tax Law"), out.end());
  EXPECT_EQ(std::find(out.begin(), out.end(), "tax law"), out.end());
  EXPECT_EQ(std::find(out.begin(), out.end(), "x"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), std::string(60, 'q')), out.end());
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return core::ToLower(a) < core::ToLower(b);
  }));
  // The first 24 accepted are kept: tag100..tag121 plus the two above.
  EXPECT_NE(std::find(out.begin(), out.end(), "tag121"), out.end());
  EXPECT_EQ(std::find(out.begin(), out.end(), "tag122"), out.end());
  // Cutting at 60 code points trims again; multi-byte letters count once.
  EXPECT_EQ(NormalizeTags({std::string(59, 'a') + " b"}), std::vector<std::string>{std::string(59, 'a')});
  EXPECT_EQ(NormalizeTags({"\u00e9\u00e9"}), std::vector<std::string>{"\u00e9\u00e9"});
  EXPECT_TRUE(NormalizeTags({}).empty());
  EXPECT_TRUE(NormalizeTags({" ", "a"}).empty());
  EXPECT_EQ(NormalizeTags({"b", "Bb", "aa", "AB"}), (std::vector<std::string>{"aa", "AB", "Bb"}));
}

TEST(DocRecord, HasTagAndPerspective) {
  DocRecord r;
  r.Tags = {"Tax Law"};
  EXPECT_TRUE(r.HasTag(" TAX  LAW "));
  EXPECT_TRUE(r.HasTag("tax \t law"));
  EXPECT_FALSE(r.HasTag("   "));
  EXPECT_FALSE(r.HasTag("tax"));
  r.System = " Sys ";
  EXPECT_EQ(r.PerspectiveName(), "Sys");
  r.Perspective = " P ";
  EXPECT_EQ(r.PerspectiveName(), "P");
}

TEST(Manifest, ReadsAndDuplicates) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  DocRecord a = makeDoc("/a.md", "same", 100);
  DocRecord b = makeDoc("/b.md", "same", 100);
  DocRecord c = makeDoc("/c.md", "same", 50);
  a.System = "Law";
  b.Perspective = "Tax";
  c.System = "Law";
  ASSERT_OK(m->RecordMany({a, b}));
  const std::string smaller = std::min(a.DocID, b.DocID);
  EXPECT_EQ(m->FindDuplicateByHash(" same ", "").value_or(DocRecord{}).DocID, smaller) << "same instant: smaller id";
  auto other = m->FindDuplicateByHash("same", smaller);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->DocID, std::max(a.DocID, b.DocID)) << "excluded id never returned";
  EXPECT_EQ(other->System, other->Perspective) << "returned normalised";
  ASSERT_OK(m->Record(c));
  EXPECT_EQ(m->FindDuplicateByHash("same", "").value_or(DocRecord{}).DocID, c.DocID) << "earliest wins";
  EXPECT_FALSE(m->FindDuplicateByHash("  ", "").has_value());
  EXPECT_FALSE(m->FindDuplicateByHash("other", "").has_value());
  EXPECT_FALSE(m->NeedsIndexing("/a.md", "same"));
  EXPECT_TRUE(m->NeedsIndexing("/a.md", "Same"));
  EXPECT_TRUE(m->NeedsIndexing("/z.md", "same"));
  EXPECT_EQ(m->DistinctSystems(), (std::vector<std::string>{"Law", "Tax"}));
  auto list = m->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().DocID, c.DocID) << "newest first";
  // Records handed out are copies.
  list[0].Tags.push_back("changed");
  EXPECT_TRUE(m->Get(list[0].DocID).value_or(DocRecord{}).Tags.empty());
}

// Records() is one shared list until the next change; a change (and only a
// change that was stored) makes a new one and leaves the old one as it was.
TEST(Manifest, SharedRecordsUntilTheNextChange) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  EXPECT_TRUE(m->Records()->empty());
  DocRecord a = makeDoc("/a.md", "h1", 100);
  a.Tags = {" Tax ", "tax", "x"};
  ASSERT_OK(m->Record(a));
  auto first = m->Records();
  const uint64_t gen = m->Generation();
  EXPECT_EQ(m->Records(), first) << "shared while nothing changed";
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(0).Tags, std::vector<std::string>{"Tax"});

  ASSERT_OK(m->Record(makeDoc("/b.md", "h2", 200)));
  auto second = m->Records();
  EXPECT_NE(second, first);
  EXPECT_GT(m->Generation(), gen);
  EXPECT_EQ(first->size(), 1u) << "a list handed out never changes";
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ(second->at(0).DocID, DocIDFor("/b.md")) << "newest first";
  for (size_t i = 0; i < second->size(); ++i) EXPECT_TRUE(docRecordsEqual(second->at(i), m->List()[i]));

  ASSERT_OK(m->Remove(DocIDFor("/a.md")));
  EXPECT_EQ(m->Records()->size(), 1u);

  // A refused write changes nothing, the shared list included.
  const uint64_t before = m->Generation();
  auto kept = m->Records();
  m->MarkPersistenceUnhealthy(core::NewError("test"));
  EXPECT_ERR(m->Record(makeDoc("/c.md", "h3", 300)));
  EXPECT_EQ(m->Records(), kept);
  EXPECT_EQ(m->Generation(), before);
}

// A removal of ids that are not there is still a durable change: the first
// write of a library creates manifest.json and its journal, a later one
// appends one line.
TEST(Manifest, RemoveManyIsDurableEvenWhenNothingWasThere) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  int writes = 0;
  persist::fileOps ops = persist::osFileOps();
  auto inner = ops.createTmp;
  // Every whole-file write starts with one temporary file.
  ops.createTmp = [&](const std::string& folder, const std::string& pattern) {
    ++writes;
    return inner(folder, pattern);
  };
  m->SetFileOps(ops);
  ASSERT_OK(m->RemoveMany({"nothing", "here"}));
  EXPECT_EQ(writes, 2) << "manifest.json and the journal";
  EXPECT_TRUE(std::filesystem::exists(dir / "manifest.json"));
  const auto before = std::filesystem::file_size(dir / "manifest.json.journal");
  ASSERT_OK(m->RemoveMany({"nothing"}));
  EXPECT_EQ(writes, 2);
  EXPECT_GT(std::filesystem::file_size(dir / "manifest.json.journal"), before);
}

TEST(CrossStoreTransaction, BeginFinishAndRefusals) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  auto token = m->BeginCrossStoreTransaction("  replace doc  ");
  ASSERT_OK(token);
  EXPECT_EQ(token->size(), 32u);
  const std::string marker = dir / "manifest.json.unhealthy";
  const std::string content = readFile(marker).value_or("");
  EXPECT_NE(content.find("\"state\": \"pending\""), std::string::npos);
  EXPECT_NE(content.find("\"operation\": \"replace doc\""), std::string::npos);
  EXPECT_NE(content.find("\"token\": \"" + *token + "\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = m->BeginCrossStoreTransaction("again");
  ASSERT_ERR(second);
  EXPECT_EQ(second.error().message(), "manifest cross-store transaction is already active");
  EXPECT_OK(m->PersistenceError()) << "a second begin does not make the manifest unhealthy";

  ASSERT_OK(m->FinishCrossStoreTransaction(*token));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_OK(m->PersistenceError());
  auto third = m->BeginCrossStoreTransaction("next");
  ASSERT_OK(third);
  EXPECT_NE(*third, *token);
}

TEST(CrossStoreTransaction, FinishFailuresKeepTheMarker) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& marker, const std::string& token)> tamper;
    const char* wantErr;
  } cases[] = {
      {"wrong token", [](const std::string&, const std::string&) { return std::string("ffff"); },
       "manifest transaction token mismatch; safety marker retained"},
      {"empty token", [](const std::string&, const std::string&) { return std::string(); },
       "manifest transaction token mismatch; safety marker retained"},
      {"marker deleted by hand",
       [](const std::string& marker, const std::string& token) {
         std::filesystem::remove(marker);
         return token;
       },
       "read active manifest transaction marker: open "},
      {"marker holds another token",
       [](const std::string& marker, const std::string& token) {
         std::ofstream(marker, std::ios::trunc) << R"({"schema_version":1,"state":"pending","token":"other"})";
         return token;
       },
       "active manifest transaction marker does not match owner token; marker retained"},
      {"marker is a health record",
       [](const std::string& marker, const std::string& token) {
         std::ofstream(marker, std::ios::trunc) << R"({"unsafe_at":"2024-01-01T00:00:00Z","reason":"x"})";
         return token;
       },
       "active manifest transaction marker does not match owner token; marker retained"},
      {"marker is not JSON",
       [](const std::string& marker, const std::string& token) {
         std::ofstream(marker, std::ios::trunc) << "{";
         return token;
       },
       "active manifest transaction marker does not match owner token; marker retained\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto m = LoadManifest(dir.path());
    auto token = m->BeginCrossStoreTransaction("op");
    ASSERT_OK(token);
    const std::string marker = dir / "manifest.json.unhealthy";
    const std::string given = c.tamper(marker, *token);
    core::Error err = m->FinishCrossStoreTransaction(given);
    ASSERT_ERR(err) << c.name;
    EXPECT_TRUE(core::HasPrefix(err.message(), c.wantErr)) << c.name << ": " << err.message();
    EXPECT_ERR(m->PersistenceError()) << c.name;
    const bool deleted = std::string(c.name) == "marker deleted by hand";
    EXPECT_EQ(std::filesystem::exists(marker), !deleted) << c.name;
    core::Error rec = m->Record(makeDoc("/a.md", "h"));
    EXPECT_TRUE(core::HasPrefix(rec.message(), "save manifest records: manifest persistence is unhealthy: "))
        << c.name << ": " << rec.message();
    // Finishing again while unhealthy keeps whatever marker is there.
    core::Error again = m->FinishCrossStoreTransaction(*token);
    EXPECT_TRUE(
        core::HasPrefix(again.message(), "manifest transaction cannot be cleared while persistence is unhealthy"));
  }
}

TEST(CrossStoreTransaction, PendingMarkerOfAKilledProcessBlocksTheNextLoad) {
  TempDir dir;
  {
    auto m = LoadManifest(dir.path());
    ASSERT_OK(m->Record(makeDoc("/a.md", "h1")));
    ASSERT_OK(m->BeginCrossStoreTransaction("import a.md"));
    // The process dies here: no finish.
  }
  const std::string marker = dir / "manifest.json.unhealthy";
  const std::string content = readFile(marker).value_or("");
  auto m = LoadManifest(dir.path());
  EXPECT_EQ(m->PersistenceError().message(),
            "manifest reconciliation is blocked by " + marker + ": the change \"import a.md\" did not finish");
  EXPECT_EQ(m->List().size(), 1u);
  EXPECT_TRUE(m->Get(DocIDFor("/a.md")).has_value());
  EXPECT_TRUE(core::HasPrefix(
      m->Record(makeDoc("/b.md", "h2")).message(),
      "save manifest records: manifest persistence is unhealthy: manifest reconciliation is blocked by "));
  EXPECT_ERR(m->RemoveMany({DocIDFor("/a.md")}));
  auto begin = m->BeginCrossStoreTransaction("x");
  ASSERT_ERR(begin);
  EXPECT_TRUE(core::HasPrefix(begin.error().message(), "manifest persistence is unhealthy: "));
  EXPECT_EQ(readFile(marker).value_or(""), content) << "the program never removes the marker";
}

// A batch's marker names every document of the batch; the error (which the
// terminal shows) quotes a few ids and how many there are, never the list.
TEST(CrossStoreTransaction, ABatchMarkerIsNamedByAFewIdsAndTheirCount) {
  TempDir dir;
  std::string op(ImportBatchOperation);
  for (int i = 0; i < 64; ++i) op += fmt::format(" doc{:02}", i);
  op += " " + std::string(ImportWithoutSummary);
  {
    auto m = LoadManifest(dir.path());
    ASSERT_OK(m->BeginBatchTransaction(op));
  }
  const std::string marker = dir / "manifest.json.unhealthy";
  const std::string want = "\"" + std::string(ImportBatchOperation) + " doc00 doc01 doc02 " +
                           std::string(ImportWithoutSummary) + "\" and 61 more (64 documents)";
  EXPECT_EQ(QuotedOperation(op), want);
  auto m = LoadManifest(dir.path());
  const std::string said = m->PersistenceError().message();
  EXPECT_EQ(said, "manifest reconciliation is blocked by " + marker + ": the change " + want + " did not finish");
  EXPECT_FALSE(core::Contains(said, "doc63")) << said;
  // A short list is quoted whole.
  EXPECT_EQ(QuotedOperation(std::string(ImportBatchOperation) + " a b c d"),
            "\"" + std::string(ImportBatchOperation) + " a b c d\"");
}

TEST(CrossStoreTransaction, ExistingMarkerAtBeginMakesUnhealthy) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  const std::string marker = dir.Write("manifest.json.unhealthy", "left by someone\n");
  auto begin = m->BeginCrossStoreTransaction("x");
  ASSERT_ERR(begin);
  EXPECT_EQ(begin.error().message(),
            "manifest reconciliation is blocked by existing safety marker " + marker + ": left by someone");
  EXPECT_EQ(m->PersistenceError().message(), begin.error().message());
  EXPECT_EQ(readFile(marker).value_or(""), "left by someone\n");
}

TEST(MarkPersistenceUnhealthy, WritesHealthRecordAndJoins) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  m->MarkPersistenceUnhealthy(core::Error());
  EXPECT_OK(m->PersistenceError());
  auto token = m->BeginCrossStoreTransaction("op");
  ASSERT_OK(token);
  const core::Error first = core::NewError("qdrant upsert: boom");
  m->MarkPersistenceUnhealthy(first);
  const std::string marker = dir / "manifest.json.unhealthy";
  const std::string content = readFile(marker).value_or("");
  EXPECT_NE(content.find("\"reason\": \"qdrant upsert: boom\""), std::string::npos) << content;
  EXPECT_NE(content.find("\"unsafe_at\": \""), std::string::npos);
  EXPECT_EQ(content.find("pending"), std::string::npos) << "the transaction record is replaced";
  m->MarkPersistenceUnhealthy(core::NewError("second"));
  EXPECT_EQ(m->PersistenceError().message(), "qdrant upsert: boom\nsecond");
  EXPECT_ERR_IS(m->PersistenceError(), first);
  EXPECT_TRUE(core::HasPrefix(m->FinishCrossStoreTransaction(*token).message(),
                              "manifest transaction cannot be cleared while persistence is unhealthy; safety marker "
                              "retained: qdrant upsert: boom"));
  EXPECT_TRUE(std::filesystem::exists(marker));

  // A failed health-record write is joined too.
  TempDir dir2;
  auto m2 = LoadManifest(dir2.path());
  persist::fileOps ops;  // the empty slots take the operating system's
  ops.createTmp = [](const std::string&, const std::string&) -> core::Result<persist::fileHandlePtr> {
    return std::unexpected(core::NewError("disk full"));
  };
  m2->SetFileOps(ops);
  m2->MarkPersistenceUnhealthy(core::NewError("cause"));
  EXPECT_EQ(m2->PersistenceError().message(),
            "cause\npersist manifest health marker: create temporary state file: disk full");
  EXPECT_FALSE(std::filesystem::exists(dir2 / "manifest.json.unhealthy"));
}

// Every step of a manifest write fails in turn, then the power goes: the
// file on disk is the old or the new version, and memory keeps the old
// records whenever an error was reported.
std::string plainBytes(const Manifest& m) {
  plainManifest disk;
  for (DocRecord& r : m.List()) disk.Docs[r.DocID] = std::move(r);
  auto bytes = core::json::MarshalIndent(disk, "", "  ");
  return bytes ? *bytes : "marshal failed: " + bytes.error().message();
}

std::string plainBytes(const std::map<std::string, DocRecord>& docs) {
  plainManifest disk;
  disk.Docs = docs;
  auto bytes = core::json::MarshalIndent(disk, "", "  ");
  return bytes ? *bytes : "marshal failed: " + bytes.error().message();
}

// The differential test: random batches of stores and removals, some failing
// before they change anything, with the journal folded by size, by hand and
// not at all. After every step the manifest in memory and the one a fresh
// load reads back equal the model a whole rewrite per change would have
// stored, and after a fold manifest.json is byte for byte that model's file
// (each record encoded on its own and reused must equal the whole-map
// encoding).
TEST(Manifest, JournalAndFoldsMatchAWholeRewrite) {
  std::mt19937 rng(19);
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "<b>&amp;</b>",
                                          "quote \" back\\slash",
                                          "tab\there",
                                          "\xff\xfe bad",
                                          "line\u2028sep\u2029",
                                          "ümlaut 漢字 😀",
                                          "ctrl\x01\x1f",
                                          " padded "};
  auto pick = [&] { return texts[rng() % texts.size()]; };
  auto doc = [&](int id) {
    DocRecord r =
        makeDoc(fmt::format("/lib/{}{}.md", id, pick()), pick(), 1700000000 + static_cast<int64_t>(rng() % 1000));
    r.Title = pick();
    r.DisplayOrigin = pick();
    r.System = pick();
    r.Collection = pick();
    r.Perspective = pick();
    r.Intake = pick();
    for (int t = static_cast<int>(rng() % 4); t > 0; --t) r.Tags.push_back(pick());
    r.Chunks = static_cast<int64_t>(rng() % 5) - 1;
    r.IndexedAt = core::Unix(r.IndexedAt.Unix(), static_cast<int64_t>(rng() % 3) * 123456789);
    if (rng() % 2) r.IndexedAt = r.IndexedAt.In(core::Location::Fixed("", 3600 * 5 + 1800));
    return r;
  };
  // Failures that change nothing durable: a fold's rename, an append's open,
  // a torn append (its half line is dropped at load).
  const char* failures[] = {"rename", "openAppend", "write"};
  for (size_t limit : {size_t{0}, size_t{1}, size_t{3000}}) {
    SCOPED_TRACE(limit);
    SimFS fs;
    auto m = LoadManifestWithHooks("/data", fs.Ops());
    m->SetJournalLimit(limit);
    // The records as a whole rewrite per change would have them, read back
    // from manifest.json.
    std::map<std::string, DocRecord> model;
    auto roundTrip = [](const std::map<std::string, DocRecord>& docs) {
      std::map<std::string, DocRecord> out;
      plainManifest disk;
      EXPECT_OK(core::json::Unmarshal(plainBytes(docs), disk));
      return disk.Docs;
    };
    for (int step = 0; step < 200; ++step) {
      SCOPED_TRACE(step);
      const int op = static_cast<int>(rng() % 12);
      const bool fail = step % 7 == 3;
      if (fail) fs.failOp = failures[rng() % 3];
      core::Error err;
      std::map<std::string, std::optional<DocRecord>> change;
      if (op < 6) {
        std::vector<DocRecord> batch;
        for (int k = static_cast<int>(rng() % 3); k >= 0; --k) batch.push_back(doc(static_cast<int>(rng() % 40)));
        for (DocRecord r : batch) {
          r.normalize();
          change.insert_or_assign(r.DocID, r);
        }
        err = m->RecordMany(std::move(batch));
      } else if (op < 9) {
        std::vector<std::string> ids;
        for (const auto& [id, _] : model) {
          if (rng() % 3 == 0) ids.push_back(id);
        }
        ids.push_back("absent");
        for (const std::string& id : ids) change.insert_or_assign(id, std::nullopt);
        err = m->RemoveMany(ids);
      } else if (op < 11) {
        DocRecord again = model.empty() ? doc(1) : std::next(model.begin(), rng() % model.size())->second;
        again.Title = pick();
        again.normalize();
        change.insert_or_assign(again.DocID, again);
        err = m->Record(again);
      } else {
        err = m->Fold();
        if (!err) {
          EXPECT_EQ(fs.Read("/data/manifest.json").value_or(""), plainBytes(model));
        }
      }
      fs.failOp.clear();
      if (!err) {
        for (auto& [id, rec] : change) {
          if (rec) {
            model.insert_or_assign(id, *rec);
          } else {
            model.erase(id);
          }
        }
      } else {
        EXPECT_FALSE(persist::IsCommitted(err)) << err.message();
      }
      ASSERT_EQ(plainBytes(*m), plainBytes(model)) << err.message();
      // The hash look-up, kept in step with every change, against a scan of
      // the model.
      for (const std::string& hash : texts) {
        const std::string exclude = model.empty() ? "" : model.begin()->first;
        const DocRecord* want = nullptr;
        for (const auto& [id, rec] : model) {
          // A blank hash matches nothing.
          if (core::TrimSpace(hash).empty()) break;
          if (id == exclude || rec.Hash != core::TrimSpace(hash)) continue;
          if (!want || rec.IndexedAt.Before(want->IndexedAt) ||
              (rec.IndexedAt.Equal(want->IndexedAt) && rec.DocID < want->DocID)) {
            want = &rec;
          }
        }
        auto got = m->FindDuplicateByHash(hash, exclude);
        ASSERT_EQ(got.has_value(), want != nullptr) << core::Quote(hash) << " exclude " << exclude << " want " << (want ? want->DocID : "");
        if (got) {
          EXPECT_EQ(got->DocID, want->DocID) << hash;
        }
      }
      auto reloaded = LoadManifestWithHooks("/data", fs.Ops());
      ASSERT_OK(reloaded->PersistenceError());
      ASSERT_EQ(plainBytes(*reloaded), plainBytes(roundTrip(model)));
    }
    ASSERT_OK(m->Fold());
    EXPECT_EQ(fs.Read("/data/manifest.json").value_or(""), plainBytes(model));
  }
}

TEST(ManifestCrash, EachStepOfARecordWrite) {
  const char* steps[] = {"",      "mkdirAll", "createTmp", "chmod",   "write",   "sync",
                         "close", "rename",   "openDir",   "dirSync", "dirClose"};
  for (const char* step : steps) {
    SimFS fs;
    auto m = LoadManifestWithHooks("/data", fs.Ops());
    ASSERT_OK(m->Record(makeDoc("/old.md", "h0")));
    const std::string oldBytes = fs.Read("/data/manifest.json").value_or("");
    fs.failOp = step;
    core::Error err = m->Record(makeDoc("/new.md", "h1"));
    const bool inMemory = m->Get(DocIDFor("/new.md")).has_value();
    if (err) {
      EXPECT_TRUE(core::HasPrefix(err.message(), "save manifest records: ")) << step;
      const bool committed = persist::IsCommitted(err);
      EXPECT_EQ(inMemory, false) << step << " (committed=" << committed << ")";
    } else {
      EXPECT_TRUE(inMemory) << step;
    }
    fs.failOp.clear();
    fs.PowerLoss();
    const std::string after = fs.Read("/data/manifest.json").value_or("");
    auto reloaded = LoadManifestWithHooks("/data", fs.Ops());
    ASSERT_OK(reloaded->PersistenceError()) << step;
    const bool hasNew = reloaded->Get(DocIDFor("/new.md")).has_value();
    EXPECT_TRUE(reloaded->Get(DocIDFor("/old.md")).has_value()) << step;
    if (!hasNew) {
      EXPECT_EQ(after, oldBytes) << step;
    }
    if (!err) {
      EXPECT_TRUE(hasNew) << step << ": an acknowledged write survives the power loss";
    }
  }
}

// A scripted life of a library: appends, a fold by size, a fold by hand,
// a load that replays the journal, and appends after it. The power goes at
// every file step in turn (every step from there on fails, then everything
// not flushed is lost): the next load is healthy and holds every
// acknowledged change, plus at most the one change in flight. A change made
// after that load survives the next power loss as well.
TEST(ManifestCrash, PowerLossAtEveryStepOfAppendFoldAndLoad) {
  using Change = std::pair<std::string, std::optional<DocRecord>>;
  auto put = [](const std::string& origin, const std::string& hash) {
    DocRecord r = makeDoc(origin, hash);
    return Change{r.DocID, r};
  };
  auto del = [](const std::string& origin) { return Change{DocIDFor(origin), std::nullopt}; };
  // Each entry: a change, or a fold (empty id), or a reload (id "load").
  const std::vector<Change> script = {
      put("/a.md", "a1"), put("/b.md", "b1"), del("/a.md"), put("/c.md", "c1"),  // the third append folds
      {"", std::nullopt}, put("/d.md", "d1"), {"", std::nullopt},                // folds by hand
      put("/e.md", "e1"), {"load", std::nullopt}, put("/f.md", "f1"),  put("/b.md", "b2"),
  };
  using Model = std::map<std::string, DocRecord>;
  auto apply = [](Model& model, const Change& c) {
    if (c.second) {
      model.insert_or_assign(c.first, *c.second);
    } else {
      model.erase(c.first);
    }
  };
  // Runs the script; returns the acknowledged model and the change in
  // flight when a step failed.
  auto run = [&](SimFS& fs, Model& model, std::optional<Change>& inFlight) {
    auto m = LoadManifestWithHooks("/data", fs.Ops());
    if (m->PersistenceError()) return;
    m->SetJournalLimit(800);
    for (const Change& c : script) {
      core::Error err;
      if (c.first.empty()) {
        err = m->Fold();
      } else if (c.first == "load") {
        m = LoadManifestWithHooks("/data", fs.Ops());
        err = m->PersistenceError();
        m->SetJournalLimit(800);
      } else if (c.second) {
        err = m->Record(*c.second);
      } else {
        err = m->Remove(c.first);
      }
      if (err) {
        if (!c.first.empty() && c.first != "load") inFlight = c;
        return;
      }
      if (!c.first.empty() && c.first != "load") apply(model, c);
    }
  };
  SimFS probe;
  Model full;
  std::optional<Change> none;
  run(probe, full, none);
  ASSERT_FALSE(none.has_value());
  ASSERT_EQ(full.size(), 5u);
  const int steps = probe.Steps();
  ASSERT_GT(steps, 20);
  for (int n = 1; n <= steps + 1; ++n) {
    SCOPED_TRACE(n);
    SimFS fs;
    fs.failFrom = n;
    Model model;
    std::optional<Change> inFlight;
    run(fs, model, inFlight);
    fs.failFrom.reset();
    fs.PowerLoss();
    auto m = LoadManifestWithHooks("/data", fs.Ops());
    ASSERT_OK(m->PersistenceError());
    Model withFlight = model;
    if (inFlight) apply(withFlight, *inFlight);
    const std::string got = plainBytes(*m);
    EXPECT_TRUE(got == plainBytes(model) || got == plainBytes(withFlight)) << got;
    // Life goes on after the crash: a new change is durable at once.
    Model now;
    for (DocRecord& r : m->List()) now.emplace(r.DocID, std::move(r));
    const Change g = put("/g.md", "g1");
    ASSERT_OK(m->Record(*g.second));
    apply(now, g);
    fs.PowerLoss();
    auto after = LoadManifestWithHooks("/data", fs.Ops());
    ASSERT_OK(after->PersistenceError());
    EXPECT_EQ(plainBytes(*after), plainBytes(now));
  }
}

// The journal's last line as a crash can leave it: cut short, or whole in
// length with a wrong checksum. It is dropped, the load is healthy, and the
// next change folds (nothing is appended after a dropped line). A bad line
// that is not the last is damage: the load is unhealthy and the journal is
// copied aside untouched.
TEST(ManifestJournal, DamagedLinesAtLoad) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    bool healthy;
    bool lastKept;
  } cases[] = {
      {"intact", [](const std::string& j) { return j; }, true, true},
      {"torn last line", [](const std::string& j) { return j.substr(0, j.size() - 20); }, true, false},
      {"last line without its line break",
       [](const std::string& j) { return j.substr(0, j.size() - 1); }, true, false},
      {"bad checksum on the last line",
       [](const std::string& j) {
         std::string out = j;
         out[out.size() - 10] ^= 1;
         return out;
       },
       true, false},
      {"bad checksum in the middle",
       [](const std::string& j) {
         std::string out = j;
         size_t second = out.find('\n', out.find('\n') + 1);  // end of the first change line
         out[second - 10] ^= 1;
         return out;
       },
       false, false},
      {"damaged header",
       [](const std::string& j) {
         std::string out = j;
         out[3] = out[3] == '0' ? '1' : '0';
         return out;
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFS fs;
    auto m = LoadManifestWithHooks("/data", fs.Ops());
    ASSERT_OK(m->Record(makeDoc("/a.md", "a")));  // the first write folds
    ASSERT_OK(m->Record(makeDoc("/b.md", "b")));
    ASSERT_OK(m->Record(makeDoc("/c.md", "c")));
    const std::string journal = fs.Read("/data/manifest.json.journal").value_or("");
    const std::string manifestBytes = fs.Read("/data/manifest.json").value_or("");
    const std::string damaged = c.damage(journal);
    fs.Seed("/data/manifest.json.journal", damaged);
    auto reloaded = LoadManifestWithHooks("/data", fs.Ops());
    if (!c.healthy) {
      EXPECT_TRUE(core::HasPrefix(reloaded->PersistenceError().message(), "manifest journal line "))
          << reloaded->PersistenceError().message();
      EXPECT_TRUE(reloaded->List().empty());
      EXPECT_EQ(fs.Read("/data/manifest.json.journal").value_or(""), damaged);
      EXPECT_EQ(fs.Read("/data/manifest.json").value_or(""), manifestBytes);
      bool copied = false;
      for (const std::string& name : fs.List("/data")) {
        if (name.starts_with("manifest.json.journal.corrupt-copy-")) copied = fs.Read("/data/" + name) == damaged;
      }
      EXPECT_TRUE(copied);
      EXPECT_ERR(reloaded->Record(makeDoc("/d.md", "d")));
      continue;
    }
    ASSERT_OK(reloaded->PersistenceError());
    EXPECT_TRUE(reloaded->Get(DocIDFor("/a.md")).has_value());
    EXPECT_TRUE(reloaded->Get(DocIDFor("/b.md")).has_value());
    EXPECT_EQ(reloaded->Get(DocIDFor("/c.md")).has_value(), c.lastKept);
    EXPECT_EQ(fs.Read("/data/manifest.json").value_or(""), manifestBytes) << "loading writes nothing";
    ASSERT_OK(reloaded->Record(makeDoc("/d.md", "d")));
    const bool folded = fs.Read("/data/manifest.json").value_or("") != manifestBytes;
    EXPECT_EQ(folded, !c.lastKept);
    auto again = LoadManifestWithHooks("/data", fs.Ops());
    ASSERT_OK(again->PersistenceError());
    EXPECT_EQ(plainBytes(*again), plainBytes(*reloaded));
  }
}

// manifest.json replaced behind the journal's back (a restore, a copy by
// hand): the journal names other bytes and is ignored, and the first change
// folds so that its lines can never come back. A manifest.json with no
// journal beside it (every library written before the journal) loads as it
// is and gets its journal at the first change.
TEST(ManifestJournal, ReplacedManifestAndNoJournal) {
  SimFS fs;
  auto m = LoadManifestWithHooks("/data", fs.Ops());
  ASSERT_OK(m->Record(makeDoc("/a.md", "a")));
  const std::string restored = fs.Read("/data/manifest.json").value_or("");
  ASSERT_OK(m->Record(makeDoc("/b.md", "b")));  // appended
  ASSERT_OK(m->Remove(DocIDFor("/a.md")));     // appended
  // A restore writes another manifest.json: here one with only /z.md.
  {
    SimFS other;
    auto z = LoadManifestWithHooks("/data", other.Ops());
    ASSERT_OK(z->Record(makeDoc("/z.md", "z")));
    fs.Seed("/data/manifest.json", other.Read("/data/manifest.json").value_or(""));
  }
  auto r = LoadManifestWithHooks("/data", fs.Ops());
  ASSERT_OK(r->PersistenceError());
  ASSERT_EQ(r->List().size(), 1u);
  EXPECT_TRUE(r->Get(DocIDFor("/z.md")).has_value());
  ASSERT_OK(r->Record(makeDoc("/y.md", "y")));
  fs.PowerLoss();
  auto r2 = LoadManifestWithHooks("/data", fs.Ops());
  ASSERT_OK(r2->PersistenceError());
  EXPECT_EQ(plainBytes(*r2), plainBytes(*r));

  // The old bytes put back with the stale journal emptied by that fold:
  // the lines of /b.md and the removal of /a.md do not return.
  fs.Seed("/data/manifest.json", restored);
  auto r3 = LoadManifestWithHooks("/data", fs.Ops());
  ASSERT_OK(r3->PersistenceError());
  ASSERT_EQ(r3->List().size(), 1u);
  EXPECT_TRUE(r3->Get(DocIDFor("/a.md")).has_value());

  // No journal: today's file loads, and the first change adds the journal.
  SimFS plain;
  plain.Seed("/data/manifest.json", restored);
  auto p = LoadManifestWithHooks("/data", plain.Ops());
  ASSERT_OK(p->PersistenceError());
  EXPECT_TRUE(p->Get(DocIDFor("/a.md")).has_value());
  EXPECT_FALSE(plain.Read("/data/manifest.json.journal").has_value());
  ASSERT_OK(p->Record(makeDoc("/b.md", "b")));
  EXPECT_TRUE(plain.Read("/data/manifest.json.journal").has_value());
  ASSERT_OK(p->Record(makeDoc("/c.md", "c")));
  plain.PowerLoss();
  auto p2 = LoadManifestWithHooks("/data", plain.Ops());
  EXPECT_EQ(p2->List().size(), 3u);
}

// A fold whose new journal could not be written leaves the old journal
// behind, naming the old manifest.json. A later fold that brings the
// manifest back to exactly those bytes empties that journal first, or its
// lines would be replayed over them.
TEST(ManifestJournal, FoldBackToTheBytesAStaleJournalNames) {
  SimFS fs;
  persist::fileOps ops = fs.Ops();
  bool refuseJournal = false;
  auto createTmp = ops.createTmp;
  ops.createTmp = [&](const std::string& folder, const std::string& pattern) -> core::Result<persist::fileHandlePtr> {
    if (refuseJournal && pattern.find("manifest.json.journal") != std::string::npos) {
      return std::unexpected(core::NewError("disk full"));
    }
    return createTmp(folder, pattern);
  };
  auto m = LoadManifestWithHooks("/data", ops);
  ASSERT_OK(m->Record(makeDoc("/a.md", "a")));  // manifest.json {a}, journal naming it
  ASSERT_OK(m->Record(makeDoc("/b.md", "b")));  // appended
  refuseJournal = true;
  ASSERT_OK(m->Fold()) << "manifest.json {a, b} holds every change";
  // Folds back to the bytes of {a} while journals still cannot be written:
  // whatever the removal reports, a power loss keeps what memory holds.
  core::Error err = m->Remove(DocIDFor("/b.md"));
  fs.PowerLoss();
  auto r = LoadManifestWithHooks("/data", fs.Ops());
  ASSERT_OK(r->PersistenceError());
  EXPECT_EQ(plainBytes(*r), plainBytes(*m)) << err.message();
  refuseJournal = false;
  ASSERT_OK(m->Remove(DocIDFor("/b.md")));
  fs.PowerLoss();
  auto r2 = LoadManifestWithHooks("/data", fs.Ops());
  ASSERT_OK(r2->PersistenceError());
  EXPECT_FALSE(r2->Get(DocIDFor("/b.md")).has_value());
  EXPECT_EQ(r2->List().size(), 1u);
}

// Arming the transaction marker fails at each step: a plain error leaves no
// marker and the manifest healthy; once the marker exists the failure is
// committed, the manifest unhealthy and, after a power loss, the marker
// still blocks the next load whenever the begin succeeded.
TEST(ManifestCrash, EachStepOfArmingTheMarker) {
  const char* steps[] = {"",     "mkdirAll", "createExclusive", "chmod",   "write",
                         "sync", "close",    "openDir",         "dirSync", "dirClose"};
  for (const char* step : steps) {
    SimFS fs;
    auto m = LoadManifestWithHooks("/data", fs.Ops());
    fs.failOp = step;
    auto token = m->BeginCrossStoreTransaction("op");
    fs.failOp.clear();
    const bool markerLive = fs.Read("/data/manifest.json.unhealthy").has_value();
    if (token) {
      EXPECT_TRUE(markerLive) << step;
      EXPECT_OK(m->PersistenceError()) << step;
    } else {
      EXPECT_TRUE(core::HasPrefix(token.error().message(), "arm manifest cross-store transaction: ")) << step;
      const bool committed = persist::IsCommitted(token.error());
      EXPECT_EQ(markerLive, committed) << step;
      EXPECT_EQ(static_cast<bool>(m->PersistenceError()), committed) << step;
      if (committed) {
        EXPECT_TRUE(core::HasPrefix(m->PersistenceError().message(),
                                    "manifest transaction marker committed with uncertain durability: "))
            << step;
      }
    }
    fs.PowerLoss();
    auto reloaded = LoadManifestWithHooks("/data", fs.Ops());
    if (token) {
      EXPECT_TRUE(core::HasPrefix(reloaded->PersistenceError().message(), "manifest reconciliation is blocked by "))
          << step;
    }
  }
}

// Removing the marker fails: the marker stays and the manifest is unhealthy.
TEST(ManifestCrash, FailedMarkerRemoval) {
  SimFS fs;
  auto m = LoadManifestWithHooks("/data", fs.Ops());
  auto token = m->BeginCrossStoreTransaction("op");
  ASSERT_OK(token);
  fs.failOp = "remove";
  core::Error err = m->FinishCrossStoreTransaction(*token);
  fs.failOp.clear();
  EXPECT_TRUE(core::HasPrefix(err.message(), "finish manifest transaction; safety marker retained: ")) << err.message();
  EXPECT_TRUE(fs.Read("/data/manifest.json.unhealthy").has_value());
  EXPECT_ERR(m->PersistenceError());
}

// A migration write that fails leaves the file as it was and the manifest
// unhealthy.
TEST(ManifestCrash, FailedMigration) {
  SimFS fs;
  fs.Seed("/data/manifest.json", R"({"docs":{}})");
  fs.failOp = "rename";
  auto m = LoadManifestWithHooks("/data", fs.Ops());
  EXPECT_TRUE(core::HasPrefix(m->PersistenceError().message(), "migrate manifest safely: "))
      << m->PersistenceError().message();
  EXPECT_EQ(fs.Read("/data/manifest.json").value_or(""), R"({"docs":{}})");
}

// Readers running while batches are written see every batch whole: the old
// map or the new one, never a mix.
TEST(ManifestConcurrency, ReadersSeeWholeBatches) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  std::vector<std::string> origins = {"/a.md", "/b.md", "/c.md"};
  std::atomic<bool> stop{false};
  std::atomic<int> mixes{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto list = m->List();
        std::set<std::string> hashes;
        for (const DocRecord& r : list) hashes.insert(r.Hash);
        if (list.size() == origins.size() && hashes.size() != 1) mixes.fetch_add(1);
        if (!list.empty() && list.size() != origins.size()) mixes.fetch_add(1);
        auto rec = m->Get(DocIDFor("/b.md"));
        if (rec && rec->Hash.empty()) mixes.fetch_add(1);
        auto shared = m->Records();
        std::set<std::string> sharedHashes;
        for (const DocRecord& r : *shared) sharedHashes.insert(r.Hash);
        if (!shared->empty() && (shared->size() != origins.size() || sharedHashes.size() != 1)) mixes.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // At least 40 batches, and on until the readers have read beside the
  // writes a while (a busy machine may not run them during the first 40).
  for (int gen = 0; gen < 40 || (reads.load() < 300 && gen < 100000); ++gen) {
    std::vector<DocRecord> batch;
    for (const std::string& o : origins) batch.push_back(makeDoc(o, "gen" + std::to_string(gen)));
    ASSERT_OK(m->RecordMany(batch));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixes.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(DocRecordKind, ReadsTheDisplayOriginFirst) {
  DocRecord r;
  r.SourceType = "book";
  r.Origin = "/a/b.txt";
  r.DisplayOrigin = "b.docx";
  EXPECT_EQ(r.Kind(), "Word document");
}

}  // namespace
}  // namespace vemo::indexer

namespace vemo::indexer {
namespace {

// The totals and the most-read order, checked against the records as List
// gives them after each of a long run of random changes: records, batches,
// updates that move a record up or down, removals (also of absent ids), a
// reload from disk, and records without chunks or sharing an instant.
TEST(ManifestTotals, KeptInStepWithEveryChange) {
  TempDir dir;
  auto m = LoadManifest(dir.path());
  std::mt19937 rng(7);
  auto random = [&](int i) {
    DocRecord r = makeDoc("/notes/" + std::to_string(rng() % 60), "h" + std::to_string(i));
    r.Chunks = static_cast<int64_t>(rng() % 6) - 1;  // -1 .. 4
    r.IndexedAt = core::Unix(1700000000 + static_cast<int64_t>(rng() % 4), static_cast<int64_t>(rng() % 2)).UTC();
    return r;
  };
  auto check = [&](int step) {
    SCOPED_TRACE(step);
    const std::vector<DocRecord> all = m->List();
    int64_t passages = 0;
    std::vector<const DocRecord*> read;
    for (const auto& r : all) {
      if (r.Chunks > 0) {
        passages += r.Chunks;
        read.push_back(&r);
      }
    }
    std::sort(read.begin(), read.end(), [](const DocRecord* a, const DocRecord* b) {
      if (a->Chunks != b->Chunks) return a->Chunks > b->Chunks;
      if (!a->IndexedAt.Equal(b->IndexedAt)) return a->IndexedAt.After(b->IndexedAt);
      return a->DocID < b->DocID;
    });
    std::vector<std::string> want, got;
    for (const auto* r : read) want.push_back(r->DocID);
    const uint64_t generation = m->VisitMostRead([&](const DocRecord& r) {
      got.push_back(r.DocID);
      return true;
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(generation, m->Generation());
    const Manifest::Totals totals = m->Summary();
    EXPECT_EQ(totals.Documents, static_cast<int64_t>(all.size()));
    EXPECT_EQ(totals.Passages, passages);
    EXPECT_EQ(totals.Generation, m->Generation());
    // A visit ends where it is told to.
    size_t seen = 0;
    (void)m->VisitMostRead([&](const DocRecord&) { return ++seen < 2; });
    EXPECT_EQ(seen, std::min<size_t>(want.size(), 2));
  };
  check(-1);
  for (int i = 0; i < 300; ++i) {
    switch (rng() % 4) {
      case 0:
      case 1:
        ASSERT_OK(m->Record(random(i)));
        break;
      case 2:
        ASSERT_OK(m->RecordMany({random(i), random(i + 1000)}));
        break;
      default:
        ASSERT_OK(m->RemoveMany({DocIDFor("/notes/" + std::to_string(rng() % 60)), "absent"}));
    }
    if (i % 7 == 0) check(i);
    if (i == 150) {
      m = LoadManifest(dir.path());
      check(i);
    }
  }
  check(300);
}

}  // namespace
}  // namespace vemo::indexer

namespace vemo::indexer {
namespace {

// A batch's changes reach the journal at once but are flushed only by
// FlushBatch or the finish: a power loss before takes them with it and
// leaves the batch's marker, which blocks the next load; afterwards they
// are kept and the marker gone.
TEST(ManifestBatch, ChangesWaitForTheBatchFlush) {
  enum class End { PowerLoss, FlushThenPowerLoss, Finish };
  for (End end : {End::PowerLoss, End::FlushThenPowerLoss, End::Finish}) {
    SCOPED_TRACE(static_cast<int>(end));
    SimFS fs;
    auto m = LoadManifestWithHooks("/data", fs.Ops());
    ASSERT_OK(m->Record(makeDoc("/before.md", "0")));
    auto token = m->BeginBatchTransaction(std::string(ImportBatchOperation) + " " + DocIDFor("/a.md") + " " +
                                          DocIDFor("/b.md"));
    ASSERT_OK(token);
    ASSERT_OK(m->Record(makeDoc("/a.md", "a")));
    ASSERT_OK(m->Record(makeDoc("/b.md", "b")));
    EXPECT_TRUE(m->Get(DocIDFor("/b.md")).has_value()) << "a batch's change is read at once";
    if (end == End::FlushThenPowerLoss) {
      ASSERT_OK(m->FlushBatch());
    }
    if (end == End::Finish) {
      ASSERT_OK(m->FinishCrossStoreTransaction(*token));
      EXPECT_FALSE(fs.Read("/data/manifest.json.unhealthy").has_value());
      // The marker's removal is not flushed: a power loss may bring it
      // back, which only costs a repair that finds nothing to do.
      fs.FlushDir("/data");
    }
    fs.PowerLoss();
    auto again = LoadManifestWithHooks("/data", fs.Ops());
    EXPECT_TRUE(again->Get(DocIDFor("/before.md")).has_value());
    const bool kept = end != End::PowerLoss;
    EXPECT_EQ(again->Get(DocIDFor("/a.md")).has_value(), kept);
    EXPECT_EQ(again->Get(DocIDFor("/b.md")).has_value(), kept);
    if (end == End::Finish) {
      EXPECT_OK(again->PersistenceError());
    } else {
      EXPECT_TRUE(again->BlockedOnlyByMarker()) << again->PersistenceError().message();
    }
  }
}

// Under a batch's marker any journal line may be one whose flush never
// came: a damaged line and those after it are dropped, not read as a
// corrupt journal. Under the marker of a one-document change only the last
// line may be torn.
TEST(ManifestBatch, DamagedLinesUnderABatchMarker) {
  for (bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "one document");
    SimFS fs;
    auto m = LoadManifestWithHooks("/data", fs.Ops());
    ASSERT_OK(m->Record(makeDoc("/before.md", "0")));  // folds: manifest.json holds it
    ASSERT_OK(m->Record(makeDoc("/flushed.md", "f")));
    auto token = batch ? m->BeginBatchTransaction(std::string(ImportBatchOperation) + " x")
                       : m->BeginCrossStoreTransaction("import or replace x");
    ASSERT_OK(token);
    for (const char* origin : {"/a.md", "/b.md", "/c.md"}) ASSERT_OK(m->Record(makeDoc(origin, origin)));
    // The line of /b.md (the third change line) is damaged; /c.md's after it
    // is whole.
    std::string journal = fs.Read("/data/manifest.json.journal").value_or("");
    size_t at = 0;
    for (int i = 0; i < 4; ++i) at = journal.find('\n', at) + 1;
    journal[at - 10] ^= 1;
    fs.Seed("/data/manifest.json.journal", journal);
    auto again = LoadManifestWithHooks("/data", fs.Ops());
    if (batch) {
      EXPECT_TRUE(again->BlockedOnlyByMarker()) << again->PersistenceError().message();
      EXPECT_TRUE(again->Get(DocIDFor("/before.md")).has_value());
      EXPECT_TRUE(again->Get(DocIDFor("/flushed.md")).has_value());
      EXPECT_TRUE(again->Get(DocIDFor("/a.md")).has_value());
      EXPECT_FALSE(again->Get(DocIDFor("/b.md")).has_value());
      EXPECT_FALSE(again->Get(DocIDFor("/c.md")).has_value()) << "a line after the damage was kept";
    } else {
      EXPECT_TRUE(core::HasPrefix(again->PersistenceError().message(), "manifest journal line "))
          << again->PersistenceError().message();
    }
  }
}

}  // namespace
}  // namespace vemo::indexer
