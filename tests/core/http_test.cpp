#include "net/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/checksum.h"
#include "base/textfiles.h"
#include "support/random_bytes.h"
#include "support/repo_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Remembers the download counter as the fetches move it.
class DownloadRecorder {
 public:
  void changed(int n) {
    std::lock_guard g(mutex_);
    max_ = std::max(max_, n);
    min_ = std::min(min_, n);
  }
  int max() const {
    std::lock_guard g(mutex_);
    return max_;
  }
  int min() const {
    std::lock_guard g(mutex_);
    return min_;
  }

 private:
  mutable std::mutex mutex_;
  int max_ = 0;
  int min_ = 0;
};

std::uint32_t crc_of(const std::string& s) { return crc32_update(0, s.data(), s.size()); }

// Everything in a folder, below it too: a fetch must leave no temporary file behind.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override { log.set_verbose(true); }
  void TearDown() override {
    // Every way out of a fetch gives its download count back.
    EXPECT_EQ(client.downloads_running(), 0);
    EXPECT_GE(recorder.min(), 0);
  }

  // A target in the download folder that already holds an older version.
  std::string old_target(const std::string& rel) { return dest.write(rel, "previous version\n"); }

  TempDir repo;  // what the server serves
  TempDir dest;  // where the downloads go
  LogCapture log;
  RepoServer server{repo.path()};
  DownloadRecorder recorder;
  HttpClient client{[this](int n) { recorder.changed(n); }};
};

// Lowers the stall limit for one test.
struct StallSeconds {
  StallSeconds(HttpClient& client, int s) : client(client) { client.set_stall_seconds(s); }
  ~StallSeconds() { client.set_stall_seconds(60); }
  HttpClient& client;
};

// Lowers the TLS handshake limit for one test.
struct HandshakeSeconds {
  HandshakeSeconds(HttpClient& client, int s) : client(client) { client.set_handshake_seconds(s); }
  ~HandshakeSeconds() { client.set_handshake_seconds(10); }
  HttpClient& client;
};

// Listens on 127.0.0.1 and never accepts: the system completes TCP connects to it, and
// nothing ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Http, ListsFollowTheLineRules) {
  const std::string long_line(max_line_bytes, 'y');  // one byte too many with its line feed
  struct Case {
    const char* name;
    std::string body;
    Lines lines;
  };
  const Case cases[] = {
      {"crlf", "a\r\nb", {"a", "b"}},
      {"empty line kept, no empty last line", "a\n\nb\n", {"a", "", "b"}},
      {"empty body", "", {}},
      {"final carriage return", "x\r", {"x"}},
      {"longest line", std::string(max_line_bytes - 1, 'z') + "\nnext\n", {std::string(max_line_bytes - 1, 'z'), "next"}},
      {"over-long line ends the list", "ok\n" + long_line + "\nafter\n", {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.write("list.txt", c.body);
    Lines got{"stale"};
    EXPECT_FALSE(DownloadStrings(client, server.url() + "list.txt", got));
    EXPECT_EQ(got, c.lines);
  }
  EXPECT_NE(log.text().find("DownloadStrings " + server.url() + "list.txt\n"), std::string::npos) << log.text();
}

TEST_F(Http, GzipListIsInflated) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "Aircraft/file" + std::to_string(i) + ".dds|" + std::to_string(i * 7919) + "\n";
  repo.write("quillmarten_updater_whitelist.txt", body);
  server.set_fault("quillmarten_updater_whitelist.txt", Fault::Gzip());
  Lines got;
  ASSERT_FALSE(DownloadStrings(client, server.url() + "quillmarten_updater_whitelist.txt", got));
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got[1999], "Aircraft/file1999.dds|" + std::to_string(1999 * 7919));
  EXPECT_EQ(server.stats().requests.at(0).accept_encoding, "gzip");
}

