// vemo-installer: prepares this computer, for the signed-in user, to run VE MO.
#include <string>
#include <vector>

#include "internal/installer/ollama_guardian.h"
#include "internal/installer/run.h"
#include "internal/platform/stdio.h"

int main(int argc, char** argv) {
  // A copy of this program started as an Ollama ownership guardian runs
  // only that, before anything else.
  if (vemo::installer::ollamaGuardianModeRequested()) return vemo::installer::runOllamaOwnershipGuardianFromEnvironment();
  const vemo::installer::runDependencies dependencies = vemo::installer::defaultRunDependencies();
  auto out = [](std::string_view text) { (void)vemo::platform::WriteStd(vemo::platform::StdStream::Out, text); };
  auto err = [](std::string_view text) { (void)vemo::platform::WriteStd(vemo::platform::StdStream::Err, text); };
  return vemo::installer::run(std::vector<std::string>(argv + 1, argv + argc), out, err, dependencies);
}
