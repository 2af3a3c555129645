// The placement hook record's completeness check.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "internal/installer/placement_hooks.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::installer {
namespace {

// Takes the full set of hooks from osHooks, empties one slot at a time and expects
// validatePlacementHooks to refuse each result with the same message. The untouched set has to
// pass first, which shows that the emptied slot alone causes the refusal.
placementHooks completeHooks() { return testing_placement::osHooks(); }

TEST(PlacementHooks, EachMissingSlotIsRefused) {
  EXPECT_OK(validatePlacementHooks(completeHooks()));
  // Entries follow the order in which osHooks fills the slots, so the slot number in a failure
  // leads to the hook: slot 3 is Mkdir.
  const std::vector<std::function<void(placementHooks&)>> clear = {
      [](placementHooks& h) { h.Lstat = nullptr; },
      [](placementHooks& h) { h.ReadFile = nullptr; },
      [](placementHooks& h) { h.Mkdir = nullptr; },
      [](placementHooks& h) { h.Remove = nullptr; },
      [](placementHooks& h) { h.Link = nullptr; },
      [](placementHooks& h) { h.SyncDir = nullptr; },
      [](placementHooks& h) { h.RejectReparse = nullptr; },
      [](placementHooks& h) { h.PreflightQdrant = nullptr; },
      [](placementHooks& h) { h.ClearQuarantine = nullptr; },
      [](placementHooks& h) { h.VerifyQuarantine = nullptr; },
      [](placementHooks& h) { h.VerifyQdrantIntegrity = nullptr; },
      [](placementHooks& h) { h.VerifyQdrantVersion = nullptr; },
      [](placementHooks& h) { h.ValidateAnchor = nullptr; },
      [](placementHooks& h) { h.VerifyIdentity = nullptr; },
      [](placementHooks& h) { h.CrashBoundary = nullptr; },
      [](placementHooks& h) { h.BeforeMarker = nullptr; },
      [](placementHooks& h) { h.AfterPayloadDirectory = nullptr; },
      [](placementHooks& h) { h.BeforePayloadFile = nullptr; },
      [](placementHooks& h) { h.BeforeReceiptPublication = nullptr; },
  };
  // Matches the 19 slots osHooks fills; a new hook needs an entry above and a higher count here,
  // or its absence goes untested.
  ASSERT_EQ(clear.size(), 19u);
  for (size_t i = 0; i < clear.size(); ++i) {
    // A fresh set each round keeps earlier holes from adding up and hiding a slot that the check
    // overlooks.
    placementHooks h = completeHooks();
    clear[i](h);
    core::Error err = validatePlacementHooks(h);
    ASSERT_ERR(err) << "slot " << i + 1;
    EXPECT_EQ(err.message(), "placement hooks are incomplete") << "slot " << i + 1;
  }
}

}  // namespace
}  // namespace vemo::installer
