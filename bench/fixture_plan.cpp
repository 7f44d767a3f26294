/*
 * Plans the benchmark's files without touching the disk: each planner starts an Rng from its own
 * constant and draws sizes and content seeds from it in a fixed order. The fixture writer later
 * feeds each seed to a fresh Rng, whose fill produces the bytes. Adding, dropping or reordering a
 * draw therefore changes every later size and seed of that plan. The totals at the end let the
 * writer recognise a fixture it can reuse.
 */
#include "fixture_plan.h"

#include <cstdio>
#include <cstring>

// Each draw gives 8 bytes, and a shorter tail uses up a whole draw: 13 bytes take two, dropping 3
// bytes of the second. Content filled in pieces matches one long fill only if every piece but the
// last is a multiple of 8, as the writer's 1 MiB buffer is.
void Rng::fill(unsigned char* out, std::size_t len) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t v = next();
    std::memcpy(out + i, &v, 8);
  }
  if (i < len) {
    const std::uint64_t v = next();
    std::memcpy(out + i, &v, len - i);
  }
}

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// How many files of each class an add-on gets, and how their paths look.
struct Recipe {
  const char* repo_dir;
  const char* xp_dir;
  const char* name;
  int small, textures, large;
  const char* small_pattern;    // printf pattern: group folder, file number
  const char* texture_pattern;  // file number
  const char* large_pattern;    // file number
};

// Patterns with a single conversion leave `b` unused, which printf permits. Results are cut at 255
// characters.
std::string format(const char* pattern, int a, int b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, pattern, a, b);
  return buf;
}

PlannedAddon plan(const Recipe& r, Rng& rng) {
  PlannedAddon a{r.repo_dir, r.xp_dir, r.name, {}};
  // The size is drawn as the caller's argument, before the seed is drawn in here.
  auto add = [&](std::string key, std::int64_t size) { a.files.push_back({std::move(key), size, rng.next()}); };
  // Small files sit a hundred to a folder, as objects and instruments do in real add-ons.
  for (int i = 0; i < r.small; ++i) add(format(r.small_pattern, i / 100, i), rng.between(1 * KiB, 64 * KiB));
  for (int i = 0; i < r.textures; ++i) add(format(r.texture_pattern, i), rng.between(1 * MiB, 8 * MiB));
  for (int i = 0; i < r.large; ++i) add(format(r.large_pattern, i), rng.between(50 * MiB, 200 * MiB));
  return a;
}

}  // namespace

std::vector<PlannedAddon> plan_main_repository() {
  static const Recipe recipes[] = {
      {"benchjet", "Aircraft/BenchJet", "BenchJet", 7900, 80, 2, "objects/g%03d/o%05d.obj", "liveries/Default/t%04d.dds",
       "sounds/bank%d.snd"},
      {"benchscenery", "Custom Scenery/BenchScenery", "BenchScenery", 7900, 90, 1, "objects/g%03d/o%05d.obj",
       "textures/t%04d.dds", "Earth_nav_data/tile%d.dsf"},
      {"benchplugin", "Resources/plugins/BenchPlugin", "BenchPlugin", 3960, 40, 1, "data/g%03d/d%05d.txt",
       "images/t%04d.png", "lin_x64/BenchPlugin%d.xpl"},
  };
  // One generator runs through the three recipes, so a changed file count in the first also alters
  // the add-ons after it.
  Rng rng(0x51554D4152544E31ull);
  std::vector<PlannedAddon> out;
  for (const Recipe& r : recipes) out.push_back(plan(r, rng));
  return out;
}

std::vector<PlannedAddon> plan_big_repository() {
  Rng rng(0x4249474F4E450001ull);
  PlannedAddon a{"bigone", "Resources/plugins/BigOne", "BigOne", {}};
  a.files.push_back({"data/big.bin", 1024 * MiB, rng.next()});
  return {a};
}

