// The capability list against what the server serves: the pending table
// names every listed control the embedded page does not carry yet and every
// listed route the server does not register yet, and nothing else.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/server/server.h"
#include "tests/support/assertions.h"

namespace vemo::appmanifest {
namespace {

std::string readSource(const std::string& rel) {
  std::ifstream in(std::filesystem::path(VEMO_SOURCE_DIR) / rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::vector<Entry>& entries() { return *Load().List.Entries; }

// The pending table names every listed control the page does not carry yet
// and every listed route not registered yet, and nothing else.
TEST(CapabilityList, PendingTableMatchesPageAndRoutes) {
  core::json::Value pending;
  ASSERT_OK(core::json::Unmarshal(readSource("tools/appmanifest/pending.json"), pending));
  std::set<std::string> pendingControls, pendingRoutes;
  ASSERT_NE(pending.Find("controls"), nullptr);
  ASSERT_NE(pending.Find("routes"), nullptr);
  for (const auto& [id, words] : pending.Find("controls")->Fields()) pendingControls.insert(id);
  for (const core::json::Value& r : pending.Find("routes")->Items()) pendingRoutes.insert(r.String());

  const std::string_view page = server::indexPage();
  std::string routeTable;
  const std::filesystem::path root(VEMO_SOURCE_DIR);
  for (const auto& f : std::filesystem::recursive_directory_iterator(root / "internal/server"))
    if (f.path().extension() == ".cpp") routeTable += readSource(std::filesystem::relative(f.path(), root).string());

  std::set<std::string> listedControls, listedRoutes;
  for (const Entry& e : entries()) {
    if (e.Kind == "control") {
      const std::string id = e.Selector.substr(1);
      listedControls.insert(id);
      const bool onPage = page.find("id=\"" + id + "\"") != std::string_view::npos;
      if (pendingControls.contains(id))
        EXPECT_FALSE(onPage) << "#" << id << " is on the page: take it out of the pending table";
      else
        EXPECT_TRUE(onPage) << "#" << id << " is listed, not pending, and missing from the page";
    } else if (e.Kind == "route") {
      listedRoutes.insert(e.Name);
      const bool registered = routeTable.find("\"" + e.Name + "\"") != std::string::npos;
      if (pendingRoutes.contains(e.Name))
        EXPECT_FALSE(registered) << e.Name << " is registered: take it out of the pending table";
      else
        EXPECT_TRUE(registered) << e.Name << " is listed, not pending, and not registered";
    }
  }
  for (const std::string& id : pendingControls) EXPECT_TRUE(listedControls.contains(id)) << id;
  for (const std::string& r : pendingRoutes) EXPECT_TRUE(listedRoutes.contains(r)) << r;
  // Every listed control is on the page now: nothing is pending.
  EXPECT_EQ(pendingControls.size(), 0u);
  EXPECT_EQ(pendingRoutes.size(), 0u);
}

}  // namespace
}  // namespace vemo::appmanifest
