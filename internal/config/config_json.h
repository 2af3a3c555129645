// The JSON binding of Config: the twenty keys in file order, for readers and
// writers of the same object outside this package (the settings routes).
// Kept apart from config.h so that users of the record alone do not compile
// the JSON templates. Immutable; safe from any thread.
#pragma once

#include <tuple>

#include "internal/config/config.h"
#include "internal/core/json.h"

template <>
struct vemo::core::json::Record<vemo::config::Config> {
  static constexpr std::string_view Name = "Config";
  static auto Fields() {
    using vemo::config::Config;
    return std::tuple{
        Field("listen_addr", &Config::ListenAddr),
        Field("ollama_url", &Config::OllamaURL),
        Field("qdrant_url", &Config::QdrantURL),
        Field("embed_model", &Config::EmbedModel),
        Field("gen_model", &Config::GenModel),
        Field("collection", &Config::Collection),
        Field("vector_dim", &Config::VectorDim),
        Field("chunk_tokens", &Config::ChunkTokens),
        Field("chunk_overlap", &Config::ChunkOverlap),
        Field("data_dir", &Config::DataDir),
        Field("policy_path", &Config::PolicyPath),
        Field("crawl_delay_ms", &Config::CrawlDelayMs),
        Field("crawl_max_pages", &Config::CrawlMaxPages),
        Field("plumbing_model", &Config::PlumbingModel),
        Field("gen_ctx", &Config::GenCtx),
        Field("gen_threads", &Config::GenThreads),
        Field("import_mode", &Config::ImportMode),
        Field("model_catalog_url", &Config::ModelCatalogURL),
        Field("import_pace_factor", &Config::ImportPaceFactor),
        Field("embed_threads", &Config::EmbedThreads),
    };
  }
};
