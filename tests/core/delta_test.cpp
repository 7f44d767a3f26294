// A changed file comes by its changed blocks where the repository publishes a block index
// for it, and whole, once, whenever anything on that way goes wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/files.h"
#include "net/partial.h"
#include "repository/block_index.h"
#include "support/engine_fixture.h"
#include "support/random_bytes.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t KiB = 1024, MiB = KiB * KiB;
// What block_size_for gives the test's 4 MiB file.
constexpr std::size_t block = 8 * KiB;

const StatusIs updated{StatusCode::Updated, "All files successfully updated or repaired", ""};

std::string index_of(const std::string& content) {
  BlockIndexBuilder builder(content.size());
  builder.update(content);
  return format_block_index(builder.finish());
}

std::uint32_t crc_of(const std::string& bytes) { return crc32_update(0, bytes.data(), bytes.size()); }

void write_over(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void append_to(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The program's temporary files and partials left in a folder.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (is_temporary_name(name) || is_partial_name(name) || is_resume_record_name(name)) out.push_back(name);
  }
  return out;
}

class Delta : public EngineTest {
 public:
  // Small files stand for the large ones that get an index when published.
  Delta() { session.delta_min_bytes = MiB; }

  // Publishes `fresh` as big.bin with `index` as its block index (none when not given), and
  // puts `old` in the add-on in its place.
  AddonPtr prepare(const std::string& old, const std::string& fresh, const std::optional<std::string>& index) {
    repo().file("big.bin", fresh).config("version", "2.0").publish();
    // After the lists: the index is no file of the add-on.
    if (index) tmp.write("repo/" + block_index_key("big.bin"), *index);
    AddonPtr a = addon();
    tmp.write("addons/Plane/big.bin", old);
    server.reset_stats();
    return a;
  }

  std::uint64_t sent(const std::string& path) const {
    const ServerStats s = server.stats();
    const auto it = s.body_bytes_of.find(path);
    return it == s.body_bytes_of.end() ? 0 : it->second;
  }

  std::vector<SeenRequest> requests_of(const std::string& path) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : server.stats().requests)
      if (r.path == path) out.push_back(r);
    return out;
  }
};

std::string inserted(std::string s, std::size_t at, const std::string& bytes) { return s.insert(at, bytes); }
std::string removed(std::string s, std::size_t at, std::size_t n) { return s.erase(at, n); }
std::string moved(const std::string& s, std::size_t from, std::size_t n, std::size_t to) {
  const std::string chunk = s.substr(from, n);
  return inserted(removed(s, from, n), to, chunk);
}
std::string altered(std::string s, const std::vector<std::size_t>& at) {
  for (std::size_t i : at)
    for (std::size_t k = 0; k < 100; ++k) s[i + k] = static_cast<char>(s[i + k] ^ 0x5a);
  return s;
}

// Whatever changed, the file ends byte for byte the repository's while the server sends
// its index and about the blocks that changed, a few at once, every part from one copy.
TEST_F(Delta, OnlyTheChangedBlocksComeOverTheNetwork) {
  const std::string old = random_bytes(4 * MiB, 1);
  struct Case {
    const char* what;
    std::string fresh;
    std::size_t blocks;  // the most blocks the change may cost
  } cases[] = {
      {"bytes inserted", inserted(old, MiB + 77, random_bytes(1000, 2)), 2},
      {"bytes removed", removed(old, 2 * MiB + 5, 5000), 2},
      {"a quarter MiB moved", moved(old, 512 * KiB + 100, 256 * KiB, 3 * MiB + 77), 5},
      {"three places altered", altered(old, {300 * KiB + 9, 2 * MiB, 4 * MiB - 200}), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string index = index_of(c.fresh);
    AddonPtr a = prepare(old, c.fresh, index);

    a->check_for_updates(true);

    EXPECT_TRUE(read_file(local("big.bin")) == c.fresh) << "byte for byte";
    EXPECT_EQ(sent(block_index_key("big.bin")), index.size());
    const std::uint64_t ranges = sent("big.bin");
    // The page tells what the blocks saved.
    EXPECT_TRUE(HasStatus(*a, {updated.code, updated.txt,
                               "Fetched " + NiceSize(static_cast<std::int64_t>(index.size() + ranges)) + " of " +
                                   NiceSize(static_cast<std::int64_t>(c.fresh.size())) + " changed files"}));
    EXPECT_GT(ranges, 0u);
    EXPECT_LE(ranges, c.blocks * block) << "of " << c.fresh.size();
    const std::vector<SeenRequest> asked = requests_of("big.bin");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().if_range, "");
    for (const SeenRequest& r : asked) {
      EXPECT_TRUE(r.range.starts_with("bytes=") && !r.range.ends_with("-")) << r.range;
      if (&r != &asked.front()) {
        EXPECT_EQ(r.if_range, server.etag("big.bin"));
      }
    }
    EXPECT_EQ(a->view().stats.fetched_bytes, static_cast<std::int64_t>(index.size() + ranges));
    EXPECT_EQ(a->view().stats.planned_bytes, static_cast<std::int64_t>(c.fresh.size()));
    // The update's history tells the same bytes, not the file's size.
    const UndoSummary history = a->undo_summary();
    ASSERT_FALSE(history.updates.empty());
    EXPECT_EQ(history.updates.front().fetched, static_cast<std::int64_t>(index.size() + ranges));
    EXPECT_EQ(log.text().find(" whole: "), std::string::npos) << log.text();
    EXPECT_TRUE(leftovers(local("")).empty());
    // Nothing changes a second time round.
    server.reset_stats();
    a->check_for_updates(true);
    EXPECT_EQ(sent("big.bin"), 0u);
  }
}

