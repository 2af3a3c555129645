/*
 * Compares the configured models with the list Ollama reports and fetches the missing ones through
 * a modelPuller, which hides whether a child process or an HTTP request does the work.
 * prepareConfiguredModels drives this: it lists, pulls, then lists again to confirm, repeating for
 * a model until it is confirmed or its attempts run out. Messages for the person go to stdout
 * while FirstRunSetup records the same steps. The names it returns are in the form
 * announceMissingModels takes.
 */
#include "internal/launcher/model_pull.h"

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/no_answer.h"
#include "internal/launcher/config_checks.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"
#include "internal/server/first_run.h"
#include "internal/server/models.h"
#include "internal/setup/setup.h"

namespace vemo::launcher {

namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// The pull command's error output, by line: a line telling of a time-out
// (the command relays its model library's, in its HTTP client's words) is
// said in words instead; every other line passes as it is. What is left
// without a line feed goes at the end.
class pullErrorLines final : public Writer {
 public:
  explicit pullErrorLines(Writer& to) : to_(to) {}
  ~pullErrorLines() override {
    if (!pending_.empty()) line(pending_);
  }
  pullErrorLines(const pullErrorLines&) = delete;
  pullErrorLines& operator=(const pullErrorLines&) = delete;

  WriteResult Write(std::string_view p) override {
    // Chunks can break anywhere, so text is gathered until a line feed arrives. "ab\ncd" followed
    // by "e\n" writes "ab\n", keeps "cd", then writes "cde\n". Matching on whole lines keeps a
    // time-out message split over two chunks recognisable.
    pending_.append(p);
    for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      // The view points into pending_, so the line has to be written before the erase below.
      line(std::string_view(pending_).substr(0, end + 1));
      pending_.erase(0, end + 1);
    }
    return {p.size(), {}};
  }

 private:
  void line(std::string_view text) {
    if (httpclient::NoAnswerInTimeText(text)) {
      Fprintln(to_, server::modelLibraryNoAnswer());
    } else {
      // The text still carries its own line feed, except for an unfinished tail from the
      // destructor, so none is added.
      to_.Write(text);
    }
  }
  Writer& to_;
  std::string pending_;
};

// Both sides are normalised before comparing, so a configured name and Ollama's spelling of it
// need not be identical text.
bool listed(const std::vector<std::string>& installed, const std::string& model) {
  const std::string want = setup::NormalizeModelName(model);
  for (const std::string& name : installed) {
    if (setup::NormalizeModelName(name) == want) return true;
  }
  return false;
}

}  // namespace

modelPuller commandModelPuller(std::string ollamaPath, std::string ollamaURL) {
  return [path = std::move(ollamaPath), url = std::move(ollamaURL)](const core::Context& ctx, const std::string& model,
                                                                    Writer& out, Writer& err) -> core::Error {
    // Worked out on each call, before any process starts; a URL that yields no host ends the pull
    // with that error.
    auto host = serviceHost(url);
    if (!host) return host.error();
    platform::Command cmd;
    cmd.Path = path;
    cmd.Args = {path, "pull", model};
    cmd.Env = withEnvironment(platform::Environ(), {{"OLLAMA_HOST", *host}});
    cmd.MaxStdout = 0;
    cmd.MaxStderr = 0;
    // The output callback refers to this local, so it must outlive the run. Its destructor writes
    // an unfinished last line once Run has returned.
    pullErrorLines errLines(err);
    // Stream 2 is held back until a line is complete so it can be checked; other output passes
    // through chunk by chunk.
    cmd.OnOutput = [&out, &errLines](int stream, std::string_view chunk) {
      (stream == 2 ? static_cast<Writer&>(errLines) : out).Write(chunk);
    };
    return platform::Run(ctx, std::move(cmd)).Err;
  };
}

modelPuller httpModelPuller(std::string ollamaURL) {
  return [url = std::move(ollamaURL)](const core::Context& ctx, const std::string& model, Writer& out,
                                      Writer&) -> core::Error {
    auto client = setup::NewLocalHTTPClient(core::Duration(0));
    // Only the text lines are shown: the second callback drops its numbers, and the error writer
    // is left unused.
    return server::pullModel(
        ctx, *client, url, model, [&out](std::string_view line) { Fprintln(out, line); },
        [](std::string_view, int64_t, int64_t) {});
  };
}

