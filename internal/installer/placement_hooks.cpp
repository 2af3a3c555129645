/*
 * Stops a hook record with an empty slot up front, since calling an empty std::function throws
 * std::bad_function_call, which could otherwise break off a placement halfway.
 */
#include "internal/installer/placement_hooks.h"

namespace vemo::installer {

core::Error validatePlacementHooks(const placementHooks& h) {
  // A slot added to the struct must be added to this chain by hand.
  const bool complete = h.Lstat && h.ReadFile && h.Mkdir && h.Remove && h.Link && h.SyncDir && h.RejectReparse &&
                        h.PreflightQdrant && h.ClearQuarantine && h.VerifyQuarantine && h.VerifyQdrantIntegrity &&
                        h.VerifyQdrantVersion && h.ValidateAnchor && h.VerifyIdentity && h.CrashBoundary &&
                        h.BeforeMarker && h.AfterPayloadDirectory && h.BeforePayloadFile && h.BeforeReceiptPublication;
  if (!complete) return core::NewError("placement hooks are incomplete");
  return {};
}

}  // namespace vemo::installer
