/*
 * Parses the command line with CLI11, runs the one subcommand that was parsed and turns what it
 * throws into an exit code with a single line on the error stream. Each CommandFactory declares
 * its subcommand on the parser before parsing, and the returned Command pairs that parser node
 * with its action. The process-wide Ctrl-C flag also lives here, set by the first SIGINT and read
 * by long commands at their progress steps.
 */
#include "apps/veltrane-cli/cli.h"

#include <csignal>
#include <exception>

#include "brimvale/util/errors.h"
#include "brimvale/version/version.h"

#ifdef __linux__
#include <unistd.h>
#endif

namespace brimvale::cli {
namespace {

// Failures are reported on one line, whatever the message holds.
std::string one_line(std::string text) {
  // Carriage returns are replaced as well as line feeds, so a message with Windows line ends also
  // stays on one line.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

int report(Console& console, int code, const std::string& message) {
  console.err << "veltrane-cli: " << one_line(message) << "\n";
  console.err.flush();
  return code;
}

// Sets the flag and puts back the default action, so a second Ctrl-C ends the process at once.
// Only the signal-safe write() is used for the notice; on other systems the first Ctrl-C prints
// nothing.
extern "C" void on_interrupt(int) {
  interrupt_requested().store(true);
  std::signal(SIGINT, SIG_DFL);
#ifdef __linux__
  static const char notice[] =
      "\nStopping after the current recording (press Ctrl-C again to quit at once)\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, notice, sizeof notice - 1);
#endif
}

}  // namespace

std::atomic<bool>& interrupt_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

void install_interrupt_handler() { std::signal(SIGINT, on_interrupt); }

int run_cli(const std::vector<std::string>& args, Console& console,
            const std::vector<CommandFactory>& commands) {
  CLI::App app{
      "Veltrane checks received WAEDC QTC traffic: it decodes the CW of your QTC recordings\n"
      "and compares every QTC line with what you typed into the contest log.",
      "veltrane-cli"};
  app.set_version_flag("--version", std::string(APP_NAME) + " " + std::string(VERSION));
  app.require_subcommand(1);
  app.footer(
      "Run 'veltrane-cli analyze --help' for the analysis.\n"
      "Exit codes: 0 done, 1 failed, 2 wrong command line, 3 folder, recordings or log not "
      "found.");

  std::vector<Command> registered;
  registered.reserve(commands.size());
  // Every factory runs before parsing, because CLI11 can only recognise subcommands that are
  // already declared.
  for (CommandFactory factory : commands) registered.push_back(factory(app));

  try {
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // A parse "error" with exit code 0 is --help or --version; app.exit prints that text and
    // returns 0 instead of reporting a failure.
    if (error.get_exit_code() == 0) return app.exit(error, console.out, console.err);
    return report(console, EXIT_USAGE, std::string(error.what()) + " (see --help)");
  }

  for (const Command& command : registered) {
    // require_subcommand(1) admits one subcommand, so at most one Command here has been parsed.
    if (!command.app->parsed()) continue;
    try {
      return command.run(console);
    } catch (const NotFoundError& error) {
      return report(console, EXIT_NOT_FOUND, error.what());
    } catch (const std::exception& error) {
      return report(console, EXIT_FAILED, error.what());
    }
  }
  return report(console, EXIT_USAGE, "No command given (see --help)");
}

}  // namespace brimvale::cli
