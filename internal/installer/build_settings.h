// The installer's build settings: the values a release build fixes that are
// not constants of the code (support contact, download pages and hosts,
// approved digests, domain tags). CompiledBuildSettings() gives the values
// of this build (the VEMO_* CMake cache variables, empty by default); code
// takes a BuildSettings as an argument, so tests pass their own. A plain
// value; safe to copy and read from any thread.
#pragma once

#include <string>
#include <vector>

namespace vemo::installer {

struct BuildSettings {
  std::string SupportEmail;                     // printed in guidance and reports
  std::string DownloadsPage;                    // the maker's downloads page
  std::string OllamaDownloadPage;               // where a person gets Ollama by hand
  std::vector<std::string> AllowedDownloadHosts;  // hosts the pinned runtime may come from
  std::vector<std::string> OllamaArchiveURLs;   // addresses of the pinned archive
  // SHA-256 of accepted Qdrant executables, one "goos/goarch=digest" entry
  // per platform ("linux/amd64=<64 hex>").
  std::vector<std::string> ApprovedQdrantDigests;
  std::string PinnedArchiveDigest;              // SHA-256 of the pinned archive
  std::string PinnedReceiptDigest;              // SHA-256 of the pinned runtime receipt
  // Domain tag of the payload identity digest: always
  // payloadformat::IdentityDomainTag, the constant the manifest tool uses.
  std::string PayloadDomainTag;
  std::string GuardianDomainTag;                // domain tag of the guardian protocol
};

// The settings of this program: the compiled-in values, which the test
// flavour may override from its settings file (flavour/test_settings.cpp).
// Defined by the flavour library the program links.
BuildSettings CompiledBuildSettings();

// The values of the VEMO_* cache variables this build was configured with.
BuildSettings buildSettingsFromCache();

}  // namespace vemo::installer
