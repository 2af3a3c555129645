// The requirement checks at the boundaries their rules name, the platform
// rules for each system's record, and the Linux probe over given sources.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/installer/requirements.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;

// A size is cut, not rounded, so a value just under a threshold can't print as though it met it:
// 4831838207 is one byte short of 4.5 GiB and must read 4.4, where rounding would give 4.5. The
// UINT64_MAX row holds the arithmetic to whole numbers that don't overflow: 2^64 bytes are
// 17179869184 GiB, so one byte less cuts to 17179869183.9, while a double would round up to
// 17179869184.0.
TEST(Requirements, FormatGiBCutsTheTenths) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0.0"}, {4831838207ULL, "4.4"}, {4831838208ULL, "4.5"}, {6442450943ULL, "5.9"},
      {8589934592ULL, "8.0"}, {1073741823ULL, "0.9"}, {UINT64_MAX, "17179869183.9"}};
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatGiB(bytes), want) << bytes;
}

TEST(Requirements, DiskAndMemoryAtTheirBoundaries) {
  // Both limits are inclusive: exactly 4831838208 bytes (4.5 GiB) clears the hard gate with a
  // warning, and exactly 6442450944 (6 GiB) passes. One byte under the gate blocks. Zero free
  // bytes without a probe error counts as a measured full disk, hence a failure and not unknown.
  struct diskCase {
    uint64_t free;
    std::string state, detail;
    bool blocks;
  } disks[] = {
      {4831838208ULL, "warning", "4.5 GiB free — enough for the 4.5 GiB hard gate, below the 6 GiB target", false},
      {4831838207ULL, "failure", "4.4 GiB free", true},
      {6442450944ULL, "pass", "6.0 GiB free — meets the 6 GiB target", false},
      {0, "failure", "0.0 GiB free", true},
  };
  for (const auto& c : disks) {
    SystemFacts f;
    f.FreeDiskBytes = c.free;
    RequirementCheck got = evaluateDisk(f);
    EXPECT_EQ(got.Name, "Free disk space");
    EXPECT_EQ(got.State, c.state) << c.free;
    EXPECT_EQ(got.Detail, c.detail) << c.free;
    EXPECT_EQ(got.Blocks, c.blocks) << c.free;
  }
  SystemFacts low;
  // The smallest whole byte count that still cuts to 3.9, since 3.9 × 1073741824 is 4187593113.6;
  // one byte less would print 3.8 in the message below.
  low.FreeDiskBytes = 4187593114ULL;  // 3.9 GiB
  EXPECT_EQ(evaluateDisk(low).Message,
            "✘ Not enough free space to finish safely.\nVE MO needs about 4.5 GB free; this disk has 3.9 GB.\n"
            "What is left to do: free up space (the two AI models VE MO downloads on first\n"
            "use are the large part) and run the installer again. Nothing was installed, so\nnothing needs undoing.");
  SystemFacts unknown;
  // A probe error makes the state unknown instead of a failure about too little space, yet it
  // still blocks: an install must not go ahead on a disk nobody could measure.
  unknown.DiskProbeError = "future install location is not absolute: \"VE MO\"";
  RequirementCheck u = evaluateDisk(unknown);
  EXPECT_EQ(u.State, "unknown");
  EXPECT_TRUE(u.Blocks);
  EXPECT_EQ(u.Detail, "could not determine free space: future install location is not absolute: \"VE MO\"");
  // A blocking check prints its whole Message and a newline, unlike the one-line name and detail
  // form the memory rows below expect.
  EXPECT_EQ(formatRequirementCheck(u), u.Message + "\n");

  // Zero RAM means unknown even with no probe error, unlike zero free disk. The tab in the last
  // row's error must come out as a space, which keeps the printed check on one line.
  const std::tuple<uint64_t, std::string, std::string, std::string> rams[] = {
      {8589934592ULL, "", "pass", "8.0 GiB RAM — meets the 8 GiB recommendation"},
      {8589934591ULL, "", "warning", "7.9 GiB RAM — below the 8 GiB recommendation"},
      {0, "", "unknown", "total RAM is unknown; no RAM pass is claimed"},
      {0, "sysinfo:\tfailed", "unknown", "could not determine total RAM: sysinfo: failed; no RAM pass is claimed"},
  };
  for (const auto& [bytes, probeErr, state, detail] : rams) {
    SystemFacts f;
    f.TotalRAMBytes = bytes;
    f.RAMProbeError = probeErr;
    RequirementCheck got = evaluateRAM(f);
    EXPECT_EQ(got.State, state) << detail;
    EXPECT_EQ(got.Detail, detail);
    EXPECT_FALSE(got.Blocks);
    // A memory check never blocks, so even unknown prints as a warning line.
    EXPECT_EQ(formatRequirementCheck(got), (state == "pass" ? "  ✔ Memory: " : "  ⚠ Memory: ") + detail + "\n");
  }
}

