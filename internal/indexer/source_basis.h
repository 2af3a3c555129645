// The basis label of a stored point: what kind of material a passage shown
// to the person is ("Original source", an AI summary, or an approved working
// note with its origin, category and owner-validation band), read from the
// point payload. Shared by the answer engine's source lists and the
// working-knowledge layer.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/json_value.h"
#include "internal/store/point.h"

namespace vemo::indexer {

inline constexpr std::string_view BasisOriginalSource = "Original source";
inline constexpr std::string_view BasisDocSummary = "AI summary of your sources (derived)";
inline constexpr std::string_view BasisWorkingKnowledge = "Approved working knowledge";
inline constexpr std::string_view BasisLocalModelKnowledge = "Human-approved local-model knowledge";
inline constexpr std::string_view BasisConnectedKnowledge = "Human-approved Connected AI knowledge";

// The label of a point with this payload; never empty. Level "doc_summary"
// and "pattern" have their own labels, every other level (or none) is an
// original source. A working note's label names its origin, then " · " and
// its trimmed "category" when set, then " · " and the band of a positive
// "owner_confidence".
std::string sourceBasis(const store::PayloadMap& payload);

// "owner validation 0-20%" for 20, "…20-40%" for 40, "…40-60%" for 60,
// "…60-80%" for 80, "owner verified" for 100, else "owner validation N%".
std::string ownerValidationBasis(int64_t confidence);

// A payload number as an integer: integers as they are (an unsigned one
// above the signed range gives the largest int64), floating-point numbers
// truncated toward zero and clamped to the int64 range (NaN gives 0).
// Text, flags, lists, objects and null give 0, whatever the text says.
int64_t payloadInt(const core::json::Value& value);

}  // namespace vemo::indexer
