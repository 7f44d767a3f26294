// Checks that ask before fetching: the repository's configuration and lists are kept with
// the validators they came with, a server that answers "not modified" has its kept copy
// read in place of the body, and the check ends exactly as after a full fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "net/http.h"
#include "net/kept_copy.h"
#include "support/engine_fixture.h"
#include "support/file_clock.h"
#include "support/signed_repo.h"

namespace {

namespace fs = std::filesystem;

// Each object the check fetches, with the name of its kept copy in the add-on folder.
const std::pair<const char*, const char*> objects[] = {{local_config_name, kept_config_name},
                                                       {whitelist_name, kept_whitelist_name},
                                                       {sizeslist_name, kept_sizeslist_name},
                                                       {blacklist_name, kept_blacklist_name}};

// What a check ends with: what the window shows and what an update would do.
struct Ending {
  Status status;
  std::int64_t missing = 0, changed = 0, total = 0, download = 0;
  std::set<std::string> fetch;
  std::vector<std::string> remove;
  bool operator==(const Ending&) const = default;
};
void PrintTo(const Ending& e, std::ostream* os) {
  *os << '"' << e.status.txt << "\" / \"" << e.status.err << "\" missing " << e.missing << " changed " << e.changed
      << " download " << e.download << " fetch " << e.fetch.size() << " remove " << e.remove.size();
}

// Writes a copy kept for `url`, as a fetch that got `body` with validators `v` would.
void keep_copy(const std::string& path, std::uint64_t cap, const std::string& url, const Validators& v,
               const std::string& body) {
  RunLoop unused;
  KeptCopy copy(path, cap, unused);
  copy.validators_for(url);
  copy.begin(v, "");
  copy.add(body);
  ASSERT_FALSE(copy.keep());
}

// Changes a byte of a kept copy's body, leaving its size and head as they were.
void spoil_body(const std::string& kept) {
  std::string bytes = read_file(kept);
  bytes[bytes.size() - 14] ^= 1;
  std::FILE* f = std::fopen(kept.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// An aircraft whose repository lists three files, sizes and a blacklist: on disk one is
// right, one changed, one missing, and the blacklisted file is there.
class ConditionalCheck : public EngineTest {
 public:
  void SetUp() override {
    repo().file("a.txt", "alpha").file("b/c.txt", std::string(3000, 'c')).file("d.txt", "delta").black("old.txt")
        .publish();
    a = addon();
    tmp.write("addons/Plane/a.txt", "alpha");
    tmp.write("addons/Plane/d.txt", "changed");
    tmp.write("addons/Plane/old.txt", "old");
  }

  Ending check() {
    a->check_for_updates(false);
    const AddonView v = a->view();
    Ending e{v.status, v.stats.missing, v.stats.changed, v.stats.total, v.stats.download, planned_keys(*a), {}};
    if (const FetchPlan* plan = a->checked_plan()) e.remove = plan->remove;
    return e;
  }

  // The requests the server saw for `path` since its stats were last reset.
  std::vector<SeenRequest> asked(const std::string& path) const {
    std::vector<SeenRequest> seen;
    for (const SeenRequest& r : server.stats().requests)
      if (r.path == path) seen.push_back(r);
    return seen;
  }

  AddonPtr a;
};

// Nothing published since: a server with validators answers every object "not modified"
// and sends no body; one without them sends everything again, and nothing is kept for it.
// Nor is anything kept on a Last-Modified date no earlier than the answer's own: a version
// written later in that second could carry it too.
TEST_F(ConditionalCheck, SecondCheckWithNothingPublishedEndsAsTheFirst) {
  struct Row {
    const char* what;
    Fault fault;
    bool etag, last_modified;  // what the server sends, and so what comes back
    bool just_written = false;  // the objects' dates not before the server's answer
  } rows[] = {
      {"ETag and Last-Modified", Fault{}, true, true},
      {"Last-Modified only", Fault::LastModifiedOnly(), false, true},
      {"no validators", Fault::NoValidators(), false, false},
      {"dated no earlier than the answer", Fault{}, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& [object, kept] : objects) {
      fs::remove(local(kept));
      // Ahead of the server's clock rather than in its current second, which the check could leave.
      if (row.just_written)
        fs::last_write_time(tmp.path("repo/" + std::string(object)), fs::file_time_type::clock::now() + std::chrono::seconds(60));
    }
    server.set_fault(row.fault);
    server.reset_stats();
    const Ending first = check();
    const std::uint64_t first_bytes = server.stats().body_bytes;
    EXPECT_EQ(first.status.txt, "2 Files are missing or need to be repaired: 2.93 kiB");
    EXPECT_EQ(first.remove, std::vector<std::string>{"old.txt"});

    server.reset_stats();
    const Ending second = check();
    EXPECT_EQ(second, first);
    const ServerStats s = server.stats();
    const bool validated = row.etag || row.last_modified;
    EXPECT_EQ(s.not_modified, validated ? 4 : 0);
    EXPECT_EQ(s.body_bytes, validated ? 0 : first_bytes);
    for (const auto& [object, kept] : objects) {
      SCOPED_TRACE(object);
      const std::vector<SeenRequest> seen = asked(object);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].if_none_match, row.etag ? server.etag(object) : "");
      EXPECT_EQ(!seen[0].if_modified_since.empty(), row.last_modified);
      EXPECT_EQ(fs::exists(local(kept)), validated);
    }
    server.clear_faults();
  }
}

// A list published anew is fetched whole and kept in place of the old copy.
TEST_F(ConditionalCheck, RepublishedListIsFetchedAgain) {
  check();
  repo().file("a.txt", "alpha").file("b/c.txt", std::string(3000, 'c')).file("d.txt", "DELTA").black("old.txt")
      .publish();
  tmp.write("addons/Plane/d.txt", "DELTA");
  server.reset_stats();
  const Ending second = check();
  EXPECT_EQ(second.status.txt, "1 Files are missing or need to be repaired: 2.93 kiB");
  EXPECT_EQ(second.fetch, std::set<std::string>{"b/c.txt"});
  // Only the whitelist changed: the sizes stay what they were.
  EXPECT_EQ(server.stats().not_modified, 3);
  const std::vector<SeenRequest> white = asked(whitelist_name);
  ASSERT_EQ(white.size(), 1u);
  EXPECT_FALSE(white[0].if_none_match.empty());
  EXPECT_NE(white[0].if_none_match, server.etag(whitelist_name));

  server.reset_stats();
  EXPECT_EQ(check(), second);
  EXPECT_EQ(server.stats().not_modified, 4);
  EXPECT_EQ(server.stats().body_bytes, 0u);
}

// A kept copy is trusted only whole, for its own address and within the object's cap:
// anything else is fetched again, as if there were no copy, and kept anew.
TEST_F(ConditionalCheck, KeptCopyInDoubtIsFetchedAgain) {
  struct Row {
    const char* what;
    const char* object;
    std::function<void(ConditionalCheck&, const std::string& kept)> spoil;
    bool asked_first;  // the copy looked whole enough to ask with; the 304 then finds it is not
  } rows[] = {
      {"missing", whitelist_name, [](ConditionalCheck&, const std::string& kept) { fs::remove(kept); }, false},
      {"a byte of its body changed", whitelist_name,
       [](ConditionalCheck&, const std::string& kept) {
         spoil_body(kept);
       },
       true},
      {"cut short by a byte", sizeslist_name,
       [](ConditionalCheck&, const std::string& kept) { fs::resize_file(kept, fs::file_size(kept) - 1); }, true},
      {"cut within its head", blacklist_name,
       [](ConditionalCheck&, const std::string& kept) { fs::resize_file(kept, 20); }, false},
      {"not a copy at all", local_config_name,
       [](ConditionalCheck& t, const std::string& kept) {
         // Removed first: MinGW's copy_file refuses to overwrite, whatever the options say.
         fs::remove(kept);
         fs::copy_file(t.tmp.path("repo/quillmarten_updater.cfg"), kept);
       },
       false},
      // With the server's own ETag: only the address tells it from the real list.
      {"kept for another address", whitelist_name,
       [](ConditionalCheck& t, const std::string& kept) {
         keep_copy(kept, max_list_bytes, "http://127.0.0.1:9/elsewhere/" + std::string(whitelist_name),
                   {t.server.etag(whitelist_name), ""}, "a.txt|1\n");
       },
       false},
      {"larger than a configuration may be", local_config_name,
       [](ConditionalCheck& t, const std::string& kept) {
         keep_copy(kept, 4 * max_text_bytes, t.a->base_url + local_config_name,
                   {t.server.etag(local_config_name), ""}, read_file(t.tmp.path("repo/quillmarten_updater.cfg")) +
                                                                std::string(max_text_bytes, '\n'));
       },
       false},
  };
  const Ending first = check();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string kept = local([&] {
      for (const auto& [object, kept_name] : objects)
        if (object == std::string(row.object)) return std::string(kept_name);
      return std::string();
    }());
    row.spoil(*this, kept);
    server.reset_stats();
    EXPECT_EQ(check(), first);
    const std::vector<SeenRequest> seen = asked(row.object);
    ASSERT_EQ(seen.size(), row.asked_first ? 2u : 1u);
    EXPECT_EQ(!seen.front().if_none_match.empty(), row.asked_first);
    EXPECT_EQ(seen.back().if_none_match, "");
    EXPECT_EQ(server.stats().not_modified, row.asked_first ? 4 : 3);
    // The object came whole, and is kept whole again.
    server.reset_stats();
    EXPECT_EQ(check(), first);
    EXPECT_EQ(server.stats().not_modified, 4);
  }
}