TEST_F(Http, FileIsStreamedIntoMissingFoldersWithItsChecksum) {
  const std::string content = random_bytes(3 << 20, 1);
  repo.write("objects/big.obj", content);
  const std::string target = dest.path("Aircraft/A320/objects/big.obj");
  ASSERT_FALSE(DownloadToFile(client, dest.path(), target, server.url() + "objects/big.obj", crc_of(content)));
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(entries(dest.path()), (std::vector<std::string>{"Aircraft", "Aircraft/A320", "Aircraft/A320/objects",
                                                            "Aircraft/A320/objects/big.obj"}));
  // Made like any new file: 0666 less the umask.
  EXPECT_EQ(fs::status(target).permissions(), fs::status(dest.write("probe", "")).permissions());
  fs::remove(dest.path("probe"));

  const ServerStats st = server.stats();
  ASSERT_EQ(st.requests.size(), 1u);
  EXPECT_EQ(st.requests[0].user_agent, user_agent);
  EXPECT_NE(log.text().find("DownloadToFile " + server.url() + "objects/big.obj " + target + "\n"), std::string::npos);
}

TEST_F(Http, ReplacedFileKeepsItsPermissionBitsAndEmptyBodyGivesEmptyFile) {
  repo.write("bin/run.sh", "#!/bin/sh\necho new\n");
  repo.write("empty.txt", "");
  const std::string script = old_target("bin/run.sh");
  fs::permissions(script, fs::perms(0755));
  const std::string empty = old_target("empty.txt");

  ASSERT_FALSE(DownloadToFile(client, dest.path(), script, server.url() + "bin/run.sh"));
  ASSERT_FALSE(DownloadToFile(client, dest.path(), empty, server.url() + "empty.txt", crc_of("")));
  EXPECT_EQ(read_file(script), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(read_file(empty), "");
  EXPECT_EQ(entries(dest.path()), (std::vector<std::string>{"bin", "bin/run.sh", "empty.txt"}));
}

TEST_F(Http, FolderThatCannotBeMadeOrUsedLeavesNothingBehind) {
  repo.write("f.txt", "data");
  // A plain file where the folder should be: something exists, so no folder is made.
  dest.write("blocker", "i am a file");
  const std::string under_file = dest.path("blocker/f.txt");
  Error e = DownloadToFile(client, dest.path(), under_file, server.url() + "f.txt");
  ASSERT_TRUE(e);
  EXPECT_NE(log.text().find("os.Create " + under_file + " open " + under_file + ": Not a directory\n"),
            std::string::npos)
      << log.text();

  // A dangling link: nothing exists at the folder's path, yet it cannot be created.
  fs::create_symlink(dest.path("nowhere/deeper"), dest.path("link"));
  const std::string under_link = dest.path("link/f.txt");
  e = DownloadToFile(client, dest.path(), under_link, server.url() + "f.txt");
  ASSERT_TRUE(e);
  EXPECT_NE(log.text().find("os.MkdirAll " + dest.path("link") + " "), std::string::npos) << log.text();

  EXPECT_EQ(entries(dest.path()), (std::vector<std::string>{"blocker", "link"}));
  EXPECT_EQ(read_file(dest.path("blocker")), "i am a file");
}

TEST_F(Http, ErrorStatusIsAFailureAndItsPageIsNeverKept) {
  repo.write("there.txt", "the real content\n");
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    server.set_fault("there.txt", Fault::Status(status));
    const std::string url = server.url() + "there.txt";
    const std::string expected = "HTTP status " + std::to_string(status);

    const std::string target = old_target("there.txt");
    Error e = DownloadToFile(client, dest.path(), target, url);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), expected);
    EXPECT_EQ(read_file(target), "previous version\n");

    Lines lines{"stale"};
    e = DownloadStrings(client, url, lines);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), expected);
    EXPECT_TRUE(lines.empty());
    EXPECT_NE(log.text().find("http.Get " + url + " " + expected + "\n"), std::string::npos) << log.text();
  }
  // A missing object is a plain 404.
  Lines lines;
  EXPECT_EQ(DownloadStrings(client, server.url() + "quillmarten_updater_blacklist.txt", lines).text(), "HTTP status 404");
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"there.txt"});
}

