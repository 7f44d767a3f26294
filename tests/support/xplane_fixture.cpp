/*
 * Builds the folder tree inside a TempDir, which deletes it at the end, and writes add-on
 * configurations as text made by config_text.
 */
#include "support/xplane_fixture.h"

#include <filesystem>

#include "addons/addon.h"

namespace fs = std::filesystem;

XPlaneFixture::XPlaneFixture() {
  for (const char* f : {"Aircraft", "Custom Scenery", "Resources/plugins", "Output/preferences"}) dir_.mkdir(f);
}

void XPlaneFixture::symlink(const std::string& target, const std::string& rel) const {
  const fs::path link = fs::path(dir_.path()) / rel;
  // create_symlink makes no parent folders. It doesn't need the target to exist, and a relative
  // one counts from the link's own folder.
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

std::string XPlaneFixture::addon(const std::string& rel,
                                 std::initializer_list<std::pair<std::string, std::string>> local) const {
  dir_.write(rel + "/" + local_config_name, config_text(local));
  return dir_.path(rel);
}

std::string XPlaneFixture::addon(const std::string& rel, const std::string& name) const {
  return addon(rel, {{"name", name}, {"module", "http://127.0.0.1:1/" + name}, {"version", "1.0"}});
}

std::string config_text(std::initializer_list<std::pair<std::string, std::string>> lines) {
  std::string out;
  // Nothing is escaped, so a "|" in a value goes in as it is; {"version", "1.0"} becomes
  // "version|1.0\n".
  for (const auto& [k, v] : lines) out += k + "|" + v + "\n";
  return out;
}