// A part whose transfer breaks is asked for again from the byte it reached, once; the
// file still comes by its blocks.
TEST_F(Delta, ABrokenPartIsAskedAgainFromWhereItStopped) {
  const std::string old = random_bytes(4 * MiB, 3);
  const std::string fresh = altered(old, {KiB});
  AddonPtr a = prepare(old, fresh, index_of(fresh));
  server.set_fault("big.bin", Fault::CutAfter(3000).only(1));

  a->check_for_updates(true);

  EXPECT_EQ(a->view().status.code, StatusCode::Updated);
  EXPECT_TRUE(read_file(local("big.bin")) == fresh);
  EXPECT_EQ(log.text().find(" whole: "), std::string::npos) << log.text();
  std::vector<std::string> ranges;
  for (const SeenRequest& r : requests_of("big.bin")) ranges.push_back(r.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8191", "bytes=3000-8191"}));
}

// Every way the delta can fail ends with the file fetched whole, once, byte for byte the
// repository's, and one line in the log that says why.
TEST_F(Delta, AnyTroubleFetchesTheFileWholeAndSaysWhy) {
  const std::string old = random_bytes(4 * MiB, 4);
  const std::string fresh = altered(old, {2 * MiB});
  const std::string index = index_of(fresh);
  // An index that lists the right size and CRC-32 but blocks of another file: its first
  // block is one the old file holds elsewhere, so what is assembled is not the file.
  std::string liar_bytes = fresh;
  liar_bytes.replace(0, block, old.substr(block, block));
  BlockIndex liar;
  ASSERT_FALSE(parse_block_index(index_of(liar_bytes), liar));
  liar.crc = crc_of(fresh);
  BlockIndex absurd;
  ASSERT_FALSE(parse_block_index(index, absurd));
  absurd.blocks.resize(absurd.blocks.size() * 64);
  struct Case {
    const char* what;
    std::optional<std::string> index;
    Fault fault;
    std::string why;  // in the log line
  } cases[] = {
      {"no index", std::nullopt, Fault{}, "the repository has no block index for it"},
      {"an index for the old file", index_of(old), Fault{}, "its block index is for another version of the file"},
      {"an index cut short", index.substr(0, index.size() - 7), Fault{}, "its block index is damaged"},
      {"an index of garbage", random_bytes(4000, 5), Fault{}, "its block index is damaged"},
      {"an absurd block count", format_block_index(absurd), Fault{}, "its block index is damaged"},
      {"an index past its cap", std::string(max_block_index_bytes + 1, 'x'), Fault{},
       "its block index could not be fetched"},
      {"a server that ignores ranges", index, Fault::IgnoreRange(), "the server ignores range requests"},
      {"another part than asked", index, Fault::WrongRange(0), "the server answered with another part"},
      {"a range refused", index, Fault::Status(500).only(1), "HTTP status 500"},
      {"an index that is not the file's", format_block_index(liar), Fault{},
       "the assembled file does not match its listed CRC-32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddonPtr a = prepare(old, fresh, c.index);
    server.set_fault("big.bin", c.fault);
    const std::size_t logged = log.text().size();

    a->check_for_updates(true);

    EXPECT_TRUE(HasStatus(*a, updated));
    EXPECT_TRUE(read_file(local("big.bin")) == fresh) << "byte for byte";
    const std::string lines = log.text().substr(logged);
    const std::string line = "Fetching " + local("big.bin") + " whole: " + c.why;
    EXPECT_NE(lines.find(line), std::string::npos) << lines;
    EXPECT_EQ(lines.find(" whole: "), lines.rfind(" whole: ")) << "once: " << lines;
    const std::vector<SeenRequest> asked = requests_of("big.bin");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().range, "") << "the last fetch is the whole file";
    // The whole file, and what the delta took before it gave up.
    EXPECT_GE(a->view().stats.fetched_bytes, static_cast<std::int64_t>(fresh.size()));
    EXPECT_TRUE(leftovers(local("")).empty());
    server.clear_faults();
    fs::remove(tmp.path("repo/" + block_index_key("big.bin")));
  }
}

// Small files and new files never ask for an index.
TEST_F(Delta, SmallAndNewFilesComeWholeWithoutAnIndex) {
  const std::string small = random_bytes(MiB - 1, 6), fresh = random_bytes(2 * MiB, 7);
  repo().file("small.bin", small).file("new.bin", fresh).config("version", "2.0").publish();
  tmp.write("repo/" + block_index_key("small.bin"), index_of(small));
  tmp.write("repo/" + block_index_key("new.bin"), index_of(fresh));
  AddonPtr a = addon();
  tmp.write("addons/Plane/small.bin", altered(small, {0}));

  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_EQ(requests_for(block_index_key("small.bin")), 0);
  EXPECT_EQ(requests_for(block_index_key("new.bin")), 0);
  EXPECT_TRUE(read_file(local("small.bin")) == small);
  EXPECT_TRUE(read_file(local("new.bin")) == fresh);
}

// The span a request's "bytes=<from>-<last>" asks for; all of the file without a range.
ByteSpan asked_span(const std::string& range) {
  if (range.empty()) return {0, UINT64_MAX};
  const std::size_t dash = range.find('-');
  return {std::stoull(range.substr(6, dash - 6)), std::stoull(range.substr(dash + 1)) + 1};
}

bool overlaps(const ByteSpan& s, const std::vector<ByteSpan>& spans) {
  for (const ByteSpan& d : spans)
    if (s.from < d.to && d.from < s.to) return true;
  return false;
}

std::uint64_t bytes_in(const std::vector<ByteSpan>& spans) {
  std::uint64_t sum = 0;
  for (const ByteSpan& s : spans) sum += s.to - s.from;
  return sum;
}

// Sixteen places 256 KiB apart, sixteen parts to fetch: the first eight a block each, the
// others 40 KiB long.
std::string changed(const std::string& old) {
  std::vector<std::size_t> at;
  for (std::size_t k = 0; k < 16; ++k)
    for (std::size_t i = 0; i < (k < 8 ? 1 : 400); ++i) at.push_back(k * 256 * KiB + 1000 + i * 100);
  return altered(old, at);
}

// A connection that breaks after 16 KiB of every answer: the short parts arrive, the long
// ones break part-way, on the first try and the next alike.
const Fault cut = Fault::CutAfter(16 * KiB);

// A record is read as a kill may leave it: a last line cut short is left out, anything else
// amiss makes it no record at all.
TEST(DeltaRecord, OnlyItsWholeLinesCount) {
  const std::string head = format_delta_head(7, 1000);
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::vector<ByteSpan>> done;  // nothing: no record
  } cases[] = {
      {"the head alone", head, std::vector<ByteSpan>{}},
      {"spans in any order, joined where they touch",
       head + format_done({500, 600}) + format_done({0, 100}) + format_done({100, 200}) + format_done({550, 700}),
       std::vector<ByteSpan>{{0, 200}, {500, 700}}},
      {"a last line cut short", head + format_done({0, 100}) + "done|100-2", std::vector<ByteSpan>{{0, 100}}},
      {"a line of garbage before the last", head + "done|x\n" + format_done({0, 100}), std::nullopt},
      {"a span past the file's end", head + format_done({900, 1001}), std::nullopt},
      {"an empty span", head + format_done({5, 5}), std::nullopt},
      {"a head cut short", head.substr(0, head.size() - 1), std::nullopt},
      {"a download's record", format_record({7, 1000, "\"v1\""}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<DeltaRecord> r = parse_delta_record(c.text);
    ASSERT_EQ(r.has_value(), c.done.has_value());
    if (!r) continue;
    EXPECT_EQ(r->crc, 7u);
    EXPECT_EQ(r->size, 1000u);
    EXPECT_EQ(r->done, *c.done);
    EXPECT_EQ(c.text.substr(0, r->whole_bytes).back(), '\n');
  }
  EXPECT_FALSE(parse_record(head + format_done({0, 100}))) << "never read as a download's";
}

// A changed file whose delta is cut short part-way, and what its partial holds then.
class DeltaCut : public Delta {
 public:
  const std::string old = random_bytes(4 * MiB, 9);
  const std::string fresh = changed(old);
  std::string partial() const { return partial_name(local("big.bin")); }
  std::string record() const { return resume_record_name(partial()); }

  // The spans the partial's record says are done, as the next delta reads them.
  std::vector<ByteSpan> done() const {
    const std::optional<DeltaRecord> r = parse_delta_record(read_file(record()));
    return r ? r->done : std::vector<ByteSpan>{};
  }

  // The first update, cut short.
  AddonPtr cut_midway() {
    AddonPtr a = prepare(old, fresh, index_of(fresh));
    server.set_fault("big.bin", cut);
    a->check_for_updates(true);
    server.clear_faults();
    return a;
  }

  // The second update, the fault gone: what it asked of the file.
  std::vector<ByteSpan> update_again(AddonPtr& a) {
    // Answers to parts the client gave up on may still be under way on the server's side.
    EXPECT_TRUE(wait_until([&] { return server.stats().in_flight == 0; }));
    server.reset_stats();
    session.update_one(a);
    session.wait_for_jobs();
    std::vector<ByteSpan> asked;
    for (const SeenRequest& r : requests_of("big.bin")) asked.push_back(asked_span(r.range));
    return asked;
  }
};

// However the delta was cut short (the network, a cancel), the old file stays as it was and
// the partial keeps what was assembled; the next update fetches only what it does not hold
// and ends with the very file.
TEST_F(DeltaCut, IsTakenUpWhereItStopped) {
  struct Case {
    const char* what;
    std::function<void(DeltaCut&, AddonPtr&)> cut;
    StatusCode status;
  } cases[] = {
      {"the connection breaks in the middle of parts",
       [](DeltaCut& t, AddonPtr& a) {
         t.server.set_fault("big.bin", cut);
         a->check_for_updates(true);
       },
       StatusCode::UpdateErrors},
      {"a cancel while the parts arrive",
       [](DeltaCut& t, AddonPtr& a) {
         t.server.set_fault("big.bin", Fault::Slow(1024, 20ms));
         t.session.update_one(a);
         ASSERT_TRUE(wait_until([&] { return t.sent("big.bin") > 4 * KiB; }));
         t.session.cancel(a);
         t.session.wait_for_jobs();
       },
       StatusCode::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddonPtr a = prepare(old, fresh, index_of(fresh));

    c.cut(*this, a);
    server.clear_faults();

    EXPECT_EQ(a->view().status.code, c.status) << log.text();
    EXPECT_TRUE(read_file(local("big.bin")) == old) << "the old file, whole";
    const std::vector<ByteSpan> kept = done();
    ASSERT_FALSE(kept.empty());
    const std::uint64_t fetched_before = sent("big.bin");
    EXPECT_GT(fetched_before, 0u);
    if (c.status == StatusCode::Cancelled) {
      EXPECT_TRUE(HasStatus(*a, {StatusCode::Cancelled, cancelled_text(1, bytes_in(kept)), ""}));
    }
    EXPECT_EQ(log.text().find(" whole: "), std::string::npos) << log.text();

    const std::vector<ByteSpan> asked = update_again(a);

    EXPECT_EQ(a->view().status.code, StatusCode::Updated);
    EXPECT_TRUE(read_file(local("big.bin")) == fresh) << "byte for byte";
    ASSERT_FALSE(asked.empty());
    for (const ByteSpan& s : asked) EXPECT_FALSE(overlaps(s, kept)) << s.from << "-" << s.to;
    EXPECT_EQ(sent("big.bin"), bytes_in(asked)) << "no part asked for twice";
    EXPECT_EQ(log.text().find(" whole: "), std::string::npos) << log.text();
    EXPECT_TRUE(leftovers(local("")).empty());
  }
}

// A partial begun for a version of the file the repository no longer has is thrown away by
// the next check, and the new version comes by its blocks from scratch.
TEST_F(DeltaCut, OfAnotherVersionIsDropped) {
  AddonPtr a = cut_midway();
  ASSERT_FALSE(done().empty());
  const std::string newer = altered(old, {5000, 3 * MiB});
  repo().file("big.bin", newer).config("version", "3.0").publish();
  tmp.write("repo/" + block_index_key("big.bin"), index_of(newer));

  a->check_for_updates(false);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(record()));
  a->check_for_updates(true);

  EXPECT_EQ(a->view().status.code, StatusCode::Updated);
  EXPECT_TRUE(read_file(local("big.bin")) == newer);
  EXPECT_EQ(log.text().find(" whole: "), std::string::npos) << log.text();
}

// What a later delta finds in a partial and its record is never trusted beyond what the
// whole file proves: a record that is not whole starts the delta over, bytes that are not
// the file's fetch it whole, and the file always ends byte for byte the repository's.
TEST_F(DeltaCut, DamagedOrForeignEndsWithTheRightFile) {
  struct Case {
    const char* what;
    std::function<void(DeltaCut&)> damage;
    bool goes_on;       // the second update takes up the spans done
    std::string whole;  // why it fetches the file whole, in the log ("": it does not)
  } cases[] = {
      {"a last line cut short, as a kill leaves it",
       [](DeltaCut& t) { append_to(t.record(), "done|12"); }, true, ""},
      {"a record of garbage", [](DeltaCut& t) { write_over(t.record(), random_bytes(300, 10)); }, false, ""},
      {"a partial shorter than its record says", [](DeltaCut& t) { fs::resize_file(t.partial(), MiB); }, false, ""},
      {"a record for another version",
       [](DeltaCut& t) {
         const std::string text = read_file(t.record());
         write_over(t.record(), format_delta_head(crc_of(t.old), t.fresh.size()) +
                                    text.substr(format_delta_head(crc_of(t.fresh), t.fresh.size()).size()));
       },
       false, ""},
      {"bytes of a span done changed since",
       [](DeltaCut& t) {
         std::string bytes = read_file(t.partial());
         bytes[t.done().front().from + 10] ^= 0x5a;
         write_over(t.partial(), bytes);
       },
       true, "the assembled file does not match its listed CRC-32"},
      {"the index gone since: the rest by ranges alone",
       [](DeltaCut& t) { fs::remove(t.tmp.path("repo/" + block_index_key("big.bin"))); }, true, ""},
  };
  cut_midway();
  const std::vector<ByteSpan> kept = done();
  ASSERT_FALSE(kept.empty());
  const std::string kept_bytes = read_file(partial()), kept_record = read_file(record());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddonPtr a = prepare(old, fresh, index_of(fresh));
    write_over(partial(), kept_bytes);
    write_over(record(), kept_record);
    c.damage(*this);
    const std::size_t logged = log.text().size();

    const std::vector<ByteSpan> asked = update_again(a);

    EXPECT_EQ(a->view().status.code, StatusCode::Updated);
    EXPECT_TRUE(read_file(local("big.bin")) == fresh) << "byte for byte";
    const std::string lines = log.text().substr(logged);
    if (c.whole.empty()) {
      EXPECT_EQ(lines.find(" whole: "), std::string::npos) << lines;
      bool over_kept = false;
      for (const ByteSpan& s : asked) over_kept = over_kept || overlaps(s, kept);
      EXPECT_EQ(over_kept, !c.goes_on);
    } else {
      EXPECT_NE(lines.find("Fetching " + local("big.bin") + " whole: " + c.whole), std::string::npos) << lines;
    }
    EXPECT_TRUE(leftovers(local("")).empty());
  }
}

// A partial of the file begun whole (its delta gave up) goes on whole: only its rest is
// fetched.
TEST_F(DeltaCut, BegunWholeGoesOnWhole) {
  AddonPtr a = prepare(old, fresh, index_of(fresh));
  write_over(partial(), fresh.substr(0, 3 * MiB));
  write_over(record(), format_record({crc_of(fresh), fresh.size(), server.etag("big.bin")}));

  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_TRUE(read_file(local("big.bin")) == fresh);
  std::vector<std::string> ranges;
  for (const SeenRequest& r : requests_of("big.bin")) ranges.push_back(r.range);
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(3 * MiB) + "-"});
  EXPECT_EQ(requests_for(block_index_key("big.bin")), 0);
}

}  // namespace
