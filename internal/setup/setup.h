// The pieces the launcher uses to prepare the model server: the models the
// configuration asks for and which of them are missing, where the model
// server's executable is, the list of installed models, and a plain client
// for quick probes of local services. Everything is a pure function of its
// inputs or one HTTP request; nothing is kept between calls, so every
// function is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vemo::httpclient {
class Client;
}

namespace vemo::setup {

// The time-out of a quick probe of the model server.
inline constexpr core::Duration OllamaProbeTimeout = 2 * core::Second;
// The most of a model-list reply that is read.
inline constexpr int64_t ollamaModelsBodyLimit = 2 << 20;

// An explicit path of the model server's executable; when set (not blank)
// nothing else is searched.
inline constexpr std::string_view EnvOllamaPath = "VEMO_OLLAMA_PATH";
// When its trimmed value is exactly "1", the search ends after the PATH.
inline constexpr std::string_view EnvLauncherPathOnly = "VEMO_LAUNCHER_PATH_ONLY";

// The comparison form of a model name: white space trimmed, then one
// trailing ":latest" (exact letter case) removed.
std::string NormalizeModelName(std::string_view model);

// embed_model, gen_model and plumbing_model, trimmed, in that order; blanks
// skipped, and a name whose normalised form was already listed skipped.
std::vector<std::string> ConfiguredModels(const config::Config& cfg);

// The configured names, unchanged and in order, whose normalised form is
// not among the normalised installed names.
std::vector<std::string> MissingModels(const std::vector<std::string>& configured,
                                       const std::vector<std::string>& installed);

// What LocateOllama needs to know about a path.
struct FileInfo {
  bool IsDir = false;
};
// Searches the PATH for an executable (platform::LookPath on the host).
using LookPathFunc = std::function<core::Result<std::string>(const std::string& name)>;
// Reads an environment variable; "" when unset (platform::Getenv on the host).
using GetenvFunc = std::function<std::string(std::string_view name)>;
// Whether a path exists and whether it is a folder.
using StatFunc = std::function<core::Result<FileInfo>(const std::string& path)>;

// The model server's executable for the system goos ("windows", "darwin",
// "linux", ...): VEMO_OLLAMA_PATH alone when set; else the PATH
// ("ollama.exe" on windows, "ollama" elsewhere); else, unless
// VEMO_LAUNCHER_PATH_ONLY is 1, the standard install places of a desktop
// install:
//   windows: %LOCALAPPDATA%\Programs\Ollama\ollama.exe, %ProgramFiles%\Ollama\ollama.exe
//   darwin:  /usr/local/bin/ollama, /opt/homebrew/bin/ollama,
//            /Applications/Ollama.app/Contents/Resources/ollama
//   linux:   /usr/local/bin/ollama (the upstream install script), /usr/bin/ollama
//            (distribution packages)
// The first existing non-folder wins. Not found: core::ErrNotExist itself.
core::Result<std::string> LocateOllama(std::string_view goos, const LookPathFunc& lookPath, const GetenvFunc& getenv,
                                       const StatFunc& stat);

// ollamaURL with every trailing "/" removed, followed by probePath.
std::string OllamaProbeURL(std::string_view ollamaURL, std::string_view probePath);

// The names of the installed models, in reply order and unchanged, from
// GET <ollamaURL>/api/tags under ctx with a local client of the given
// time-out. Transport failures come back unchanged; a status outside
// 200-299 is "Ollama returned HTTP <status>"; the reply is decoded from at
// most its first ollamaModelsBodyLimit bytes and a decoding failure comes
// back unchanged (a longer reply fails there).
core::Result<std::vector<std::string>> ReadOllamaModelsWithTimeout(const core::Context& ctx, std::string_view ollamaURL,
                                                                   core::Duration timeout);

// A client of its own for local services: no proxy, no connection shared
// with any other request, the given overall time-out per call (zero or
// less: none of its own).
std::unique_ptr<httpclient::Client> NewLocalHTTPClient(core::Duration timeout);

}  // namespace vemo::setup
