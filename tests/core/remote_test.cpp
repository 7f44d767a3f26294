#include "repository/keys.h"
#include "repository/lists.h"

#include <gtest/gtest.h>

#include "net/http.h"
#include "support/engine_fixture.h"

namespace {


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

// Feeds `body` in pieces of `piece` bytes, then ends it.
Error read_in_pieces(ListReader& reader, std::string_view body, std::size_t piece) {
  for (std::size_t at = 0; at < body.size(); at += piece)
    if (Error e = reader.feed(body.substr(at, piece))) return e;
  return reader.finish();
}

// A remote list as it streams in: the same entries however the body is cut into pieces.
TEST(ListReaders, PiecesMayEndAnywhere) {
  const std::string white =
      "a.txt|123\r\nb.txt|+7\nc.txt|-1\nd.txt| 5\ne.txt|1|2\nf.txt\n\n sp.txt |9\na.txt|124\ng.txt|8";
  const std::string sizes = "a.txt|10\r\nb.txt|x\nzz.txt|5\ng.txt|3";
  const FileList want{
      {"a.txt", {124, 10, true}}, {"b.txt", {7, 0}}, {"c.txt", {-1, 0}}, {" sp.txt ", {9, 0}}, {"g.txt", {8, 3, true}}};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, white.size()}) {
    SCOPED_TRACE(piece);
    WhitelistReader w;
    ASSERT_FALSE(read_in_pieces(w, white, piece));
    SizesReader s(w.files);
    ASSERT_FALSE(read_in_pieces(s, sizes, piece));
    EXPECT_EQ(w.files, want);
  }
}

TEST(ListReaders, LimitsAndForeignBodies) {
  const std::string short_lines = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "a|1\n";
    return s;
  }();
  const std::string mebibyte = [] {
    std::string s;
    for (int i = 0; i < 1024; ++i) s += std::string(1021, 'x') + "|1\n";
    return s;
  }();
  struct Case {
    const char* what;
    std::string repeated;  // fed `times` times, then `tail`
    int times;
    std::string tail;
    std::string error;  // "" for a list that is read
  } cases[] = {
      {"4,000,000 lines", short_lines, 4000, "", ""},
      {"one line more", short_lines, 4000, "a|1\n", "list longer than 4000000 lines"},
      {"one more without its line feed", short_lines, 4000, "a", "list longer than 4000000 lines"},
      {"256 MiB", mebibyte, 256, "", ""},
      {"a byte more", mebibyte, 256, "\n", "list larger than 256 MiB"},
      {"longest line", "a|1\n", 1, std::string(65533, 'k') + "|1\n", ""},
      {"a byte longer", "", 0, std::string(65534, 'k') + "|1\n", "line too long"},
      {"too long before its line feed", "", 0, std::string(65536, 'k'), "line too long"},
      {"too long amid good lines", "a|1\n", 10, std::string(10 << 20, 'k') + "\nb|2\n", "line too long"},
      {"an error page", "", 0, "<!DOCTYPE html>\n<html><body>Not Found</body></html>\n",
       "Remote whitelist is not a list"},
      {"blank lines", "\r\n", 3, "", "Remote whitelist is not a list"},
      {"one entry among junk", "<p>\n", 3, "a|1", ""},
      // A last line without its line feed counts when it is whole; otherwise the body was
      // cut short mid-line, and the list is not the one published.
      {"last line cut after its bar", "a|1\n", 3, "f39.dat|", "list cut short: its last line is not whole"},
      {"last line cut in its key", "a|1\n", 3, "f39.d", "list cut short: its last line is not whole"},
      {"junk last line with its line feed", "a|1\n", 3, "f39.dat|\n", ""},
      {"empty", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WhitelistReader w;
    Error e;
    for (int i = 0; i < c.times && !e; ++i) e = w.feed(c.repeated);
    if (!e) e = w.feed(c.tail);
    if (!e) e = w.finish();
    EXPECT_EQ(e.text(), c.error);
  }
}

