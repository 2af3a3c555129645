// The JSON binding of placementRecord: the twelve keys in written order.
// Kept apart from placement_record.h so that its users do not compile the
// JSON templates. Immutable; safe from any thread.
#pragma once

#include <tuple>

#include "internal/core/json.h"
#include "internal/installer/placement_record.h"

template <>
struct vemo::core::json::Record<vemo::installer::placementRecord> {
  static constexpr std::string_view Name = "placementRecord";
  static auto Fields() {
    using vemo::installer::placementRecord;
    return std::tuple{
        Field("schema", &placementRecord::Schema),
        Field("kind", &placementRecord::Kind),
        Field("state", &placementRecord::State),
        Field("install_root", &placementRecord::InstallRoot),
        Field("goos", &placementRecord::GOOS),
        Field("goarch", &placementRecord::GOARCH),
        Field("app_commit", &placementRecord::AppCommit),
        Field("installer_version", &placementRecord::InstallerVersion),
        Field("installer_build", &placementRecord::InstallerBuild),
        Field("payload_identity", &placementRecord::PayloadIdentity),
        Field("file_count", &placementRecord::FileCount),
        Field("total_size", &placementRecord::TotalSize),
    };
  }
};
