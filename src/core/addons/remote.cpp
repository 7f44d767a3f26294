// Loading the repository's whitelist, sizes list and blacklist for a check.
#include "addons/addon.h"
#include "base/session_log.h"
#include "net/http.h"
#include "repository/lists.h"

namespace {

// Streams one list into its reader. A list that fails once its body has begun is there
// but broken, and entries it passed over are the publisher's mistake or an attack: the log
// tells both even when not verbose, once per list. `hash`, when given, gets the hash of
// the whole body.
Task<Error> fetch_list(const AddonServices& svc, const std::string& url, ListReader& reader, std::stop_token cancel,
                       std::optional<Digest>* hash = nullptr) {
  std::optional<DigestStream> digest;
  if (hash) digest.emplace();
  Error e = co_await fetch_pieces(
      svc.http, svc.steps, url,
      [&reader, &digest](std::string_view piece) {
        if (digest) digest->update(piece);
        return reader.feed(piece);
      },
      std::move(cancel));
  if (!e) e = reader.finish();
  if (!e && hash) *hash = digest->finish();
  if (e && reader.began()) LogInfo("Error reading list " + url, e);
  if (const std::string dropped = reader.dropped_text(); !e && !dropped.empty()) LogInfo("List " + url, dropped);
  co_return e;
}

}  // namespace

Task<void> Addon::load_remote_white(RemoteLists& lists) {
  const std::string url = base_url + whitelist_name;
  WhitelistReader reader;
  std::optional<Digest>* hash = lists.hash ? &lists.white_hash : nullptr;
  if (Error e = co_await fetch_list(svc, url, reader, job_cancel(), hash)) {
    LogDebug("Whitelist not found and this is bad");
    {
      // Switched off for this session only: the file on disk keeps the user's choice.
      std::lock_guard g(lock);
      conf.local.disabled = true;
    }
    ++lists.errors;
    state(StatusCode::RemoteError, "Remote Whitelist file not found", url + " : " + e.text());
    co_return;
  }
  lists.white = std::move(reader.files);
}

// Read after the whitelist, into its entries.
Task<void> Addon::load_remote_sizes(RemoteLists& lists) {
  SizesReader reader(lists.white);
  std::optional<Digest>* hash = lists.hash ? &lists.sizes_hash : nullptr;
  if (co_await fetch_list(svc, base_url + sizeslist_name, reader, job_cancel(), hash)) {
    LogDebug("Sizeslist not found but that's fine");
    // No sizes rather than some.
    // Only the sizes are touched: the check reads the checksums meanwhile.
    if (reader.began())
      for (auto& [key, file] : lists.white) {
        file.size = 0;
        file.size_listed = false;
      }
  }
}

Task<void> Addon::load_remote_black(RemoteLists& lists) {
  BlacklistReader reader;
  std::optional<Digest>* hash = lists.hash ? &lists.black_hash : nullptr;
  if (co_await fetch_list(svc, base_url + blacklist_name, reader, job_cancel(), hash)) {
    LogInfo("Blacklist not found but that's fine");
    // A blacklist that broke off is not the one published, and the one before it is out
    // of date: delete nothing.
    if (reader.began()) lists.black.clear();
    co_return;
  }
  lists.black = std::move(reader.entries);
}
