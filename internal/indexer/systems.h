// The registry of knowledge systems (perspectives): each system's name and
// one-sentence description, kept in systems.json in the data folder, with an
// embedding of each definition held only in memory; nearest-system
// classification by cosine similarity, and the placeholder test that keeps
// template text a model echoes back out of names and descriptions.
//
// Thread-safe: one mutex guards the definitions and their vectors. It is
// held across the embedding of missing definitions and across the write of
// systems.json, and is never taken together with another lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/persist/persist.h"

namespace vemo::llm {
class Client;
}

namespace vemo::indexer {

// One knowledge system. JSON keys: name, description (vec is not written).
struct SystemDef {
  std::string Name;  // unique byte for byte within the registry
  std::string Description;
  // Embedding of Name + ": " + Description; empty until computed.
  std::vector<float> vec;
};

class Systems {
 public:
  Systems(const Systems&) = delete;
  Systems& operator=(const Systems&) = delete;

  // A copy of the definitions, in the order they were added.
  std::vector<SystemDef> List() const;

  // Adds a system: both texts trimmed; a placeholder name adds nothing, a
  // placeholder description becomes empty; an existing name (byte for
  // byte) changes nothing. systems.json is rewritten; a failed write is
  // ignored (the system then lives in memory only).
  void Add(std::string_view name, std::string_view description);

  // The nearest system by cosine similarity, after embedding the
  // definitions that still lack a vector (a failed embedding leaves that
  // one out). The first of equal scores wins; an empty name and 0 when no
  // definition has a vector.
  std::pair<std::string, double> Classify(const core::Context& ctx, const std::vector<float>& vec);

  struct CachedMatch {
    std::string name;
    double score = 0;
    bool ok = false;
  };
  // The same scan with vectors already computed only; ok is false when any
  // definition lacks one. Never embeds.
  CachedMatch CachedMatchOf(const std::vector<float>& vec) const;

  // The file operations systems.json is written through (tests).
  void SetFileOps(persist::fileOps ops);

 private:
  friend std::shared_ptr<Systems> LoadSystems(const std::string& dataDir, std::shared_ptr<llm::Client> llm);
  Systems() = default;
  void ensureVecsLocked(const core::Context& ctx);
  std::pair<std::string, double> scanLocked(const std::vector<float>& vec) const;
  void saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  std::shared_ptr<llm::Client> llm_;
  std::vector<SystemDef> defs_;
  persist::fileOps ops_ = persist::osFileOps();
};

// Reads dataDir/systems.json. Never fails: an unreadable file or one that is
// not valid JSON gives an empty registry; a file with a wrong type in it
// gives whatever could be decoded.
std::shared_ptr<Systems> LoadSystems(const std::string& dataDir, std::shared_ptr<llm::Client> llm);

// Cosine similarity summed in double precision; 0 for different or zero
// lengths and for an all-zero vector.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// True for a blank value, one containing "<...>" or "{{...}}", or one whose
// lower-cased form is a template word ("name", "your answer here", "n/a", ...).
bool templatePlaceholder(std::string_view value);

}  // namespace vemo::indexer
