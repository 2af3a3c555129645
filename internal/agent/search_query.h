// The search normal form of a text: NFC, every letter and number lower-cased,
// every other character a separator, the words joined by single spaces
// ("What's new, Doc?" → "what s new doc"). Two texts with equal normal forms
// count as the same query or sentence wherever the answer engine compares
// wording.
//
// Pure function over the process-wide Unicode tables: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vemo::agent {

// Never fails; invalid UTF-8 reads as U+FFFD, which is a separator.
std::string normalizeSearchQuery(std::string_view text);

}  // namespace vemo::agent
