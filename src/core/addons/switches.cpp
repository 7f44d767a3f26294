// The per-add-on settings the user switches from the window: updates on or off,
// liveries, and the beta channel. Each writes its file and reads the add-on back.
#include <string>
#include <vector>

#include "addons/addon.h"
#include "base/session_log.h"

namespace {

enum class Which { Local, Beta };

struct Setting {
  Which file;
  const char* key;
  const char* debug_text;
  bool& (*field)(Addon&);  // written under the add-on's lock
};

constexpr Setting disabled_setting{Which::Local, "disabled", "Setting addon disabled",
                                   [](Addon& a) -> bool& { return a.conf.local.disabled; }};
constexpr Setting liveries_setting{Which::Local, "liveries", "Setting addon liveries",
                                   [](Addon& a) -> bool& { return a.conf.local.liveries; }};
constexpr Setting beta_setting{Which::Beta, "enabled", "Setting conf.beta.enabled",
                               [](Addon& a) -> bool& { return a.conf.beta.enabled; }};
constexpr Setting toggle_setting{Which::Beta, "enabled", "Toggle conf.beta.enabled new val", beta_setting.field};

// The file as it is on disk now, with the defaults a refresh fills in. The record's own
// map may be stale or partial after a failed refresh, and writing it back would drop lines.
Error fresh_map(const Addon& a, Which which, ConfigMap& m) {
  const std::string& path = which == Which::Local ? a.file.local : a.file.beta;
  if (Error e = ReadConfig(path, m)) return e;
  static const std::vector<std::string> local_required{"name", "module", "version"};
  static const std::vector<std::string> beta_required{"module"};
  for (const std::string& key : which == Which::Local ? local_required : beta_required)
    if (!HasKey(m, key)) return Error(path + " has no " + key + " line");
  if (which == Which::Local) {
    MapDefault(m, "zone", "custom");
    MapDefault(m, "disabled", "false");
    if (a.genre == Aircraft) MapDefault(m, "liveries", "true");
  } else {
    MapDefault(m, "enabled", "true");
    MapDefault(m, "zone", "custom");
  }
  return {};
}

Error apply(Addon& a, const Setting& s, bool value) {
  // Keeps the add-on away from jobs while the file is rewritten and read back.
  AddonClaim claim(a);
  if (!claim.held()) {
    LogInfo("Setting not changed while a job works on", a.base_path);
    return Error("a job is working on this addon");
  }
  const std::string& path = s.file == Which::Local ? a.file.local : a.file.beta;
  ConfigMap m;
  if (Error e = fresh_map(a, s.file, m)) {
    LogInfo("Setting not changed, cannot use", path, e);
    a.refresh_addon();
    return e;
  }

  {
    std::lock_guard g(a.lock);
    s.field(a) = value;
  }
  m[s.key] = BoolToString(value);
  ConfigMap& kept = s.file == Which::Local ? a.maps.local : a.maps.beta;
  kept = m;
  LogDebug(s.debug_text, BoolToString(value));
  LogDebug(kept);
  LogDebug("Writing " + path);
  Error written = WriteMap(path, kept);
  // Read back from disk so the record, the file and the repository in use agree; a
  // failure here already shows in the status and the log.
  a.refresh_addon();
  return written;
}

}  // namespace

Error Addon::Disable(bool b) { return apply(*this, disabled_setting, b); }

Error Addon::Liveries(bool b) { return apply(*this, liveries_setting, b); }

Error Addon::Beta(bool b) { return apply(*this, beta_setting, b); }

Error Addon::ToggleBeta() {
  bool enabled;
  {
    std::lock_guard g(lock);
    enabled = conf.beta.enabled;
  }
  return apply(*this, toggle_setting, !enabled);
}
