// Writes the benchmark fixture below a bench folder:
//   repo/<add-on>/...            what nginx serves: the files, their whitelist, sizes list
//                                and remote configuration
//   xp-check/                    an X-Plane folder whose add-ons are up to date (files are
//                                hard links into repo/, so they cost no disk)
//   xp-update-template/          the same X-Plane folder with the add-ons empty
//   xp-big/                      an X-Plane folder with one plugin holding a 1 GiB file
//   xp-check-signed/, xp-update-signed-template/
//                                xp-check and xp-update-template with the publisher's key
//                                pinned: the main repository is also signed, and folders
//                                without the key ignore its manifest
//   lists/                       file lists for the reference runs (cat, raw read, curl)
// and, with --resume only (see write_resume_fixture), the resume run's repository and
// xp-resume-template/; with --delta only (see write_delta_fixture), the block-delta run's
// delta-src/ and xp-delta-template/.
// The content is written once and reused while its stamp matches; the configuration
// files, which carry the served address, and so the manifests, are rewritten on every run.
//
// Usage: bench_fixture <bench folder> <served base URL ending in "/">
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_map>

#include "base/files.h"
#include "base/checksum.h"
#include "repository/format.h"
#include "session/preferences.h"
#include "base/textfiles.h"
#include "addons/signature.h"
#include "fixture_plan.h"
#include "fixture_signing.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench_fixture: " << what << '\n';
  std::exit(1);
}

void check(const Error& e) {
  if (e) die(e.text());
}

// Writes the planned content and returns its CRC-32.
std::uint32_t write_content(const fs::path& path, const PlannedFile& f) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path.string() + ": " + std::strerror(errno));
  static std::vector<unsigned char> buf(1 << 20);
  Rng rng(f.seed);
  std::uint32_t crc = 0;
  for (std::int64_t left = f.size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    rng.fill(buf.data(), n);
    crc = crc32_update(crc, buf.data(), n);
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) die("write " + path.string() + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(w);
    }
    left -= static_cast<std::int64_t>(n);
  }
  if (::close(fd) != 0) die("close " + path.string() + ": " + std::strerror(errno));
  return crc;
}

// Files, whitelist and sizes list of one add-on in repo/, hard-linked into an X-Plane folder.
// Files planned with one seed hold one content, written once and linked for the others.
void write_addon(const fs::path& repo, const fs::path& xp, const PlannedAddon& a) {
  std::ostringstream white, sizes;
  std::unordered_map<std::uint64_t, std::pair<fs::path, std::uint32_t>> written;
  for (const PlannedFile& f : a.files) {
    const fs::path src = repo / a.repo_dir / f.key;
    std::uint32_t crc;
    if (auto same = written.find(f.seed); same != written.end()) {
      fs::create_directories(src.parent_path());
      fs::create_hard_link(same->second.first, src);
      crc = same->second.second;
    } else {
      crc = write_content(src, f);
      written.emplace(f.seed, std::pair{src, crc});
    }
    white << f.key << '|' << crc << '\n';
    sizes << f.key << '|' << f.size << '\n';
    const fs::path dst = xp / a.xp_dir / f.key;
    fs::create_directories(dst.parent_path());
    fs::create_hard_link(src, dst);
  }
  check(replace_file(repo / a.repo_dir / whitelist_name, white.str()));
  check(replace_file(repo / a.repo_dir / sizeslist_name, sizes.str()));
}