TEST(Requirements, PlatformRulesForEachSystem) {
  BuildSettings settings;
  settings.DownloadsPage = "https://downloads.invalid/vemo";
  // Builds a 64-bit Windows record, so that the rows below differ only in version numbers and
  // description.
  auto windows = [](int major, int minor, int build, std::string description) {
    SystemFacts f;
    f.OS = "windows";
    f.Arch = "amd64";
    f.VersionMajor = major;
    f.VersionMinor = minor;
    f.VersionBuild = build;
    f.Description = std::move(description);
    return f;
  };
  // Build 10240 is the first accepted under version 10.0. Windows 11 also reports 10.0 and is told
  // apart by its build, so it passes by the same rule. A version of all zeros is unknown, not too
  // old, but blocks just the same. The failure rows expect an empty detail because their
  // explanation is in Message.
  struct platformCase {
    std::string name;
    SystemFacts facts;
    std::string state, detail;
    bool blocks;
  } cases[] = {
      {"win10 10239", windows(10, 0, 10239, "Windows 10 build 10239"), "failure", "", true},
      {"win10 10240", windows(10, 0, 10240, "Windows 10 build 10240"), "pass",
       "Windows 10 build 10240 [windows/amd64] — supported", false},
      {"win11", windows(10, 0, 22000, "Windows 11 build 22000"), "pass",
       "Windows 11 build 22000 [windows/amd64] — supported", false},
      {"win 6.3", windows(6, 3, 9600, "Windows 6.3.9600"), "failure", "", true},
      {"win unknown", windows(0, 0, 0, ""), "unknown", "Windows version is unknown", true},
  };
  for (const auto& c : cases) {
    RequirementCheck got = evaluatePlatform(c.facts, settings);
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Detail, c.detail) << c.name;
    EXPECT_EQ(got.Blocks, c.blocks) << c.name;
  }
  // The message joins the description, the OS and architecture pair and the downloads page from
  // the settings, so a change to the wording or to one of those sources shows up here.
  EXPECT_EQ(evaluatePlatform(windows(6, 3, 9600, "Windows 6.3.9600"), settings).Message,
            "✘ This installer cannot run on Windows 6.3.9600 [windows/amd64].\n"
            "Installer targets: macOS 14+ (Apple Silicon or Intel), Windows 10/11 (64-bit),\n"
            "and 64-bit Linux. The downloads page states which targets are currently supported\n"
            "customer releases and which are technical previews.\n"
            "What is left to do: use a supported computer, or download the matching installer\n"
            "for your system from https://downloads.invalid/vemo. Nothing was changed on this computer.");

  SystemFacts mac;
  mac.OS = "darwin";
  mac.Arch = "arm64";
  mac.VersionMajor = 14;
  mac.Description = "macOS 14.4";
  EXPECT_EQ(evaluatePlatform(mac, settings).State, "pass");
  // Only the number changes while the description still says 14.4, which proves that the rule
  // decides on VersionMajor and not on the text.
  mac.VersionMajor = 13;
  EXPECT_EQ(evaluatePlatform(mac, settings).State, "failure");

  // Linux: eligible with a warning, never a pass; unknown without a distribution.
  SystemFacts linux;
  linux.OS = "linux";
  linux.Arch = "amd64";
  linux.LinuxDistributionID = "debian";
  linux.Description = "Debian GNU/Linux 12 (bookworm)";
  RequirementCheck l = evaluatePlatform(linux, settings);
  EXPECT_EQ(l.State, "warning");
  EXPECT_FALSE(l.Blocks);
  EXPECT_EQ(l.Detail, "Debian GNU/Linux 12 (bookworm) [linux/amd64] — eligible for this requirements check; bundled "
                      "Qdrant/runtime compatibility is verified only during a full installation");
  // The description stays filled in, so this shows that a readable name can't replace the
  // distribution ID.
  linux.LinuxDistributionID = "";
  RequirementCheck noDistro = evaluatePlatform(linux, settings);
  EXPECT_EQ(noDistro.State, "unknown");
  EXPECT_TRUE(noDistro.Blocks);
  EXPECT_EQ(noDistro.Message,
            "✘ VE MO could not confirm whether this computer is supported.\n"
            "What happened: Linux distribution identity is unknown.\n"
            "What is left to do: check that the operating system information is available, then run this dry run "
            "again.\nNothing was changed on this computer.");
  // A probe error wins over everything; its one trailing full stop goes.
  linux.OSProbeError = "RtlGetVersion failed with status 0xc0000001: failed.";
  // The distribution ID is still empty here, so the state would be unknown either way; only the
  // reason in Message shows that the probe error took precedence.
  RequirementCheck probe = evaluatePlatform(linux, settings);
  EXPECT_EQ(probe.State, "unknown");
  EXPECT_NE(probe.Message.find("What happened: RtlGetVersion failed with status 0xc0000001: failed.\n"),
            std::string::npos);
  // A system that is known but not a target is a failure, whereas unknown is kept for facts that
  // could not be established.
  SystemFacts other;
  other.OS = "freebsd";
  other.Arch = "amd64";
  EXPECT_EQ(evaluatePlatform(other, settings).State, "failure");
  // With nothing filled in, the missing description, OS and architecture each get their own
  // placeholder.
  EXPECT_EQ(detectedPlatform(SystemFacts{}), "unknown operating system [unknown/unknown architecture]");
}

