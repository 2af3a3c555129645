// The placement hook record's completeness check.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "internal/installer/placement_hooks.h"
#include "tests/support/assertions.h"

namespace vemo::installer {
namespace {

placementHooks completeHooks() {
  placementHooks h;
  h.Lstat = [](const std::string&) -> core::Result<platform::FileInfo> { return platform::FileInfo{}; };
  h.ReadFile = [](const std::string&) -> core::Result<std::string> { return std::string(); };
  h.Mkdir = [](const std::string&, mode_t) { return core::Error(); };
  h.Remove = [](const std::string&) { return core::Error(); };
  h.Link = [](const std::string&, const std::string&) { return core::Error(); };
  h.SyncDir = [](const std::string&) { return core::Error(); };
  h.RejectReparse = [](const std::string&) { return core::Error(); };
  h.PreflightQdrant = [](const validatedPayload&) { return core::Error(); };
  h.ClearQuarantine = [](const std::string&, const quarantinePathSet&) { return core::Error(); };
  h.VerifyQuarantine = [](const std::string&, const quarantinePathSet&) { return core::Error(); };
  h.VerifyQdrantIntegrity = [](const std::string&, const std::string&, const std::string&) { return core::Error(); };
  h.VerifyQdrantVersion = [](const std::string&) { return core::Error(); };
  h.ValidateAnchor = [](const std::string&) { return core::Error(); };
  h.VerifyIdentity = [] { return core::Error(); };
  h.CrashBoundary = [](std::string_view) {};
  h.BeforeMarker = [](const std::string&) { return core::Error(); };
  h.AfterPayloadDirectory = [](const std::string&, const std::string&) { return core::Error(); };
  h.BeforePayloadFile = [](const std::string&, const std::string&) { return core::Error(); };
  h.BeforeReceiptPublication = [](const std::string&) { return core::Error(); };
  return h;
}

TEST(PlacementHooks, EachMissingSlotIsRefused) {
  EXPECT_OK(validatePlacementHooks(completeHooks()));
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
  ASSERT_EQ(clear.size(), 19u);
  for (size_t i = 0; i < clear.size(); ++i) {
    placementHooks h = completeHooks();
    clear[i](h);
    core::Error err = validatePlacementHooks(h);
    ASSERT_ERR(err) << "slot " << i + 1;
    EXPECT_EQ(err.message(), "placement hooks are incomplete") << "slot " << i + 1;
  }
}

}  // namespace
}  // namespace vemo::installer
