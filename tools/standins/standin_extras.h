// What the stand-ins do as local services beyond the test stand-ins: the
// Qdrant stand-in keeps its collections in its storage folder across runs,
// and the Ollama stand-in answers a writer prompt of numbered passages with
// a cited sentence of the first passage (and judges retrieval by shared
// words), so simulated answers cite and pass the citation check.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "tests/support/ollama_standin.h"
#include "tests/support/qdrant_standin.h"

namespace vemo::standins {

// Loads every collection saved under storage by persistQdrantStorage into q
// (over its own snapshot-recover route, with apiKey when q requires one). A
// missing folder holds nothing.
core::Error restoreQdrantStorage(testsupport::QdrantStandIn& q, const std::string& storage,
                                 const std::string& apiKey = "");

// Saves every collection of q as one snapshot file under storage, each
// replaced atomically (written whole and flushed, then renamed), and removes
// the files of collections q no longer holds.
core::Error persistQdrantStorage(const testsupport::QdrantStandIn& q, const std::string& storage,
                                 const std::string& apiKey = "");

// The answer to a writer prompt ("Passages:" with "[1] (…) text" entries,
// ending "Answer:"): the first sentence of passage [1] with " [1]" before
// its closing mark.
// The retrieval judge ("Question: …", the passages, "Can these passages
// answer the question?") finds them sufficient when one passage shares two
// words of four letters or more with the question. Any other call gets the
// stand-in's default answer.
testsupport::OllamaStandIn::GenerateReply citingWriterAnswer(const testsupport::OllamaStandIn::GenerateCall& call);

}  // namespace vemo::standins
