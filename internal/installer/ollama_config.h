// The local AI setup's inputs: the Ollama endpoint and model names read
// strictly from the config.json the placement put into the install folder,
// the Ollama executable found in a fixed order and required to be a real,
// safely owned executable file, its version from `--version`, and the version
// rule every other Ollama check uses. The config.json reader is also the
// completed-stack verification's LoadConfig, and its loopback rule checks
// qdrant_url there. The file is only read, never changed or repaired.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::installer {

// What the installer reads of config.json.
struct ollamaSetupConfig {
  std::string URL;         // ollama_url, trimmed
  std::string Host;        // its host:port as written ("[::1]:11434")
  std::string QdrantURL;   // qdrant_url, trimmed, not checked here
  std::string EmbedModel;  // embed_model, trimmed
  std::string GenModel;    // gen_model, trimmed
  // embed_model then gen_model as written, skipping one whose normal form
  // (normalizeOllamaModel) was already listed.
  std::vector<std::string> Models;
};

inline constexpr size_t maxOllamaModelBytes = 200;
inline constexpr size_t maxOllamaVersionOutput = 65536;

// config.json in target, read without following a link while target is held:
// "hold install target: %w", "inspect config.json: %w", "placed config.json
// must be a regular no-follow file", the link refusal, the privacy errors
// (0600), the exact-read errors (at most 16,384 bytes, unchanged while read),
// "revalidate install target: %w", then decodeOllamaSetupConfig's.
core::Result<ollamaSetupConfig> loadPlacedOllamaConfig(const std::string& target);

// One JSON object, read member by member: duplicate keys refused
// ("config.json contains duplicate key %q"), the four keys strings or null,
// other keys skipped (well-formed), nothing but white space after it.
core::Result<ollamaSetupConfig> decodeOllamaSetupConfig(std::string_view contents);

// A plain loopback http origin with an explicit port; its host:port as
// written.
core::Result<std::string> validateLoopbackOllamaURL(std::string_view value);

core::Error validateOllamaModel(std::string_view model);
// Trimmed, without a trailing ":latest"; only for finding duplicates.
std::string normalizeOllamaModel(std::string_view model);

// value ≥ minimum as three unsigned numbers, a pre-release (a "-" suffix)
// below its release; false when either side does not parse.
bool ollamaVersionAtLeast(std::string_view value, std::string_view minimum);

using ollamaGetenvFunc = std::function<std::string(std::string_view name)>;
using ollamaHomeDirFunc = std::function<core::Result<std::string>()>;
using lookPathFunc = std::function<core::Result<std::string>(const std::string& name)>;

// VEMO_OLLAMA_PATH alone when set ("VEMO_OLLAMA_PATH is not a verified
// executable: %w"); else, on Linux, `ollama` through lookPath, then
// /usr/local/bin/ollama, /usr/bin/ollama and <home>/.local/bin/ollama (an
// absolute home only): the first that requireOllamaExecutable accepts.
// None: an error that Is(platform::ErrNotFound).
core::Result<std::string> locateOllama(std::string_view goos, const ollamaGetenvFunc& getenv,
                                       const ollamaHomeDirFunc& userHomeDir, const lookPathFunc& lookPath);

// The candidate made absolute with its links resolved, a regular file with an
// execute bit ("Ollama path is not a regular executable", "Ollama path is not
// executable"), and, like every program the launcher starts, the file and its
// folder owned by this user or root and not writable by group or others
// ("Ollama path %s can be changed by other accounts").
core::Result<std::string> requireOllamaExecutable(const std::string& candidate, std::string_view goos);

// Runs path --version (stdin /dev/null, both streams in one capture of at most
// 65,536 bytes, killed after the timeout): "ollama --version output exceeded
// the safety bound", "ollama --version failed: %w", then the parse.
core::Result<std::string> readOllamaCLIVersion(const std::string& path);
core::Result<std::string> readOllamaCLIVersionWithTimeout(const std::string& path, std::chrono::milliseconds timeout);

// The first "version …" of the output: "unrecognized ollama --version
// output: %s".
core::Result<std::string> parseOllamaCLIVersion(std::string_view output);

}  // namespace vemo::installer