void announceMissingModels(Writer& output, const std::vector<std::string>& missing) {
  if (missing.empty()) return;
  Fprintf(output,
          "\nVE MO is opening, but these AI models are not on this computer yet: {}\n"
          "Until they are, VE MO cannot read new documents into your library or answer questions about it.\n"
          "To finish: open Settings → Models in the VE MO page and press Install, or close VE MO and open it again "
          "to retry the download.\n\n",
          joinNames(missing));
}

core::Result<std::vector<std::string>> prepareConfiguredModels(const core::Context& ctx, const std::string& ollamaPath,
                                                               const config::Config& cfg,
                                                               server::FirstRunSetup* progress, Writer& stdout,
                                                               Writer& stderr, const modelPullOptions& options) {
  using server::FirstRunSetup;
  const std::vector<std::string> configured = setup::ConfiguredModels(cfg);
  auto installed = setup::ReadOllamaModelsWithTimeout(ctx, cfg.OllamaURL, options.probeTimeout);
  // Without a list nothing is downloaded. This return comes before the finishAtEnd guard exists,
  // so the record ends with Fail and is not followed by Finish.
  if (!installed) {
    FirstRunSetup::Fail(progress, "Model check stopped", "VE MO could not read the installed model list from Ollama.");
    Fprintln(stdout, "VE MO could not ask Ollama which AI models are already on this computer.");
    Fprintln(stdout, "VE MO will still open. Go to Settings → Models to see what is missing and install it there.");
    return configured;
  }
  const std::vector<std::string> missing = setup::MissingModels(configured, *installed);
  FirstRunSetup::BeginModels(progress, missing);
  if (missing.empty()) {
    FirstRunSetup::Finish(progress);
    return std::vector<std::string>();
  }
  // Closes the first-run record on every return below, including cancellation and models that
  // could not be fetched.
  struct finishAtEnd {
    FirstRunSetup* p;
    ~finishAtEnd() { FirstRunSetup::Finish(p); }
  } finish{progress};

  Fprintf(stdout,
          "\nVE MO needs its AI models the first time you open it: {}\n"
          "That is about 4 GB in total, and it needs the internet this one time. Afterwards VE MO works offline.\n"
          "The download starts now and shows its progress below. If it stops, open VE MO again — it carries on from "
          "where it got to.\n\n",
          joinNames(missing));

  const modelPuller pull = options.pull          ? options.pull
                           : !ollamaPath.empty() ? commandModelPuller(ollamaPath, cfg.OllamaURL)
                                                 : httpModelPuller(cfg.OllamaURL);
  // Only the pull's own output takes these writers; the messages around it still go to stdout
  // itself.
  Writer& pullOut = consoleOnly(stdout);
  Writer& pullErr = consoleOnly(stderr);
  std::vector<std::string> stillMissing;
  for (const std::string& model : missing) {
    if (ctx.Err()) return std::unexpected(errLauncherCancelled);
    FirstRunSetup::StartModel(progress, model);
    bool ready = false;
    // Ends early once the model is confirmed. If attempt 1 fails and attempt 2 pulls without error
    // but the model is not listed, attempt 3 is the last.
    for (int attempt = 1; attempt <= modelDownloadAttempts && !ready; ++attempt) {
      if (attempt > 1) {
        Fprintf(stdout, "Trying {} again — this picks up where it stopped, it does not start over.\n", model);
      }
      Fprintf(stdout, "Downloading {} ...\n", model);
      core::Error err = pull(ctx, model, pullOut, pullErr);
      // Checked before err, so a pull stopped by cancellation is not taken for a failed attempt
      // and retried.
      if (ctx.Err()) return std::unexpected(errLauncherCancelled);
      if (err) continue;
      // The pull's exit status alone does not prove that the configured
      // Ollama holds the model: ask it.
      auto now = setup::ReadOllamaModelsWithTimeout(ctx, cfg.OllamaURL, options.probeTimeout);
      if (ctx.Err()) return std::unexpected(errLauncherCancelled);
      // A list request that fails counts like a model that is not listed: the attempt is spent and
      // the pull runs again if any remain.
      if (now && listed(*now, model)) {
        Fprintf(stdout, "{} is ready.\n", model);
        ready = true;
      }
    }
    // One model's failure does not end the outer loop; the next is still tried, and stillMissing
    // keeps the order of missing.
    if (!ready) {
      FirstRunSetup::FailModel(progress, model);
      stillMissing.push_back(model);
      Fprintf(stdout, "VE MO could not finish downloading {}.\n", model);
      Fprintln(stdout,
               "What already downloaded is kept. Check your internet connection and open VE MO again to carry on.");
    } else {
      FirstRunSetup::FinishModel(progress);
    }
  }
  return stillMissing;
}

}  // namespace vemo::launcher
