// The wiki-link rendering of one stretch of prose written with RE2 and the
// link pattern itself, as the reference the hand-written scanner is
// compared with (unit test and fuzz target). Valid UTF-8 input only.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "internal/sources/obsidian_note.h"

namespace vemo::sources::reference {

inline std::string regexRenderLinksInProse(std::string_view prose) {
  static const RE2 link(R"((!?)\[\[([^\]\r\n]+)\]\])");
  std::string out;
  re2::StringPiece input(prose.data(), prose.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos <= prose.size() && link.Match(input, pos, prose.size(), RE2::UNANCHORED, groups, 3)) {
    size_t start = static_cast<size_t>(groups[0].data() - prose.data());
    out.append(prose.substr(pos, start - pos));
    out += renderObsidianWikiTarget(std::string_view(groups[2].data(), groups[2].size()), !groups[1].empty());
    pos = start + groups[0].size();
  }
  if (pos < prose.size()) out.append(prose.substr(pos));
  return out;
}

}  // namespace vemo::sources::reference
