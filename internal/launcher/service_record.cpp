#include "internal/launcher/service_record.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"

namespace vemo::launcher {

std::string launcherServiceRecord::marshal() const {
  return fmt::format("{}\npid={}\nexecutable={}\nstarted={}\nprofile={}\n", serviceRecordHeader, PID, Executable,
                     Started, Profile);
}

core::Result<launcherServiceRecord> parseLauncherServiceRecord(std::string_view raw) {
  auto fail = [](std::string_view text) { return std::unexpected(core::NewError(std::string(text))); };
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  const std::vector<std::string_view> lines = core::Split(raw, "\n");
  if (lines.size() != 5 || lines[0] != serviceRecordHeader) {
    return fail("unsupported or malformed service ownership record");
  }
  std::string_view pid, executable, started, profile;
  bool seen[4] = {false, false, false, false};
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t eq = lines[i].find('=');
    if (eq == std::string_view::npos || eq + 1 == lines[i].size()) return fail("malformed service ownership fields");
    const std::string_view key = lines[i].substr(0, eq), value = lines[i].substr(eq + 1);
    const std::pair<std::string_view, std::string_view*> fields[] = {
        {"pid", &pid}, {"executable", &executable}, {"started", &started}, {"profile", &profile}};
    bool known = false;
    for (size_t k = 0; k < 4; ++k) {
      if (key != fields[k].first) continue;
      if (seen[k]) return fail("malformed service ownership fields");
      seen[k] = true;
      *fields[k].second = value;
      known = true;
    }
    if (!known) return fail("malformed service ownership fields");
  }
  launcherServiceRecord r;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), r.PID);
  if (ec != std::errc() || end != pid.data() + pid.size() || pid.starts_with('+') || r.PID <= 1) {
    return fail("invalid service PID");
  }
  if (!core::filepath::IsAbs(executable) || core::filepath::Clean(executable) != executable) {
    return fail("invalid service executable");
  }
  for (std::string_view v : {started, profile}) {
    if (v.find_first_of("\r\n") != std::string_view::npos) return fail("invalid service ownership fields");
  }
  r.Executable = std::string(executable);
  r.Started = std::string(started);
  r.Profile = std::string(profile);
  return r;
}

}  // namespace vemo::launcher