TEST_F(Http, RedirectsAreFollowedUpToTen) {
  repo.write("moved.txt", "found me\n");
  const std::string url = server.url() + "moved.txt";
  const std::string target = old_target("moved.txt");

  server.set_fault("moved.txt", Fault::Redirects(10));
  ASSERT_FALSE(DownloadToFile(client, dest.path(), target, url));
  EXPECT_EQ(read_file(target), "found me\n");
  EXPECT_EQ(server.stats().requests.size(), 11u);

  fs::remove(target);
  old_target("moved.txt");
  server.set_fault("moved.txt", Fault::Redirects(11));
  Error e = DownloadToFile(client, dest.path(), target, url);
  ASSERT_TRUE(e);
  EXPECT_NE(log.text().find("http.Get " + url + " " + e.text() + "\n"), std::string::npos) << log.text();
  EXPECT_NE(e.text().find("redirects"), std::string::npos) << e.text();
  EXPECT_EQ(read_file(target), "previous version\n");
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"moved.txt"});
}

// A certificate the client was not told to trust is refused; told, the same fetch works.
TEST_F(Http, TlsServerIsReachedOnlyWithItsCertificateTrusted) {
  RepoServer tls(repo.path(), 8, Tls::on);
  repo.write("f.txt", "over tls\n");
  const std::string url = tls.url() + "f.txt";
  const std::string target = old_target("f.txt");

  Error e = DownloadToFile(client, dest.path(), target, url);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("certificate"), std::string::npos) << e.text();
  EXPECT_NE(log.text().find("http.Get " + url + " " + e.text() + "\n"), std::string::npos) << log.text();
  EXPECT_EQ(read_file(target), "previous version\n");

  client.set_ca_file(tls.cert_file());
  ASSERT_FALSE(DownloadToFile(client, dest.path(), target, url));
  EXPECT_EQ(read_file(target), "over tls\n");
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"f.txt"});
}

// A file asked for over TLS never comes over plain HTTP, where its bytes and its CRC-32
// could both be forged; an http address may move to https.
TEST_F(Http, RedirectsFromHttpsStayOnHttps) {
  RepoServer tls(repo.path(), 8, Tls::on);
  client.set_ca_file(tls.cert_file());
  repo.write("f.txt", "the file\n");
  struct Case {
    const char* name;
    RepoServer& asked;
    Fault fault;
    bool arrives;
  };
  const Case cases[] = {
      {"https to http", tls, Fault::RedirectTo(server.url() + "f.txt"), false},
      {"https to https", tls, Fault::Redirects(2), true},
      {"http to https", server, Fault::RedirectTo(tls.url() + "f.txt"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.asked.set_fault("f.txt", c.fault);
    server.reset_stats();
    const std::string url = c.asked.url() + "f.txt";
    const std::string target = old_target("f.txt");
    const Error e = DownloadToFile(client, dest.path(), target, url);
    if (c.arrives) {
      EXPECT_FALSE(e) << e.text();
      EXPECT_EQ(read_file(target), "the file\n");
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(log.text().find("http.Get " + url + " " + e.text() + "\n"), std::string::npos) << log.text();
      EXPECT_EQ(read_file(target), "previous version\n");
      EXPECT_TRUE(server.stats().requests.empty()) << "the plain hop was asked for";
    }
    c.asked.clear_faults();
    EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"f.txt"});
  }
}

TEST_F(Http, BodyCutOffFailsAndChangesNothing) {
  const std::string content = random_bytes(1 << 20, 2);
  repo.write("cut.bin", content);
  server.set_fault("cut.bin", Fault::CutAfter(300 * 1000));
  const std::string target = old_target("cut.bin");
  Error e = DownloadToFile(client, dest.path(), target, server.url() + "cut.bin");
  ASSERT_TRUE(e);
  EXPECT_EQ(read_file(target), "previous version\n");
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"cut.bin"});

  // A list cut short is no list: taking it would skip the files it failed to name.
  repo.write("list.txt", "a|1\nb|2\nc|3\n");
  server.set_fault("list.txt", Fault::CutAfter(5));
  Lines lines{"stale"};
  EXPECT_TRUE(DownloadStrings(client, server.url() + "list.txt", lines));
  EXPECT_TRUE(lines.empty());
}

