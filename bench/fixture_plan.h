#pragma once
// The benchmark's repository, decided by a fixed seed: which add-ons, which files, how
// big, and what bytes they hold. The same plan comes out on every run and every machine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// splitmix64: tiny, fast, and fully determined by its seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // Fills `len` bytes; `len` a multiple of 8 except possibly at the end of a file.
  void fill(unsigned char* out, std::size_t len);

 private:
  std::uint64_t s_;
};

struct PlannedFile {
  std::string key;      // path relative to the add-on folder, "/"-separated
  std::int64_t size = 0;
  std::uint64_t seed = 0;  // content seed
};

struct PlannedAddon {
  std::string repo_dir;  // folder below the served root, also the last URL element
  std::string xp_dir;    // folder below the X-Plane root
  std::string name;
  std::vector<PlannedFile> files;
};

inline constexpr const char* fixture_version = "1.0.0";

// The three add-ons of the throughput runs: an aircraft, a scenery and a plugin,
// about 20,000 files and 2 GiB together.
std::vector<PlannedAddon> plan_main_repository();
// One plugin holding a single 1 GiB file, for the memory run.
std::vector<PlannedAddon> plan_big_repository();
// One plugin holding a single 512 MiB file, for the resume run.
std::vector<PlannedAddon> plan_resume_repository();

// One plugin holding a single 512 MiB file in two versions, for the block-delta run: the
// new one as planned, the old one with 1% of it, in `delta_places` spread-out places, other
// bytes (see delta_changes).
std::vector<PlannedAddon> plan_delta_repository();
inline constexpr int delta_places = 50;
struct ByteSpan {
  std::int64_t from = 0, to = 0;  // [from, to)
};
std::vector<ByteSpan> delta_changes(std::int64_t file_size);

// The scale runs, each in an X-Plane folder of its own:
// one plugin of 200,000 files of 1 to 4 KiB;
std::vector<PlannedAddon> plan_tiny_repository();
// one scenery whose whitelist has 1,000,000 lines; its files share a thousand contents
// (equal seeds and sizes), so the folder costs directory entries rather than disk;
std::vector<PlannedAddon> plan_million_repository();
// 500 small add-ons of every kind, for the check of many add-ons at once.
std::vector<PlannedAddon> plan_many_repository();

std::int64_t total_bytes(const std::vector<PlannedAddon>& addons);
std::size_t total_files(const std::vector<PlannedAddon>& addons);
