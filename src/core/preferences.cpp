/*
 * Loads the user's settings from a JSON file into the shared conf and saves them back, logging a
 * failure instead of passing it to the caller.
 */
#include "core/preferences.h"

#include "core/paths.h"
#include "core/session_log.h"
#include "core/startup.h"
#include "core/textfiles.h"

std::string preferences_path() { return join_path(xp_path, "Output/preferences/quillmarten_updater_go.json"); }

void load_config() {
  // Defaults go in before the load, because a failed load is only logged and the program carries
  // on with conf.
  conf.Startup = 0;
  conf.Verbose = false;
  conf.TextSize = 16;
  conf.Downloads = 16;
  const std::string fileconfig = preferences_path();
  LogInfo(conf);
  if (Error e = persist::Load(fileconfig, conf)) LogInfo("Error persist.Load", fileconfig, e);
  LogInfo(conf);
  // The file may hold any number, so each is bounded before use: 100 downloads become 32, and 0
  // becomes 1.
  conf.Startup = Clamp<std::int64_t>(0, conf.Startup, 2);
  conf.TextSize = Clamp<float>(10, conf.TextSize, 40);
  conf.Downloads = Clamp<std::int64_t>(1, conf.Downloads, 32);
  LogInfo("Reading config: Startup/Verbose/Size/Downloads", conf.Startup, conf.Verbose.load(), conf.TextSize,
          conf.Downloads);
}

void save_config() {
  const std::string fileconfig = preferences_path();
  if (Error e = persist::Save(fileconfig, conf)) LogInfo("Error persist.Save", fileconfig, e);
  LogInfo("Saving config: Startup/Verbose/Size/Downloads", conf.Startup, conf.Verbose.load(), conf.TextSize,
          conf.Downloads);
}
