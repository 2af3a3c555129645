// Hit fixtures for the support-analysis tests: payload maps with doc_id,
// text, title, system and section_path.
#pragma once

#include <string>

#include "internal/store/point.h"

namespace vemo::retrieval::testing {

struct HitFields {
  double score = 1;
  std::string doc = {};
  std::string text = {};
  std::string title = {};
  std::string system = {};
  std::string section = {};
};

inline store::Hit makeHit(const HitFields& s) {
  store::Hit hit;
  hit.Score = s.score;
  if (!s.doc.empty()) hit.Payload["doc_id"] = s.doc;
  hit.Payload["text"] = s.text;
  if (!s.title.empty()) hit.Payload["title"] = s.title;
  if (!s.system.empty()) hit.Payload["system"] = s.system;
  if (!s.section.empty()) hit.Payload["section_path"] = s.section;
  return hit;
}

}  // namespace vemo::retrieval::testing
