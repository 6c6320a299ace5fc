// veltrane-cli: the program's analysis on the command line.
#include <iostream>
#include <string>
#include <vector>

#include "apps/veltrane-cli/cli.h"
#include "apps/veltrane-cli/review_commands.h"

#ifdef __linux__
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  using namespace brimvale::cli;
  // One line per subcommand.
  const std::vector<CommandFactory> commands = {
      add_analyze_command,
      add_summary_command,
      add_export_csv_command,
      add_export_final_command,
  };

  bool terminal = false;
#ifdef __linux__
  terminal = isatty(STDERR_FILENO) && isatty(STDOUT_FILENO);
#endif
  install_interrupt_handler();
  Console console{std::cout, std::cerr, terminal};
  return run_cli(std::vector<std::string>(argv + 1, argv + argc), console, commands);
}