using RemoteListLoads = EngineTest;

TEST_F(RemoteListLoads, LoadsParseTheThreeListsByteForByte) {
  RepoBuilder r = repo();
  r.publish();
  tmp.write("repo/quillmarten_updater_whitelist.txt",
            "a.txt|123\r\nb.txt|+7\nc.txt|-1\nd.txt| 5\ne.txt|1|2\nf.txt\ng.txt|\n sp.txt |9\na.txt|124\nh.txt|8");
  tmp.write("repo/quillmarten_updater_sizeslist.txt", "a.txt|10\nb.txt|x\nunlisted.txt|3\nh.txt|4\n");
  tmp.write("repo/quillmarten_updater_blacklist.txt", "old.txt\n\n  spaced \nx|y\n");
  AddonPtr a = addon();
  RemoteLists lists;
  sync_wait(a->load_remote_white(lists));
  sync_wait(a->load_remote_sizes(lists));
  sync_wait(a->load_remote_black(lists));

  EXPECT_EQ(lists.white, (FileList{{"a.txt", {124, 10, true}},
                                     {"b.txt", {7, 0}},
                                     {"c.txt", {-1, 0}},
                                     {" sp.txt ", {9, 0}},
                                     {"h.txt", {8, 4, true}}}));
  EXPECT_EQ(lists.black, (Lines{"old.txt", "  spaced ", "x|y"}));
  EXPECT_EQ(lists.errors, 0);
}

// The fetch hands the body on as it arrives, counted as a running download, and ends at
// the first error its reader returns.
TEST_F(RemoteListLoads, FetchHandsOnPiecesUntilTheirReaderRefuses) {
  const std::string body(3 << 20, 'b');
  tmp.write("repo/big.txt", body);
  HttpClient& http = session.http();
  std::size_t got = 0;
  int running = 0;
  EXPECT_FALSE(DownloadPieces(http, server.url() + "big.txt", [&](std::string_view piece) {
    got += piece.size();
    running = http.downloads_running();
    return Error();
  }));
  EXPECT_EQ(got, body.size());
  EXPECT_EQ(running, 1);

  server.set_fault("endless.txt", Fault::Endless("a|1\n"));
  int pieces = 0;
  const Error e = DownloadPieces(http, server.url() + "endless.txt", [&pieces](std::string_view) {
    return ++pieces == 3 ? Error("enough") : Error();
  });
  EXPECT_EQ(e.text(), "enough");
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(http.downloads_running(), 0);
}