TEST_F(Http, StalledBodyFailsWhileASlowOneGetsThrough) {
  // Three seconds of silence count as a stall: far above the slow body's pauses even on a
  // loaded machine, far below the stalled body's minute.
  StallSeconds short_stall(client, 3);
  const std::string content = random_bytes(4000, 3);
  repo.write("stalled.bin", content);
  repo.write("slow.bin", content);
  server.set_fault("stalled.bin", Fault::StallAfter(1000, 60s));
  server.set_fault("slow.bin", Fault::Slow(200, 250ms));  // about five seconds in all
  const std::string stalled = old_target("stalled.bin");
  const std::string slow = old_target("slow.bin");

  auto stalled_fetch = std::async(std::launch::async, [&] { return DownloadToFile(client, dest.path(), stalled, server.url() + "stalled.bin"); });
  auto slow_fetch = std::async(std::launch::async, [&] { return DownloadToFile(client, dest.path(), slow, server.url() + "slow.bin"); });
  const Error slow_error = slow_fetch.get();
  const Error stall_error = stalled_fetch.get();

  EXPECT_FALSE(slow_error) << slow_error.text();
  EXPECT_EQ(read_file(slow), content);
  ASSERT_TRUE(stall_error);
  EXPECT_EQ(read_file(stalled), "previous version\n");
  EXPECT_EQ(entries(dest.path()), (std::vector<std::string>{"slow.bin", "stalled.bin"}));
  EXPECT_EQ(recorder.max(), 2);
}

// A server that takes the connection and never answers the TLS handshake is given up on
// after the handshake limit, long before the connect limit would end it; a plain HTTP
// answer that is slow to come has no handshake and is waited for.
TEST_F(Http, StalledTlsHandshakeFailsWhileASlowAnswerGetsThrough) {
  HandshakeSeconds short_handshake(client, 1);
  SilentListener silent;
  repo.write("late.txt", "late\n");
  server.set_fault("late.txt", Fault::StallAfter(0, 2500ms));
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/list.txt";

  Lines lines;
  const Error tls_error = DownloadStrings(client, tls_url, lines);
  Lines late;
  const Error late_error = DownloadStrings(client, server.url() + "late.txt", late);

  ASSERT_TRUE(tls_error);
  EXPECT_EQ(tls_error.text(), "TLS handshake timed out after 1 s");
  EXPECT_NE(log.text().find("http.Get " + tls_url), std::string::npos) << log.text();
  EXPECT_FALSE(late_error) << late_error.text();
  EXPECT_EQ(late, Lines{"late"});
}

// The window may close while downloads run: stopping the client ends the waiting fetch
// at once with an error, and its temporary file goes; fetches asked for later fail at once.
TEST_F(Http, StopDuringAFetchEndsItAndRemovesItsTemporaryFile) {
  repo.write("stalled.bin", random_bytes(4000, 4));
  server.set_fault("stalled.bin", Fault::StallAfter(1000, 60s));
  auto fetch = std::async(std::launch::async,
                          [this] { return DownloadToFile(client, dest.path(), dest.path("stalled.bin"), server.url() + "stalled.bin"); });
  // Its answer is being sent: the body has begun, or is about to, and stalls for a minute.
  while (server.stats().in_flight == 0) std::this_thread::sleep_for(10ms);
  client.stop();
  ASSERT_EQ(fetch.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fetch.get().text(), "the HTTP client has stopped");
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{});
  Lines lines;
  EXPECT_EQ(DownloadStrings(client, server.url() + "stalled.bin", lines).text(), "the HTTP client has stopped");
}

