// The process entry of the desktop program: the launcher loop (no
// arguments, or exactly --repair) or a direct server run (anything else),
// and the console hold that would keep a vanishing console window open
// until the person has read it.
//
// On this system no console vanishes with the program (a terminal outlives
// the programs it runs), so windowWillVanish is always false and the hold
// never happens; the rule is kept whole so that the conditions decide it.
// Called from main's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/launcher/io.h"

namespace vemo::launcher {

struct consoleHoldConditions {
  bool installed = false;         // the installer placed the application folder
  bool stdinIsTerminal = false;   // standard input is a character device
  bool windowWillVanish = false;  // the console closes when this process ends
};

// The conditions of this process.
consoleHoldConditions currentConsoleHoldConditions();

// True only for the launcher's command lines (none, or exactly --repair),
// not installed, standard input a terminal, and a window that would vanish.
bool shouldHoldConsole(const std::vector<std::string>& args, const consoleHoldConditions& conditions);
bool shouldHoldConsole(const std::vector<std::string>& args);

// Writes an empty line and "Press Enter to close this window. ", then reads
// input up to its first line break; when that read fails (or there is no
// input) writes one more empty line.
void holdConsoleForClose(Writer& output, Reader* input);

// Calls run, then holdConsoleForClose when holdWindow; returns run's code.
int runThenClose(bool holdWindow, const std::function<int()>& run, Writer& output, Reader* input);

// The launcher loop or a direct run, by the command line after the program
// name; the exit code of the process.
int run(const std::vector<std::string>& args);

// What main does with the arguments after the program name: run, with the
// console hold decided first.
int Main(const std::vector<std::string>& args);

}  // namespace vemo::launcher
