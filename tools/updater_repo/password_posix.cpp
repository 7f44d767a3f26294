/*
 * Reads one line from standard input with getline, switching the terminal's echo off just for that
 * read and restoring the saved settings before any return.
 */
#include "password.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

bool input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

Error read_password(const std::string& prompt, std::string& out) {
  out.clear();
  termios before{};
  const bool terminal = input_is_terminal() && tcgetattr(STDIN_FILENO, &before) == 0;
  if (terminal) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, out));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    std::fprintf(stderr, "\n");
  }
  // getline strips only the line feed, so a CRLF line would otherwise leave a carriage return in
  // the password.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (!got) return Error("no password given: standard input ended");
  return {};
}
