// The stand-ins as programs (vemo-standins): each function serves or acts
// as a command line does, writes its messages to standard output and error,
// and returns the process's exit status. Serving ones block the stop signals
// (SIGINT, SIGTERM, SIGHUP) in every thread they start and return once one
// arrives. The "qdrant" and "ollama" ones act as those programs do for what
// the launcher and the installer use, with the faults a test asked for
// (standin_faults.h), listening on loopback only.
//
// Each is meant to run once per process, on its main thread: the faults may
// fork, end the calling thread or the process, or ignore SIGTERM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/demo/standin_faults.h"

namespace vemo::demo {

// record=PATH: appends "--- pid N", one "arg X" per argument (argv[0]
// included) and one "env K=V" per environment entry to PATH. Does nothing
// without record.
void RecordStandInInvocation(const StandInFaults& faults, const std::vector<std::string>& argv);

// "qdrant --version": the version line, or version-file's bytes; returns
// version-exit.
int PrintQdrantVersion(const StandInFaults& faults);

// "qdrant": Qdrant's REST API, configured as Qdrant is by QDRANT__SERVICE__HOST
// (loopback only), QDRANT__SERVICE__HTTP_PORT (default 6333; 0 picks a free
// port), QDRANT__SERVICE__API_KEY, QDRANT__STORAGE__STORAGE_PATH (collections
// kept there across runs: QdrantStorage) and QDRANT__STORAGE__SNAPSHOTS_PATH
// (default ./snapshots). A stop writes the storage's checkpoint; exit-after
// ends without one. Returns 1 when the port, the storage or its load fails.
int ServeQdrantProgram(const StandInFaults& faults);

// "ollama serve": Ollama's API on OLLAMA_HOST ([scheme://]host[:port][/path],
// default 127.0.0.1:11434), the default models with embeddings of embedDim
// numbers, generate answered by modelAnswer, OLLAMA_KEEP_ALIVE honoured.
int ServeOllamaProgram(const StandInFaults& faults, int64_t embedDim);

// "ollama pull NAME": asks the server at OLLAMA_HOST to pull the model and
// prints its progress; 1 with "Error: …" on standard error when the pull or
// the connection fails.
int PullOllamaModel(const StandInFaults& faults, const std::string& name);

// vemo-standins' own mode: any of the three stand-ins on 127.0.0.1.
struct StandInsProgramOptions {
  // Ports; 0 picks a free one, -1 leaves that stand-in out.
  int QdrantPort = 6333;
  int OllamaPort = 11434;
  int OpenAIPort = -1;
  // The Qdrant stand-in's snapshot folder.
  std::string Snapshots = "./snapshots";
  // The key the OpenAI stand-in accepts (empty: any).
  std::string OpenAIKey;
  // Fixed text every generate and response call answers; empty: modelAnswer
  // (Ollama) and the stand-in's own answer (OpenAI).
  std::string Reply;
  int64_t EmbedDim = 1024;
};

// Serves the stand-ins options asks for until a stop signal; 1 when one
// cannot start, 2 when every one is left out.
int ServeStandInsProgram(const StandInsProgramOptions& options);

}  // namespace vemo::demo
