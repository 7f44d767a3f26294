/*
 * Checks that the plan for turning an old file into a new one gives back exactly the new file and
 * fetches little more than what changed. For each case the new file is cut into 1024-byte blocks
 * to make an index, and the old file is fed to a fresh matcher in pieces of three sizes. The
 * finished plan is then carried out in memory by the helper, and its missing bytes are held
 * against the case's limit.
 */
#include "repository/block_match.h"

#include <gtest/gtest.h>

#include "support/random_bytes.h"

namespace {

constexpr std::uint32_t block = 1024;

// The new file made again from the old one and the ranges the plan fetches: every byte
// must come from exactly one of them, and the result must be the new file.
void expect_plan_rebuilds(const DeltaPlan& plan, const BlockIndex& index, const std::string& old_file,
                          const std::string& new_file) {
  ASSERT_EQ(plan.local.size(), index.blocks.size());
  std::string made(new_file.size(), '\0');
  std::vector<int> sources(new_file.size(), 0);
  for (std::size_t i = 0; i < plan.local.size(); ++i) {
    if (!plan.local[i]) continue;
    // The last block may be short: a new file of 700 bytes is one block, with n = 700.
    const std::size_t from = i * block, n = std::min<std::size_t>(block, new_file.size() - from);
    // Must come before the copy, since replace() takes fewer bytes at the old file's end and would
    // shorten the result, shifting all that follows.
    ASSERT_LE(*plan.local[i] + n, old_file.size()) << "block " << i;
    made.replace(from, n, old_file, *plan.local[i], n);
    for (std::size_t k = from; k < from + n; ++k) ++sources[k];
  }
  std::uint64_t last_end = 0;
  for (const ByteRange& r : plan.missing) {
    ASSERT_LT(r.from, r.to);
    ASSERT_LE(r.to, new_file.size());
    // Strictly greater, so 0-1024 followed by 1024-2048 fails: it should have been one range. Only
    // a first range may start at 0, while last_end is still 0.
    EXPECT_TRUE(r.from > last_end || (r.from == 0 && last_end == 0)) << "ranges in order, adjacent ones merged";
    last_end = r.to;
    made.replace(r.from, r.to - r.from, new_file, r.from, r.to - r.from);
    for (std::uint64_t k = r.from; k < r.to; ++k) ++sources[k];
  }
  // A count of 0 is a byte nobody supplies, 2 one that is fetched although the old file gave it.
  for (std::size_t k = 0; k < sources.size(); ++k) ASSERT_EQ(sources[k], 1) << "byte " << k;
  EXPECT_TRUE(made == new_file);
}

TEST(BlockMatch, FindsWhatTheOldFileHoldsWhereverItIs) {
  const std::string base = random_bytes(200 * 1024, 1);
  const std::string other = random_bytes(200 * 1024, 2);
  const std::string_view b(base);
  auto altered = [&] {
    std::string s = base;
    // Ten places, 7000 to 187000, each of 100 bytes and so touching at most two blocks.
    for (std::size_t at = 7000; at + 100 < s.size(); at += 20000) s.replace(at, 100, other, at, 100);
    return s;
  };
  struct Case {
    const char* what;
    std::string old_file, new_file;
    std::uint64_t max_missing;  // what changed, and the blocks it touches
  };
  // Byte 70000 lies inside block 68, so the blocks at both ends of the insertion mix old and new
  // bytes.
  const std::string inserted = base.substr(0, 70000) + other.substr(0, 3000) + base.substr(70000);
  const Case cases[] = {
      {"the same", base, base, 0},
      {"bytes inserted in the new file", base, inserted, 3000 + 2 * block},
      {"bytes removed from the new file", inserted, base, 2 * block},
      {"a part moved to the end", base, std::string(b.substr(30000)) + std::string(b.substr(0, 30000)), 2 * block},
      {"ten places altered", base, altered(), 10 * 2 * block},
      {"blocks the new file holds twice", base, base.substr(0, 50 * block) + base.substr(0, 50 * block) + base, 0},
      {"the old file empty", "", base, base.size()},
      {"the old file shorter than a block", base.substr(0, 1000), base, base.size()},
      {"a short last block found shifted", other.substr(0, 5000) + base.substr(0, 100 * block + 333),
       base.substr(0, 100 * block + 333), 0},
      {"a short last block changed", base.substr(0, 100 * block + 333),
       base.substr(0, 100 * block) + other.substr(0, 333), 333},
      {"a new file shorter than a block, inside the old one", base, base.substr(123456, 700), 0},
      {"a new file shorter than a block, with its end past the old one's", base.substr(0, 600),
       base.substr(100, 700), 700},
      {"a wholly different file", other, base, base.size()},
      {"the new file empty", base, "", 0},
      {"blocks of one byte value", std::string(10 * block + 5, '\0'), std::string(30 * block + 7, '\0'), 7},
  };
  for (const Case& c : cases) {
    const BlockIndex index = [&] {
      BlockIndexBuilder builder(c.new_file.size(), block);
      builder.update(c.new_file);
      return builder.finish();
    }();
    // Pieces of one byte, of a size that straddles blocks, and the whole file at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{777}, c.old_file.size() + 1}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      BlockMatcher m(index);
      for (std::size_t at = 0; at < c.old_file.size(); at += piece) m.feed(std::string_view(c.old_file).substr(at, piece));
      const DeltaPlan plan = m.finish();
      expect_plan_rebuilds(plan, index, c.old_file, c.new_file);
      // The rebuild alone would also pass for a plan that fetches the whole file.
      EXPECT_LE(plan.missing_bytes(), c.max_missing);
    }
  }
}

}  // namespace
