#pragma once
// veltrane-cli: the analysis without a window. Every subcommand is one `add_..._command`
// function that declares its options on the parser and returns what runs when the user chose
// it; main.cpp lists these functions, one line per subcommand.
#include <CLI/CLI.hpp>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace brimvale::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;     // any other failure
inline constexpr int EXIT_USAGE = 2;      // the command line is wrong
inline constexpr int EXIT_NOT_FOUND = 3;  // a folder, recording or file the user named is missing

// Where a command writes, and whether the error stream is an interactive terminal (progress
// bars) or a pipe or file (plain lines).
struct Console {
  std::ostream& out;
  std::ostream& err;
  bool terminal = false;
};

// A subcommand: its parser node and its action. The action returns the exit code or throws;
// run_cli turns failures into exit codes and a one-line message.
struct Command {
  CLI::App* app = nullptr;
  std::function<int(Console&)> run;
};

using CommandFactory = Command (*)(CLI::App& parent);

// veltrane-cli analyze FOLDER --output DIR [--log FILE] [--max-tones N] [--threads N] [--plain]
Command add_analyze_command(CLI::App& parent);

// Parses `args` (without the program name) with the given subcommands, runs the chosen one and
// maps failures: usage 2, not found 3, anything else 1, each with one line on console.err.
int run_cli(const std::vector<std::string>& args, Console& console,
            const std::vector<CommandFactory>& commands);

// Set when the user pressed Ctrl-C; long commands stop at their next progress step.
std::atomic<bool>& interrupt_requested();

// The first Ctrl-C sets interrupt_requested(); a second one ends the process at once.
void install_interrupt_handler();

}  // namespace brimvale::cli
