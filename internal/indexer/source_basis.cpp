/*
 * Derives a point's basis label by looking at its level first and reading further fields only for
 * working notes. A missing key or a value of another kind counts as empty text or zero, so a
 * sparse payload still yields a label. Nothing is kept between calls.
 */
#include "internal/indexer/source_basis.h"

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"

namespace vemo::indexer {
namespace {

// The payload value at key when it is text, else the empty text.
std::string_view payloadText(const store::PayloadMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

}  // namespace

std::string ownerValidationBasis(int64_t confidence) {
  // Only the five exact band ends have a name of their own; 50 falls to the default and reads
  // "owner validation 50%".
  switch (confidence) {
    case 20:
      return "owner validation 0-20%";
    case 40:
      return "owner validation 20-40%";
    case 60:
      return "owner validation 40-60%";
    case 80:
      return "owner validation 60-80%";
    case 100:
      return "owner verified";
    default:
      return fmt::format("owner validation {}%", confidence);
  }
}

int64_t payloadInt(const core::json::Value& value) {
  // Value::Int64 reads every number form this way; other kinds give 0.
  return value.IsNumber() ? value.Int64() : 0;
}

// A pattern with origin "local_model", category " Billing " and confidence 80 gives
// "Human-approved local-model knowledge · Billing · owner validation 60-80%"; a confidence of zero
// or below adds no band.
std::string sourceBasis(const store::PayloadMap& payload) {
  std::string_view level = payloadText(payload, payload::Level);
  if (level == LevelDocSummary) return std::string(BasisDocSummary);
  if (level != LevelPattern) return std::string(BasisOriginalSource);

  std::string_view origin = payloadText(payload, payload::Origin);
  std::string label(origin == "local_model"       ? BasisLocalModelKnowledge
                    : origin == "connected_model" ? BasisConnectedKnowledge
                                                  : BasisWorkingKnowledge);
  std::string_view category = core::TrimSpace(payloadText(payload, payload::Category));
  if (!category.empty()) {
    label += " \u00B7 ";
    label += category;
  }
  auto confidence = payload.find(std::string(payload::OwnerConfidence));
  int64_t band = confidence == payload.end() ? 0 : payloadInt(confidence->second);
  if (band > 0) {
    label += " \u00B7 ";
    label += ownerValidationBasis(band);
  }
  return label;
}

}  // namespace vemo::indexer
