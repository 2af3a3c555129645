// What a Connected AI answer would send, bounded: at most 8 passages with
// short titles, sections and basis labels, texts of at most 6,144 bytes and
// 49,152 bytes of passage fields in all; the preview built from them, the
// permission reply that carries it to the page, and authorizeConnected, the
// pipeline's step that obtains the approval of exactly that preview or ends
// the run with the permission reply. A passage's web address never reaches
// the preview.
//
// Pure functions, plus authorizeConnected, which calls the request's
// approval callback under the run state's lock: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/answer.h"
#include "internal/agent/connected_preview.h"
#include "internal/agent/source.h"
#include "internal/core/context.h"

namespace vemo::agent {

inline constexpr size_t maxConnectedPassages = 8;
inline constexpr int64_t maxConnectedPassageBytes = 6144;
inline constexpr int64_t maxConnectedPassageTotal = 49152;
inline constexpr int64_t maxConnectedFieldBytes = 512;  // title, section and basis each

// text cut to at most maxBytes bytes: unchanged when it fits; "", ".", ".."
// or "..." for maxBytes below 4; otherwise cut at a character boundary to
// maxBytes − 3 bytes, trimmed, with "..." appended.
std::string truncateConnectedText(std::string_view text, int64_t maxBytes);

// The first 8 sources with their fields cut to the bounds and the texts to
// what remains of the total, renumbered from 1; a source for which nothing
// remains and all later ones are left out.
std::vector<Source> boundConnectedSources(const std::vector<Source>& sources);

// Bytes of the question plus each passage's title, section, text and basis.
int64_t ConnectedPreviewBytes(std::string_view question, const std::vector<OutboundPassage>& passages);

// The reply that shows the preview of these sources for approval
// ("connected_ready").
Reply connectedPermissionReply(std::vector<std::string> trace, std::string evidenceMode, std::string_view question,
                               std::vector<Source> sources, const AnswerOptions& opts);

// Asks for approval of exactly this preview: through the run state when the
// run has one (refused once stopped or when ctx ended, the callback never
// called then), else directly unless ctx ended. Approved: sets
// opts.ConnectedApproved and returns nullopt. No callback or refused: the
// permission reply.
std::optional<Reply> authorizeConnected(const core::Context& ctx, AnswerOptions& opts, std::vector<std::string> trace,
                                        std::string evidenceMode, std::string_view question,
                                        std::vector<Source> sources);

}  // namespace vemo::agent
