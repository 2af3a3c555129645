// Valid manifests of the package shapes, for tests: records in shape order,
// small distinct sizes, digests of the path text.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/crypto.h"
#include "internal/payloadformat/payloadformat.h"

namespace vemo::payloadformat::testfixture {

inline Manifest manifestFor(std::string_view goos) {
  Manifest m;
  m.Schema = SchemaVersion;
  m.Format = std::string(FormatName);
  m.GOOS = std::string(goos);
  m.GOARCH = "amd64";
  m.AppCommit = "0123456789ab";
  m.InstallerVersion = "0.13.0";
  m.InstallerBuild = "b2-technical-preview";
  int64_t size = 1;
  const auto shape = ExpectedFiles(goos);
  for (const auto& [path, executable] : *shape) {
    m.Files.push_back(File{path, size, core::SHA256Hex(path), executable});
    m.TotalSize += size;
    size += 10;
  }
  m.FileCount = static_cast<int>(m.Files.size());
  m.PayloadIdentity = ComputeIdentity(m);
  return m;
}

inline Manifest validLinuxManifest() { return manifestFor("linux"); }

}  // namespace vemo::payloadformat::testfixture
