/*
 * Builds the default settings, reads them from a JSON file, writes them back through a temporary
 * file, and checks a record against the rules. Load and Save are thin wrappers that supply
 * standard error and the operating system's file operations to load and save, which hold the
 * logic. Reading and writing do not call Validate, so a record that decodes can still break a rule
 * until a caller checks it. Validate stops at the first broken rule and builds on the host, port
 * and URL checks above it.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "internal/config/config_json.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/net/hostport.h"
#include "internal/net/netip.h"
#include "internal/net/url.h"
#include "internal/platform/file.h"

namespace vemo::config {

// "localhost" in any ASCII letter case, or an IP literal (no zone) in
// 127.0.0.0/8, ::1 or an IPv4-mapped form of either. Host names are ASCII,
// so Unicode case folding (which maps U+017F to "s") is not applied.
bool isLoopbackHost(std::string_view host) {
  if (core::EqualFoldASCII(host, "localhost")) return true;
  std::optional<net::Addr> ip = net::ParseIP(host);
  // Text that is not an IP literal gives no address and so false; other host names are not
  // resolved here, even if they would lead to this computer.
  return ip && ip->IsLoopback();
}

// A port of decimal digits only, from 1 to 65535.
bool validPort(std::string_view port) {
  // The five-digit limit keeps n at 99999 or less, so the sum below cannot overflow an int.
  // Leading zeros pass: "00080" counts as 80.
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

namespace {

bool emptyAfterTrim(const std::string& s) { return core::TrimSpace(s).empty(); }

}  // namespace

Config Default() {
  Config c;
  c.ListenAddr = "127.0.0.1:8080";
  c.OllamaURL = "http://127.0.0.1:11434";
  c.QdrantURL = "http://127.0.0.1:6333";
  c.EmbedModel = "bge-m3";
  c.GenModel = "qwen2.5:3b";
  c.Collection = "vemo";
  c.VectorDim = 1024;
  c.ChunkTokens = 500;
  c.ChunkOverlap = 75;
  c.DataDir = "data";
  c.PolicyPath = "policy.json";
  c.CrawlDelayMs = 500;
  c.CrawlMaxPages = 500;
  c.PlumbingModel = "";
  c.GenCtx = 8192;
  c.GenThreads = 0;
  c.ImportMode = "auto";
  c.ModelCatalogURL = std::string(DefaultModelCatalogURL);
  c.ImportPaceFactor = 0;
  c.EmbedThreads = 0;
  return c;
}

Config load(const std::string& path, const std::function<void(std::string_view)>& warn) {
  auto data = platform::ReadFile(path);
  if (!data) return Default();
  // Decoding starts from the defaults, so a key absent from the file keeps its default value.
  Config cfg = Default();
  if (core::Error err = core::json::Unmarshal(*data, cfg)) {
    warn(fmt::format("WARNING: {} is corrupt ({}) \u2014 running on defaults; fix or delete the file\n", path,
                     err.message()));
    // A fresh record, not cfg, because decoding may have filled some fields before it failed.
    return Default();
  }
  return cfg;
}

Config Load(const std::string& path) {
  return load(path, [](std::string_view line) {
    // Written by length, since a string_view need not end in a zero byte.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

core::Error save(const std::string& path, const Config& cfg, const persist::fileOps& ops) {
  auto data = core::json::MarshalIndent(cfg, "", "  ");
  if (!data) return data.error();
  // The temporary file sits beside the target, so the rename stays within one folder. Each early
  // return below happens before the rename and leaves the file at path as it was.
  const std::string tmp = path + ".tmp";
  auto f = ops.createTrunc(tmp, 0600);
  if (!f) return f.error();
  if (core::Error err = (*f)->Write(*data)) {
    (void)(*f)->Close();
    return err;
  }
  // Without this flush a crash after the rename can leave config.json
  // empty, which Load would silently read as the defaults.
  if (core::Error err = (*f)->Sync()) {
    (void)(*f)->Close();
    return err;
  }
  // Close can still report a failed write, so its result is checked before the old file is
  // replaced.
  if (core::Error err = (*f)->Close()) return err;
  return ops.rename(tmp, path);
}

core::Error Save(const std::string& path, const Config& cfg) { return save(path, cfg, persist::osFileOps()); }

int64_t approximateChunkWords(int64_t tokens) {
  if (tokens <= 0) return 0;
  // Splitting off whole groups of 13 avoids multiplying a huge token count by ten, yet gives the
  // same rounded-down result. For 500 tokens: 38 groups give 380, the remaining 6 give 60 / 13 =
  // 4, so 384 words.
  return (tokens / 13) * 10 + ((tokens % 13) * 10) / 13;
}

core::Error validateLoopbackListenAddr(std::string_view addr) {
  auto hp = net::SplitHostPort(core::TrimSpace(addr));
  if (!hp) return core::Errorf("listen_addr must be a host:port address: {}", hp.error());
  if (!validPort(hp->port)) return core::NewError("listen_addr must use a numeric port from 1 to 65535");
  if (!isLoopbackHost(hp->host)) {
    return core::NewError("listen_addr must stay on this computer (127.0.0.1, ::1, or localhost)");
  }
  return {};
}

core::Error validateLoopbackServiceURL(std::string_view rawURL) {
  // Unlike the listen address, which is trimmed before parsing, a service URL with outer blanks is
  // refused.
  if (rawURL != core::TrimSpace(rawURL)) return core::NewError("must not contain leading or trailing whitespace");
  auto u = net::URL::Parse(rawURL);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Hostname().empty()) {
    return core::NewError("must be a complete local http:// or https:// address");
  }
  if (u->User) return core::NewError("must not contain a username or password");
  // A bare "#" leaves an empty fragment, yet every request path appended to
  // the origin would land in it, so any '#' is refused.
  if (!u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() || rawURL.find('#') != std::string_view::npos) {
    return core::NewError("must not contain a query or fragment");
  }
  if (!u->Path.empty() || !u->RawPath.empty() || !u->Opaque.empty()) {
    return core::NewError("must be a service origin without a path");
  }
  if (!isLoopbackHost(u->Hostname())) return core::NewError("host must be 127.0.0.1, ::1, or localhost");
  // The port must be written out: with none given the text is empty and validPort refuses it,
  // whatever the scheme.
  if (!validPort(u->Port())) return core::NewError("port must be a number from 1 to 65535");
  return {};
}

core::Error Validate(const Config& cfg) {
  // The helper model, import mode and catalog address are not listed, so they may be empty.
  const std::pair<const char*, const std::string*> texts[] = {
      {"listen_addr", &cfg.ListenAddr}, {"ollama_url", &cfg.OllamaURL},   {"qdrant_url", &cfg.QdrantURL},
      {"embed_model", &cfg.EmbedModel}, {"gen_model", &cfg.GenModel},     {"collection", &cfg.Collection},
      {"data_dir", &cfg.DataDir},       {"policy_path", &cfg.PolicyPath},
  };
  for (const auto& [key, value] : texts) {
    if (emptyAfterTrim(*value)) return core::NewError(fmt::format("{} must not be empty", key));
  }
  if (core::Error err = validateLoopbackListenAddr(cfg.ListenAddr)) return err;
  // The URL check does not know which setting it was given, so the key is put in front here; the
  // listen address messages already carry theirs.
  if (core::Error err = validateLoopbackServiceURL(cfg.OllamaURL)) return core::Errorf("ollama_url {}", err);
  if (core::Error err = validateLoopbackServiceURL(cfg.QdrantURL)) return core::Errorf("qdrant_url {}", err);
  if (cfg.VectorDim <= 0) return core::NewError("vector_dim must be positive");
  if (cfg.ChunkTokens <= 0) return core::NewError("chunk_tokens must be positive");
  const std::pair<const char*, int64_t> counts[] = {
      {"chunk_overlap", cfg.ChunkOverlap},    {"crawl_delay_ms", cfg.CrawlDelayMs},
      {"crawl_max_pages", cfg.CrawlMaxPages}, {"gen_ctx", cfg.GenCtx},
      {"gen_threads", cfg.GenThreads},        {"embed_threads", cfg.EmbedThreads},
  };
  for (const auto& [key, value] : counts) {
    // Zero passes for all of these.
    if (value < 0) return core::NewError(fmt::format("{} must not be negative", key));
  }
  // Written so that NaN fails too.
  if (!(cfg.ImportPaceFactor >= 0 && cfg.ImportPaceFactor <= static_cast<double>(MaxImportPaceFactor))) {
    return core::NewError(fmt::format("import_pace_factor must be a number from 0 to {}", MaxImportPaceFactor));
  }
  // The overlap is compared in words, with a width of at least 50. With 10 chunk tokens (7 words)
  // the width is still 50, so an overlap of 64 tokens (49 words) passes and 65 (50 words) fails.
  // The defaults compare 57 with 384.
  const int64_t width = std::max<int64_t>(50, approximateChunkWords(cfg.ChunkTokens));
  if (approximateChunkWords(cfg.ChunkOverlap) >= width) {
    return core::NewError("chunk_overlap must be smaller than the effective chunk width");
  }
  const std::string& m = cfg.ImportMode;
  if (!m.empty() && m != "auto" && m != "full" && m != "fast") {
    return core::NewError("import_mode must be \"auto\", \"full\" or \"fast\"");
  }
  return {};
}

}  // namespace vemo::config
