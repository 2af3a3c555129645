// The JSON binding of the payload manifest: keys in the order a manifest is
// written ("schema" to "payload_identity"), and the strict reading and the
// written form shared by the installer and the manifest tool. Safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/payloadformat/payloadformat.h"

template <>
struct vemo::core::json::Record<vemo::payloadformat::File> {
  static constexpr std::string_view Name = "File";
  static auto Fields() {
    using vemo::payloadformat::File;
    return std::tuple{
        Field("path", &File::Path),
        Field("size", &File::Size),
        Field("sha256", &File::SHA256),
        Field("executable", &File::Executable),
    };
  }
};

template <>
struct vemo::core::json::Record<vemo::payloadformat::Manifest> {
  static constexpr std::string_view Name = "Manifest";
  static auto Fields() {
    using vemo::payloadformat::Manifest;
    return std::tuple{
        Field("schema", &Manifest::Schema),
        Field("format", &Manifest::Format),
        Field("goos", &Manifest::GOOS),
        Field("goarch", &Manifest::GOARCH),
        Field("app_commit", &Manifest::AppCommit),
        Field("installer_version", &Manifest::InstallerVersion),
        Field("installer_build", &Manifest::InstallerBuild),
        Field("file_count", &Manifest::FileCount),
        Field("total_size", &Manifest::TotalSize),
        Field("files", &Manifest::Files),
        Field("payload_identity", &Manifest::PayloadIdentity),
    };
  }
};

namespace vemo::payloadformat {

// The manifest as it is written: two-space indent, keys in order, a final
// line feed.
inline core::Result<std::string> MarshalManifest(const Manifest& m) {
  auto out = core::json::MarshalIndent(m, "", "  ");
  if (!out) return out;
  out->push_back('\n');
  return out;
}

// Decodes one manifest object strictly: an unknown key or a second value
// fails. The manifest is not validated here (ValidateManifest does that).
inline core::Result<Manifest> DecodeManifest(std::string_view data) {
  Manifest m;
  if (auto err = core::json::Unmarshal(data, m, {.DisallowUnknownFields = true})) return std::unexpected(err);
  return m;
}

}  // namespace vemo::payloadformat
