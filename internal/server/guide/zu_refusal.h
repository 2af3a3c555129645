// The guide's refusals: a request to change a setting, to approve something
// or to send something off the computer is answered, in the person's
// language, with what the guide does not do, where the person does it and
// the card that goes there. Nothing is changed, approved, sent or recorded,
// and no model is used. Pure functions over the values given; safe from any
// thread.
#pragma once

#include <string_view>

#include "internal/appmanifest/appmanifest.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_base.h"

namespace vemo::server {

inline constexpr std::string_view zuRefusalRoute =
    "answered on this computer by saying plainly what ZU does not do, and looking in the app's own capability list "
    "for where you do it yourself; nothing was changed, approved or sent, and no model was used";

// The whole refusal reply for the resolution's refusal id ("setting",
// "approval" or "outbound") in lang ("en" or "mk"). Never fails.
ZUReply zuRefusalReplyIn(const appmanifest::Loaded& list, std::string_view lang, const appmanifest::Resolution& res,
                         const ZUBase& base);
void zuRefuseSettingIn(const appmanifest::Loaded& list, std::string_view lang, ZUReply& reply,
                       const appmanifest::Resolution& res);
void zuRefuseApprovalIn(const appmanifest::Loaded& list, std::string_view lang, ZUReply& reply, const ZUBase& base);
void zuRefuseOutboundIn(const appmanifest::Loaded& list, std::string_view lang, ZUReply& reply);

}  // namespace vemo::server
