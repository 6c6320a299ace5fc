// veltrane-cli: the program's analysis on the command line.
#include <iostream>
#include <string>
#include <vector>

#include "apps/veltrane-cli/cli.h"
#include "apps/veltrane-cli/review_commands.h"
#include "brimvale/util/platform.h"

// Each entry adds one subcommand to the parser, and run_cli decides which of them runs.
int main(int argc, char** argv) {
  using namespace brimvale::cli;
  // One line per subcommand.
  const std::vector<CommandFactory> commands = {
      add_analyze_command,
      add_summary_command,
      add_export_csv_command,
      add_export_final_command,
  };

  // Decides whether analyze draws a progress bar or prints plain lines.
  const bool terminal = brimvale::output_is_terminal();
  brimvale::buffer_console_output();
  // Installed before parsing, so a Ctrl-C during any command sets interrupt_requested().
  install_interrupt_handler();
  Console console{std::cout, std::cerr, terminal};
  return run_cli(brimvale::utf8_arguments(argc, argv), console, commands);
}
