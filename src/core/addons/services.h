#pragma once
// What the add-on jobs use of the session that owns them: the HTTP client, the pool that
// reads and checksums the files of every check, the pool that runs the jobs' steps, and the
// session's end, at which jobs stop at their next step without writing anything more.
#include <atomic>
#include <cstdint>
#include <stop_token>

#include "base/task_pool.h"
#include "net/http_client.h"
#include "repository/block_index.h"

struct AddonServices {
  HttpClient& http;
  TaskPool& readers;
  TaskPool& steps;
  std::stop_token stop;
  // How many updates of each add-on keep their old files for undo; 0 keeps none.
  const std::atomic<std::int64_t>& undo_kept;
  // A changed file at least this large is fetched by its changed blocks when the repository
  // has a block index for it.
  std::uint64_t delta_min_bytes = block_index_min_bytes;
};