TEST_F(Http, ChecksumMismatchKeepsTheOldFile) {
  const std::string content = "the content the whitelist names\n";
  repo.write("tex.png", content);
  server.set_fault("tex.png", Fault::Content("something else entirely\n"));
  const std::string target = old_target("tex.png");
  Error e = DownloadToFile(client, dest.path(), target, server.url() + "tex.png", crc_of(content));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "CRC-32 mismatch: expected " + std::to_string(crc_of(content)) + ", got " +
                          std::to_string(crc_of("something else entirely\n")));
  EXPECT_EQ(read_file(target), "previous version\n");
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"tex.png"});
}

// With a listed size, a body that grows past it is cut off as it arrives (a gzip bomb
// costs neither disk nor time), and one that ends short of it is no file, even when the
// connection's close is all that ends it. The size is the file's, not the wire's.
TEST_F(Http, ListedSizeBoundsTheBody) {
  const std::string content = random_bytes(200000, 5);
  repo.write("f.bin", content);
  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t listed;
    std::string error;  // empty: the file arrives
  };
  const Case cases[] = {
      {"as listed", Fault{}, 200000, ""},
      {"compressed on the wire", Fault::Gzip(), 200000, ""},
      {"gzip bomb", Fault::GzipBomb(std::size_t{2} << 30), 200000, "body larger than the listed 200000 bytes"},
      {"longer than its length", Fault::Oversize(1), 200000, "body larger than the listed 200000 bytes"},
      {"list gives less", Fault{}, 199999, "body larger than the listed 199999 bytes"},
      {"ended by a close", Fault::CloseCut(50000), 200000, "body of 50000 bytes, the list gives 200000"},
      {"empty", Fault::Content(""), 200000, "body of 0 bytes, the list gives 200000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_fault("f.bin", c.fault);
    const std::string target = old_target("f.bin");
    const Error e = DownloadToFile(client, dest.path(), target, server.url() + "f.bin", std::nullopt, c.listed);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.text();
      EXPECT_EQ(read_file(target), content);
    } else {
      EXPECT_EQ(e.text(), c.error);
      EXPECT_EQ(read_file(target), "previous version\n");
    }
    EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"f.bin"});
  }
}

TEST_F(Http, AddressesAreEncodedOnTheWireOrRefused) {
  repo.write("liveries/Air Lines/tail num.png", "paint");
  const std::string target = dest.path("liveries/Air Lines/tail num.png");
  ASSERT_FALSE(DownloadToFile(client, dest.path(), target, server.url() + "liveries/Air Lines/tail num.png"));
  EXPECT_EQ(read_file(target), "paint");
  EXPECT_EQ(server.stats().requests.at(0).target, "/liveries/Air%20Lines/tail%20num.png");

  Lines lines;
  Error e = DownloadStrings(client, "no address at all", lines);
  ASSERT_TRUE(e);
  EXPECT_NE(log.text().find("http.NewRequest GET no address at all " + e.text() + "\n"), std::string::npos)
      << log.text();

  // Nothing listens there any more.
  std::string closed_url;
  {
    TempDir empty;
    RepoServer gone(empty.path());
    closed_url = gone.url() + "file.txt";
  }
  e = DownloadToFile(client, dest.path(), dest.path("never.txt"), closed_url);
  ASSERT_TRUE(e);
  EXPECT_NE(log.text().find("http.Get " + closed_url + " " + e.text() + "\n"), std::string::npos) << log.text();
  EXPECT_FALSE(fs::exists(dest.path("never.txt")));
}

