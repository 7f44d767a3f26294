// Loading the repository's whitelist, sizes list and blacklist for a check.
#include "addons/addon.h"
#include "base/paths.h"
#include "base/session_log.h"
#include "net/http.h"
#include "repository/lists.h"

namespace {

// Streams one list into its reader, asking first whether the copy kept of it (made afresh
// in `copy`, at `copy_path`) is still the server's: a copy taken instead of the body goes
// through the same reader, and the same hash. A list that fails once its body has begun is
// there but broken, and entries it passed over are the publisher's mistake or an attack:
// the log tells both even when not verbose, once per list. `hash`, when given, gets the
// hash of the whole body: a signed repository's list, whose copy is kept only once the
// manifest holds it.
Task<Error> fetch_list(const AddonServices& svc, std::optional<KeptCopy>& copy, std::string copy_path,
                       const std::string& url, ListReader& reader, std::stop_token cancel,
                       std::optional<Digest>* hash = nullptr) {
  std::optional<DigestStream> digest;
  if (hash) digest.emplace();
  copy.emplace(std::move(copy_path), max_list_bytes, svc.readers);
  Error e = co_await fetch_pieces(
      svc.http, svc.steps, url,
      [&reader, &digest](std::string_view piece) {
        if (digest) digest->update(piece);
        return reader.feed(piece);
      },
      std::move(cancel), &*copy);
  if (!e) e = reader.finish();
  if (!e && hash) *hash = digest->finish();
  if (e && reader.began()) LogInfo("Error reading list " + url, e);
  if (const std::string dropped = reader.dropped_text(); !e && !dropped.empty()) LogInfo("List " + url, dropped);
  if (!e && !hash) keep_copy(*copy);
  co_return e;
}

}  // namespace

void keep_copy(KeptCopy& copy) {
  if (Error e = copy.keep()) LogDebug("Error keeping " + copy.path(), e);
}

void keep_copies(RemoteLists& lists) {
  for (std::optional<KeptCopy>* copy : {&lists.white_copy, &lists.sizes_copy, &lists.black_copy})
    if (*copy) keep_copy(**copy);
}

Task<void> Addon::fetch_remote_white(RemoteLists& lists, std::string url, Error& failed) {
  WhitelistReader reader;
  std::optional<Digest>* hash = lists.hash ? &lists.white_hash : nullptr;
  failed = co_await fetch_list(svc, lists.white_copy, join_path(base_path, kept_whitelist_name), url, reader,
                               job_cancel(), hash);
  if (!failed) lists.white = std::move(reader.files);
}

void Addon::whitelist_missing(RemoteLists& lists, const std::string& url, const Error& e) {
  LogDebug("Whitelist not found and this is bad");
  {
    // Switched off for this session only: the file on disk keeps the user's choice.
    std::lock_guard g(lock);
    conf.local.disabled = true;
  }
  ++lists.errors;
  state(StatusCode::RemoteError, "Remote Whitelist file not found", url + " : " + e.text());
}

Task<void> Addon::load_remote_white(RemoteLists& lists) {
  const std::string url = base_url + whitelist_name;
  Error e;
  co_await fetch_remote_white(lists, url, e);
  if (e) whitelist_missing(lists, url, e);
}

// Read after the whitelist, into its entries.
Task<void> Addon::load_remote_sizes(RemoteLists& lists) {
  SizesReader reader(lists.white);
  std::optional<Digest>* hash = lists.hash ? &lists.sizes_hash : nullptr;
  if (co_await fetch_list(svc, lists.sizes_copy, join_path(base_path, kept_sizeslist_name), base_url + sizeslist_name,
                          reader, job_cancel(), hash)) {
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
  if (co_await fetch_list(svc, lists.black_copy, join_path(base_path, kept_blacklist_name), base_url + blacklist_name,
                          reader, job_cancel(), hash)) {
    LogInfo("Blacklist not found but that's fine");
    // A blacklist that broke off is not the one published, and the one before it is out
    // of date: delete nothing.
    if (reader.began()) lists.black.clear();
    co_return;
  }
  lists.black = std::move(reader.entries);
}
