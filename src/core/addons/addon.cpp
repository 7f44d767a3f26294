/*
 * Builds an add-on's record from the files in its folder and hands out consistent copies of it.
 * NewAddon sets the paths and runs refresh_addon, which clears the last check's results, reads the
 * local and then the beta configuration, and settles the address to fetch from. Other threads
 * share conf, maps and state_ under `lock`; since state() takes that lock itself, files are read
 * and statuses set with it released.
 */
#include "addons/addon.h"

#include <algorithm>

#include "base/paths.h"
#include "base/session_log.h"

namespace {

// Both paths are cleaned once here, so every later log line and file access agrees.
void set_paths(Addon& a, const std::string& base_path) {
  a.base_path = clean_path(base_path);
  a.file.local = join_path(a.base_path, local_config_name);
  a.file.beta = join_path(a.base_path, beta_config_name);
}

// Items a and b give "[a b]"; an empty list gives "[]".
std::string text_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}


}  // namespace

NewAddonResult NewAddon(const AddonServices& services, const std::string& base_path, addon_type genre,
                        OptionalFiles present) {
  auto a = std::make_shared<Addon>(services);
  a->genre = genre;
  set_paths(*a, base_path);
  // A failed refresh still hands back the add-on beside the error, with whatever was read before
  // it.
  Error e = a->refresh_addon(present);
  return {std::move(a), std::move(e)};
}

Error Addon::refresh_addon(OptionalFiles present) {
  plan_.reset();
  {
    std::lock_guard g(lock);
    state_.checked = false;
    state_.status = {StatusCode::Local, "Information from local configuration", ""};
    Stats& stats = state_.stats;
    // Just these four return to zero; errors and the update_ figures keep their values.
    stats.missing = stats.changed = stats.total = stats.download = 0;
    maps.local = {};
    maps.beta = {};
    maps.remote = {};
    ignore = {};
  }
  load_undo_summary();

  // An error from either file ends the refresh before the ignore list and base_url are set.
  if (Error e = MapToLocal()) return e;
  LogDebug("New addon conf", maps.local);
  if (Error e = MapToBeta(present.beta)) return e;

  bool locked_by_user;
  {
    std::lock_guard g(lock);
    // Copied out because state() below takes the lock again.
    locked_by_user = conf.local.disabled;
  }
  if (locked_by_user) state(StatusCode::LockedByUser, "Addon locked by user", "");
  load_ignore_list(present.ignore);
  select_data_source();
  describe_signing();
  return {};
}

Error Addon::MapToLocal() {
  const std::string& path = file.local;
  ConfigMap m;
  if (Error e = ReadConfig(path, m)) {
    {
      std::lock_guard g(lock);
      maps.local = {};
    }
    LogInfo("Error reading " + path, e);
    return e;
  }
  // The at() calls below count on these keys being present.
  MapDefault(m, "zone", "custom");
  MapDefault(m, "disabled", "false");
  if (genre == Aircraft) MapDefault(m, "liveries", "true");
  {
    std::lock_guard g(lock);
    if (genre == Aircraft) conf.local.liveries = StringToBool(m.at("liveries"));
    maps.local = m;
  }

  // Checked before the main fields of conf are filled, so a file lacking one of these leaves the
  // earlier name, zone, module, version and disabled flag in place. maps.local already holds what
  // was read.
  for (const char* key : {"name", "module", "version"}) {
    if (!HasKey(m, key)) {
      std::string msg = std::string("Failed to fetch ") + key + " in local config file " + path;
      LogInfo(msg);
      return Error(std::move(msg));
    }
  }

  std::lock_guard g(lock);
  conf.local.name = m.at("name");
  conf.local.zone = m.at("zone");
  conf.local.module = m.at("module");
  conf.local.version = m.at("version");
  conf.local.disabled = StringToBool(m.at("disabled"));
  return {};
}

// Having no beta file is normal and gives no error. installed starts false and turns true once the
// module is known, so a file that fails on the way cannot be chosen by select_data_source.
Error Addon::MapToBeta(bool may_exist) {
  {
    std::lock_guard g(lock);
    conf.beta.installed = false;
  }
  const std::string& path = file.beta;
  if (!may_exist || !IsFileExist(path)) return {};

  ConfigMap m;
  if (Error e = ReadConfig(path, m)) {
    {
      std::lock_guard g(lock);
      maps.beta = {};
    }
    state(StatusCode::LocalError, "Failed to read local beta configuration", path + " : " + e.text());
    LogInfo("Error reading " + path, e);
    return e;
  }
  LogDebug("New addon beta", m);
  MapDefault(m, "enabled", "true");
  MapDefault(m, "zone", "custom");
  {
    std::lock_guard g(lock);
    maps.beta = m;
  }

  if (!HasKey(m, "module")) {
    Error e(path + " is missing the module line");
    state(StatusCode::LocalError, "Failed to fetch module in local beta config file", e.text());
    LogInfo(e.text());
    return e;
  }

  std::lock_guard g(lock);
  conf.beta.installed = true;
  conf.beta.zone = m.at("zone");
  conf.beta.module = m.at("module");
  conf.beta.enabled = StringToBool(m.at("enabled"));
  return {};
}

