/*
 * Reads one line from standard input, clearing the console's echo flag around the read and putting
 * the saved mode back before any return.
 */
#include "password.h"

#include <windows.h>
#include <io.h>

#include <cstdio>
#include <iostream>

bool input_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

Error read_password(const std::string& prompt, std::string& out) {
  out.clear();
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD before = 0;
  const bool terminal = input_is_terminal() && GetConsoleMode(in, &before);
  if (terminal) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    // Only the echo bit is cleared; line input keeps its setting.
    SetConsoleMode(in, before & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  const bool got = static_cast<bool>(std::getline(std::cin, out));
  if (terminal) {
    SetConsoleMode(in, before);
    // The Enter key was not echoed, so the line is ended here.
    std::fprintf(stderr, "\n");
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (!got) return Error("no password given: standard input ended");
  return {};
}
