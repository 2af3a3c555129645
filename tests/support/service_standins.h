// The two service stand-ins that engine tests and benchmarks start together:
// Ollama with its default models at one embedding size, and Qdrant holding
// one collection of that size.
//
// A set-up helper for one thread; the stand-ins it returns are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "internal/core/error.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"

namespace vemo::testsupport {

struct ServiceStandIns {
  std::unique_ptr<demo::OllamaStandIn> ollama;
  std::unique_ptr<demo::QdrantStandIn> qdrant;
};

// Starts both on free loopback ports and creates the collection (cosine).
inline core::Result<ServiceStandIns> StartServiceStandIns(size_t dim, const std::string& collection = "vemo") {
  demo::OllamaStandIn::Options o;
  o.Installed = demo::OllamaStandIn::DefaultModels(static_cast<int64_t>(dim));
  auto ollama = demo::OllamaStandIn::Start(o);
  if (!ollama) return std::unexpected(ollama.error());
  auto qdrant = demo::QdrantStandIn::Start();
  if (!qdrant) return std::unexpected(qdrant.error());
  if (core::Error err = (*qdrant)->CreateCollection(collection, dim)) return std::unexpected(err);
  return ServiceStandIns{std::move(*ollama), std::move(*qdrant)};
}

}  // namespace vemo::testsupport
