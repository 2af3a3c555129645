/*
 * Limits what a connected request may carry and gates it behind approval. boundConnectedSources
 * shortens and renumbers sources with truncateConnectedText, connectedPermissionReply turns
 * sources into a preview with its byte count, and authorizeConnected offers that preview to the
 * approval callback. The permission reply does no cutting of its own, so the size limits hold only
 * for sources that were bounded beforehand.
 */
#include "internal/agent/connected_bounds.h"

#include <algorithm>

#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/learning/policy.h"

namespace vemo::agent {

std::string truncateConnectedText(std::string_view text, int64_t maxBytes) {
  // Catches zero and negative limits before the casts to size_t below, where a negative value
  // would become huge.
  if (maxBytes < 1) return "";
  if (static_cast<int64_t>(text.size()) <= maxBytes) return std::string(text);
  if (maxBytes <= 3) return std::string("...").substr(0, static_cast<size_t>(maxBytes));
  // The result can be shorter than the limit. With maxBytes 9, "hello world" is cut to "hello ",
  // trimmed, and becomes "hello..." at 8 bytes.
  std::string out(core::TrimSpace(core::TruncateAtRuneBoundary(text, static_cast<size_t>(maxBytes - 3))));
  out += "...";
  return out;
}

std::vector<Source> boundConnectedSources(const std::vector<Source>& sources) {
  std::vector<Source> out;
  int64_t used = 0;
  const size_t n = std::min(sources.size(), maxConnectedPassages);
  for (size_t i = 0; i < n; ++i) {
    Source s = sources[i];
    s.Title = truncateConnectedText(s.Title, maxConnectedFieldBytes);
    s.Section = truncateConnectedText(s.Section, maxConnectedFieldBytes);
    s.Basis = truncateConnectedText(s.Basis, maxConnectedFieldBytes);
    const int64_t fields = static_cast<int64_t>(s.Title.size() + s.Section.size() + s.Basis.size());
    // Labels are charged before the text, so the text gives way. With full labels (1,536 bytes)
    // and texts (6,144), six sources use 46,080 bytes; the seventh gets 1,536 bytes of text, and
    // the eighth finds nothing left.
    const int64_t remaining = maxConnectedPassageTotal - used - fields;
    // Stops instead of skipping, so the result is always an unbroken run from the start of the
    // input.
    if (remaining <= 0) break;
    s.Text = truncateConnectedText(s.Text, std::min(remaining, maxConnectedPassageBytes));
    s.N = static_cast<int>(out.size()) + 1;
    // Counts the text after cutting, so bytes a short text leaves unused stay available to later
    // sources.
    used += fields + static_cast<int64_t>(s.Text.size());
    out.push_back(std::move(s));
  }
  return out;
}

int64_t ConnectedPreviewBytes(std::string_view question, const std::vector<OutboundPassage>& passages) {
  int64_t total = static_cast<int64_t>(question.size());
  for (const OutboundPassage& p : passages) {
    total += static_cast<int64_t>(p.Title.size() + p.Section.size() + p.Text.size() + p.Basis.size());
  }
  return total;
}

Reply connectedPermissionReply(std::vector<std::string> trace, std::string evidenceMode, std::string_view question,
                               std::vector<Source> sources, const AnswerOptions& opts) {
  ConnectedPreview preview;
  for (const Source& s : sources) {
    preview.Passages.push_back(OutboundPassage{s.N, s.Title, s.Section, s.Text, s.Basis});
  }
  const std::string_view provider = core::TrimSpace(opts.ConnectedProvider);
  preview.Provider = provider.empty() ? "Connected AI" : std::string(provider);
  preview.Model = opts.ConnectedModel;
  learning::Policy mode;
  // Copied, not moved: the reply below still needs the mode as given, while the preview shows its
  // normalized form.
  mode.EvidenceMode = evidenceMode;
  preview.EvidenceMode = mode.NormalizedEvidenceMode();
  preview.Question = std::string(question);
  preview.RequestCount = 1;
  preview.PayloadBytes = ConnectedPreviewBytes(question, preview.Passages);

  Reply r;
  r.Answer =
      "Searched your library on this computer. Before Connected AI writes an answer, review what would leave this "
      "computer and approve this one request.";
  r.Sources = std::move(sources);
  r.Trace = std::move(trace);
  r.EvidenceMode = std::move(evidenceMode);
  r.NeedsConnectedPermission = true;
  r.ConnectedPreview = std::move(preview);
  r.AnswerMode = "connected_ready";
  r.ResourceSummary = "Searched your library on this computer. No question or document content has left this computer.";
  return r;
}

std::optional<Reply> authorizeConnected(const core::Context& ctx, AnswerOptions& opts, std::vector<std::string> trace,
                                        std::string evidenceMode, std::string_view question,
                                        std::vector<Source> sources) {
  // Built before asking, because the callback must see the very preview that a refusal then
  // returns.
  Reply permission = connectedPermissionReply(std::move(trace), std::move(evidenceMode), question, std::move(sources),
                                              AnswerOptions(opts));
  if (!opts.ConnectedApproval) return permission;
  bool approved = false;
  if (opts.runState) {
    // The context goes along so that the run state can refuse a run that has ended; the direct
    // branch checks it itself.
    approved = opts.runState->approve(ctx, opts.ConnectedApproval, *permission.ConnectedPreview);
  } else if (!ctx.Done()) {
    approved = opts.ConnectedApproval(*permission.ConnectedPreview);
  }
  if (!approved) return permission;
  // Set only after approval; opts is a reference, so the caller sees the flag when nullopt tells
  // it to continue.
  opts.ConnectedApproved = true;
  return std::nullopt;
}

}  // namespace vemo::agent
