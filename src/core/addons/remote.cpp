// Loading the repository's whitelist, sizes list and blacklist into the add-on record.
#include "addons/addon.h"
#include "base/session_log.h"
#include "net/http.h"
#include "repository/lists.h"

namespace {

// Streams one list into its reader. A list that fails once its body has begun is there
// but broken, which the log tells even when not verbose.
Error fetch_list(HttpClient& http, const std::string& url, ListReader& reader, std::stop_token cancel) {
  Error e = DownloadPieces(http, url, [&reader](std::string_view piece) { return reader.feed(piece); },
                           std::move(cancel));
  if (!e) e = reader.finish();
  if (e && reader.began()) LogInfo("Error reading list " + url, e);
  return e;
}

}  // namespace

void Addon::load_remote_white(WaitGroup& wg) {
  DoneOnExit done(wg);
  const std::string url = base_url + whitelist_name;
  WhitelistReader reader;
  if (Error e = fetch_list(svc.http, url, reader, job_cancel())) {
    LogDebug("Whitelist not found and this is bad");
    {
      // Switched off for this session only: the file on disk keeps the user's choice.
      std::lock_guard g(lock);
      conf.local.disabled = true;
    }
    ++list.errors;
    state(StatusCode::RemoteError, "Remote Whitelist file not found", url + " : " + e.text());
    return;
  }
  list.white = std::move(reader.files);
}

// Read after the whitelist, into its entries.
void Addon::load_remote_sizes(WaitGroup& wg) {
  DoneOnExit done(wg);
  SizesReader reader(list.white);
  if (fetch_list(svc.http, base_url + sizeslist_name, reader, job_cancel())) {
    LogDebug("Sizeslist not found but that's fine");
    // No sizes rather than some.
    // Only the sizes are touched: the check reads the checksums meanwhile.
    if (reader.began())
      for (auto& [key, file] : list.white) {
        file.size = 0;
        file.size_listed = false;
      }
  }
}

void Addon::load_remote_black(WaitGroup& wg) {
  DoneOnExit done(wg);
  BlacklistReader reader;
  if (fetch_list(svc.http, base_url + blacklist_name, reader, job_cancel())) {
    LogInfo("Blacklist not found but that's fine");
    // A blacklist that broke off is not the one published, and the one before it is out
    // of date: delete nothing.
    if (reader.began()) list.black.clear();
    return;
  }
  list.black = std::move(reader.entries);
}