// The server sees an address as written: escapes are not escaped again, and "." and ".."
// elements reach it unresolved, since they are part of a key.
TEST_F(Http, AddressesReachTheServerAsWritten) {
  struct Case {
    const char* written;
    const char* target;
  };
  const Case cases[] = {
      {"Air%20Lines/tail.txt", "/Air%20Lines/tail.txt"},
      {"a/./b.txt", "/a/./b.txt"},
      {"a/../b.txt", "/a/../b.txt"},
      {"../b.txt", "/../b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    server.reset_stats();
    Lines lines;
    DownloadStrings(client, server.url() + c.written, lines);  // the test server refuses ".."
    EXPECT_EQ(server.stats().requests.at(0).target, c.target);
  }
}

// Sets the proxy variables for one test and puts back what was there.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const char* name : names) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// libcurl reads http_proxy but never HTTP_PROXY; the client reads both, the lower case
// first, and no_proxy still spares a host. An https address takes no http proxy.
TEST_F(Http, HttpProxyIsTakenFromTheEnvironmentInEitherCase) {
  TempDir nothing;
  RepoServer proxy(nothing.path(), 8), other(nothing.path(), 8);
  proxy.set_fault(Fault::Content("through the proxy\n"));
  other.set_fault(Fault::Content("through the other proxy\n"));
  RepoServer tls(repo.path(), 8, Tls::on);
  repo.write("list.txt", "direct\n");
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string via_other = "http://127.0.0.1:" + std::to_string(other.port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    const RepoServer& origin;
    Lines lines;
  };
  const Case cases[] = {
      {"upper case", {{"HTTP_PROXY", via}}, server, {"through the proxy"}},
      {"lower case first", {{"http_proxy", via_other}, {"HTTP_PROXY", via}}, server, {"through the other proxy"}},
      {"lower case empty", {{"http_proxy", ""}, {"HTTP_PROXY", via}}, server, {"direct"}},
      {"host spared", {{"HTTP_PROXY", via}, {"NO_PROXY", "127.0.0.1"}}, server, {"direct"}},
      {"https address", {{"HTTP_PROXY", via}}, tls, {"direct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.reset_stats();
    ProxyEnvironment env(c.vars);
    HttpClient fresh;  // reads the environment as it is built
    fresh.set_ca_file(tls.cert_file());
    const std::string url = c.origin.url() + "list.txt";
    Lines lines;
    const Error e = DownloadStrings(fresh, url, lines);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(lines, c.lines);
    if (c.lines == Lines{"through the proxy"}) {
      const ServerStats seen = proxy.stats();
      ASSERT_EQ(seen.requests.size(), 1u);
      EXPECT_EQ(seen.requests[0].target, url);  // the whole address, as a proxy is asked
    }
  }
}

TEST_F(Http, ManyThreadsFetchAtOnceOverFewConnections) {
  constexpr int threads = 16, files_each = 20;
  std::vector<std::string> contents;
  for (int i = 0; i < threads * files_each; ++i) {
    contents.push_back(random_bytes(1000 + 997 * i, 100 + i));
    repo.write("f/" + std::to_string(i) + ".bin", contents.back());
  }
  repo.write("list.txt", "one\ntwo\n");

  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < threads; ++t)
    workers.push_back(std::async(std::launch::async, [&, t] {
      std::string failures;
      for (int k = 0; k < files_each; ++k) {
        const int i = t * files_each + k;
        const std::string rel = "f/" + std::to_string(i) + ".bin";
        if (Error e = DownloadToFile(client, dest.path(), dest.path(rel), server.url() + rel, crc_of(contents[i])))
          failures += rel + ": " + e.text() + "\n";
        Lines lines;
        if (Error e = DownloadStrings(client, server.url() + "list.txt", lines)) failures += "list: " + e.text() + "\n";
        if (lines != Lines{"one", "two"}) failures += "list: wrong lines\n";
      }
      return failures;
    }));
  std::string failures;
  for (auto& w : workers) failures += w.get();
  EXPECT_EQ(failures, "");
  for (int i = 0; i < threads * files_each; ++i)
    ASSERT_EQ(read_file(dest.path("f/" + std::to_string(i) + ".bin")), contents[i]) << i;

  const ServerStats st = server.stats();
  EXPECT_EQ(st.requests.size(), 2u * threads * files_each);
  EXPECT_GT(st.max_in_flight, 1);
  EXPECT_GT(recorder.max(), 1);
  // Connections are kept and reused, not opened per request.
  EXPECT_LE(st.connections, 2 * threads);
}

}  // namespace

// A cancelled fetch ends at once, queued or running, and leaves no temporary file; the
// client's other fetches go on.
TEST_F(Http, CancelEndsOneFetchAndLeavesTheOthers) {
  repo.write("stalled.bin", random_bytes(4000, 5));
  repo.write("other.bin", random_bytes(3000, 6));
  server.set_fault("stalled.bin", Fault::StallAfter(1000, 60s));
  server.set_fault("other.bin", Fault::StallAfter(1000, 1500ms));

  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(DownloadToFile(client, dest.path(), dest.path("never.bin"), server.url() + "stalled.bin", {}, {}, already.get_token())
                .text(),
            "cancelled");
  EXPECT_TRUE(server.stats().requests.empty()) << "a fetch cancelled before it starts sends nothing";

  std::stop_source cancel;
  auto stalled = std::async(std::launch::async, [&] {
    return DownloadToFile(client, dest.path(), dest.path("stalled.bin"), server.url() + "stalled.bin", {}, {}, cancel.get_token());
  });
  auto other = std::async(std::launch::async,
                          [&] { return DownloadToFile(client, dest.path(), dest.path("other.bin"), server.url() + "other.bin"); });
  // Both answers are being sent; the first stalls for a minute.
  while (server.stats().in_flight < 2) std::this_thread::sleep_for(10ms);
  const auto asked = std::chrono::steady_clock::now();
  cancel.request_stop();
  ASSERT_EQ(stalled.wait_for(30s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "no waiting for the stalled body";
  EXPECT_EQ(stalled.get().text(), "cancelled");
  EXPECT_EQ(other.get().text(), "");
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"other.bin"});
}

// One budget for every transfer, whichever thread runs it, changeable while they run.
TEST_F(Http, SpeedLimitHoldsOverAllTransfersTogether) {
  constexpr std::int64_t mib = 1 << 20;
  repo.write("four.bin", random_bytes(4 * mib, 7));
  repo.write("a.bin", random_bytes(2 * mib, 8));
  repo.write("b.bin", random_bytes(2 * mib, 9));
  client.set_speed_limit(mib);
  auto seconds_for = [&](std::initializer_list<const char*> names) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<Error>> fetches;
    for (const char* name : names)
      fetches.push_back(std::async(std::launch::async, [this, name] {
        return DownloadToFile(client, dest.path(), dest.path(name), server.url() + name);
      }));
    for (auto& f : fetches) EXPECT_EQ(f.get().text(), "");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  const double one = seconds_for({"four.bin"});
  EXPECT_GE(one, 3.5);
  EXPECT_LE(one, 8.0);
  // Each at the whole budget, they would take two seconds.
  const double two = seconds_for({"a.bin", "b.bin"});
  EXPECT_GE(two, 3.5) << "two transfers share the budget";
  EXPECT_LE(two, 8.0);

  // Lifted during a transfer, the limit stops holding it back at once.
  client.set_speed_limit(mib / 4);
  auto lifted = std::async(std::launch::async,
                           [this] { return DownloadToFile(client, dest.path(), dest.path("again.bin"), server.url() + "four.bin"); });
  std::this_thread::sleep_for(1s);
  const auto at = std::chrono::steady_clock::now();
  client.set_speed_limit(0);
  ASSERT_EQ(lifted.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(lifted.get().text(), "");
  // Still held back, the rest would take over ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 8s);
  EXPECT_EQ(fs::file_size(dest.path("again.bin")), std::uintmax_t(4 * mib));
}

// A pause between two attempts ends at once when its caller cancels; another goes on.
TEST_F(Http, CancelCutsAPauseShort) {
  std::stop_source cancel;
  std::promise<std::chrono::steady_clock::time_point> cut, kept;
  const auto start = std::chrono::steady_clock::now();
  client.run_later(10s, [&] { cut.set_value(std::chrono::steady_clock::now()); }, cancel.get_token());
  client.run_later(300ms, [&] { kept.set_value(std::chrono::steady_clock::now()); }, std::stop_source().get_token());
  cancel.request_stop();
  auto cut_at = cut.get_future();
  ASSERT_EQ(cut_at.wait_for(9s), std::future_status::ready);
  EXPECT_LT(cut_at.get() - start, 9s) << "well before its ten seconds";
  EXPECT_GE(kept.get_future().get() - start, 300ms);
}
