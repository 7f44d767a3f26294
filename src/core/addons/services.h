#pragma once
// What the add-on jobs use of the session that owns them: the HTTP client, the pool that
// reads and checksums the files of every check, the pool that runs the jobs' steps, and the
// session's end, at which jobs stop at their next step without writing anything more.
#include <stop_token>

#include "base/task_pool.h"
#include "net/http_client.h"

struct AddonServices {
  HttpClient& http;
  TaskPool& readers;
  TaskPool& steps;
  std::stop_token stop;
};
