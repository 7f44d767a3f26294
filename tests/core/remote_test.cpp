#include "repository/keys.h"

#include <gtest/gtest.h>

#include "net/http.h"
#include "support/engine_fixture.h"

namespace {

using namespace colornames;

TEST(RemoteKeyPath, MapsKeysInsideTheFolderAndIgnoresTheRest) {
  struct Case {
    std::string key;
    std::optional<std::string> path;
  } cases[] = {
      {"a.txt", "/x/addon/a.txt"},
      {"objects/b c.obj", "/x/addon/objects/b c.obj"},
      {"a/./b.txt", "/x/addon/a/b.txt"},
      {"a//b.txt", "/x/addon/a/b.txt"},
      {"a/../b.txt", "/x/addon/b.txt"},
      {"/etc/passwd", "/x/addon/etc/passwd"},  // joined below the folder, never taken as absolute
      {"../other/a.txt", std::nullopt},
      {"a/../../addon2/b.txt", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},  // the folder itself
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b.txt", 7), std::nullopt},
      {"a\nINFO : forged.txt", std::nullopt},
      {"tab\there.txt", std::nullopt},
      {"del\x7f.txt", std::nullopt},
      {"caf\xc3\xa9.txt", "/x/addon/caf\xc3\xa9.txt"},  // bytes above 0x7f are ordinary
      {"a/", "/x/addon/a"},
      {"...", "/x/addon/..."},
      {".hidden/a..b", "/x/addon/.hidden/a..b"},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_key_path("/x/addon", c.key), c.path) << c.key;
  // However the folder is written, the file lands below its clean form.
  for (const char* base : {"/x//addon", "/x/addon/", "/x/./addon", "/x/y/../addon"})
    EXPECT_EQ(remote_key_path(base, "a/b.txt"), "/x/addon/a/b.txt") << base;
  EXPECT_EQ(remote_key_path("/", "a/b.txt"), "/a/b.txt");
}

using RemoteLists = EngineTest;

TEST_F(RemoteLists, LoadsParseTheThreeListsByteForByte) {
  RepoBuilder r = repo();
  r.publish();
  tmp.write("repo/quillmarten_updater_whitelist.txt",
            "a.txt|123\r\nb.txt|+7\nc.txt|-1\nd.txt| 5\ne.txt|1|2\nf.txt\ng.txt|\n sp.txt |9\na.txt|124\n");
  tmp.write("repo/quillmarten_updater_sizeslist.txt", "a.txt|10\nb.txt|x\n");
  tmp.write("repo/quillmarten_updater_blacklist.txt", "old.txt\n\n  spaced \nx|y\n");
  AddonPtr a = addon();

  WaitGroup wg(3);
  a->load_remote_white(wg);
  a->load_remote_sizes(wg);
  a->load_remote_black(wg);
  wg.wait();

  EXPECT_EQ(a->list.white, (NumberMap{{"a.txt", 124}, {"b.txt", 7}, {"c.txt", -1}, {" sp.txt ", 9}}));
  EXPECT_EQ(a->list.sizes, (NumberMap{{"a.txt", 10}}));
  EXPECT_EQ(a->list.black, (Lines{"old.txt", "", "  spaced ", "x|y"}));
  EXPECT_EQ(a->list.errors, 0);
}

// A list the server does not deliver, whether absent or refused, leaves the previous one.
TEST_F(RemoteLists, FailedLoadsKeepWhatTheyHeld) {
  for (int code : {404, 500}) {
    SCOPED_TRACE(code);
    AddonPtr a = addon();
    a->list.white = {{"kept.txt", 1}};
    a->list.sizes = {{"kept.txt", 2}};
    a->list.black = {"kept.txt"};
    server.set_fault(Fault::Status(code));

    WaitGroup wg(3);
    a->load_remote_white(wg);
    a->load_remote_sizes(wg);
    a->load_remote_black(wg);
    wg.wait();

    EXPECT_EQ(a->list.white, (NumberMap{{"kept.txt", 1}}));
    EXPECT_EQ(a->list.sizes, (NumberMap{{"kept.txt", 2}}));
    EXPECT_EQ(a->list.black, (Lines{"kept.txt"}));
    EXPECT_EQ(a->list.errors, 1);
    // Only the whitelist is required: without it the add-on is off for this session.
    const AddonView v = a->view();
    EXPECT_TRUE(v.disabled);
    EXPECT_EQ(v.status.col, RED);
    EXPECT_EQ(v.status.txt, "Remote Whitelist file not found");
    EXPECT_TRUE(v.status.err.starts_with(a->base_url + "quillmarten_updater_whitelist.txt : ")) << v.status.err;
    EXPECT_GT(v.status.err.size(), (a->base_url + "quillmarten_updater_whitelist.txt : ").size());
    // ... but the user's own setting on disk is left alone.
    EXPECT_EQ(read_file(local(local_config_name)).find("disabled|true"), std::string::npos);
    EXPECT_NE(log.text().find("Blacklist not found but that's fine"), std::string::npos);
    server.clear_faults();
  }
}

}  // namespace
