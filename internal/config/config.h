// The configuration record and its file config.json: defaults, a forgiving
// reader (any fault gives the defaults), a writer that replaces the file by
// rename, and the validation rules every start and settings change applies.
// Config is a plain value, copied and never shared by reference; the
// package keeps no state and takes no lock, so every function is safe from
// any thread (callers serialise their own writes to one path).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/persist/persist.h"

namespace vemo::config {

// The twenty settings, in the key order of the file Save writes.
struct Config {
  std::string ListenAddr;       // listen_addr: host:port of the web server, loopback only
  std::string OllamaURL;        // ollama_url: origin of the model server
  std::string QdrantURL;        // qdrant_url: origin of the vector database
  std::string EmbedModel;       // embed_model: the embedding model
  std::string GenModel;         // gen_model: the answer-writing model
  std::string Collection;       // collection: the one vector-store collection
  int64_t VectorDim = 0;        // vector_dim: length of every stored vector
  int64_t ChunkTokens = 0;      // chunk_tokens: target passage size in tokens
  int64_t ChunkOverlap = 0;     // chunk_overlap: overlap of neighbouring passages
  std::string DataDir;          // data_dir: folder of the state files
  std::string PolicyPath;       // policy_path: the rulebook file
  int64_t CrawlDelayMs = 0;     // crawl_delay_ms: pause between page fetches
  int64_t CrawlMaxPages = 0;    // crawl_max_pages: most pages of one website import
  std::string PlumbingModel;    // plumbing_model: helper model; empty = the writer
  int64_t GenCtx = 0;           // gen_ctx: context window sent; 0 sends none
  int64_t GenThreads = 0;       // gen_threads: threads sent; 0 sends none
  std::string ImportMode;       // import_mode: "", "auto", "full" or "fast"
  std::string ModelCatalogURL;  // model_catalog_url: catalog of installable models
  double ImportPaceFactor = 0;  // import_pace_factor: rest between embedding batches
  int64_t EmbedThreads = 0;     // embed_threads: threads sent; 0 sends none

  friend bool operator==(const Config&, const Config&) = default;
};

// The largest accepted import_pace_factor.
inline constexpr int64_t MaxImportPaceFactor = 10;

// The public catalog of installable models that the default points at.
inline constexpr std::string_view DefaultModelCatalogURL = "https://models.ve-mo.app/models.json";

// The record of defaults.
Config Default();

// The configuration in the file at path over the defaults. Never fails: an
// unreadable file gives the defaults silently; a file that does not decode
// as Go decodes it (not JSON, not an object, a wrong type, trailing text)
// gives pure defaults and one warning line on standard error. The file is
// never changed.
Config Load(const std::string& path);

// Writes cfg as config.json at path: all twenty keys, two-space indent, no
// final newline, written to path + ".tmp" (mode 0644), flushed, then renamed
// over path, so a crash leaves the old or the new file. No folder is
// created; on failure the ".tmp" file is left where it is. Errors come
// unchanged from encoding, writing, flushing or renaming.
core::Error Save(const std::string& path, const Config& cfg);

// The first rule cfg breaks, or success. The texts name the JSON key.
core::Error Validate(const Config& cfg);

// ---------------------------------------------------------------------------
// Internal parts, exposed for tests.

// Load with the warning line handed to warn instead of standard error.
Config load(const std::string& path, const std::function<void(std::string_view)>& warn);

// Save through ops (its createTrunc and rename).
core::Error save(const std::string& path, const Config& cfg, const persist::fileOps& ops);

// listen_addr: host:port with a numeric port 1-65535 and a loopback host
// (localhost in any ASCII letter case, 127.0.0.0/8, ::1, mapped forms).
core::Error validateLoopbackListenAddr(std::string_view addr);
// A service origin: http or https, loopback host, port 1-65535, nothing
// else. Its messages follow the JSON key and a blank in Validate.
core::Error validateLoopbackServiceURL(std::string_view rawURL);
// "localhost" in any ASCII letter case, or an IP literal in 127.0.0.0/8,
// ::1 or an IPv4-mapped form of either.
bool isLoopbackHost(std::string_view host);
// A port of decimal digits only, from 1 to 65535.
bool validPort(std::string_view port);
// About ten words for every thirteen tokens, without overflow; 0 for
// tokens <= 0.
int64_t approximateChunkWords(int64_t tokens);

}  // namespace vemo::config