// A whitelist that is refused, truncated or foreign fails the check as one that is not
// there, keeps the previous list, and is told in the log when its body had begun.
TEST_F(RemoteListLoads, BrokenWhitelistsFailTheirLoad) {
  struct Case {
    const char* what;
    Fault fault;
    std::string error;  // "" when the transport's own text
    bool body_began;
  } cases[] = {
      {"absent", Fault::Status(404), "HTTP status 404", false},
      {"an error page with 200", Fault::Content("<html>\n<body>Moved</body>\n</html>\n"),
       "Remote whitelist is not a list", true},
      {"a 10 MB line", Fault::Content("a.txt|1\n" + std::string(10 << 20, 'x') + "\nb.txt|2\n"), "line too long", true},
      {"cut mid-body", Fault::CutAfter(8), "", true},
      {"endless", Fault::Endless("a.txt|1\n"), "list longer than 4000000 lines", true},
      {"a gzip bomb", Fault::GzipBomb(std::size_t{1} << 30, std::string(999, 'x') + "\n"),
       "list larger than 256 MiB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    repo().file("a.txt", "a").file("b.txt", "b").publish();
    AddonPtr a = addon();
    RemoteLists lists;
    lists.white = {{"kept.txt", {1, 2}}};
    server.set_fault(whitelist_name, c.fault);
    const std::string url = a->base_url + whitelist_name;
    const std::size_t log_before = log.text().size();
    sync_wait(a->load_remote_white(lists));

    EXPECT_EQ(lists.white, (FileList{{"kept.txt", {1, 2}}}));
    EXPECT_EQ(lists.errors, 1);
    const AddonView v = a->view();
    EXPECT_EQ(v.status.code, StatusCode::RemoteError);
    EXPECT_EQ(v.status.txt, "Remote Whitelist file not found");
    ASSERT_TRUE(v.status.err.starts_with(url + " : ")) << v.status.err;
    const std::string error = v.status.err.substr(url.size() + 3);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(error.empty());
    const std::string logged = log.text().substr(log_before);
    EXPECT_EQ(logged.find("Error reading list " + url + " " + error + "\n") != std::string::npos, c.body_began)
        << logged;
    server.clear_faults();
  }
}

// A list the server does not deliver, whether absent or refused, leaves the previous one.
TEST_F(RemoteListLoads, FailedLoadsKeepWhatTheyHeld) {
  for (int code : {404, 500}) {
    SCOPED_TRACE(code);
    AddonPtr a = addon();
    RemoteLists lists;
    lists.white = {{"kept.txt", {1, 2}}};
    lists.black = {"kept.txt"};
    server.set_fault(Fault::Status(code));
    sync_wait(a->load_remote_white(lists));
    sync_wait(a->load_remote_sizes(lists));
    sync_wait(a->load_remote_black(lists));

    EXPECT_EQ(lists.white, (FileList{{"kept.txt", {1, 2}}}));
    EXPECT_EQ(lists.black, (Lines{"kept.txt"}));
    EXPECT_EQ(lists.errors, 1);
    // Only the whitelist is required: without it the add-on is off for this session.
    const AddonView v = a->view();
    EXPECT_TRUE(v.disabled);
    EXPECT_EQ(v.status.code, StatusCode::RemoteError);
    EXPECT_EQ(v.status.txt, "Remote Whitelist file not found");
    EXPECT_TRUE(v.status.err.starts_with(a->base_url + "quillmarten_updater_whitelist.txt : ")) << v.status.err;
    EXPECT_GT(v.status.err.size(), (a->base_url + "quillmarten_updater_whitelist.txt : ").size());
    // ... but the user's own setting on disk is left alone.
    EXPECT_EQ(read_file(local(local_config_name)).find("disabled|true"), std::string::npos);
    EXPECT_NE(log.text().find("Blacklist not found but that's fine"), std::string::npos);
    server.clear_faults();
  }
}

// The sizes list and the blacklist may fail; one that breaks off after its body began
// leaves nothing of itself, nor of the list before it.
TEST_F(RemoteListLoads, ListsCutMidBodyLeaveNothingOfThemselves) {
  repo().publish();
  tmp.write("repo/quillmarten_updater_whitelist.txt", "a.txt|1\nb.txt|2\n");
  tmp.write("repo/quillmarten_updater_sizeslist.txt", "a.txt|10\nb.txt|20\n");
  tmp.write("repo/quillmarten_updater_blacklist.txt", "old.txt\nolder.txt\n");
  server.set_fault(sizeslist_name, Fault::CutAfter(9));
  server.set_fault(blacklist_name, Fault::CutAfter(8));
  AddonPtr a = addon();
  RemoteLists lists;
  lists.black = {"previous.txt"};
  sync_wait(a->load_remote_white(lists));
  sync_wait(a->load_remote_sizes(lists));
  sync_wait(a->load_remote_black(lists));

  EXPECT_EQ(lists.white, (FileList{{"a.txt", {1, 0}}, {"b.txt", {2, 0}}}));
  EXPECT_EQ(lists.black, Lines{});
  EXPECT_EQ(lists.errors, 0);
  EXPECT_NE(log.text().find("Error reading list " + a->base_url + sizeslist_name + " "), std::string::npos);
  EXPECT_NE(log.text().find("Error reading list " + a->base_url + blacklist_name + " "), std::string::npos);
}

}  // namespace
