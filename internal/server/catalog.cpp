// The built-in shelf, the cached catalog file and the catalog refresh.
#include "internal/server/catalog.h"

#include <unordered_map>

#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/netip.h"
#include "internal/net/url.h"
#include "internal/persist/persist_json.h"

namespace vemo::server {

namespace {

// The values go into CatalogModel by position, so the parameter order has to follow the field
// order in catalog.h. Six of the eight are strings, and two of them swapped would still compile.
CatalogModel entry(std::string name, std::string purpose, std::string good, double ram, double disk,
                   std::string languages, std::string tech, std::string role) {
  return CatalogModel{std::move(name),      std::move(purpose), std::move(good), ram, disk,
                      std::move(languages), std::move(tech),    std::move(role)};
}

// The order here is the order the shelf is shown in, because mergeCatalog keeps the built-in
// positions and catalogRows walks the list from front to back. Names have to stay unique, since
// mergeCatalog finds an entry by its exact name and would only reach the first of two equal ones.
std::vector<CatalogModel> builtinShelf() {
  const std::string qwenLangs = "Wide coverage incl. Chinese, European languages";
  const std::string qwenSmall = "Strong English and Chinese, fair European coverage";
  return {
      entry("bge-m3", "Library search (required)",
            "Turns your documents into searchable meaning. VE MO needs exactly this one for search; changing it later "
            "means re-indexing everything.",
            2, 1.2, "100+ languages", "Embedding model, 1024-dimension vectors", "search"),
      entry("qwen2.5:0.5b", "Fastest little helper",
            "Quick routine checks on very modest hardware. Too small to write careful answers.", 1, 0.4, qwenSmall,
            "0.5B parameters", "helper"),
      entry("qwen2.5:1.5b", "Light helper", "Routing and small checks with better judgement than the smallest models.",
            2, 1, qwenSmall, "1.5B parameters", "helper"),
      entry("llama3.2:3b", "Balanced writer for older computers",
            "Decent everyday answers at low memory cost. A good writer for CPU-only machines.", 4, 2,
            "Best in English; usable in major European languages", "3B parameters", "writer"),
      entry("qwen2.5:3b", "Balanced writer (VE MO release default)",
            "Everyday answers with broad language coverage at low memory cost.", 4, 1.9, qwenLangs, "3B parameters",
            "writer"),
      entry("qwen2.5:7b", "Careful writer for larger computers",
            "Noticeably more careful synthesis and citation discipline. A stronger option when your machine has the "
            "memory.",
            8, 4.7, qwenLangs, "7B parameters", "writer"),
      entry("gemma2:9b", "Strong writer", "High answer quality for machines with plenty of memory.", 10, 5.4,
            "Best in English; good major-language coverage", "9B parameters", "writer"),
      entry("mistral:7b", "Alternative careful writer",
            "A different writing character for computers that can run a 7B model.", 8, 4.1,
            "Strong English and French, good European coverage", "7B parameters", "writer"),
      entry("smollm2:360m", "Tiny helper for weak machines",
            "The smallest useful helper. Routing only; never ask it to write.", 1, 0.4, "English-focused",
            "360M parameters", "helper"),
      entry("llama3.2:1b", "Small quick writer",
            "Short simple answers fast on any machine. Struggles with long careful synthesis.", 2, 1.3,
            "Best in English; basic European coverage", "1B parameters", "writer"),
      entry("gemma2:2b", "Light writer", "Surprisingly tidy short answers for its size.", 3, 1.6, "Best in English",
            "2B parameters", "writer"),
      entry("phi3.5:3.8b", "Light writer, strong logic", "Strong logic for its size; good on structured questions.", 4,
            2.2, "English-focused", "3.8B parameters", "writer"),
      entry("llama3.1:8b", "Strong all-round writer",
            "One of the most capable writers this side of about 10 GiB of memory.", 9, 4.7,
            "Best in English; solid major-language coverage", "8B parameters", "writer"),
      entry("aya-expanse:8b", "Multilingual specialist writer",
            "Built for language breadth — a good pick when your library is not in English.", 9, 5.1,
            "23 languages as first-class citizens", "8B parameters", "writer"),
      entry("deepseek-r1:7b", "Step-by-step problem-solving writer",
            "Works through complex tasks step by step. Slower, but strong on tricky comparisons.", 9, 4.7,
            "English and Chinese strongest", "7B parameters", "writer"),
      entry("mistral-nemo:12b", "Big careful writer", "Long, well-organized answers for machines with real memory.", 12,
            7.1, "Strong multilingual coverage", "12B parameters, long context", "writer"),
      entry("qwen2.5:14b", "Heavyweight writer",
            "Top local quality below workstation class. Needs a well-equipped machine.", 14, 9, qwenLangs,
            "14B parameters", "writer"),
      entry("qwen2.5:32b", "Workstation-class writer",
            "For big-memory machines only; the best local writing this catalog offers.", 24, 20, qwenLangs,
            "32B parameters", "writer"),
  };
}

// Used only while no response status has come in. Once the address has answered, refreshCatalog
// picks a text that says what was wrong with the answer.
const char* const kUnreachable = "could not reach the catalog — you may be offline; the built-in shelf keeps working";

// Both counts stay 0, so a failed refresh differs from a good one by its status and text alone.
CatalogRefresh failure(int status, std::string text) {
  CatalogRefresh r;
  r.Status = status;
  r.Text = std::move(text);
  return r;
}

}  // namespace

// The shelf is built on the first call, and the language makes that safe when several threads
// arrive at once. The reference stays valid until the program ends, so callers may make spans over
// it.
const std::vector<CatalogModel>& modelCatalog() {
  static const std::vector<CatalogModel> shelf = builtinShelf();
  return shelf;
}

// Tech and Role are not checked and may be empty. The name is trimmed for the test only: the entry
// keeps it as it came, and mergeCatalog compares it exactly. Both size bounds are open, so 0 and
// 512 fail while 0.4 passes.
bool validCatalogEntry(const CatalogModel& m) {
  if (core::TrimSpace(m.Name).empty()) return false;
  if (m.Purpose.empty() || m.Good.empty() || m.Languages.empty()) return false;
  // Written so that NaN fails both bounds.
  return m.RAMGB > 0 && m.RAMGB < 512 && m.DiskGB > 0 && m.DiskGB < 512;
}

// The index maps each name to its position in out, which makes a remote entry either a replacement
// or an addition. With the 18 built-in entries and 100 valid new names, the first 82 are appended
// and the other 18 dropped. A full list still accepts replacements, so the loop runs on to the
// end.
std::vector<CatalogModel> mergeCatalog(std::span<const CatalogModel> builtin, std::span<const CatalogModel> remote) {
  // A copy, because builtin may be a view of the shared static shelf, which has to stay unchanged.
  std::vector<CatalogModel> out(builtin.begin(), builtin.end());
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) index.emplace(out[i].Name, i);
  for (const auto& m : remote) {
    if (!validCatalogEntry(m)) continue;
    if (auto it = index.find(m.Name); it != index.end()) {
      // The whole entry is replaced, role and sizes included, but its place on the shelf stays.
      // When the remote list repeats a name, the last valid entry wins.
      out[it->second] = m;
    } else if (out.size() < maxCatalogEntries) {
      // The size is read before push_back, so it is the position the new entry is about to take.
      // Swapping the two lines would index one place too far.
      index.emplace(m.Name, out.size());
      out.push_back(m);
    }
  }
  return out;
}

