/*
 * Collects facts about the computer, judges them against the installer's limits and words the
 * outcome for the console. probeSystem fills one SystemFacts and records a failed look in the
 * record itself, so the evaluation has something to work on in either case. EvaluateRequirements
 * hands that record to three checks that share no state and read nothing but their arguments. A
 * check puts its short text in Detail and its long text in Message, and formatRequirementCheck
 * picks between them by state and blocking flag.
 */
#include "internal/installer/requirements.h"

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/installer/paths.h"
#include "internal/platform/file.h"
#include "internal/platform/system.h"

namespace vemo::installer {

namespace {

// A value counts as quoted when the same quote stands at both ends; the length test keeps a lone
// quote character from serving as both. Text in single quotes is taken literally, while in double
// quotes a backslash goes and the character after it stays.
std::string unquoteOSReleaseValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash in last place has nothing to escape, so it is kept as text.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// An undecided platform blocks just as an unsupported one does, but with advice to look again
// instead of to change computers.
RequirementCheck platformUnknown(std::string_view reason) {
  RequirementCheck c;
  c.Name = "Operating system";
  c.State = "unknown";
  c.Detail = cleanDiagnostic(reason);
  std::string what(core::TrimSpace(reason));
  // The sentence below brings its own full stop, so one at the end of the reason is dropped to
  // avoid two.
  if (what.ends_with('.')) what.pop_back();
  c.Message = "✘ VE MO could not confirm whether this computer is supported.\n"
              "What happened: " + what + ".\n"
              "What is left to do: check that the operating system information is available, then run this dry "
              "run again.\n"
              "Nothing was changed on this computer.";
  c.Blocks = true;
  return c;
}

RequirementCheck platformPass(const std::string& detected) {
  return {"Operating system", "pass", detected + " — supported", "", false};
}

// Detail can stay empty because a failure is printed from Message.
RequirementCheck platformUnsupported(const std::string& detected, const BuildSettings& settings) {
  return {"Operating system", "failure", "", renderUnsupportedMessage(detected, settings.DownloadsPage), true};
}

}  // namespace

// Unknown keys, comments and lines without "=" are skipped, and a key that comes twice keeps its
// last value. The line VERSION_ID="24.04" gives the VersionID 24.04. Keys are compared exactly, so
// a space before the "=" makes a key unknown.
osReleaseInfo parseOSRelease(std::string_view text) {
  osReleaseInfo info;
  for (std::string_view line : core::Split(text, "\n")) {
    line = core::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto cut = core::Cut(line, "=");
    if (!cut.found) continue;
    std::string value = unquoteOSReleaseValue(core::TrimSpace(cut.after));
    if (cut.before == "ID") info.ID = value;
    else if (cut.before == "VERSION_ID") info.VersionID = value;
    else if (cut.before == "PRETTY_NAME") info.PrettyName = value;
  }
  return info;
}

// The outputs are written only after both numbers have parsed, so an error leaves the caller's
// values as they were. "6.1.0-18" splits into "6", "1" and "0-18", and the third part is not
// looked at.
core::Error parseKernelRelease(std::string_view release, int& major, int& minor) {
  auto parts = core::SplitN(release, ".", 3);
  auto number = [](std::string_view s, int& out) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // The limit of six digits keeps the number within an int, so std::stoi cannot throw.
    if (n == 0 || n > 6) return false;
    out = std::stoi(std::string(s.substr(0, n)));
    return true;
  };
  int a = 0, b = 0;
  // The length comparison demands that the major part is a plain number: "6x" has two characters
  // against one for 6, and "06" fails the same way. The minor part needs leading digits only, so
  // "6.1-rc2" gives 6 and 1.
  if (parts.size() < 2 || !number(parts[0], a) || parts[0].size() != std::to_string(a).size() || !number(parts[1], b))
    return core::Errorf("kernel release {} has no major.minor version", core::Quote(release));
  major = a;
  minor = b;
  return {};
}

SystemFacts probeSystem(const std::string& installRoot, const systemProbeSources& sources) {
  SystemFacts facts;
  facts.OS = "linux";
  facts.Arch = "amd64";
  facts.InstallRoot = installRoot;

  auto release = sources.KernelRelease ? sources.KernelRelease() : [] () -> core::Result<std::string> {
    auto u = platform::Uname();
    if (!u) return std::unexpected(u.error());
    return u->Release;
  }();
  // A kernel failure is recorded but blocks nothing, because none of the three checks reads the
  // kernel fields.
  if (!release) {
    facts.LinuxKernelProbeError = release.error().message();
  } else if (auto err = parseKernelRelease(*release, facts.LinuxKernelMajor, facts.LinuxKernelMinor)) {
    facts.LinuxKernelProbeError = err.message();
  }

  // An unreadable os-release sets no error field. The distribution id stays empty instead, which
  // evaluatePlatform turns into a blocking "unknown".
  auto osRelease = sources.ReadOSRelease ? sources.ReadOSRelease() : platform::ReadFile("/etc/os-release");
  if (osRelease) {
    auto info = parseOSRelease(*osRelease);
    facts.LinuxDistributionID = info.ID;
    facts.Version = info.VersionID;
    facts.Description = info.PrettyName;
  }

  auto ram = sources.TotalMemory ? sources.TotalMemory() : platform::TotalMemory();
  if (ram) facts.TotalRAMBytes = *ram;
  else facts.RAMProbeError = ram.error().message();

  // Free space is measured on the nearest folder that exists, since the install root may not exist
  // yet. This look comes last, so returning early on its failure loses no other fact.
  auto ancestor = existingAncestor(installRoot);
  if (!ancestor) {
    facts.DiskProbeError = ancestor.error().message();
    return facts;
  }
  facts.DiskProbePath = *ancestor;
  auto free = sources.FreeSpace ? sources.FreeSpace(*ancestor) : platform::FreeSpace(*ancestor);
  if (free) facts.FreeDiskBytes = *free;
  else facts.DiskProbeError = core::Errorf("measure free space of {}: {}", core::Quote(*ancestor), free.error()).message();
  return facts;
}

