// Downloading the configured models that Ollama does not have yet, up to
// modelDownloadAttempts attempts each, with the console told what happens
// and the first-run record kept up to date for the page. A model that still
// fails is reported and returned; the server runs in any case.
//
// A pull runs "<ollama> pull <model>" with OLLAMA_HOST set to the
// configured Ollama, its output streamed to the console as it comes (never
// to the launcher log); an Ollama adopted without an executable is asked
// through its own POST /api/pull. An attempt counts as a success only when
// the configured Ollama then lists the model.
//
// Runs on the cycle's setup task; the pulls run one at a time. Safe from any
// thread (the first-run record takes its own lock).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/launcher/io.h"

namespace vemo::server {
class FirstRunSetup;
}

namespace vemo::launcher {

inline constexpr int modelDownloadAttempts = 3;

// One download of model; its output goes to out and err. Empty on success.
using modelPuller =
    std::function<core::Error(const core::Context& ctx, const std::string& model, Writer& out, Writer& err)>;

// "<ollamaPath> pull <model>" with no standard input, our environment plus
// OLLAMA_HOST = serviceHost(ollamaURL), killed with its group when ctx ends;
// each piece of its output is written as soon as it is read.
modelPuller commandModelPuller(std::string ollamaPath, std::string ollamaURL);
// Ollama's POST /api/pull at ollamaURL (server::pullModel); each status line
// is written to out.
modelPuller httpModelPuller(std::string ollamaURL);

struct modelPullOptions {
  core::Duration probeTimeout = 12 * core::Second;  // one model-list request
  // How a model is fetched: commandModelPuller of the path when empty (or
  // httpModelPuller when the path is empty too).
  modelPuller pull = nullptr;
};

// The configured models still missing after the downloads, in configured
// order; errLauncherCancelled when ctx ends (the current pull is stopped
// and the remaining models are not tried). No other error: an Ollama that
// does not answer the model list makes every configured model missing.
core::Result<std::vector<std::string>> prepareConfiguredModels(const core::Context& ctx, const std::string& ollamaPath,
                                                               const config::Config& cfg,
                                                               server::FirstRunSetup* progress, Writer& stdout,
                                                               Writer& stderr, const modelPullOptions& options = {});

// The notice for models still missing; nothing for an empty list.
void announceMissingModels(Writer& output, const std::vector<std::string>& missing);

}  // namespace vemo::launcher
