/*
 * Parses the arguments into a command, a JSON flag and add-on names, and holds the help text. One
 * table ties options to commands and serves both ways, for reading arguments and for naming a
 * command in messages. Parsing stops at the first error or at --help, and the checks on the whole
 * line run after the last argument. A caller must look at the error first, since the line may then
 * be half filled.
 */
#include "app/command_line.h"

#include <string_view>

namespace {

struct Option {
  std::string_view text;
  Command command;
};

constexpr Option commands[] = {{"--check", Command::Check},
                               {"--update", Command::Update},
                               {"--verify", Command::Verify},
                               {"--list", Command::List},
                               {"--help", Command::Help}};

}  // namespace

// The text can serve as a C string because it views a whole literal, which ends in a null.
// Command::Window has no option and gives an empty string.
const char* command_option(Command command) {
  for (const Option& o : commands)
    if (o.command == command) return o.text.data();
  return "";
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  CommandLine& line = parsed.line;
  bool options_end = false;
  for (const std::string& arg : args) {
    // After -- even --json is taken as an add-on name; before it, a lone hyphen ends as an unknown
    // option.
    if (options_end || arg.empty() || arg[0] != '-') {
      line.addons.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Add-on names that begin with a hyphen follow it.
      options_end = true;
      continue;
    }
    if (arg == "--json") {
      line.json = true;
      continue;
    }
    const Option* found = nullptr;
    for (const Option& o : commands)
      if (o.text == arg) found = &o;
    if (!found) {
      parsed.error = "Unknown option " + arg;
      return parsed;
    }
    if (found->command == Command::Help) {
      // Asked for help, the rest does not matter.
      line = {Command::Help, false, {}};
      return parsed;
    }
    // Repeating a command is accepted, so --check --check passes while --check --update is an
    // error.
    if (line.command != Command::Window && line.command != found->command) {
      parsed.error = std::string("Choose one of ") + command_option(line.command) + " and " + arg;
      return parsed;
    }
    line.command = found->command;
  }
  // Window still standing means no command was read, which is also so for empty args and for
  // --json alone.
  if (line.command == Command::Window) {
    parsed.error = "No command given: --check, --update, --verify or --list";
  } else if (line.command == Command::List && !line.addons.empty()) {
    parsed.error = "--list takes no add-on names";
  }
  return parsed;
}

// The raw string keeps its spacing and line breaks as typed. A command added to the table needs
// its line here by hand.
std::string usage_text() {
  return R"(Usage: updater [COMMAND [ADDON...]] [--json]

Without arguments the window opens. The commands run without it, in the X-Plane
folder found as the window finds it, and print one line per add-on as its work ends,
then a summary.

  --list               the add-ons: name, version, folder and status
  --check [ADDON...]   compare add-ons with their repositories, reading only the
                       files that changed since they were last checked
  --verify [ADDON...]  compare add-ons with their repositories, reading every file
  --update [ADDON...]  download what is missing or changed
  --json               print each line as a JSON object
  --help               print this text

An ADDON is its name as --list shows it, or its folder relative to the X-Plane
folder; without any, every add-on is taken. Add-ons locked by you are skipped.
Ctrl-C cancels the work under way.

Exit status: 0 when every add-on succeeded, 1 when one failed, was cancelled or
the work could not start, 2 for a usage error.
)";
}
