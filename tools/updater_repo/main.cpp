// updater-repo: tools for the developers who publish add-on repositories.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"

int main(int argc, char** argv) {
  // Skips the program name and the command: "updater-repo serve DIR" has argc 3 and leaves only
  // DIR. With argc 1 or 0 the offset equals argc, so the range is empty and stays within argv.
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "build") return build_command(args);
  if (command == "keygen") return keygen_command(args);
  if (command == "serve") return serve_command(args);
  if (command == "verify") return verify_command(args);
  if (command == "help" || command == "--help" || command == "-h") return help_command(args);
  std::fprintf(stderr, "updater-repo: %s; try \"updater-repo --help\"\n",
               command.empty() ? "no command given" : ("unknown command \"" + command + "\"").c_str());
  return 2;
}