// Walks upward until something exists: with only /home/a present, /home/a/x/y is tried first, then
// /home/a/x, and /home/a is returned.
core::Result<std::string> existingAncestor(const std::string& target) {
  if (core::TrimSpace(target).empty()) return std::unexpected(core::NewError("future install location is unavailable"));
  std::string path = core::filepath::Clean(target);
  if (!core::filepath::IsAbs(path))
    return std::unexpected(core::Errorf("future install location is not absolute: {}", core::Quote(target)));
  for (;;) {
    auto info = platform::Stat(path);
    if (info) {
      if (info->IsDir()) return path;
      return std::unexpected(core::Errorf("existing ancestor {} is not a directory", core::Quote(path)));
    }
    // Only a missing path sends the walk upward. Another error, such as denied access, ends it,
    // because it does not show that nothing stands there.
    if (!info.error().Is(core::ErrNotExist))
      return std::unexpected(core::Errorf("inspect {}: {}", core::Quote(path), info.error()));
    std::string parent = core::filepath::Dir(path);
    // The parent of the root is the root itself; without this test the loop would not end when
    // even that is missing.
    if (parent == path) return std::unexpected(core::Errorf("no existing ancestor for {}", core::Quote(target)));
    path = parent;
  }
}

// The tenths are cut and not rounded, so an amount just below a limit does not read as the limit.
// For 4,831,838,207 bytes the whole part is 4 and the rest, 536,870,911, gives 4.99 tenths, cut to
// 4; rounding would show the 4.5 that the disk check demands.
std::string formatGiB(uint64_t bytes) {
  const uint64_t whole = bytes / gibibyte;
  const uint64_t tenths = static_cast<uint64_t>((static_cast<unsigned __int128>(bytes % gibibyte) * 10) / gibibyte);
  return fmt::format("{}.{}", whole, tenths);
}

// Falls back to OS and Version when there is no description: "linux" with version "12" reads
// "linux 12 [linux/amd64]".
std::string detectedPlatform(const SystemFacts& facts) {
  std::string base(core::TrimSpace(facts.Description));
  if (base.empty()) {
    base = std::string(core::TrimSpace(facts.OS));
    if (!facts.Version.empty()) base += " " + std::string(core::TrimSpace(facts.Version));
  }
  std::string shown = core::TrimSpace(base).empty() ? "unknown operating system" : cleanDiagnostic(base);
  std::string arch(core::TrimSpace(facts.Arch));
  return shown + " [" + cleanDiagnostic(facts.OS) + "/" +
         (arch.empty() ? "unknown architecture" : cleanDiagnostic(arch)) + "]";
}

std::string renderUnsupportedMessage(std::string_view detected, std::string_view downloadsPage) {
  return fmt::format(
      "✘ This installer cannot run on {}.\n"
      "Installer targets: macOS 14+ (Apple Silicon or Intel), Windows 10/11 (64-bit),\n"
      "and 64-bit Linux. The downloads page states which targets are currently supported\n"
      "customer releases and which are technical previews.\n"
      "What is left to do: use a supported computer, or download the matching installer\n"
      "for your system from {}. Nothing was changed on this computer.",
      detected, downloadsPage);
}

// The 4.5 is written out here, and evaluateDisk writes out 4.5 and 6, so a change to
// minimumDiskBytes or targetDiskBytes must be carried into these texts by hand.
std::string renderLowDiskMessage(uint64_t free) {
  return fmt::format(
      "✘ Not enough free space to finish safely.\n"
      "VE MO needs about 4.5 GB free; this disk has {} GB.\n"
      "What is left to do: free up space (the two AI models VE MO downloads on first\n"
      "use are the large part) and run the installer again. Nothing was installed, so\n"
      "nothing needs undoing.",
      formatGiB(free));
}