TEST(Requirements, ExistingAncestorWalksUpToAFolder) {
  testing::TempDir dir;
  // None of a, b and VE MO exists yet, so the walk climbs three levels to the temporary folder.
  // Once a is created, it stops there instead.
  EXPECT_EQ(*existingAncestor(dir / "a/b/VE MO"), dir.path());
  fs::create_directories(dir / "a");
  EXPECT_EQ(*existingAncestor(dir / "a/b/VE MO"), dir / "a");
  dir.Write("file", "x");
  // The path itself counts as the first candidate: it exists, so the walk ends on it and reports
  // that it is a file.
  EXPECT_EQ(existingAncestor(dir / "file").error().message(),
            "existing ancestor \"" + (dir / "file") + "\" is not a directory");
  // Looking below a regular file fails with "not a directory" rather than "not found". The walk
  // climbs only past missing names, so this error is reported instead of being skipped.
  EXPECT_TRUE(existingAncestor(dir / "file/VE MO").error().message().starts_with("inspect \""));
  // A blank path has its own error, separate from the one for a relative path, which could only be
  // resolved against whatever the current folder happens to be.
  EXPECT_EQ(existingAncestor("  ").error().message(), "future install location is unavailable");
  EXPECT_EQ(existingAncestor("VE MO").error().message(), "future install location is not absolute: \"VE MO\"");
}

TEST(Requirements, LinuxProbeFromItsSources) {
  testing::TempDir dir;
  systemProbeSources s;
  s.KernelRelease = []() -> core::Result<std::string> { return "6.1.0-18-amd64"; };
  s.ReadOSRelease = []() -> core::Result<std::string> {
    // Covers a comment line to skip and values in double quotes, in single quotes and without
    // quotes; the expectations below want the quotes removed.
    return "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID='12'\n";
  };
  s.TotalMemory = []() -> core::Result<uint64_t> { return 16ULL << 30; };
  std::string measured;
  // Records the path it is asked about, to prove that free space is measured at the nearest
  // existing folder and not at the install folder, which doesn't exist yet.
  s.FreeSpace = [&](const std::string& p) -> core::Result<uint64_t> {
    measured = p;
    return 7ULL << 30;
  };
  SystemFacts f = probeSystem(dir / "x/VE MO", s);
  EXPECT_EQ(f.OS, "linux");
  EXPECT_EQ(f.Arch, "amd64");
  EXPECT_EQ(f.LinuxKernelMajor, 6);
  EXPECT_EQ(f.LinuxKernelMinor, 1);
  EXPECT_EQ(f.LinuxDistributionID, "debian");
  EXPECT_EQ(f.Version, "12");
  EXPECT_EQ(f.Description, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(f.TotalRAMBytes, 16ULL << 30);
  EXPECT_EQ(f.DiskProbePath, dir.path());
  EXPECT_EQ(measured, dir.path());
  EXPECT_EQ(f.FreeDiskBytes, 7ULL << 30);

  // Has a dot but no digits, so splitting at the dot is not enough to accept a release; both parts
  // must be numbers.
  s.KernelRelease = []() -> core::Result<std::string> { return "x.y"; };
  s.TotalMemory = []() -> core::Result<uint64_t> { return std::unexpected(core::NewError("sysinfo: denied")); };
  // Three probes fail in one call and each error lands in its own field, so one failure must not
  // stop the others from being recorded. The blocked disk check below then shows that such a
  // record can be passed straight to the evaluators.
  SystemFacts bad = probeSystem("relative", s);
  EXPECT_EQ(bad.LinuxKernelProbeError, "kernel release \"x.y\" has no major.minor version");
  EXPECT_EQ(bad.RAMProbeError, "sysinfo: denied");
  EXPECT_EQ(bad.DiskProbeError, "future install location is not absolute: \"relative\"");
  EXPECT_TRUE(evaluateDisk(bad).Blocks);

  // The real probe on this machine answers without failing.
  SystemFacts real = probeSystem(dir.path());
  // Only loose bounds are checked, because the real values depend on the machine that runs the
  // test.
  EXPECT_EQ(real.OS, "linux");
  EXPECT_GT(real.TotalRAMBytes, 0u);
  EXPECT_GT(real.LinuxKernelMajor, 0);
}

}  // namespace
}  // namespace vemo::installer
