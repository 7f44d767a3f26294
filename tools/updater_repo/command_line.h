#pragma once
// The command line of updater-repo: options, help texts and the commands.
#include <string>
#include <vector>

// Each returns the process exit code; errors go to standard error as one line.
int build_command(const std::vector<std::string>& args);
int keygen_command(const std::vector<std::string>& args);
int serve_command(const std::vector<std::string>& args);
int verify_command(const std::vector<std::string>& args);
int help_command(const std::vector<std::string>& args);
