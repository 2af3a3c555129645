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
  // The two hosts the pinned Ollama runtime may come from: the release host
  // first (the archive addresses name it), then its asset-download host.
  std::vector<std::string> AllowedDownloadHosts;
  // SHA-256 of accepted Qdrant executables, one "goos/goarch=digest" entry
  // per platform ("linux/amd64=<64 hex>").
  std::vector<std::string> ApprovedQdrantDigests;
  // SHA-256 of each pinned Ollama archive and of the runtime receipt its
  // unpacking produces, one "goos/goarch=<64 hex>" entry per platform.
  std::vector<std::string> PinnedArchiveDigests;
  std::vector<std::string> PinnedReceiptDigests;
  // Test flavour only (no cache variable fills it): "goos/goarch=<bytes>"
  // entries that replace a row's archive size, so that a test archive of a
  // few kilobytes stands for the pinned one.
  std::vector<std::string> PinnedArchiveSizeOverrides;
  // Test flavour only: the authorities trusted for the pinned download and
  // curl connect-to rules ("HOST:443:127.0.0.1:PORT"), so that a test
  // install fetches the archive from a loopback stand-in (without a proxy).
  std::string OllamaDownloadCAFile;
  std::vector<std::string> OllamaDownloadConnectTo;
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