std::int64_t unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string stamp_text(const std::vector<PlannedAddon>& main_repo, const std::vector<PlannedAddon>& big_repo) {
  std::ostringstream s;
  s << "layout 1\nmain " << total_files(main_repo) << ' ' << total_bytes(main_repo) << "\nbig "
    << total_files(big_repo) << ' ' << total_bytes(big_repo) << '\n';
  return s.str();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stamp is written only after everything else, but files may have been removed since.
bool content_complete(const fs::path& dir, const std::string& stamp, const std::vector<PlannedAddon>& main_repo,
                      const std::vector<PlannedAddon>& big_repo) {
  if (read_file(dir / "fixture.stamp") != stamp) return false;
  auto present = [&](const std::vector<PlannedAddon>& addons, const fs::path& xp) {
    for (const auto& a : addons) {
      if (!fs::exists(dir / "repo" / a.repo_dir / whitelist_name)) return false;
      for (const auto& f : a.files) {
        std::error_code ec;
        if (fs::file_size(dir / "repo" / a.repo_dir / f.key, ec) != static_cast<std::uintmax_t>(f.size)) return false;
        if (fs::file_size(xp / a.xp_dir / f.key, ec) != static_cast<std::uintmax_t>(f.size)) return false;
      }
    }
    return true;
  };
  return present(main_repo, dir / "xp-check") && present(big_repo, dir / "xp-big");
}

// The four folders the updater needs to accept a folder as X-Plane's, and the preferences.
// `speed_limit` in MiB a second, 0 for none.
void write_xplane_folder(const fs::path& xp, double speed_limit = 0) {
  for (const char* d : {"Aircraft", "Custom Scenery", "Resources/plugins", "Output/preferences"})
    fs::create_directories(xp / d);
  Preferences prefs;
  prefs.Downloads = 16;
  prefs.SpeedLimit = speed_limit;
  check(persist::Save((xp / "Output/preferences/quillmarten_updater_go.json").string(), prefs));
}

// `pinned_key`, when not empty, is the publisher's key the add-on's configuration pins.
void write_configs(const fs::path& repo, const fs::path& xp, const PlannedAddon& a, const std::string& base_url,
                   const std::string& pinned_key = {}) {
  const std::string module = base_url + a.repo_dir + "/";
  // An empty blacklist, as updater-repo publishes one: a repository without it answers
  // every check's request for it with an error page. Written once, so that its date stays
  // older than any check.
  if (!fs::exists(repo / a.repo_dir / blacklist_name)) check(replace_file(repo / a.repo_dir / blacklist_name, ""));
  check(WriteConfig((repo / a.repo_dir / local_config_name).string(),
                    {{"name", a.name}, {"module", module}, {"zone", "custom"}, {"version", fixture_version},
                     {"locked", "false"}}));
  fs::create_directories(xp / a.xp_dir);
  ConfigMap local{{"name", a.name}, {"module", module}, {"zone", "custom"}, {"version", fixture_version}};
  if (!pinned_key.empty()) local[public_key_key] = pinned_key;
  check(WriteConfig((xp / a.xp_dir / local_config_name).string(), local));
}

// Hard-links the add-on's served files into an X-Plane folder where they are missing.
void link_addon(const fs::path& repo, const fs::path& xp, const PlannedAddon& a) {
  for (const PlannedFile& f : a.files) {
    const fs::path dst = xp / a.xp_dir / f.key;
    std::error_code ec;
    if (fs::file_size(dst, ec) == static_cast<std::uintmax_t>(f.size)) continue;
    fs::remove(dst);
    fs::create_directories(dst.parent_path());
    fs::create_hard_link(repo / a.repo_dir / f.key, dst);
  }
}

// NUL-separated paths, since X-Plane's own folder names hold spaces.
void write_file_list(const fs::path& out, const std::vector<PlannedAddon>& addons, bool xp_side) {
  std::string s;
  for (const auto& a : addons)
    for (const auto& f : a.files) {
      s += (xp_side ? a.xp_dir : a.repo_dir) + "/" + f.key;
      s += '\0';
    }
  check(replace_file(out.string(), s));
}

// A curl config fetching every file of the main repository into curl-out/, laid out as
// the updater lays them out.
void write_curl_config(const fs::path& out, const std::vector<PlannedAddon>& addons, const std::string& base_url) {
  std::string s;
  for (const auto& a : addons)
    for (const auto& f : a.files)
      s += "url = \"" + base_url + a.repo_dir + "/" + f.key + "\"\noutput = \"curl-out/" + a.xp_dir + "/" + f.key +
           "\"\n";
  check(replace_file(out.string(), s));
}

// The scale runs' X-Plane folders, each with the add-ons of one plan:
//   xp-tiny/      200,000 files of 1 to 4 KiB
//   xp-million/   a whitelist of 1,000,000 lines
//   xp-many/      500 small add-ons
//   xp-tiny-update-template/   xp-tiny with its plugin empty, for the update of tiny files
// and lists/tiny-files and lists/million-files for the raw read, lists/tiny-repo-files to
// warm the served side before that update. Reused while scale.stamp matches, like the main
// fixture.
void write_scale_fixture(const fs::path& dir, const std::string& base_url) {
  const std::pair<const char*, std::vector<PlannedAddon>> sets[] = {
      {"xp-tiny", plan_tiny_repository()}, {"xp-million", plan_million_repository()}, {"xp-many", plan_many_repository()}};
  std::ostringstream stamp;
  stamp << "scale 1\n";
  for (const auto& [xp, plan] : sets) stamp << xp << ' ' << total_files(plan) << ' ' << total_bytes(plan) << '\n';
  const auto complete = [&] {
    if (read_file(dir / "scale.stamp") != stamp.str()) return false;
    for (const auto& [xp, plan] : sets)
      for (const auto& a : plan) {
        if (!fs::exists(dir / "repo" / a.repo_dir / whitelist_name)) return false;
        // The last file written of each add-on stands for the others.
        std::error_code ec;
        const PlannedFile& f = a.files.back();
        if (fs::file_size(dir / xp / a.xp_dir / f.key, ec) != static_cast<std::uintmax_t>(f.size)) return false;
      }
    return true;
  };
  const bool reuse = complete();
  if (!reuse) {
    fs::remove(dir / "scale.stamp");
    for (const auto& [xp, plan] : sets) {
      std::cout << "bench_fixture: writing " << xp << ", " << total_files(plan) << " files" << std::endl;
      fs::remove_all(dir / xp);
      for (const auto& a : plan) {
        fs::remove_all(dir / "repo" / a.repo_dir);
        write_addon(dir / "repo", dir / xp, a);
      }
    }
  }
  for (const auto& [xp, plan] : sets) {
    write_xplane_folder(dir / xp);
    for (const auto& a : plan) write_configs(dir / "repo", dir / xp, a, base_url);
  }
  // Only configuration, so it is cheap to write afresh like the main update's template.
  const fs::path tiny_update = dir / "xp-tiny-update-template";
  fs::remove_all(tiny_update);
  write_xplane_folder(tiny_update);
  for (const auto& a : sets[0].second) write_configs(dir / "repo", tiny_update, a, base_url);
  fs::create_directories(dir / "lists");
  write_file_list(dir / "lists/tiny-files", sets[0].second, true);
  write_file_list(dir / "lists/tiny-repo-files", sets[0].second, false);
  write_file_list(dir / "lists/million-files", sets[1].second, true);
  if (!reuse) check(replace_file((dir / "scale.stamp").string(), stamp.str()));
  std::cout << "bench_fixture: " << (reuse ? "reused" : "wrote") << " the scale fixture" << std::endl;
}

// The resume run's repository, one plugin of a single 512 MiB file, and
// xp-resume-template/, the X-Plane folder with that plugin empty. Reused while
// resume.stamp matches.
void write_resume_fixture(const fs::path& dir, const std::string& base_url) {
  const auto plan = plan_resume_repository();
  const std::string stamp = "resume 1 " + std::to_string(total_bytes(plan)) + "\n";
  const PlannedFile& f = plan[0].files[0];
  std::error_code ec;
  const bool reuse = read_file(dir / "resume.stamp") == stamp &&
                     fs::file_size(dir / "repo" / plan[0].repo_dir / f.key, ec) == static_cast<std::uintmax_t>(f.size);
  const fs::path scratch = dir / "xp-resume-scratch";
  if (!reuse) {
    fs::remove(dir / "resume.stamp");
    fs::remove_all(dir / "repo" / plan[0].repo_dir);
    write_addon(dir / "repo", scratch, plan[0]);
    fs::remove_all(scratch);
  }
  const fs::path xp = dir / "xp-resume-template";
  fs::remove_all(xp);
  write_xplane_folder(xp);
  write_configs(dir / "repo", xp, plan[0], base_url);
  if (!reuse) check(replace_file((dir / "resume.stamp").string(), stamp));
  std::cout << "bench_fixture: " << (reuse ? "reused" : "wrote") << " the resume fixture" << std::endl;
}

// The block-delta run's two versions of one 512 MiB file, written in one pass: the new one
// in delta-src/ (the publisher's folder, which the run publishes as repo/benchdelta/ with
// updater-repo), the old one in xp-delta-template/, the X-Plane folder, whose downloads go
// at `delta_speed_limit`. Reused while delta.stamp matches.
constexpr double delta_speed_limit = 10;  // MiB a second

void write_delta_fixture(const fs::path& dir, const std::string& base_url) {
  const PlannedAddon a = plan_delta_repository()[0];
  const PlannedFile& f = a.files[0];
  const std::string stamp = "delta 1 " + std::to_string(f.size) + "\n";
  const fs::path xp = dir / "xp-delta-template";
  const fs::path new_path = dir / "delta-src" / f.key, old_path = xp / a.xp_dir / f.key;
  std::error_code ec;
  const bool reuse = read_file(dir / "delta.stamp") == stamp &&
                     fs::file_size(new_path, ec) == static_cast<std::uintmax_t>(f.size) &&
                     fs::file_size(old_path, ec) == static_cast<std::uintmax_t>(f.size);
  if (!reuse) {
    fs::remove(dir / "delta.stamp");
    fs::remove_all(dir / "delta-src");
    fs::remove_all(xp);
    fs::create_directories(new_path.parent_path());
    fs::create_directories(old_path.parent_path());
    std::ofstream new_out(new_path, std::ios::binary), old_out(old_path, std::ios::binary);
    const std::vector<ByteSpan> changes = delta_changes(f.size);
    std::vector<unsigned char> buf(1 << 20);
    Rng rng(f.seed);
    for (std::int64_t at = 0; at < f.size; at += static_cast<std::int64_t>(buf.size())) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(f.size - at, static_cast<std::int64_t>(buf.size())));
      rng.fill(buf.data(), n);
      new_out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      for (const ByteSpan& c : changes)
        for (std::int64_t i = std::max(c.from, at); i < std::min(c.to, at + static_cast<std::int64_t>(n)); ++i)
          buf[static_cast<std::size_t>(i - at)] ^= 0xA5;
      old_out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    }
    if (!new_out.flush() || !old_out.flush()) die("cannot write the delta fixture in " + dir.string());
  }
  write_xplane_folder(xp, delta_speed_limit);
  // An older version than the one the run publishes: the update fetches the new file.
  check(WriteConfig((xp / a.xp_dir / local_config_name).string(),
                    {{"name", a.name}, {"module", base_url + a.repo_dir + "/"}, {"zone", "custom"}, {"version", "1"}}));
  if (!reuse) check(replace_file((dir / "delta.stamp").string(), stamp));
  std::cout << "bench_fixture: " << (reuse ? "reused" : "wrote") << " the delta fixture" << std::endl;
}

}  // namespace

