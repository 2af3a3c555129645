// The guide's notices of what the person did in the library: handed to the
// server's zuNotice slot, whose result is ignored (a notice never fails its
// caller).
#include <map>

#include "internal/core/strings.h"
#include "internal/server/guide/zu_learn.h"
#include "internal/server/server.h"

namespace vemo::server {

void Server::zuNoticeImport(const core::Context& ctx, std::string_view name, std::string_view how) const {
  std::string what = zuImportLine(name);
  if (what.empty() || !zuNotice) return;
  (void)zuNotice(ctx, "import", what, how);
}

void Server::zuNoticeFiling(const core::Context& ctx, const std::vector<std::optional<std::string>>& entryCollections,
                            int64_t applied, int64_t /*unchanged*/,
                            const std::vector<std::string>& /*failedIDs*/) const {
  if (applied == 0 || !zuNotice) return;
  std::vector<std::string> order;
  std::map<std::string, int64_t> counts;
  for (const auto& c : entryCollections) {
    if (!c) continue;
    std::string name(core::TrimSpace(*c));
    if (name.empty()) name = "no collection";
    if (counts[name]++ == 0) order.push_back(name);
  }
  for (const auto& name : order) {
    int64_t n = counts[name];
    (void)zuNotice(ctx, "filing", name,
                   fmt::format("{} {}, filed on the Knowledge base screen", n, n == 1 ? "source" : "sources"));
  }
}

void Server::zuNoticeInstruction(const core::Context& ctx, std::string_view text, std::string_view what) const {
  if (!zuNotice) return;
  (void)zuNotice(ctx, "instruction", zuInstructionLine(text), what);
}

}  // namespace vemo::server
