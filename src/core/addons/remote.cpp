// Loading the repository's whitelist, sizes list and blacklist into the add-on record.
#include "addons/addon.h"
#include "net/http.h"
#include "base/session_log.h"

void Addon::load_remote_white(WaitGroup& wg) {
  DoneOnExit done(wg);
  Lines lines;
  if (Error e = DownloadStrings(svc.http, base_url + whitelist_name, lines)) {
    LogDebug("Whitelist not found and this is bad");
    {
      // Switched off for this session only: the file on disk keeps the user's choice.
      std::lock_guard g(lock);
      conf.local.disabled = true;
    }
    ++list.errors;
    state(colornames::RED, "Remote Whitelist file not found", base_url + whitelist_name + " : " + e.text());
    return;
  }
  NumberMap white;
  LinesToMapStringInt(lines, white);
  list.white = std::move(white);
}

void Addon::load_remote_sizes(WaitGroup& wg) {
  DoneOnExit done(wg);
  Lines lines;
  if (DownloadStrings(svc.http, base_url + sizeslist_name, lines)) {
    LogDebug("Sizeslist not found but that's fine");
    return;
  }
  NumberMap sizes;
  LinesToMapStringInt(lines, sizes);
  list.sizes = std::move(sizes);
}

void Addon::load_remote_black(WaitGroup& wg) {
  DoneOnExit done(wg);
  Lines lines;
  if (DownloadStrings(svc.http, base_url + blacklist_name, lines)) {
    LogInfo("Blacklist not found but that's fine");
    return;
  }
  list.black = std::move(lines);
}