std::vector<PlannedAddon> plan_resume_repository() {
  Rng rng(0x524553554D450001ull);
  PlannedAddon a{"benchresume", "Resources/plugins/BenchResume", "BenchResume", {}};
  a.files.push_back({"data/half.bin", 512 * MiB, rng.next()});
  return {a};
}

std::vector<PlannedAddon> plan_delta_repository() {
  Rng rng(0x44454C5441424C4Bull);
  PlannedAddon a{"benchdelta", "Resources/plugins/BenchDelta", "BenchDelta", {}};
  a.files.push_back({"data/big.bin", 512 * MiB, rng.next()});
  return {a};
}

std::vector<ByteSpan> delta_changes(std::int64_t file_size) {
  // Each place is 1/delta_places of 1%, somewhere in its own stretch of the file.
  Rng rng(0x4348414E47455331ull);
  // For 512 MiB, a span is 107,374 bytes and a stretch 10,737,418. Below 5,000 bytes the span
  // rounds down to 0 and the changes are empty.
  const std::int64_t span = file_size / 100 / delta_places, stretch = file_size / delta_places;
  std::vector<ByteSpan> out;
  for (int i = 0; i < delta_places; ++i) {
    // The offset stops at stretch - span, so spans stay inside their stretch, ascending and
    // without overlap. An overlap would be XORed twice by the fixture writer, restoring the
    // original bytes.
    const std::int64_t from = i * stretch + rng.between(0, stretch - span);
    out.push_back({from, from + span});
  }
  return out;
}

std::vector<PlannedAddon> plan_tiny_repository() {
  Rng rng(0x54494E5946494C45ull);
  PlannedAddon a{"benchtiny", "Resources/plugins/BenchTiny", "BenchTiny", {}};
  // A braced list is evaluated left to right, which fixes size before seed.
  for (int i = 0; i < 200000; ++i) a.files.push_back({format("data/g%04d/f%06d.dat", i / 100, i), rng.between(1 * KiB, 4 * KiB), rng.next()});
  return {a};
}

std::vector<PlannedAddon> plan_million_repository() {
  Rng rng(0x4D494C4C494F4E31ull);
  struct Content {
    std::int64_t size;
    std::uint64_t seed;
  };
  std::vector<Content> contents(1000);
  for (Content& c : contents) c = {rng.between(1 * KiB, 4 * KiB), rng.next()};
  PlannedAddon a{"benchmillion", "Custom Scenery/BenchMillion", "BenchMillion", {}};
  a.files.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) {
    // File 1234 takes content 234, so each content serves 1,000 files. Size and seed must travel
    // together, because write_addon links files by seed alone.
    const Content& c = contents[static_cast<std::size_t>(i) % contents.size()];
    a.files.push_back({format("objects/g%04d/object_%07d.obj", i / 1000, i), c.size, c.seed});
  }
  return {a};
}

std::vector<PlannedAddon> plan_many_repository() {
  Rng rng(0x4D414E5941444453ull);
  static const char* const kinds[] = {"Aircraft/Many%03d", "Custom Scenery/Many%03d", "Resources/plugins/Many%03d"};
  std::vector<PlannedAddon> out;
  for (int n = 0; n < 500; ++n) {
    // Three aircraft for every scenery and plugin, as installations hold them.
    const char* kind = kinds[n % 5 < 3 ? 0 : n % 5 - 2];
    PlannedAddon a{format("many%03d", n), format(kind, n), format("Many %03d", n), {}};
    for (int i = 0; i < 20; ++i) a.files.push_back({format("data/f%02d.dat", i), rng.between(1 * KiB, 16 * KiB), rng.next()});
    out.push_back(std::move(a));
  }
  return out;
}

// Files sharing one content each count in full, so the million plan's sum exceeds what it takes on
// disk.
std::int64_t total_bytes(const std::vector<PlannedAddon>& addons) {
  std::int64_t n = 0;
  for (const auto& a : addons)
    for (const auto& f : a.files) n += f.size;
  return n;
}

std::size_t total_files(const std::vector<PlannedAddon>& addons) {
  std::size_t n = 0;
  for (const auto& a : addons) n += a.files.size();
  return n;
}