// "Not modified" to a request that named no copy, or to one whose copy turned out
// unreadable and was asked for again without validators, is no list: the whitelist is
// not found, never taken as empty.
TEST_F(ConditionalCheck, NotModifiedWithoutAReadableCopyIsNoList) {
  struct Row {
    const char* what;
    bool damaged_copy;
    std::size_t requests;
  } rows[] = {
      {"no copy", false, 1},
      {"a damaged copy", true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    check();
    if (row.damaged_copy) {
      spoil_body(local(kept_whitelist_name));
    } else {
      fs::remove(local(kept_whitelist_name));
    }
    server.set_fault(whitelist_name, Fault::NotModified());
    server.reset_stats();
    check();
    const AddonView v = a->view();
    EXPECT_EQ(v.status.txt, "Remote Whitelist file not found");
    EXPECT_EQ(v.status.err, a->base_url + whitelist_name + " : HTTP status 304");
    EXPECT_EQ(asked(whitelist_name).size(), row.requests);
    EXPECT_EQ(asked(whitelist_name).back().if_none_match, "");
    server.clear_faults();
    // Switched off for the session by the failed whitelist: a fresh record for the next row.
    a = addon();
  }
}

// A repository that moves to another address has its lists fetched from there without
// asking after the copies of the old one, and the whitelist fetched from the old address
// beside the configuration is dropped.
TEST_F(ConditionalCheck, MovedRepositoryTakesNothingKeptForTheOldAddress) {
  check();
  repo("moved").file("a.txt", "alpha").file("e.txt", "echo").publish();
  repo().file("a.txt", "alpha").file("b/c.txt", std::string(3000, 'c')).file("d.txt", "delta").black("old.txt")
      .config("module", module("moved"))
      .publish();
  server.reset_stats();
  const Ending moved = check();
  EXPECT_EQ(a->base_url, module("moved") + "/");
  EXPECT_EQ(moved.fetch, std::set<std::string>{"e.txt"});
  EXPECT_EQ(moved.remove, std::vector<std::string>{});
  for (const char* object : {whitelist_name, sizeslist_name, blacklist_name}) {
    SCOPED_TRACE(object);
    const std::vector<SeenRequest> seen = asked("moved/" + std::string(object));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].if_none_match, "");
  }
  // Kept now for the new address, but for the configuration, which came from the old one.
  server.reset_stats();
  EXPECT_EQ(check(), moved);
  EXPECT_EQ(server.stats().not_modified, 3);
  EXPECT_EQ(asked("moved/" + std::string(local_config_name)).at(0).if_none_match, "");
  server.reset_stats();
  EXPECT_EQ(check(), moved);
  EXPECT_EQ(server.stats().not_modified, 4);
}