// Usage: bench_fixture [--scale|--resume|--delta] <bench folder> <served base URL ending in "/">
// --scale writes the scale runs' fixture instead of the main one, --resume the resume
// run's, --delta the block-delta run's.
int main(int argc, char** argv) {
  const std::string variant = argc == 4 ? argv[1] : "";
  if (variant == "--scale" || variant == "--resume" || variant == "--delta") {
    --argc;
    ++argv;
  }
  if (argc != 3 || std::string(argv[2]).empty() || std::string(argv[2]).back() != '/')
    die("usage: bench_fixture [--scale|--resume|--delta] <bench folder> <base URL ending in />");
  if (!variant.empty()) {
    try {
      if (variant == "--scale")
        write_scale_fixture(fs::absolute(argv[1]), argv[2]);
      else if (variant == "--resume")
        write_resume_fixture(fs::absolute(argv[1]), argv[2]);
      else
        write_delta_fixture(fs::absolute(argv[1]), argv[2]);
    } catch (const fs::filesystem_error& e) {
      die(e.what());
    }
    return 0;
  }
  const fs::path dir = fs::absolute(argv[1]);
  const std::string base_url = argv[2];
  const auto main_repo = plan_main_repository();
  const auto big_repo = plan_big_repository();
  const std::string stamp = stamp_text(main_repo, big_repo);

  try {
    fs::create_directories(dir);
    const bool reuse = content_complete(dir, stamp, main_repo, big_repo);
    if (!reuse) {
      std::cout << "bench_fixture: writing " << total_files(main_repo) + total_files(big_repo) << " files, "
                << (total_bytes(main_repo) + total_bytes(big_repo)) / (1024 * 1024) << " MiB" << std::endl;
      fs::remove(dir / "fixture.stamp");
      for (const char* d : {"repo", "xp-check", "xp-check-signed", "xp-big"}) fs::remove_all(dir / d);
      for (const auto& a : main_repo) write_addon(dir / "repo", dir / "xp-check", a);
      for (const auto& a : big_repo) write_addon(dir / "repo", dir / "xp-big", a);
    }

    for (const char* d : {"xp-update-template", "xp-update-signed-template"}) fs::remove_all(dir / d);
    for (const char* d : {"xp-check", "xp-update-template", "xp-big", "xp-check-signed", "xp-update-signed-template"})
      write_xplane_folder(dir / d);
    SecretKey key;
    fixture_signing_key(key);
    const std::string pinned = public_key_text(key.public_key());
    for (const auto& a : main_repo) {
      write_configs(dir / "repo", dir / "xp-check", a, base_url);
      write_configs(dir / "repo", dir / "xp-update-template", a, base_url);
      link_addon(dir / "repo", dir / "xp-check-signed", a);
      write_configs(dir / "repo", dir / "xp-check-signed", a, base_url, pinned);
      write_configs(dir / "repo", dir / "xp-update-signed-template", a, base_url, pinned);
      check(sign_fixture_addon(dir / "repo" / a.repo_dir, a, key, unix_seconds()));
    }
    for (const auto& a : big_repo) write_configs(dir / "repo", dir / "xp-big", a, base_url);

    fs::create_directories(dir / "lists");
    write_file_list(dir / "lists/check-files", main_repo, true);
    write_file_list(dir / "lists/repo-files", main_repo, false);
    write_file_list(dir / "lists/big-files", big_repo, true);
    write_curl_config(dir / "lists/curl.cfg", main_repo, base_url);

    if (!reuse) check(replace_file((dir / "fixture.stamp").string(), stamp));
    std::cout << "bench_fixture: " << (reuse ? "reused " : "wrote ") << total_files(main_repo) << " files, "
              << total_bytes(main_repo) / (1024 * 1024) << " MiB in three add-ons, and one "
              << total_bytes(big_repo) / (1024 * 1024) << " MiB file" << std::endl;
  } catch (const std::exception& e) {
    die(e.what());
  }
  return 0;
}
