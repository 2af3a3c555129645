#include "internal/launcher/service_command.h"

#include "internal/launcher/launcher_log.h"

namespace vemo::launcher {

namespace {
class discardWriter : public Writer {
 public:
  WriteResult Write(std::string_view p) override { return {p.size(), {}}; }
};
}  // namespace

core::Error waitContext(const core::Context& ctx, core::Duration delay) { return core::Sleep(ctx, delay.Chrono()); }

std::vector<std::string> withEnvironment(const std::vector<std::string>& env,
                                         const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  out.reserve(env.size() + values.size());
  for (const std::string& entry : env) {
    bool replaced = false;
    for (const auto& [name, value] : values) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

Writer& consoleOnly(Writer& w) {
  static discardWriter discard;
  if (auto* tee = dynamic_cast<launcherTee*>(&w)) {
    Writer* console = tee->console();
    return console != nullptr ? *console : discard;
  }
  return w;
}

}  // namespace vemo::launcher
