#pragma once
// The program's arguments: none starts the window; the commands below run without it,
// for scripts and terminals.
#include <string>
#include <vector>

enum class Command { Window, Help, List, Check, Verify, Update };

struct CommandLine {
  Command command = Command::Window;
  // Lines as JSON objects instead of text.
  bool json = false;
  // The add-ons named, as given: a name as --list shows it, or a folder.
  std::vector<std::string> addons;
};

// What the arguments ask for, or why they cannot be run: a usage error.
struct ParsedCommandLine {
  CommandLine line;
  std::string error;
};

// `args` without the program's own path.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The --help text.
std::string usage_text();

// The option that names the command, "--check" for Command::Check.
const char* command_option(Command command);
