#pragma once
// A read-only web server for a repository folder, to try it with the real updater
// before uploading it.
#include <string>

#include "base/error.h"

struct ServeOptions {
  std::string dir;
  std::string bind = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
};

// Serves until SIGINT or SIGTERM. Once listening, prints "Serving DIR at URL" on one line.
Error serve_repository(const ServeOptions& o);

// Percent-decodes a request path; false for a malformed escape or a NUL byte.
bool percent_decode(std::string_view in, std::string& out);

// Whether an Accept-Encoding header admits gzip (a q of 0 refuses it).
bool accepts_gzip(std::string_view accept_encoding);