// A signed repository's lists are hashed from the kept copies as they were from the bodies:
// the manifest still matches them.
TEST_F(ConditionalCheck, SignedRepositoryHoldsKeptCopiesToItsManifest) {
  const TestKey key = make_test_key();
  sign_repo(tmp.path("repo"), key);
  a = addon(Aircraft, "", "Plane", {{public_key_key, key.text}});
  const Ending first = check();
  ASSERT_EQ(first.status.txt, "2 Files are missing or need to be repaired: 2.93 kiB");
  server.reset_stats();
  EXPECT_EQ(check(), first);
  EXPECT_EQ(server.stats().not_modified, 4);
  EXPECT_TRUE(a->view().signing.starts_with("Signed by key ")) << a->view().signing;
}

// The kept copies are the program's own: a repository that lists or blacklists them neither
// replaces nor deletes them, and neither the sweep nor an undo of the update touches them.
TEST_F(ConditionalCheck, KeptCopiesAreTheProgramsOwn) {
  repo().file("a.txt", "alpha").file("b/c.txt", std::string(3000, 'c')).file("d.txt", "delta")
      .listed(kept_sizeslist_name, 1234)
      .black(kept_whitelist_name)
      .black(kept_config_name)
      .config("version", "2.0")
      .publish();
  a->check_for_updates(true);
  ASSERT_EQ(a->view().status.txt, "All files successfully updated or repaired");
  EXPECT_NE(log.text().find("\"" + std::string(kept_sizeslist_name) + "\" (the updater's own file)"), std::string::npos);
  session.undo_one(a);
  session.wait_for_jobs();
  ASSERT_EQ(a->view().status.txt, "Undone: back to version 1.0");

  server.reset_stats();
  check();
  EXPECT_EQ(server.stats().not_modified, 4);
  EXPECT_EQ(server.stats().body_bytes, 0u);
}

// Every file of a folder with its stamp, to see that nothing was written.
std::map<std::string, FileStamp> stamps_below(const std::string& folder) {
  std::map<std::string, FileStamp> out{{".", *file_stamp(folder)}};
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out[fs::relative(entry.path(), folder).generic_string()] = *file_stamp(utf8_path(entry.path()));
  return out;
}

// An add-on up to date, checked again with nothing published and nothing changed on disk:
// the check writes nothing at all in its folder, the quick-check cache included.
TEST_F(ConditionalCheck, UnchangedAddonWritesNothing) {
  tmp.write("addons/Plane/d.txt", "delta");
  tmp.write("addons/Plane/b/c.txt", std::string(3000, 'c'));
  fs::remove(local("old.txt"));
  wait_for_clock_past(local(""));
  ASSERT_EQ(check().status.txt, "All files are up to date");
  ASSERT_TRUE(fs::exists(local(check_cache_name)));
  const std::map<std::string, FileStamp> before = stamps_below(local(""));
  EXPECT_EQ(check().status.txt, "All files are up to date");
  EXPECT_EQ(stamps_below(local("")), before);
}

}  // namespace
