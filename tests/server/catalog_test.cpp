// The model catalog: the built-in shelf, validation and merging, the cached
// file, the refresh from a catalog stand-in, and the shelf rows.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/server/catalog.h"
#include "tests/server/harness.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;
using demo::Fault;
using demo::Reply;
using demo::ScriptedServer;

// The defaults make a valid entry, so a test changes just the field it is about. The initializer
// is positional and follows CatalogModel's field order.
CatalogModel model(std::string name, double ram = 4, double disk = 2) {
  return CatalogModel{std::move(name), "Purpose", "Good at things.", ram, disk, "English", "3B", "writer"};
}

// A failed encoding is recorded as a test failure and gives an empty string.
std::string listJSON(const std::vector<CatalogModel>& list) {
  auto s = core::json::Marshal(list);
  EXPECT_OK(s);
  return s ? *s : "";
}

// A missing file also reads as empty, so comparisons with a non-empty expected text catch a lost
// cache.
std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Catalog, BuiltInShelfIsValidAndUnique) {
  const auto& shelf = modelCatalog();
  // Other tests build on this 18: merged sizes such as 19, index 18 for the first added entry, and
  // the number of new names that fit under the cap.
  ASSERT_EQ(shelf.size(), 18u);
  EXPECT_EQ(shelf.front().Name, "bge-m3");
  EXPECT_EQ(shelf.front().Role, "search");
  EXPECT_EQ(shelf.back().Name, "qwen2.5:32b");
  std::set<std::string> names;
  for (const auto& m : shelf) {
    EXPECT_TRUE(validCatalogEntry(m)) << m.Name;
    // insert reports false for a name already in the set, which is how a duplicate shows.
    EXPECT_TRUE(names.insert(m.Name).second) << m.Name;
    EXPECT_TRUE(m.Role == "search" || m.Role == "helper" || m.Role == "writer") << m.Name;
  }
}

// Memory and disk must lie strictly between 0 and 512, so 511.99 and 0.001 pass while both ends
// fail. A name of blanks counts as empty, but a purpose of one blank does not; tech and role may
// be empty.
TEST(Catalog, ValidEntryRule) {
  struct Case {
    const char* what;
    CatalogModel m;
    bool valid;
  };
  // Starts from a valid entry and lets f spoil one part, so a rejection can be traced to that
  // part.
  auto with = [](auto f) {
    CatalogModel m = model("x");
    f(m);
    return m;
  };
  // Every ordered comparison with NaN is false, so a rule written as "reject if <= 0 or >= 512"
  // would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"plain", model("x"), true},
      {"blank name", model(" \t "), false},
      {"name with blanks around", model(" x "), true},
      {"empty purpose", with([](CatalogModel& m) { m.Purpose = ""; }), false},
      {"blank purpose is not trimmed", with([](CatalogModel& m) { m.Purpose = " "; }), true},
      {"empty good", with([](CatalogModel& m) { m.Good = ""; }), false},
      {"empty languages", with([](CatalogModel& m) { m.Languages = ""; }), false},
      {"empty tech and role", with([](CatalogModel& m) { m.Tech = m.Role = ""; }), true},
      {"ram 0", model("x", 0, 1), false},
      {"ram 512", model("x", 512, 1), false},
      {"ram just below 512", model("x", 511.99, 1), true},
      {"ram negative", model("x", -1, 1), false},
      {"ram NaN", model("x", nan, 1), false},
      {"disk 0", model("x", 1, 0), false},
      {"disk 512", model("x", 1, 512), false},
      {"disk tiny", model("x", 1, 0.001), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validCatalogEntry(c.m), c.valid) << c.what;
}