// Missing facts are sorted out before any rule is applied, so that "not known" is not reported as
// "not supported".
RequirementCheck evaluatePlatform(const SystemFacts& facts, const BuildSettings& settings) {
  const std::string detected = detectedPlatform(facts);
  if (!facts.OSProbeError.empty()) return platformUnknown(facts.OSProbeError);
  if (core::TrimSpace(facts.OS).empty()) return platformUnknown("operating system identity is unknown");
  if (core::TrimSpace(facts.Arch).empty()) return platformUnknown("computer architecture is unknown");
  if (facts.OS == "windows" && facts.Arch == "amd64") {
    // A zero here means the field was not filled. Windows 11 also reports major version 10, so
    // build 22631 passes by the same test as Windows 10.
    if (facts.VersionMajor < 1 || facts.VersionBuild < 1) return platformUnknown("Windows version is unknown");
    if (facts.VersionMajor == 10 && facts.VersionBuild >= 10240) return platformPass(detected);
    return platformUnsupported(detected, settings);
  }
  if (facts.OS == "darwin" && (facts.Arch == "arm64" || facts.Arch == "amd64")) {
    if (facts.VersionMajor < 1) return platformUnknown("macOS version is unknown");
    if (facts.VersionMajor >= 14) return platformPass(detected);
    return platformUnsupported(detected, settings);
  }
  if (facts.OS == "linux" && (facts.Arch == "amd64" || facts.Arch == "arm64")) {
    if (core::TrimSpace(facts.LinuxDistributionID).empty())
      return platformUnknown("Linux distribution identity is unknown");
    // Blocks is false, so a Linux run goes on with this warning; neither the distribution's
    // version nor the kernel's is judged.
    return {"Operating system", "warning",
            detected + " — eligible for this requirements check; bundled Qdrant/runtime compatibility is verified "
                       "only during a full installation",
            "", false};
  }
  // Reached by known systems outside the pairs above, such as windows with arm64.
  return platformUnsupported(detected, settings);
}

// The probe error is tested before the number, because a failed look leaves zero free bytes, which
// would otherwise read as a full disk.
RequirementCheck evaluateDisk(const SystemFacts& facts) {
  RequirementCheck c;
  c.Name = "Free disk space";
  if (!facts.DiskProbeError.empty()) {
    const std::string cleaned = cleanDiagnostic(facts.DiskProbeError);
    c.State = "unknown";
    c.Blocks = true;
    c.Detail = "could not determine free space: " + cleaned;
    c.Message = "✘ VE MO could not determine free space on the future install volume.\n"
                "What happened: " + cleaned + ".\n"
                "What is left to do: make sure the location is available, then run this dry run again.\n"
                "Nothing was installed or changed.";
    return c;
  }
  const uint64_t free = facts.FreeDiskBytes;
  // Both limits belong to the better side: exactly 4.5 GiB warns instead of failing, and exactly 6
  // GiB passes. 5 GiB falls between them and warns.
  if (free < minimumDiskBytes) {
    c.State = "failure";
    c.Blocks = true;
    c.Detail = formatGiB(free) + " GiB free";
    c.Message = renderLowDiskMessage(free);
  } else if (free < targetDiskBytes) {
    c.State = "warning";
    c.Detail = formatGiB(free) + " GiB free — enough for the 4.5 GiB hard gate, below the 6 GiB target";
  } else {
    c.State = "pass";
    c.Detail = formatGiB(free) + " GiB free — meets the 6 GiB target";
  }
  return c;
}

// Blocks is left false on every path, so memory alone cannot stop an installation.
RequirementCheck evaluateRAM(const SystemFacts& facts) {
  RequirementCheck c;
  c.Name = "Memory";
  if (!facts.RAMProbeError.empty()) {
    c.State = "unknown";
    c.Detail = "could not determine total RAM: " + cleanDiagnostic(facts.RAMProbeError) + "; no RAM pass is claimed";
  } else if (facts.TotalRAMBytes == 0) {
    c.State = "unknown";
    c.Detail = "total RAM is unknown; no RAM pass is claimed";
  } else if (facts.TotalRAMBytes >= recommendedRAMBytes) {
    c.State = "pass";
    c.Detail = formatGiB(facts.TotalRAMBytes) + " GiB RAM — meets the 8 GiB recommendation";
  } else {
    c.State = "warning";
    c.Detail = formatGiB(facts.TotalRAMBytes) + " GiB RAM — below the 8 GiB recommendation";
  }
  return c;
}

// The order matters to runInstall, which names the first blocking check as the cause in its
// failure report.
RequirementEvaluation EvaluateRequirements(const SystemFacts& facts, const BuildSettings& settings) {
  return {{evaluatePlatform(facts, settings), evaluateDisk(facts), evaluateRAM(facts)}};
}

// An "unknown" prints its long message only where it blocks; the memory check's unknown has no
// Message and gets a list line. A state outside the four prints nothing.
std::string formatRequirementCheck(const RequirementCheck& check) {
  if (check.State == "pass") return "  ✔ " + check.Name + ": " + check.Detail + "\n";
  if (check.State == "warning") return "  ⚠ " + check.Name + ": " + check.Detail + "\n";
  if (check.State == "unknown") {
    if (check.Blocks) return check.Message + "\n";
    return "  ⚠ " + check.Name + ": " + check.Detail + "\n";
  }
  if (check.State == "failure") return check.Message + "\n";
  return "";
}

}  // namespace vemo::installer
