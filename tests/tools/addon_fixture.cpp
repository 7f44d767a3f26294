#include "addon_fixture.h"

std::map<std::string, std::string> fixture_files() {
  std::string big(3 * 1024 * 1024 + 5, '\0');
  std::uint32_t x = 12345;
  for (char& ch : big) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return {
      {"a/b/c/deep.txt", "deep\n"},
      {"data/big.bin", big},
      {"empty.txt", ""},
      {"liveries/Blue Sky/texture.png", "\x89PNG pretend"},
      {"objects/h\xC3\xA9liport/\xC5\xBCuraw.obj", "crane"},
      {"readme.txt", "Read me first.\r\n"},
  };
}

void write_fixture(const TempDir& d, const std::string& folder) {
  for (const auto& [key, content] : fixture_files()) d.write(folder + "/" + key, content);
  d.write(folder + "/quillmarten_updater.cfg", "name|Mine\nmodule|http://127.0.0.1:1/\nversion|0\n");
  d.write(folder + "/quillmarten_updater_ignore.txt", "readme.txt\n");
  // The developer's own updater checked the folder: its cache and the copies it keeps of the
  // repository's lists are no files to publish.
  d.write(folder + "/.quillmarten_updater_cache", "QMCACHE");
  d.write(folder + "/.quillmarten_updater_remote_whitelist", "QMKEPT");
  d.mkdir(folder + "/empty folder");
}