// A merge replaces by name where the entry stands, appends new names at the end, skips invalid
// entries and stops growing at 100.
TEST(Catalog, MergeReplacesInPlaceAppendsAndCaps) {
  const auto& builtin = modelCatalog();
  // A valid bge-m3 replaces the first entry where it stands; an invalid one
  // of a built-in name changes nothing.
  CatalogModel bge = model("bge-m3", 3, 1.5);
  // Memory of 0 makes this entry invalid, so the built-in one of that name must survive.
  CatalogModel badQwen = model("qwen2.5:3b", 0, 1);
  auto merged = mergeCatalog(builtin, std::vector{bge, badQwen});
  ASSERT_EQ(merged.size(), 18u);
  EXPECT_EQ(merged[0], bge);
  EXPECT_EQ(merged[4], builtin[4]);

  // Two entries of one new name: one shelf entry with the later fields.
  CatalogModel first = model("new:1b", 1, 1), later = model("new:1b", 2, 2);
  merged = mergeCatalog(builtin, std::vector{first, later});
  // 18 built-in entries plus one: the second new:1b replaces the one just appended and does not
  // add a row.
  ASSERT_EQ(merged.size(), 19u);
  EXPECT_EQ(merged[18], later);

  // Names compare exactly: no trimming, no ":latest" rule.
  merged = mergeCatalog(builtin, std::vector{model("bge-m3:latest"), model(" bge-m3")});
  // Both spellings count as new names, giving 18 + 2, and the built-in bge-m3 is untouched.
  EXPECT_EQ(merged.size(), 20u);
  EXPECT_EQ(merged[0], builtin[0]);

  // 200 new names: the 18 built-in entries and the first 82 new ones; a
  // later replacement of a built-in name still lands.
  std::vector<CatalogModel> many;
  for (int i = 0; i < 200; ++i) many.push_back(model("m" + std::to_string(i)));
  // Comes after the 200 names, long past the cap, so the merge has to keep reading once the shelf
  // is full.
  many.push_back(bge);
  merged = mergeCatalog(builtin, many);
  ASSERT_EQ(merged.size(), 100u);
  EXPECT_EQ(merged[0], bge);
  EXPECT_EQ(merged[18].Name, "m0");
  // The 82 places left run from index 18 to 99, so m0 to m81 fit and m82 onward are dropped.
  EXPECT_EQ(merged[99].Name, "m81");
}

// Reading the cache has no error result: whatever cannot be used gives the built-in shelf.
TEST(Catalog, CachedFileFallsBackToTheBuiltInShelf) {
  vemo::testing::TempDir dir;
  std::string path = dir / "model-catalog.json";
  const auto& ops = persist::osFileOps();
  EXPECT_EQ(cachedCatalog(path, ops), modelCatalog()) << "missing file";
  // Covers an empty file, cut-off JSON, plain text, an object in place of the list, numbers in
  // place of entries, and a string where a number belongs.
  for (const char* damaged : {"", "{", "not json", "{\"name\":\"x\"}", "[1,2]", "[{\"ram_gb\":\"2\"}]", "null"}) {
    dir.Write("model-catalog.json", damaged);
    auto shelf = cachedCatalog(path, ops);
    if (std::string_view(damaged) == "null") {
      // null decodes as an empty list, which merges to the built-in shelf.
      EXPECT_EQ(shelf, modelCatalog());
      continue;
    }
    EXPECT_EQ(shelf, modelCatalog()) << damaged;
  }
  dir.Write("model-catalog.json", listJSON({model("extra:1b"), model("", 1, 1)}));
  auto shelf = cachedCatalog(path, ops);
  // The unnamed entry is dropped by the merge, so the valid one alone is added: 18 + 1.
  ASSERT_EQ(shelf.size(), 19u);
  EXPECT_EQ(shelf.back().Name, "extra:1b");
}

