// The citation check and the exact-sentence repair on arbitrary bytes: they
// must not crash, every unit and sentence offset must lie on a character
// boundary inside the text, units come in order without overlap or line
// feeds, sentence spans cover the text, and no marker in the checked text
// names an unavailable passage.
//
// Input: one byte picks the evidence mode, one byte where the draft ends;
// the draft, then the text of passage 1.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/citation_integrity.h"
#include "internal/agent/citation_units.h"
#include "internal/agent/source.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"

namespace {

using namespace vemo::agent;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<bool> boundaries(std::string_view text) {
  std::vector<bool> at(text.size() + 1, false);
  vemo::core::ForEachRune(text, [&](char32_t, size_t offset, size_t) { at[offset] = true; });
  at[text.size()] = true;
  return at;
}

void checkUnits(std::string_view text, const citationNumberSet& available, std::string_view mode) {
  const std::vector<bool> boundary = boundaries(text);
  size_t last = 0;
  for (const citationCoverageUnit& u : citationCoverageUnits(text, &available, mode)) {
    check(u.start >= last && u.start < u.end && u.end <= text.size());
    check(boundary[u.start] && boundary[u.end]);
    std::string_view unit = text.substr(u.start, u.end - u.start);
    check(unit.find('\n') == std::string_view::npos);
    check(vemo::core::TrimSpace(unit) == unit);
    last = u.end;
  }
  size_t at = 0;
  for (citationSpan s : citationSentenceSpans(text)) {
    check(s.start == at && s.end > s.start && boundary[s.end]);
    at = s.end;
  }
  check(at == text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const modes[] = {"strict", "guided", "open", ""};
  std::string_view mode = modes[data[0] % 4];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t cut = rest.size() * data[1] / 255;
  std::string_view draft = rest.substr(0, cut);
  std::string_view passage = rest.substr(cut);

  std::vector<Source> sources(3);
  sources[0].N = 1, sources[0].Text = std::string(passage);
  sources[1].N = 2, sources[1].Text = "two";
  sources[2].N = 3, sources[2].Text = " ";
  citationNumberSet available = {"2"};
  if (!vemo::core::TrimSpace(passage).empty()) available.insert("1");

  checkUnits(draft, available, mode);
  CitationResult r = enforceCitationIntegrityDetail(draft, sources, mode);
  for (auto m = findCitationMarker(r.Text, 0); m; m = findCitationMarker(r.Text, m->end)) {
    check(available.contains(m->number));
  }
  check(r.Kept >= 0 && r.Dropped >= 0 && r.Marked >= 0);

  repairedCitations repaired = repairExactSentenceCitations(draft, sources);
  check(repaired.repaired >= 0 && repaired.text.size() >= draft.size());
  checkUnits(repaired.text, available, mode);
  return 0;
}
