// What the installer knows about the computer and whether it may install
// there: the probe gathers the facts into one record and never fails (a
// failing look leaves its fields zero and says why), the evaluation turns
// the facts into three checks (operating system, free disk space, memory),
// each with a state, a one-line detail, a long message where it blocks and a
// blocking flag. The rules for Windows and macOS are kept as plain code so a
// record from any system is judged the same way; the Linux probe reports a
// Linux record, which is eligible with a warning, never a pass.
//
// Pure functions except probeSystem and existingAncestor, which only read;
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/build_settings.h"

namespace vemo::installer {

inline constexpr uint64_t gibibyte = 1073741824ULL;
inline constexpr uint64_t minimumDiskBytes = 4831838208ULL;   // 4.5 GiB: below it the disk check fails
inline constexpr uint64_t targetDiskBytes = 6442450944ULL;    // 6 GiB: below it the disk check warns
inline constexpr uint64_t recommendedRAMBytes = 8589934592ULL;  // 8 GiB: below it the memory check warns

struct SystemFacts {
  std::string OS;
  std::string Arch;
  std::string Version;      // Windows "10.0.22631"; Linux the distribution's VERSION_ID
  std::string Description;  // "Windows 11 build 22631"; Linux PRETTY_NAME
  int VersionMajor = 0;
  int VersionMinor = 0;
  int VersionBuild = 0;
  std::string LinuxDistributionID;
  int LinuxKernelMajor = 0;
  int LinuxKernelMinor = 0;
  std::string LinuxKernelProbeError;
  uint64_t TotalRAMBytes = 0;  // 0 = unknown
  uint64_t FreeDiskBytes = 0;  // 0 = unknown or none
  std::string InstallRoot;
  std::string DiskProbePath;
  std::string OSProbeError;
  std::string RAMProbeError;
  std::string DiskProbeError;
};

// "pass", "warning", "failure" or "unknown".
using CheckState = std::string;

struct RequirementCheck {
  std::string Name;
  CheckState State;
  std::string Detail;
  std::string Message;  // several lines, shown instead of the list line of a blocking check
  bool Blocks = false;
};

struct RequirementEvaluation {
  std::vector<RequirementCheck> Checks;  // operating system, free disk space, memory
};

// Where the probe gets its facts; empty slots mean the running system's.
struct systemProbeSources {
  std::function<core::Result<std::string>()> KernelRelease;       // uname's release
  std::function<core::Result<std::string>()> ReadOSRelease;       // /etc/os-release
  std::function<core::Result<uint64_t>()> TotalMemory;            // sysinfo
  std::function<core::Result<uint64_t>(const std::string&)> FreeSpace;  // bytes available to this user
};

// The facts of this Linux computer for installRoot (OS "linux", Arch
// "amd64"). Never fails.
SystemFacts probeSystem(const std::string& installRoot, const systemProbeSources& sources = {});

// The fields of an os-release text (KEY=value lines, values optionally in
// single or double quotes with backslash escapes in double quotes).
struct osReleaseInfo {
  std::string ID;
  std::string VersionID;
  std::string PrettyName;
};
osReleaseInfo parseOSRelease(std::string_view text);

// The kernel version's first two numbers from a release text ("6.1.0-18");
// "kernel release %q has no major.minor version" otherwise.
core::Error parseKernelRelease(std::string_view release, int& major, int& minor);

// The nearest existing folder at or above target (links followed). Errors:
// "future install location is unavailable", "future install location is not
// absolute: %q", "existing ancestor %q is not a directory", "inspect %q: %w",
// "no existing ancestor for %q".
core::Result<std::string> existingAncestor(const std::string& target);

RequirementEvaluation EvaluateRequirements(const SystemFacts& facts, const BuildSettings& settings);
RequirementCheck evaluatePlatform(const SystemFacts& facts, const BuildSettings& settings);
RequirementCheck evaluateDisk(const SystemFacts& facts);
RequirementCheck evaluateRAM(const SystemFacts& facts);

// "Ubuntu 24.04 LTS [linux/amd64]".
std::string detectedPlatform(const SystemFacts& facts);
std::string renderUnsupportedMessage(std::string_view detected, std::string_view downloadsPage);
std::string renderLowDiskMessage(uint64_t free);
// Bytes as GiB with one decimal, the tenths cut: 4,831,838,207 → "4.4".
std::string formatGiB(uint64_t bytes);

// One check as the console shows it (with its line end).
std::string formatRequirementCheck(const RequirementCheck& check);

}  // namespace vemo::installer