TEST(Catalog, AddressMustBeHTTPSOrLoopbackHTTP) {
  const std::pair<const char*, bool> cases[] = {
      {"https://models.example/catalog.json", true},
      {"HTTPS://models.example/catalog.json", true},
      {"http://127.0.0.1:8080/c.json", true},
      {"http://127.3.4.5/c.json", true},
      {"http://[::1]:9/c.json", true},
      {"http://localhost:8080/c.json", false},
      {"http://models.example/c.json", false},
      {"http://10.0.0.1/c.json", false},
      {"ftp://127.0.0.1/c.json", false},
      {"file:///etc/passwd", false},
      {"//models.example/c.json", false},
      {"https://", false},
      {"not a url", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(catalogAddressAllowed(url), ok) << url;
}

// An installed "bge-m3:latest" marks the shelf's "bge-m3", since a name without a tag stands for
// :latest. Otherwise the match is exact: the upper-case name and the longer llama tag mark
// nothing.
TEST(Catalog, RowsMarkInstalledAndUnknownFit) {
  const auto& shelf = modelCatalog();
  std::vector<std::string> installed = {"bge-m3:latest", "qwen2.5:3b", "QWEN2.5:7B", "llama3.2:1b-instruct"};
  core::json::Value rows = catalogRows(shelf, installed);
  ASSERT_EQ(rows.Items().size(), shelf.size());
  std::set<std::string> marked;
  for (const auto& row : rows.Items()) {
    EXPECT_EQ(row.Find("fit")->String(), "unknown");
    if (row.Find("installed")->Bool()) marked.insert(row.Find("name")->String());
  }
  EXPECT_EQ(marked, (std::set<std::string>{"bge-m3", "qwen2.5:3b"}));
  auto first = core::json::Marshal(rows.Items()[0]);
  ASSERT_OK(first);
  // Pins the complete row as text, with its keys in alphabetical order, so an added, renamed or
  // reformatted field fails here.
  EXPECT_EQ(*first,
            "{\"disk_gb\":1.2,\"fit\":\"unknown\",\"good\":\"Turns your documents into searchable meaning. VE MO needs "
            "exactly this one for search; changing it later means re-indexing everything.\",\"installed\":true,"
            "\"languages\":\"100+ languages\",\"name\":\"bge-m3\",\"purpose\":\"Library search (required)\","
            "\"ram_gb\":2,\"role\":\"search\",\"tech\":\"Embedding model, 1024-dimension vectors\"}");
  rows = catalogRows(shelf, {});
  for (const auto& row : rows.Items()) EXPECT_FALSE(row.Find("installed")->Bool());
}

// A catalog stand-in and a cache holding a known earlier list.
struct RefreshFixture {
  // ASSERT macros cannot be used in a constructor, hence EXPECT and the check before the move. The
  // members, before included, are already initialized when this body runs.
  RefreshFixture() {
    auto s = ScriptedServer::Start();
    EXPECT_OK(s);
    if (s) server = std::move(*s);
    cache = dir / "model-catalog.json";
    dir.Write("model-catalog.json", before);
    options.Timeout = 2s;
  }
  // Returns the result with its status and text, so refusals can be examined the same way as
  // successes.
  CatalogRefresh refresh(std::string_view path = "/catalog.json") {
    return refreshCatalog(core::Context::Background(), server->URL() + std::string(path), cache, options);
  }
  vemo::testing::TempDir dir;
  std::unique_ptr<ScriptedServer> server;
  std::string cache;
  // Compact JSON, while a successful refresh saves indented text, so even saving the same list
  // again would change the bytes.
  const std::string before = listJSON({model("earlier:1b")});
  CatalogRefreshOptions options;
};

TEST(CatalogRefresh, AcceptedListsAreCachedAsFetched) {
  RefreshFixture f;
  std::vector<CatalogModel> fetched = {model("bge-m3", 3, 1.5), model("new:1b"), model("bad", 0, 1),
                                       model("new:1b", 2, 2)};
  ASSERT_OK(f.server->Route("GET /catalog.json", Reply::JSON(listJSON(fetched))));
  CatalogRefresh r = f.refresh();
  EXPECT_EQ(r.Status, 200) << r.Text;
  // Counts usable entries in the fetched list, not names new to the shelf: bge-m3 and both new:1b
  // entries count, the one with 0 memory does not.
  EXPECT_EQ(r.NewEntries, 3);
  // The replaced bge-m3 adds nothing and the two new:1b entries share a row, so 18 becomes 19.
  EXPECT_EQ(r.ShelfSize, 19);
  // The whole fetched list, invalid entry included, indented by two spaces.
  auto indented = core::json::MarshalIndent(fetched, "", "  ");
  ASSERT_OK(indented);
  EXPECT_EQ(readFileText(f.cache), *indented);
  // The saved file is readable and writable by its owner alone.
  EXPECT_EQ(platform::Stat(f.cache)->Perm(), 0600u);

  std::vector<CatalogModel> many;
  for (int i = 0; i < 200; ++i) many.push_back(model("m" + std::to_string(i)));
  ASSERT_OK(f.server->Route("GET /many.json", Reply::JSON(listJSON(many))));
  r = f.refresh("/many.json");
  EXPECT_EQ(r.Status, 200) << r.Text;
  EXPECT_EQ(r.NewEntries, 200);
  // All 200 entries are usable and reported, but the shelf still ends at its cap of 100.
  EXPECT_EQ(r.ShelfSize, 100);
}

// Each refusal has to leave the cache byte for byte as it was. A bad address answers 400 before a
// fetch; trouble with the reply or the connection answers 502.
TEST(CatalogRefresh, RefusalsLeaveTheCacheAsItWas) {
  RefreshFixture f;
  // The name alone is 1 MiB, so the reply as a whole is larger than that.
  std::string big = "[" + listJSON({model(std::string(1 << 20, 'n'))}) + "]";
  std::vector<CatalogModel> zeroes = {model("a", 0, 1), model("b", 512, 1)};
  Reply slow = Reply::JSON(listJSON({model("slow:1b")}));
  slow.Injected.SlowBodyInterval = 50ms;
  // One byte every 50 ms gives about 30 bytes in the 1500 ms allowed, far short of the whole list.
  slow.Injected.SlowBodyChunk = 1;
  const std::string port = std::to_string(f.server->Port());
  Reply toHTTP;
  toHTTP.Status = 302;
  // Leads back to this same server, so following the redirect would show up in the call count of
  // /catalog.json.
  toHTTP.Headers.Set("Location", "http://localhost:" + port + "/catalog.json");
  Reply loop;
  loop.Status = 302;
  loop.Headers.Set("Location", "/loop.json");
  // A perfectly good list: if a refused address were fetched after all, the refresh would succeed
  // and the checks below would fail.
  ASSERT_OK(f.server->Route("GET /catalog.json", Reply::JSON(listJSON({model("ok:1b")}))));
  ASSERT_OK(f.server->Route("GET /zeroes.json", Reply::JSON(listJSON(zeroes))));
  ASSERT_OK(f.server->Route("GET /object.json", Reply::JSON("{\"models\":[]}")));
  ASSERT_OK(f.server->Route("GET /wrongtype.json", Reply::JSON("[{\"name\":\"x\",\"ram_gb\":\"2\"}]")));
  ASSERT_OK(f.server->Route("GET /empty.json", Reply::JSON("[]")));
  ASSERT_OK(f.server->Route("GET /slow.json", slow));
  ASSERT_OK(f.server->Route("GET /big.json", Reply::JSON(big)));
  ASSERT_OK(f.server->Route("GET /missing.json", Reply::Text("no", 404)));
  ASSERT_OK(f.server->Route("GET /to-http.json", toHTTP));
  ASSERT_OK(f.server->Route("GET /loop.json", loop));
  ASSERT_OK(f.server->Route("GET /stall.json", Reply::JSON("[]")));
  f.server->SetFault("GET /stall.json", Fault{.Stall = true});

  const std::string unreachable = "could not reach the catalog — you may be offline; the built-in shelf keeps working";
  const std::string unreadable = "the catalog file was not readable; nothing was changed";
  // The slow and stalled replies are cut by the fetch's time-out, which is
  // short for them; every other case only has to end, so its time-out is
  // generous for a slow machine (a 1 MiB reply read to its limit included).
  struct Case {
    std::string url;
    int status;
    std::string text;
    std::chrono::milliseconds timeout = 60s;
  };
  // The slow reply begins and is then cut off, so it counts as unreadable; the stalled one never
  // delivers an answer, so it counts as unreachable. The blank address is treated like an empty
  // one and means the feature is off.
  const Case cases[] = {
      {"", 400, "online shelf updates are turned off (no catalog address in Settings)"},
      {"  \t", 400, "online shelf updates are turned off (no catalog address in Settings)"},
      {"http://localhost:" + port + "/catalog.json", 400, "the catalog address must use https; nothing was changed"},
      {"ftp://127.0.0.1:" + port + "/catalog.json", 400, "the catalog address must use https; nothing was changed"},
      {f.server->URL() + "/zeroes.json", 502, "the catalog file had no usable entries; nothing was changed"},
      {f.server->URL() + "/empty.json", 502, "the catalog file had no usable entries; nothing was changed"},
      {f.server->URL() + "/object.json", 502, unreadable},
      {f.server->URL() + "/wrongtype.json", 502, unreadable},
      {f.server->URL() + "/slow.json", 502, unreadable, 1500ms},
      {f.server->URL() + "/big.json", 502, unreadable},
      {f.server->URL() + "/missing.json", 502,
       "the catalog address answered with status 404; the built-in shelf keeps working"},
      {f.server->URL() + "/to-http.json", 502, unreachable},
      {f.server->URL() + "/loop.json", 502, unreachable},
      {f.server->URL() + "/stall.json", 502, unreachable, 400ms},
      {"http://127.0.0.1:1/catalog.json", 502, unreachable},
  };
  for (const auto& c : cases) {
    f.options.Timeout = c.timeout;
    CatalogRefresh r = refreshCatalog(core::Context::Background(), c.url, f.cache, f.options);
    EXPECT_EQ(r.Status, c.status) << c.url;
    EXPECT_EQ(r.Text, c.text) << c.url;
    EXPECT_EQ(readFileText(f.cache), f.before) << c.url;
  }
  // Neither refused address was asked for; the redirect to plain http was
  // refused before it was followed; the loop stopped after 10 redirects.
  EXPECT_EQ(f.server->Calls("GET /catalog.json"), 0);
  // The ten calls include the first request, so the tenth answer's redirect is no longer followed.
  EXPECT_EQ(f.server->Calls("GET /loop.json"), 10);
}

// Breaks the save at its start, when the temporary file is created, and at its end, when that file
// is renamed over the cache.
TEST(CatalogRefresh, FailedSaveIsAFailureAndKeepsTheCache) {
  for (const char* step : {"write", "rename"}) {
    RefreshFixture f;
    ASSERT_OK(f.server->Route("GET /catalog.json", Reply::JSON(listJSON({model("new:1b")}))));
    // Starts from the real operations and replaces one, so the rest of the save runs as usual.
    persist::fileOps ops = persist::osFileOps();
    if (std::string_view(step) == "rename") {
      ops.rename = [](const std::string&, const std::string&) { return core::NewError("rename: disk says no"); };
    } else {
      ops.createTmp = [](const std::string&, const std::string&) -> core::Result<persist::fileHandlePtr> {
        return std::unexpected(core::NewError("create: disk full"));
      };
    }
    f.options.Ops = ops;
    CatalogRefresh r = f.refresh();
    // The fetch itself worked, so this is a local failure, 500, and not the 502 of a bad reply.
    EXPECT_EQ(r.Status, 500) << step;
    EXPECT_EQ(r.Text, "the catalog could not be saved; nothing was changed") << step;
    EXPECT_EQ(readFileText(f.cache), f.before) << step;
    // Reads the shelf back with the real operations, which shows that the old cache is still
    // usable and not merely present.
    EXPECT_EQ(cachedCatalog(f.cache, persist::osFileOps()).back().Name, "earlier:1b") << step;
  }
}

// The route, through the server: the refresh answer and the shelf that
// GET /api/models shows next.
TEST(CatalogRoute, RefreshThenShelf) {
  auto catalog = ScriptedServer::Start();
  ASSERT_OK(catalog);
  std::string url = (*catalog)->URL() + "/catalog.json";
  // One reply for each refresh. The second names other:1b, which must not reach the shelf because
  // its save is made to fail.
  ASSERT_OK((*catalog)->RouteQueue(
      "GET /catalog.json",
      {Reply::JSON(listJSON({model("bge-m3", 3, 1.5), model("new:1b")})), Reply::JSON(listJSON({model("other:1b")}))}));
  HarnessOptions o;
  // The blanks around the address have to be trimmed before it is checked and fetched.
  o.configure = [&](config::Config& cfg) { cfg.ModelCatalogURL = " " + url + " "; };
  Harness h(o);

  auto resp = h.send("POST", "/api/models/refresh-catalog", "{}");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Status, 200) << resp->Body;
  // Two usable entries were fetched, but bge-m3 replaces a built-in row, so the shelf grows by
  // one.
  EXPECT_EQ(resp->Body, "{\"new_entries\":2,\"shelf_size\":19}\n");

  resp = h.get("/api/models");
  ASSERT_OK(resp);
  core::json::Value v;
  ASSERT_OK(core::json::Unmarshal(resp->Body, v));
  EXPECT_TRUE(v.Find("catalog_refresh_enabled")->Bool());
  const auto& rows = v.Find("catalog")->Items();
  ASSERT_EQ(rows.size(), 19u);
  // 3 is the fetched memory figure; the built-in entry has 2. The replacement keeps its place at
  // the front.
  EXPECT_EQ(rows[0].Find("ram_gb")->Float64(), 3);
  EXPECT_TRUE(rows[0].Find("installed")->Bool()) << "the stand-in holds bge-m3:latest";
  EXPECT_EQ(rows[18].Find("name")->String(), "new:1b");

  // A failed save answers 500 and the shelf stays as it was.
  h.srv->catalogFileOps.rename = [](const std::string&, const std::string&) { return core::NewError("no"); };
  // An empty body is accepted just like the "{}" sent before.
  resp = h.send("POST", "/api/models/refresh-catalog", "");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Status, 500);
  EXPECT_EQ(resp->Body, "the catalog could not be saved; nothing was changed\n");
  EXPECT_EQ(h.srv->currentCatalog().size(), 19u);
  // Still the entry from the first refresh, not other:1b from the second reply.
  EXPECT_EQ(h.srv->currentCatalog().back().Name, "new:1b");
}

// An address of blanks counts as none: the refresh is refused with 400 and the flag is false,
// while the 18 built-in models are still listed.
TEST(CatalogRoute, TurnedOffWithoutAnAddress) {
  HarnessOptions o;
  o.configure = [](config::Config& cfg) { cfg.ModelCatalogURL = "   "; };
  Harness h(o);
  auto resp = h.send("POST", "/api/models/refresh-catalog");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Status, 400);
  EXPECT_EQ(resp->Body, "online shelf updates are turned off (no catalog address in Settings)\n");
  resp = h.get("/api/models");
  ASSERT_OK(resp);
  core::json::Value v;
  ASSERT_OK(core::json::Unmarshal(resp->Body, v));
  EXPECT_FALSE(v.Find("catalog_refresh_enabled")->Bool());
  EXPECT_EQ(v.Find("catalog")->Items().size(), 18u);
}

}  // namespace
}  // namespace vemo::server
