#pragma once
// Reads a password for a secret key: from the terminal without echo, or, when standard
// input is not a terminal (a script, a CI job), one line of it.
#include <string>

#include "base/error.h"

// Whether standard input is a terminal, where a password is asked for and typed twice.
bool input_is_terminal();
// Shows `prompt` on the terminal (on standard error) and reads one line without echo.
Error read_password(const std::string& prompt, std::string& out);
