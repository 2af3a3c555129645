// The fault language of the stand-in programs: what VEMO_STANDIN_FAULTS asks
// of vemo-standins run as "qdrant" or "ollama", so that the launcher's and the
// installer's tests meet services that fail the way real ones do. Only those
// two modes read it; without it every behaviour is the usual one.
//
// Grammar: a comma-separated list of items. White space around an item is
// dropped and empty items are skipped.
//   item  = [mode ":"] fault
//   mode  = "qdrant" | "ollama"       the item applies in that mode only, so
//                                      one environment can fault one of the
//                                      two services a launcher starts
//   fault = key | key "=" value
// Any other text before a ":" is part of the fault (a value may hold ':').
// A key given twice: the later item wins. An item whose key is unknown, or
// whose value is not a whole number (a number for late) where one is asked,
// changes nothing and is listed in ParsedStandInFaults::Ignored; the other
// items still apply.
//
// The faults (S seconds, MS milliseconds, N a whole number, PATH a file; the
// readiness route is "GET /" of qdrant and "GET /api/tags" of ollama serve;
// the record file is record's PATH):
//   exit                 end with status 1 (exit-status=N: N) before serving
//   exit-if=PATH         as exit, when PATH exists as the program starts
//   exit-status=N        the status exit and exit-after end with
//   exit-after=MS        after MS ms of serving, end with exit-status as a
//                        crashed service would: no orderly stop (qdrant writes
//                        no checkpoint; its change log keeps what it answered)
//   silent               the readiness route never answers
//   status=N             the readiness route answers status N
//   status-seq=A:B:...   the readiness route's first calls answer A, B, ...;
//                        then it answers as the other faults say
//   late=S               the readiness route answers only after S seconds
//   late-until=PATH      as late, until PATH exists (two minutes at most)
//   bind-any             listen on 0.0.0.0 instead of 127.0.0.1
//   child                serve from a forked child; the started process
//                        serves nothing and ends on a stop signal
//   ignore-term          SIGTERM does not stop the process; SIGINT still does
//   grandchild           fork a descendant that only waits
//   outlive-stop=S       a descendant in a session of its own shares the
//                        listening socket and holds the port S seconds after
//                        the process ended
//   slow-exit=PATH       on a stop, the main thread ends first while the rest
//                        serves on until PATH exists (two minutes at most)
//   slow-exit-closed=PATH  as slow-exit, but the server stops listening at the
//                        stop
//   hold-embed=WORD      (ollama) an embedding request holding WORD waits until
//                        its caller leaves
//   hold-load=PATH       (qdrant) stored collections load once PATH exists
//   stop-if=PATH         (qdrant) a collection request while PATH exists stops
//                        the process (SIGSTOP) before it is answered
//   hold=ROUTE           (qdrant) the first request of that route pattern, the
//                        load's own aside, waits until its caller leaves
//   record=PATH          append the arguments and environment of each start,
//                        and a line for each fault met, to PATH
//   pull-fail=N          ollama pull fails its first N attempts of a model,
//   pull-state=PATH        counted in PATH (both needed)
//   pull-lines=K         ollama pull first prints K progress lines,
//   pull-pace=MS           MS ms apart
//   version-file=PATH    qdrant --version prints PATH's bytes
//   version-exit=N       qdrant --version ends with status N
//   version=V            (ollama serve) GET /api/version answers V
//   version-size=N       (ollama serve) that body padded with spaces to N bytes
//   version-twice        (ollama serve) that body holds its JSON value twice
//   version-redirect     (ollama serve) GET /api/version answers 302 to /
//   models-null          (ollama serve) GET /api/tags answers {"models":null}
// tests/support/README.md tells the tests what each one is for.
//
// ParseStandInFaults is a pure function; ReadStandInFaults reads the
// environment. Both are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::demo {

// The variable the stand-in programs read their faults from.
inline constexpr const char* kStandInFaultsVariable = "VEMO_STANDIN_FAULTS";

// The faults of one mode, each field named after its item; the zero value
// asks for none.
struct StandInFaults {
  bool exitAtOnce = false;       // exit
  std::string exitIfFile;        // exit-if=PATH
  bool silent = false;           // silent
  int status = 0;                // status=N
  double lateSeconds = 0;        // late=S
  std::string lateUntilFile;     // late-until=PATH
  bool bindAny = false;          // bind-any
  bool child = false;            // child
  bool ignoreTerm = false;       // ignore-term
  bool grandchild = false;       // grandchild
  int outliveStopSeconds = 0;    // outlive-stop=S
  std::string slowExitFile;      // slow-exit=PATH, slow-exit-closed=PATH
  bool slowExitClosed = false;   // slow-exit-closed=PATH
  std::string holdEmbedWord;     // hold-embed=WORD
  std::string holdLoadFile;      // hold-load=PATH
  std::string stopIfFile;        // stop-if=PATH
  std::string holdRoute;         // hold=ROUTE
  std::string record;            // record=PATH
  int pullFailures = 0;          // pull-fail=N
  std::string pullState;         // pull-state=PATH
  int pullLines = 0;             // pull-lines=K
  int pullPaceMs = 0;            // pull-pace=MS
  int exitStatus = 1;            // exit-status=N
  std::string versionFile;       // version-file=PATH
  int versionExit = 0;           // version-exit=N
  std::vector<int> statusSequence;  // status-seq=A:B:...
  int exitAfterMs = 0;           // exit-after=MS
  std::string apiVersion;        // version=V
  size_t versionSize = 0;        // version-size=N
  bool versionTwice = false;     // version-twice
  bool versionRedirect = false;  // version-redirect
  bool modelsNull = false;       // models-null

  bool operator==(const StandInFaults&) const = default;
};

struct ParsedStandInFaults {
  StandInFaults Faults;
  // One error per item that changed nothing, in the order given:
  // `ignoring unknown fault "ITEM"` for an unknown key, `ignoring fault
  // "ITEM"` for a value that is not the number asked (ITEM quoted as %q,
  // without its mode).
  std::vector<core::Error> Ignored;
};

// The faults spec asks of mode ("qdrant" or "ollama"): its unscoped items
// and those scoped to mode.
ParsedStandInFaults ParseStandInFaults(std::string_view spec, std::string_view mode);

// ParseStandInFaults of VEMO_STANDIN_FAULTS (unset: no faults).
ParsedStandInFaults ReadStandInFaults(std::string_view mode);

}  // namespace vemo::demo
