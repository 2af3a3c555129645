// vemo-standins: runs the Qdrant, Ollama and OpenAI stand-ins as local
// services on 127.0.0.1, for running the program on a machine without the
// real services and for end-to-end tests. Started under the name "qdrant" or
// "ollama" (a link or a copy), it behaves as that program's command line does
// for what the launcher uses: "qdrant" configured by QDRANT__* variables,
// "ollama serve" honouring OLLAMA_HOST, "ollama pull NAME", "--version".
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/core/flags.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "internal/demo/standin_faults.h"
#include "internal/demo/standin_programs.h"
#include "internal/platform/stdio.h"

namespace vemo {
namespace {

using demo::OllamaStandIn;
using demo::QdrantStandIn;

// A failed write is dropped, so the exit codes say nothing about output that could not be written.
void out(const std::string& s) { (void)platform::WriteStd(platform::StdStream::Out, s); }
void errOut(const std::string& s) { (void)platform::WriteStd(platform::StdStream::Err, s); }

// The faults VEMO_STANDIN_FAULTS asks of this mode; the items it ignores
// are said on standard error.
demo::StandInFaults readStandinFaults(std::string_view who) {
  // An item that cannot be used is reported and skipped; the caller goes on with the faults that
  // were read.
  demo::ParsedStandInFaults parsed = demo::ReadStandInFaults(who);
  for (const core::Error& ignored : parsed.Ignored) errOut(fmt::format("{}: {}\n", who, ignored.message()));
  return parsed.Faults;
}

// argv[0] as this process was started (set by main).
std::string invokedAs;

// Rebuilds the argument list for the invocation record. The given name stands in only when argv[0]
// was empty: started as ./bin/ollama with "serve", the result is "./bin/ollama", "serve".
std::vector<std::string> withProgramName(std::string name, const std::vector<std::string>& args) {
  std::vector<std::string> all{invokedAs.empty() ? std::move(name) : invokedAs};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// ---------------------------------------------------------------------------
// qdrant

int runQdrant(const std::vector<std::string>& args) {
  core::FlagSet fs("qdrant");
  // Of these, only version is read after parsing. The others give their flags somewhere to land,
  // so that a command line using them parses instead of ending with code 2.
  bool version = false, telemetryOff = false;
  std::string configPath, uri, bootstrap;
  fs.BoolVar(&version, "version", false, "print the version and exit");
  fs.BoolVar(&telemetryOff, "disable-telemetry", false, "accepted and ignored");
  fs.StringVar(&configPath, "config-path", "", "accepted and ignored (configure with QDRANT__* variables)");
  fs.StringVar(&uri, "uri", "", "accepted and ignored");
  fs.StringVar(&bootstrap, "bootstrap", "", "accepted and ignored");
  // The lambda holds fs by reference and is stored in fs itself, so neither may be used once this
  // function has returned.
  fs.Usage = [&fs] {
    fs.Output(
        "qdrant (vemo stand-in for Qdrant " + std::string(QdrantStandIn::kVersion) +
        ")\n\nServes Qdrant's REST API on 127.0.0.1. Points are held in memory; with\n"
        "QDRANT__STORAGE__STORAGE_PATH set they are loaded from that folder at start and written back at an orderly\n"
        "stop (SIGINT, SIGTERM or SIGHUP), and every change is logged there before it is answered, so that a kill loses\n"
        "nothing answered. Snapshots are written to QDRANT__STORAGE__SNAPSHOTS_PATH (default ./snapshots).\n"
        "Environment: QDRANT__SERVICE__HOST (loopback only), QDRANT__SERVICE__HTTP_PORT (default 6333; 0 picks\n"
        "a free port), QDRANT__STORAGE__STORAGE_PATH, QDRANT__STORAGE__SNAPSHOTS_PATH.\n\n"
        "Usage of qdrant:\n");
    fs.PrintDefaults();
  };
  // Parsing comes first: a wrong command line ends with 2, and a request for help with 0, before
  // faults are read or an invocation is recorded.
  if (auto err = fs.Parse(args)) return err.Is(core::ErrHelp) ? 0 : 2;
  const demo::StandInFaults faults = readStandinFaults("qdrant");
  // The version is answered before the invocation is recorded; runOllama does it the other way
  // round and records its version calls too.
  if (version) return demo::PrintQdrantVersion(faults);
  demo::RecordStandInInvocation(faults, withProgramName("qdrant", args));
  return demo::ServeQdrantProgram(faults);
}

// ---------------------------------------------------------------------------
// ollama

int runOllama(const std::vector<std::string>& args) {
  const std::string usage =
      "Stand-in for the Ollama command line (vemo).\n\nUsage:\n  ollama [flags]\n  ollama [command]\n\n"
      "Available Commands:\n  serve       Start ollama (OLLAMA_HOST, loopback only)\n"
      "  pull        Pull a model from a registry\n\nFlags:\n  -h, --help      help for ollama\n"
      "  -v, --version   Show version information\n";
  // The empty test must come first, since args[0] is read from here on without another check. Help
  // is answered without reading faults or recording the invocation.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    out(usage);
    return 0;
  }
  const demo::StandInFaults faults = readStandinFaults("ollama");
  demo::RecordStandInInvocation(faults, withProgramName("ollama", args));
  if (args[0] == "-v" || args[0] == "--version") {
    out(fmt::format("ollama version is {}\n", OllamaStandIn::kVersion));
    return 0;
  }
  if (args[0] == "serve") return demo::ServeOllamaProgram(faults, 1024);
  if (args[0] == "pull") {
    // args still holds "pull" itself, so one model name makes two entries and the message
    // subtracts one: "ollama pull" reports 0 received, "ollama pull a b" reports 2.
    if (args.size() != 2) {
      errOut("Error: accepts 1 arg(s), received " + std::to_string(args.size() - 1) + "\n");
      return 1;
    }
    return demo::PullOllamaModel(faults, args[1]);
  }
  errOut(fmt::format("Error: unknown command \"{}\" for \"ollama\"\n", args[0]));
  return 1;
}

// ---------------------------------------------------------------------------
// vemo-standins

int runStandins(const std::vector<std::string>& args) {
  core::FlagSet fs("vemo-standins");
  demo::StandInsProgramOptions o;
  fs.IntVar(&o.QdrantPort, "qdrant-port", 6333,
            "Qdrant stand-in port on 127.0.0.1 (0 picks a free port, -1 turns it off)");
  fs.IntVar(&o.OllamaPort, "ollama-port", 11434,
            "Ollama stand-in port on 127.0.0.1 (0 picks a free port, -1 turns it off)");
  fs.IntVar(&o.OpenAIPort, "openai-port", -1, "OpenAI stand-in port on 127.0.0.1 (0 picks a free port, -1: off)");
  fs.StringVar(&o.Snapshots, "snapshots", "./snapshots", "folder for Qdrant snapshot files");
  fs.Int64Var(&o.EmbedDim, "embed-dim", 1024, "vector size of the embedding models");
  fs.StringVar(&o.OpenAIKey, "openai-key", "sk-standin-0123456789abcdef",
               "API key the OpenAI stand-in accepts (empty: any)");
  fs.StringVar(&o.Reply, "reply", "",
               "fixed text every generate and response call answers (default: derived from the prompt)");
  fs.Usage = [&fs] {
    fs.Output(
        "vemo-standins runs stand-ins of Qdrant, Ollama and the OpenAI API on 127.0.0.1.\n"
        "The Qdrant stand-in keeps its points in memory (lost at exit) and writes snapshots to -snapshots.\n"
        "Run as \"qdrant\" or \"ollama\" (a link of that name) to act as that program.\n\nUsage of vemo-standins:\n");
    fs.PrintDefaults();
  };
  if (auto err = fs.Parse(args)) return err.Is(core::ErrHelp) ? 0 : 2;
  // There are no subcommands in this mode, so a leftover word is refused: "vemo-standins qdrant"
  // ends with 2 and starts nothing.
  if (fs.NArg() > 0) {
    errOut("vemo-standins: unexpected argument " + fs.Arg(0) + "\n");
    return 2;
  }
  // A size of 0 or less ends with 2 here, before the options reach the code that serves.
  if (o.EmbedDim < 1) {
    errOut("vemo-standins: -embed-dim must be at least 1\n");
    return 2;
  }
  return demo::ServeStandInsProgram(o);
}

}  // namespace
}  // namespace vemo

int main(int argc, char** argv) {
  // argc can be 0, and then there is no program name to read; the same test below keeps args empty
  // in that case.
  std::string self = argc > 0 ? argv[0] : "vemo-standins";
  // The part after the last slash: in "/opt/qdrant" the slash is at 4, so the name starts at 5.
  // Without a slash the whole string is the name.
  std::string base = self.substr(self.rfind('/') == std::string::npos ? 0 : self.rfind('/') + 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Must be set before the dispatch below, because withProgramName reads it while recording the
  // invocation.
  vemo::invokedAs = self;
  if (base == "qdrant") return vemo::runQdrant(args);
  if (base == "ollama") return vemo::runOllama(args);
  return vemo::runStandins(args);
}
