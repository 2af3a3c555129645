/*
 * Builds a refusal in three steps: zuRefusalReplyIn sets the fields every refusal shares, one
 * helper chosen by the refusal id writes the answer into that same reply, and a final step fills
 * in a citation if the helper left none. The helpers report nothing back, so an empty Citation is
 * the signal that no entry or base fact backed the answer. Texts come from the language table
 * through zuT, apart from the English review facts of the approval helper.
 */
#include "internal/server/guide/zu_refusal.h"

#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_readings.h"

namespace vemo::server {

namespace {

// The schema version the refusal texts cite: the list's own, 1 when the list
// did not load.
int64_t schemaOf(const appmanifest::Loaded& list) {
  return list.Err || list.List.SchemaVersion == 0 ? appmanifest::SchemaVersion : list.List.SchemaVersion;
}

}  // namespace

ZUReply zuRefusalReplyIn(const appmanifest::Loaded& list, std::string_view lang, const appmanifest::Resolution& res,
                         const ZUBase& base) {
  ZUReply reply;
  reply.Route = zuRouteIn(lang, zuRefusalRoute);
  reply.Stage = std::string(zuStage);
  reply.Language = std::string(lang);
  reply.Basis = "cited";
  // Without a refusal, or with an id outside the three below, no helper runs and the reply carries
  // just the shared fields, the fallback citation and the nudge.
  const std::string id = res.Refusal ? res.Refusal->ID : "";
  if (id == "setting") {
    zuRefuseSettingIn(list, lang, reply, res);
  } else if (id == "approval") {
    zuRefuseApprovalIn(list, lang, reply, base);
  } else if (id == "outbound") {
    zuRefuseOutboundIn(list, lang, reply);
  }
  // This has to follow the helpers. The outbound one sets no citation, the setting one sets none
  // without a named entry or a loaded list, and the approval one sets none when the notes were not
  // read.
  if (reply.Citation.empty()) {
    reply.Citation = zuT(lang, "cite.list", schemaOf(list)) + zuT(lang, "cite.noEntry");
    reply.Basis = "reading";
  }
  reply.Nudge = zuT(lang, "refuse.nudge");
  return reply;
}

void zuRefuseSettingIn(const appmanifest::Loaded& list, std::string_view lang, ZUReply& reply,
                       const appmanifest::Resolution& res) {
  std::string answer = zuT(lang, "refuse.setting.opening") + "\n\n";
  reply.Reading = zuT(lang, "refuse.setting.reading");
  // An entry with an empty id counts as no entry, so the answer falls back to opening the settings
  // screen.
  const bool named = res.Entry && !res.Entry->ID.empty();
  if (named) {
    const appmanifest::Entry& e = *res.Entry;
    answer += zuT(lang, "refuse.setting.here", e.Name);
    if (!e.ScreenLabel.empty()) {
      answer += e.Section.empty() ? zuT(lang, "refuse.setting.on", e.ScreenLabel)
                                  : zuT(lang, "refuse.setting.under", e.ScreenLabel, e.Section);
    } else {
      answer += ".";
    }
    reply.Detail = e.Does;
    reply.Note = e.Note;
    reply.Values = e.Values;
    reply.Default = e.Default;
    if (!list.Err) reply.Citation = zuCitationIn(lang, list.List, e);
    reply.Propose(zuNavigationIn(lang, e));
  } else {
    answer += zuT(lang, "refuse.setting.none", schemaOf(list));
    reply.Basis = "reading";
    reply.Propose(zuOpenIn(list, lang, "screen/settings"));
  }
  reply.Answer = std::move(answer);
}

void zuRefuseApprovalIn(const appmanifest::Loaded& list, std::string_view lang, ZUReply& reply, const ZUBase& base) {
  reply.Answer = zuT(lang, "refuse.approval.opening") + "\n\n" + zuT(lang, "refuse.approval.body");
  reply.Reading = zuT(lang, "refuse.approval.reading");
  // The facts go in before the citation because the citation is built from them. Macedonian takes
  // its own helpers since the sentences in the other branch are English literals.
  if (base.NotesRead && lang == "mk") {
    zuWaitingFactsMk(reply, base);
    reply.Citation = zuBaseCitationMk(reply.Facts);
  } else if (base.NotesRead) {
    reply.Fact(zuCount(base.Waiting, "note is", "notes are") + " waiting for your review.",
               zuFromReviewInbox(base.Waiting));
    if (base.ApprovalsRead && base.Approvals > 0) {
      reply.Fact(zuCount(base.Approvals, "answer rule or instruction is", "answer rules or instructions are") +
                     " also waiting under Other approvals.",
                 zuFromApprovals(base.Approvals));
    }
    reply.Citation = zuBaseCitation(reply.Facts);
  }
  reply.Propose(zuOpenIn(list, lang, "tour_step/learning/your-review-inbox"));
}

void zuRefuseOutboundIn(const appmanifest::Loaded& list, std::string_view lang, ZUReply& reply) {
  reply.Answer = zuT(lang, "refuse.outbound.opening") + "\n\n" + zuT(lang, "refuse.outbound.body");
  reply.Reading = zuT(lang, "refuse.outbound.reading");
  reply.Propose(zuOpenIn(list, lang, "control/answerconnected"));
}

}  // namespace vemo::server
