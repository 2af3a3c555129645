// Records shared by the core::json tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/json.h"

namespace vemo::core::json::testing {

// Both members start non-zero, so a decode that leaves one untouched can be told from one that
// stored an empty string or 0.
struct LLM {
  std::string Model = "m";
  int64_t Ctx = 4096;
  friend bool operator==(const LLM&, const LLM&) = default;
};

// The defaulted comparison goes member by member, so one == can check a whole decoded value, and
// LLM, Value and RawMessage each need an == of their own. A NaN in Temperature or Scale would make
// a Config unequal to itself.
struct Config {
  std::string GenModel = "llama";
  int64_t VectorDim = 768;
  int ChunkTokens = 512;
  uint64_t MaxBytes = 0;
  double Temperature = 0.5;
  float Scale = 1;
  bool Debug = false;
  std::string System;
  std::string Key;
  std::vector<std::string> Tags{"x", "y"};
  std::map<std::string, std::string> Labels{{"a", "1"}};
  std::optional<int64_t> Limit;
  // Has three states: unset, set but empty, and set with elements.
  std::optional<std::vector<std::string>> Paths;
  LLM Llm;
  Value Extra;
  RawMessage Raw;
  friend bool operator==(const Config&, const Config&) = default;
};

// omitempty on every kind of member.
struct Sparse {
  std::string S;
  int64_t I = 0;
  double F = 0;
  bool B = false;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<int> P;
  std::optional<std::vector<int>> NV;
  Value Any;
  RawMessage Raw;
  // A fresh Sparse is not zero throughout: this member starts with Model "m" and Ctx 4096 from
  // LLM's own initializers.
  LLM Rec;
};

}  // namespace vemo::core::json::testing

// Placed after the testing namespace closes, because a specialization must be declared in a
// namespace that encloses Record. It has to be seen before any code that would instantiate Record
// for this type.
template <>
struct vemo::core::json::Record<vemo::core::json::testing::LLM> {
  using T = vemo::core::json::testing::LLM;
  static constexpr std::string_view Name = "LLM";
  static auto Fields() { return std::tuple{Field("model", &T::Model), Field("ctx", &T::Ctx)}; }
};

template <>
struct vemo::core::json::Record<vemo::core::json::testing::Config> {
  using T = vemo::core::json::testing::Config;
  static constexpr std::string_view Name = "Config";
  // Nothing but this list ties a key to a member, so a member added to Config needs an entry here
  // as well.
  static auto Fields() {
    return std::tuple{
        Field("gen_model", &T::GenModel),
        Field("vector_dim", &T::VectorDim),
        Field("chunk_tokens", &T::ChunkTokens),
        Field("max_bytes", &T::MaxBytes),
        Field("temperature", &T::Temperature),
        Field("scale", &T::Scale),
        Field("debug", &T::Debug),
        Field("system", &T::System),
        Field("key", &T::Key),
        Field("tags", &T::Tags),
        Field("labels", &T::Labels),
        Field("limit", &T::Limit),
        Field("paths", &T::Paths),
        Field("llm", &T::Llm),
        Field("extra", &T::Extra),
        Field("raw", &T::Raw),
    };
  }
};

template <>
struct vemo::core::json::Record<vemo::core::json::testing::Sparse> {
  using T = vemo::core::json::testing::Sparse;
  static constexpr std::string_view Name = "Sparse";
  static auto Fields() {
    return std::tuple{
        Field("s", &T::S, OmitEmpty),     Field("i", &T::I, OmitEmpty),     Field("f", &T::F, OmitEmpty),
        Field("b", &T::B, OmitEmpty),     Field("v", &T::V, OmitEmpty),     Field("m", &T::M, OmitEmpty),
        Field("p", &T::P, OmitEmpty),     Field("nv", &T::NV, OmitEmpty),   Field("any", &T::Any, OmitEmpty),
        Field("raw", &T::Raw, OmitEmpty), Field("rec", &T::Rec, OmitEmpty),
    };
  }
};