// The cached file holds the list as it was fetched, invalid entries included, so the merge has to
// filter it again on each read.
std::vector<CatalogModel> cachedCatalog(const std::string& path, const persist::fileOps& ops) {
  const auto& builtin = modelCatalog();
  // An ops value without a readFile function falls back to the operating system's, so a caller may
  // leave that member unset.
  core::Result<std::string> raw = ops.readFile ? ops.readFile(path) : persist::osFileOps().readFile(path);
  if (!raw) return builtin;
  std::vector<CatalogModel> cached;
  // Unmarshal returns an error, so a true result means failure. Whatever was decoded before the
  // error is dropped with cached.
  if (core::json::Unmarshal(*raw, cached)) return builtin;
  return mergeCatalog(builtin, cached);
}

bool catalogAddressAllowed(std::string_view url) {
  auto u = net::URL::Parse(url);
  if (!u || u->Hostname().empty()) return false;
  if (u->Scheme == "https") return true;
  if (u->Scheme != "http") return false;
  // The host text is parsed and not looked up, so what a name resolves to has no influence on the
  // answer.
  auto ip = net::ParseAddr(u->Hostname());
  return ip && ip->IsLoopback();
}

// The steps run from cheapest to final: check the address, fetch, decode, count the valid entries,
// and only then write the cache. Keeping the write behind all the checks is what lets the earlier
// failures promise that nothing was changed.
CatalogRefresh refreshCatalog(const core::Context& ctx, std::string_view rawURL, const std::string& cachePath,
                              const CatalogRefreshOptions& options) {
  std::string url(core::TrimSpace(rawURL));
  if (url.empty()) return failure(400, "online shelf updates are turned off (no catalog address in Settings)");
  if (!catalogAddressAllowed(url)) return failure(400, "the catalog address must use https; nothing was changed");

  httpclient::Options o;
  o.Timeout = options.Timeout;
  // The client's default policy is called first because setting CheckRedirect takes its place, and
  // its own limits would otherwise be lost. The address rule then applies to every hop, not just
  // to the first address.
  o.CheckRedirect = [](const httpclient::RedirectRequest& next, std::span<const httpclient::RedirectRequest> via) {
    if (core::Error err = httpclient::DefaultRedirectPolicy(next, via)) return err;
    if (!catalogAddressAllowed(next.URL)) return core::NewError("redirect away from https refused");
    return core::Error{};
  };
  httpclient::Client client(o);
  httpclient::Request req;
  req.URL = url;
  // The body is streamed so that a failure before the answer (unreachable)
  // stays apart from one while reading it (a body too slow for the time-out
  // is an unreadable catalog); reading stops at the 1 MiB limit.
  const core::Error stop = core::NewError("catalog read stopped");
  // Stays 0 until OnResponse runs, which is how the code below tells an unreachable address from a
  // bad answer.
  int status = 0;
  std::string body;
  httpclient::StreamHandler handler;
  handler.OnResponse = [&](const httpclient::Response& resp) -> core::Error {
    status = resp.StatusCode;
    // An error or unfollowed redirect status ends the exchange here, so its body is never
    // collected.
    return status >= 300 ? stop : core::Error{};
  };
  handler.OnChunk = [&](std::string_view chunk) -> core::Error {
    // The subtraction cannot wrap, because body never grows past the limit. With 1,048,000 bytes
    // held and a chunk of 4,096, room is 576: that much is appended, the body stands at 1,048,576
    // and the read stops.
    size_t room = maxCatalogBytes - body.size();
    body.append(chunk.substr(0, room));
    return body.size() >= maxCatalogBytes ? stop : core::Error{};
  };
  auto resp = client.Stream(ctx, req, handler);
  if (status == 0) return failure(502, kUnreachable);
  // Tested before resp, because a status of 300 or more makes OnResponse return stop, and the
  // status says more than that error would.
  if (status >= 300) {
    return failure(502, "the catalog address answered with status " + std::to_string(status) +
                            "; the built-in shelf keeps working");
  }
  // An error equal to stop means the size limit ended the read, which is not a failure in itself.
  // The cut body goes on to the decoder, which accepts it if the first JSON value ends before the
  // cut.
  if (!resp && !resp.error().Is(stop)) return failure(502, "the catalog file was not readable; nothing was changed");
  // Only the first JSON value counts, as a streaming decoder reads it.
  std::vector<CatalogModel> fetched;
  core::json::Decoder dec(body);
  if (dec.Decode(fetched)) return failure(502, "the catalog file was not readable; nothing was changed");
  int64_t valid = 0;
  for (const auto& m : fetched) valid += validCatalogEntry(m) ? 1 : 0;
  // One valid entry is enough to go on; invalid ones beside it do not fail the refresh.
  if (valid == 0) return failure(502, "the catalog file had no usable entries; nothing was changed");
  // A save that did not take leaves the old shelf in place, so it must not
  // be answered as a success. A failure after the rename (the folder flush)
  // still shows the new list and counts as saved.
  if (core::Error err = persist::WriteJSON(cachePath, fetched, 0600, options.Ops); err && !persist::IsCommitted(err)) {
    return failure(500, "the catalog could not be saved; nothing was changed");
  }
  // NewEntries counts valid entries, including those that replace a built-in one. A fetched list
  // with one invalid entry, one named qwen2.5:7b and one under a new name gives NewEntries 2 and
  // ShelfSize 19.
  CatalogRefresh ok;
  ok.NewEntries = valid;
  ok.ShelfSize = static_cast<int64_t>(mergeCatalog(modelCatalog(), fetched).size());
  return ok;
}

core::json::Value catalogRows(std::span<const CatalogModel> shelf, std::span<const std::string> installedNames) {
  core::json::Value::Array rows;
  rows.reserve(shelf.size());
  for (const auto& m : shelf) {
    bool installed = false;
    for (const auto& n : installedNames) {
      // The 7 is the length of ":latest". Together the three tests accept only the entry's name
      // with exactly that ending: "bge-m3:latest" has 13 characters, 6 plus 7, and matches
      // "bge-m3", while "bge-m3-x:latest" is too long.
      if (n == m.Name || (n.size() == m.Name.size() + 7 && n.starts_with(m.Name) && n.ends_with(":latest"))) {
        installed = true;
        break;
      }
    }
    rows.push_back(core::json::Value::NewMap({{"name", m.Name},
                                              {"purpose", m.Purpose},
                                              {"good", m.Good},
                                              {"ram_gb", m.RAMGB},
                                              {"disk_gb", m.DiskGB},
                                              {"languages", m.Languages},
                                              {"tech", m.Tech},
                                              {"role", m.Role},
                                              {"installed", installed},
                                              {"fit", "unknown"}}));
  }
  return core::json::Value::NewArray(std::move(rows));
}

}  // namespace vemo::server