void Addon::load_ignore_list(bool may_exist) {
  if (!may_exist) return;
  Lines lines;
  // An unreadable list is no error either: the add-on goes on with the set as it stands, which
  // refresh_addon has just emptied.
  if (ReadLines(join_path(base_path, ignore_file_name), lines, max_local_file_bytes)) return;
  KeySet keys(lines.begin(), lines.end());
  std::lock_guard g(lock);
  ignore = std::move(keys);
}

void Addon::select_data_source() {
  std::string zone, module;
  {
    std::lock_guard g(lock);
    // Zone and module come from the same configuration; an installed beta that is switched off
    // leaves the local pair in use.
    const bool beta = conf.beta.installed && conf.beta.enabled;
    zone = beta ? conf.beta.zone : conf.local.zone;
    module = beta ? conf.beta.module : conf.local.module;
  }
  // The network's addresses carry plugins the simulator runs, so they are fetched over
  // TLS; a developer's own address is used exactly as written.
  std::string url = zone == "custom" ? module : "https://" + zone + QM_CDN_HOST_SUFFIX + module;
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard g(lock);
  // With the trailing slashes stripped above, exactly one ends the address: modules ending in
  // "dir", "dir/" and "dir//" all end as "dir/".
  base_url = url + "/";
}

// Replaces code, text and error in one step, so a reader under the lock cannot pair one status
// with another's error. Callers must not hold the lock.
void Addon::state(StatusCode code, std::string txt, std::string err) {
  std::lock_guard g(lock);
  state_.status = {code, std::move(txt), std::move(err)};
}

void Addon::state_miss(const std::string& what, const std::string& thing, const std::string& why) {
  state(StatusCode::RemoteError, what + " configuration is missing " + thing + " information",
        "Remote configuration file is missing important information, contact the addon developer." +
            (why.empty() ? "" : "\n" + why));
}

AddonView Addon::view() const {
  AddonView v;
  v.genre = genre;
  v.base_path = base_path;
  std::lock_guard g(lock);
  v.name = conf.local.name;
  v.version = conf.local.version;
  v.disabled = conf.local.disabled;
  v.liveries = conf.local.liveries;
  v.beta_installed = conf.beta.installed;
  v.beta_enabled = conf.beta.enabled;
  v.checked = state_.checked;
  v.updating = state_.updating;
  v.status = state_.status;
  v.stats = state_.stats;
  // These three are atomics outside the lock's protection, so they may be slightly ahead of the
  // stats copied above.
  v.received = received.load(std::memory_order_relaxed);
  v.check_done = check_done.load(std::memory_order_relaxed);
  v.check_listed = check_listed.load(std::memory_order_relaxed);
  v.signing = state_.signing;
  return v;
}

void Addon::begin_job() {
  std::lock_guard g(lock);
  // A stop source cannot be rearmed once stopped, so each job gets a new one; otherwise cancelling
  // one job would stop the next at its start.
  cancel_ = std::stop_source();
  job_cancel_ = cancel_.get_token();
}

void Addon::cancel_job() {
  std::lock_guard g(lock);
  // Requests the stop without waiting for the job to end. Callbacks registered on the token run
  // inside this call with the lock held, so they must not take it.
  cancel_.request_stop();
}

FailedFiles Addon::failed_files() const {
  std::lock_guard g(lock);
  return state_.failed;
}

std::int64_t Addon::files_remaining() const {
  std::lock_guard g(lock);
  // A total of 12 left by a check counts as 0 here until an update is running.
  return state_.updating ? state_.stats.total : 0;
}

Error WriteMap(const std::string& p, const ConfigMap& m) {
  Error e = WriteConfig(p, m);
  if (e) LogInfo("Error writing " + p, e);
  return e;
}

std::string log_text(const Addon& a) {
  std::lock_guard g(a.lock);
  std::vector<std::string> ignore(a.ignore.begin(), a.ignore.end());
  // Sorted so that the text does not depend on the set's own order.
  std::sort(ignore.begin(), ignore.end());
  std::string out = "{" + std::to_string(static_cast<std::int64_t>(a.genre)) + " " + a.base_path + " " +
                    a.base_url + " {" + a.file.local + " " + a.file.beta + "} ";
  const LocalConf& l = a.conf.local;
  const BetaConf& b = a.conf.beta;
  out += "{{" + log_message(l.name, l.module, l.zone, l.version, l.liveries, l.disabled) + "} {" +
         log_message(b.installed, b.module, b.zone, b.enabled) + "}} ";
  out += "{" + log_message(a.maps.local, a.maps.beta, a.maps.remote) + "} ";
  out += "{" + text_of(ignore) + "} ";
  // Read directly, since view() would take the lock already held here.
  const AddonState& st = a.state_;
  out += log_message(st.checked, st.updating) + " ";
  const Stats& s = st.stats;
  out += "{" + log_message(s.missing, s.changed, s.total, s.download, s.errors, s.update_files, s.update_bytes) + "} ";
  out += "{" + std::string(status_name(st.status.code)) + " " + st.status.txt + " " + st.status.err + "}}";
  return out;
}
