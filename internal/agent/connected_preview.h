// The records of what a Connected AI answer would send, shown to the person
// before anything leaves the computer: OutboundPassage, one bounded passage
// without its web address, and ConnectedPreview, the whole outbound request.
// Their JSON forms are in answer_json.h.
//
// Plain data: copy freely, share read-only between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vemo::agent {

// JSON: {"n","title","section","text","basis"}.
struct OutboundPassage {
  int64_t N = 0;        // the citation number, 1 to 8
  std::string Title;    // at most 512 bytes
  std::string Section;  // at most 512 bytes
  std::string Text;     // at most 6,144 bytes
  std::string Basis;    // at most 512 bytes
  friend bool operator==(const OutboundPassage&, const OutboundPassage&) = default;
};

// JSON: {"provider","model","evidence_mode","question","passages",
// "request_count","payload_bytes","approval_token" (left out when empty)}.
struct ConnectedPreview {
  std::string Provider;  // the request's provider name, "Connected AI" when empty
  std::string Model;
  std::string EvidenceMode;  // normal form: "strict", "guided" or "open"
  std::string Question;
  std::vector<OutboundPassage> Passages;  // empty for a general answer; written as []
  int64_t RequestCount = 1;
  int64_t PayloadBytes = 0;   // question plus every passage's title, section, text and basis
  std::string ApprovalToken;  // filled by the chat route when it issues an approval
  friend bool operator==(const ConnectedPreview&, const ConnectedPreview&) = default;
};

}  // namespace vemo::agent
