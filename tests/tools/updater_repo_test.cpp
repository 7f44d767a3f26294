// updater-repo as a developer runs it: build a fixture add-on, check the lists against
// checksums computed here, break repositories for verify, and fetch from serve over HTTP.
#include <curl/curl.h>
#include <libdeflate.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "addon_fixture.h"
#include "support/child_process.h"
#include "support/random_bytes.h"
#include "base/textfiles.h"
#include "repository/block_index.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string tool = UPDATER_REPO_PATH;

// Bit by bit, independent of the engine's table-driven code.
std::uint32_t reference_crc32(const std::string& data) {
  // Starting from all ones and inverting at the end gives 0 for empty data, so the whitelist line
  // of the empty file is "empty.txt|0".
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) {
    // The cast matters for bytes from 0x80 up: a signed char would be sign-extended and flip the
    // upper 24 bits of crc as well.
    crc ^= static_cast<unsigned char>(ch);
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The list text for these files: sizes if asked, else CRC-32 values. The map yields its keys in
// byte order, so comparing with a published list checks the order of its lines too.
std::string expected_list(const std::map<std::string, std::string>& files, bool sizes) {
  std::string out;
  for (const auto& [key, content] : files)
    out += key + "|" + std::to_string(sizes ? content.size() : reference_crc32(content)) + "\n";
  return out;
}

RunResult updater_repo(std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  return run_program(args);
}

// Builds src into out. Extra options follow the usual ones, and a second call on the same folder
// publishes over the first.
RunResult build(const TempDir& d, const std::string& version, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"build", d.path("src"), d.path("out"), "--name", "Fixture", "--version", version};
  // The default zone is custom, which is refused without --module; an address is added unless the
  // caller brings one, so that the option is not given twice.
  if (std::find(more.begin(), more.end(), "--module") == more.end()) more.insert(more.end(), {"--module", "http://127.0.0.1:8080/fixture/"});
  args.insert(args.end(), more.begin(), more.end());
  return updater_repo(args);
}

// Counts line feeds, so a last line without one is not counted.
std::size_t line_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// The first build is compared with the fixture file by file and list by list, then rebuilt with
// other options to see them arrive in the configuration.
TEST(UpdaterRepoBuild, ListsMatchIndependentChecksumsAndFilesAreCopied) {
  TempDir d;
  write_fixture(d, "src");
  // A developer who updates this very folder with the updater has its undo folder there:
  // it is the updater's, never published, and no reason to refuse the build.
  d.write("src/.quillmarten~undo/20261216T090000Z/files/textures/old.dds", "an old file");
  d.write("src/.quillmarten~undo/20261216T090000Z/record", "time 1797411600\n");
  const RunResult r = build(d, "1.0");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const auto files = fixture_files();
  EXPECT_EQ(read_file(d.path("out/quillmarten_updater_whitelist.txt")), expected_list(files, false));
  EXPECT_EQ(read_file(d.path("out/quillmarten_updater_sizeslist.txt")), expected_list(files, true));
  EXPECT_EQ(read_file(d.path("out/quillmarten_updater_blacklist.txt")), "");
  for (const auto& [key, content] : files) EXPECT_EQ(read_file(d.path("out/" + key)), content) << key;
  // From here on, what must stay out of the repository: the developer's own updater files, the
  // undo folder and an empty folder.
  EXPECT_FALSE(fs::exists(d.path("out/quillmarten_updater_ignore.txt")));
  EXPECT_FALSE(fs::exists(d.path("out/.quillmarten_updater_cache")));
  EXPECT_FALSE(fs::exists(d.path("out/.quillmarten_updater_remote_whitelist")));
  EXPECT_FALSE(fs::exists(d.path("out/.quillmarten~undo")));
  EXPECT_FALSE(fs::exists(d.path("out/empty folder")));

  // The remote configuration, read as the updater reads it.
  Lines lines;
  // A result that tests true is an error, hence ASSERT_FALSE around the read.
  ASSERT_FALSE(ReadLines(d.path("out/quillmarten_updater.cfg"), lines, max_local_file_bytes));
  ConfigMap config;
  LinesToMapStringString(lines, config);
  EXPECT_EQ(config, (ConfigMap{{"name", "Fixture"},
                               {"module", "http://127.0.0.1:8080/fixture/"},
                               {"zone", "custom"},
                               {"version", "1.0"},
                               {"locked", "false"}}));
  // The map would hide a repeated key or a line that does not parse; five lines for five keys rule
  // out both.
  EXPECT_EQ(lines.size(), 5u);

  ASSERT_EQ(build(d, "1.1", {"--locked", "--zone", "europe", "--module", "addons/fixture"}).exit_code, 0);
  ASSERT_FALSE(ReadLines(d.path("out/quillmarten_updater.cfg"), lines, max_local_file_bytes));
  LinesToMapStringString(lines, config);
  EXPECT_EQ(config["locked"], "true");
  EXPECT_EQ(config["zone"], "europe");
  EXPECT_EQ(config["module"], "addons/fixture");

  const RunResult v = updater_repo({"verify", d.path("out")});
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
}

// Three versions are published into one folder, to follow how blacklist entries appear, are
// carried along and are withdrawn.
TEST(UpdaterRepoBuild, LaterPublishBlacklistsWhatIsGoneAndKeepsEarlierEntries) {
  TempDir d;
  write_fixture(d, "src");
  ASSERT_EQ(build(d, "1").exit_code, 0);

  fs::remove_all(d.path("src/a"));
  fs::remove(d.path("src/readme.txt"));
  // The previous repository is also the output folder, so its lists have to be read before the new
  // ones replace them.
  const RunResult second = build(d, "2", {"--previous", d.path("out")});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Files before the folders that held them: the updater removes only empty folders.
  EXPECT_EQ(read_file(d.path("out/quillmarten_updater_blacklist.txt")), "a/b/c/deep.txt\na/b/c\na/b\na\nreadme.txt\n");
  EXPECT_FALSE(fs::exists(d.path("out/a")));
  EXPECT_FALSE(fs::exists(d.path("out/readme.txt")));

  // A user who skips version 2 still loses the files it dropped; what comes back, in any
  // letter case, leaves the blacklist.
  d.write("src/README.TXT", "back again");
  ASSERT_EQ(build(d, "3", {"--previous", d.path("out")}).exit_code, 0);
  // Version 2 no longer whitelisted the files below a, so these entries can only come from its
  // blacklist. README.TXT withdraws readme.txt although the letter case differs.
  EXPECT_EQ(read_file(d.path("out/quillmarten_updater_blacklist.txt")), "a/b/c/deep.txt\na/b/c\na/b\na\n");
  EXPECT_EQ(updater_repo({"verify", d.path("out")}).exit_code, 0);
}

// In each round a good version 1 is published first, then a build that must fail; the repository
// has to come out of it unchanged.
TEST(UpdaterRepoBuild, RefusesBadInputAndLeavesTheRepositoryAsItWas) {
  // One reason to refuse a build. prepare runs after version 1 is published, and message is a part
  // of what stderr must say.
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> prepare;
    std::vector<std::string> args;  // empty: the usual build of src into out
    const char* message;
  };
  // In args a leading "@" stands for the temporary folder of the round, which does not exist yet
  // when this table is made.
  const Case cases[] = {
      {"bar in a name", [](const TempDir& d) { d.write("src/left|right.txt", "x"); }, {}, "\"left|right.txt\" holds \"|\""},
      {"line feed in a name", [](const TempDir& d) { d.write("src/two\nlines", "x"); }, {}, "\"two\\x0alines\" holds a control character"},
      {"reserved name", [](const TempDir& d) { d.write("src/sub/con.txt", "x"); }, {}, "\"sub/con.txt\" is a device name reserved by Windows"},
      {"reserved folder", [](const TempDir& d) { d.write("src/LPT1/a.txt", "x"); }, {}, "\"LPT1\" is a device name reserved by Windows"},
      // Names of the form the updater keeps for its own temporary files would be swept
      // from every add-on, and fetched again by the next update.
      {"updater's temporary name", [](const TempDir& d) { d.write("src/tex/.quillmarten~sky~1-2.tmp", "x"); }, {}, "\"tex/.quillmarten~sky~1-2.tmp\" begins with \".quillmarten~\""},
      {"updater's prefix in any case", [](const TempDir& d) { d.write("src/.QuillMarten~notes", "x"); }, {}, "\".QuillMarten~notes\" begins with"},
      {"trailing dot", [](const TempDir& d) { d.write("src/name.", "x"); }, {}, "\"name.\" ends with a dot or a space"},
      {"character Windows refuses", [](const TempDir& d) { d.write("src/what?.txt", "x"); }, {}, "\"what?.txt\" holds '?'"},
      {"names differing in case", [](const TempDir& d) { d.write("src/Empty.TXT", "x"); }, {}, "differ only in case"},
      {"symbolic link", [](const TempDir& d) { fs::create_symlink("/etc", d.path("src/etc")); }, {}, "\"etc\" is a symbolic link"},
      {"missing source", [](const TempDir&) {}, {"build", "@/nowhere", "@out", "--name", "n", "--version", "1", "--module", "http://h/"}, "does not exist"},
      {"out inside source", [](const TempDir&) {}, {"build", "@src", "@src/repo", "--name", "n", "--version", "1", "--module", "http://h/"}, "lies inside SRC"},
      {"source inside out", [](const TempDir&) {}, {"build", "@out/liveries", "@out", "--name", "n", "--version", "1", "--module", "http://h/"}, "lies inside OUT"},
      {"custom zone without module", [](const TempDir&) {}, {"build", "@src", "@out", "--name", "n", "--version", "1"}, "--module is required"},
      {"module that is no web address", [](const TempDir&) {}, {"build", "@src", "@out", "--name", "n", "--version", "1", "--module", "ftp://h/"}, "must be an http:// or https:// address"},
      {"bar in the name option", [](const TempDir&) {}, {"build", "@src", "@out", "--name", "a|b", "--version", "1", "--module", "http://h/"}, "--name \"a|b\" holds"},
      {"previous without lists", [](const TempDir& d) { d.mkdir("old"); }, {"build", "@src", "@out", "--name", "n", "--version", "1", "--module", "http://h/", "--previous", "@old"}, "holds no readable whitelist"},
      {"unknown option", [](const TempDir&) {}, {"build", "@src", "@out", "--nmae", "n"}, "unknown option \"--nmae\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_fixture(d, "src");
    ASSERT_EQ(build(d, "1").exit_code, 0);
    // The whitelist of version 1 stands for the whole repository: a refused build must leave it
    // byte for byte as it was.
    const std::string before = read_file(d.path("out/quillmarten_updater_whitelist.txt"));
    c.prepare(d);
    std::vector<std::string> args = c.args;
    // Turns "@src/repo" into d.path("src/repo"). It works on a copy, since the table is const.
    for (std::string& a : args)
      if (a.starts_with("@")) a = d.path(a.substr(1));
    const RunResult r = args.empty() ? build(d, "2") : updater_repo(args);
    EXPECT_NE(r.exit_code, 0);
    // A refusal is one line, whatever it quotes: the name with a line feed has to appear as \x0a,
    // or the count would be 2.
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(d.path("out/quillmarten_updater_whitelist.txt")), before);
    // The test itself puts only src, out and old at this level, so a name with a leading dot would
    // be something the build left there.
    for (const auto& entry : fs::directory_iterator(d.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
  }

  // A folder that is neither empty nor a repository is not replaced.
  TempDir d;
  write_fixture(d, "src");
  d.write("documents/letter.txt", "keep me");
  // The target exists and has no lists, so replacing it would destroy a folder that was never
  // published by the tool.
  const RunResult r = updater_repo({"build", d.path("src"), d.path("documents"), "--name", "n", "--version", "1",
                                    "--module", "http://h/"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("is neither empty nor a repository"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(d.path("documents/letter.txt")), "keep me");
}

// Each round damages a fresh, correct repository in one way and expects verify to name that
// damage.
TEST(UpdaterRepoVerify, FindsWhatDoesNotMatchTheLists) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> damage;
    const char* problem;
  };
  // The texts are chosen to isolate one check. "Read me later.\r\n" is 16 bytes like the original,
  // so only the CRC-32 can tell them apart; "now something" is 13 bytes against a listed 0;
  // README.txt meets readme.txt only if letter case is ignored. The line appended to the sizes
  // list is number 7 because the fixture publishes six files.
  const Case cases[] = {
      {"changed file, same size", [](const TempDir& d) { d.write("out/readme.txt", "Read me later.\r\n"); },
       "\"readme.txt\" has CRC-32 "},
      {"missing file", [](const TempDir& d) { fs::remove(d.path("out/liveries/Blue Sky/texture.png")); },
       "\"liveries/Blue Sky/texture.png\" is listed but missing"},
      {"grown file", [](const TempDir& d) { d.write("out/empty.txt", "now something"); },
       "\"empty.txt\" has 13 bytes, the sizes list says 0"},
      {"configuration without lock", [](const TempDir& d) { d.write("out/quillmarten_updater.cfg", "name|n\nmodule|http://h/\nversion|1\n"); },
       "lacks the key \"locked\""},
      {"line the updater ignores", [](const TempDir& d) { d.write("out/quillmarten_updater_sizeslist.txt", read_file(d.path("out/quillmarten_updater_sizeslist.txt")) + "x| 5\n"); },
       "line 7 \"x| 5\" is not \"key|value\""},
      {"blacklisted and whitelisted", [](const TempDir& d) { d.write("out/quillmarten_updater_blacklist.txt", "old.txt\nREADME.txt\n"); },
       "\"README.txt\" is both whitelisted and blacklisted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_fixture(d, "src");
    ASSERT_EQ(build(d, "1").exit_code, 0);
    c.damage(d);
    const RunResult r = updater_repo({"verify", d.path("out")});
    EXPECT_EQ(r.exit_code, 1);
    // Findings go to stdout, each behind "problem: ", while stderr gets a single line; a caller
    // can tell from exit code 1 that something was found.
    EXPECT_TRUE(r.out.starts_with("problem: ")) << r.out;
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
  }
}

// --- block indexes ---------------------------------------------------------------------

// An add-on with one file just big enough for a block index and one just too small.
void write_big_files(const TempDir& d) {
  // The 1000 bytes past the minimum make a short last block: 8 MiB are 1024 blocks of 8 KiB, and
  // the rest is block 1025, the total named in a message checked further down.
  d.write("src/scenery/big.dds", random_bytes(block_index_min_bytes + 1000, 4));
  // One byte below the minimum, so this file must not get an index.
  d.write("src/scenery/edge.bin", std::string(block_index_min_bytes - 1, 'z'));
  d.write("src/readme.txt", "Read me.\n");
}

// An index lies under .quillmarten~blocks at the path of its file, with ".blocks" appended. The
// constant is relative to the TempDir, for use with path() and write().
const char* const big_index = "out/.quillmarten~blocks/scenery/big.dds.blocks";

// Follows the index folder through three builds: one big file, another big file in its place, and
// indexes switched off.
TEST(UpdaterRepoBuild, WritesBlockIndexesOfBigFilesOnly) {
  TempDir d;
  write_big_files(d);
  const RunResult r = build(d, "1");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Block indexes of 1 file of 8 MiB or more in "), std::string::npos) << r.out;

  BlockIndex published, expected;
  ASSERT_FALSE(parse_block_index(read_file(d.path(big_index)), published));
  // The expected index is computed from the source file, not from the published copy, so a bad
  // copy or a bad index would both show.
  ASSERT_FALSE(build_block_index(d.path("src/scenery/big.dds"), expected));
  EXPECT_EQ(published, expected);
  // The index carries the CRC-32 of the whole file. It has to equal the whitelist's number, since
  // verify calls an index with another CRC-32 stale.
  EXPECT_NE(read_file(d.path("out/quillmarten_updater_whitelist.txt")).find("scenery/big.dds|" + std::to_string(published.crc) + "\n"),
            std::string::npos);
  // Collecting every file in the folder, instead of looking for one, also proves that edge.bin and
  // readme.txt got no index.
  std::vector<std::string> indexes;
  for (const auto& e : fs::recursive_directory_iterator(d.path("out/.quillmarten~blocks")))
    if (e.is_regular_file()) indexes.push_back(e.path().lexically_relative(d.path("out")).generic_string());
  EXPECT_EQ(indexes, std::vector<std::string>{".quillmarten~blocks/scenery/big.dds.blocks"});
  const RunResult v = updater_repo({"verify", d.path("out")});
  EXPECT_EQ(v.exit_code, 0) << v.out;
  // A missing index folder earns a note, as the end of this test shows; with the index in place
  // there must be none.
  EXPECT_EQ(v.out.find("note"), std::string::npos) << v.out;

  // The next build leaves no index behind: of a file gone, nor of any file without indexes.
  fs::remove(d.path("src/scenery/big.dds"));
  // Exactly the minimum size still counts as big. Together with edge.bin, one byte shorter, this
  // pins the boundary.
  d.write("src/scenery/big2.dds", random_bytes(block_index_min_bytes, 5));
  ASSERT_EQ(build(d, "2", {"--previous", d.path("out")}).exit_code, 0);
  EXPECT_FALSE(fs::exists(d.path(big_index)));
  EXPECT_TRUE(fs::exists(d.path("out/.quillmarten~blocks/scenery/big2.dds.blocks")));
  // The folder left by version 2 must go as well: without --no-block-index handling it, its old
  // index would outlive the build.
  const RunResult none = build(d, "3", {"--no-block-index"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out.find("Block indexes"), std::string::npos) << none.out;
  EXPECT_FALSE(fs::exists(d.path("out/.quillmarten~blocks")));
  // Without any index the repository is as good as before: updaters fetch changed files whole.
  const RunResult plain = updater_repo({"verify", d.path("out")});
  EXPECT_EQ(plain.exit_code, 0) << plain.out;
  EXPECT_NE(plain.out.find("note: no block indexes in .quillmarten~blocks"), std::string::npos) << plain.out;
}

// Damages the index folder alone, leaving files and lists intact, so that whatever verify reports
// is about the indexes.
TEST(UpdaterRepoVerify, FindsBlockIndexesStaleMissingOrLeftOver) {
  TempDir first;
  write_big_files(first);
  // Same length as the file of the later builds but other bytes: the old index then has the right
  // size and layout, and only its CRC-32 gives it away.
  first.write("src/scenery/big.dds", random_bytes(block_index_min_bytes + 1000, 6));
  ASSERT_EQ(build(first, "0").exit_code, 0);
  const std::string old_index = read_file(first.path(big_index));

  struct Case {
    const char* what;
    std::function<void(const TempDir&)> damage;
    const char* problem;
  };
  const Case cases[] = {
      {"an index of an earlier build", [&](const TempDir& d) { d.write(big_index, old_index); },
       "the block index of \"scenery/big.dds\" is stale: its CRC-32 "},
      {"an index with one block changed",
       [](const TempDir& d) {
         std::string bytes = read_file(d.path(big_index));
         // Flips one bit in entry 5, the sixth counting from 0. The header with the file's CRC-32
         // stays correct, so verify has to compare the blocks and finds 1 of 1025 wrong.
         bytes[block_index_header_bytes + 5 * block_index_entry_bytes + 7] ^= 1;
         d.write(big_index, bytes);
       },
       "the block index of \"scenery/big.dds\" is stale: 1 of its 1025 blocks are not the file's"},
      {"an index missing", [](const TempDir& d) { fs::remove(d.path(big_index)); },
       "\"scenery/big.dds\" has no block index \".quillmarten~blocks/scenery/big.dds.blocks\""},
      {"an index cut short",
       [](const TempDir& d) { d.write(big_index, read_file(d.path(big_index)).substr(0, 1000)); },
       "the block index of \"scenery/big.dds\" cannot be used: the block index has 1000 bytes"},
      {"an index of a file not listed", [](const TempDir& d) { d.write("out/.quillmarten~blocks/gone.dds.blocks", ""); },
       "\".quillmarten~blocks/gone.dds.blocks\" is not the block index of a listed file of 8 MiB or more"},
      {"an index of a small file", [](const TempDir& d) { d.write("out/.quillmarten~blocks/readme.txt.blocks", ""); },
       "\".quillmarten~blocks/readme.txt.blocks\" is not the block index"},
      {"another file in the folder", [](const TempDir& d) { d.write("out/.quillmarten~blocks/notes.txt", "x"); },
       "\".quillmarten~blocks/notes.txt\" is not the block index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_big_files(d);
    ASSERT_EQ(build(d, "1").exit_code, 0);
    c.damage(d);
    const RunResult r = updater_repo({"verify", d.path("out")});
    EXPECT_EQ(r.exit_code, 1);
    // One fault must give one line: a stale or unusable index is not reported a second time as
    // missing, for example.
    EXPECT_EQ(line_count(r.out), 1u) << r.out;
    EXPECT_NE(r.out.find("problem: " + std::string(c.problem)), std::string::npos) << r.out;
  }
}

// --- serve -----------------------------------------------------------------------------

struct Reply {
  long status = 0;
  std::string body;
  std::string encoding;  // Content-Encoding as sent
  // Connections libcurl had to open for this request: 1 for the first, 0 when the kept one was
  // used again.
  long new_connections = 0;
};

// libcurl may deliver a body in several pieces, hence append. Returning anything but the full byte
// count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Called by libcurl with one header line at a time, not zero-terminated, so the string is built
// from the length.
size_t header_line(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  const std::string name = "content-encoding:";
  // name is already in lower case, so only the received side is converted. The size test comes
  // first because std::equal reads name.size() characters of line.
  if (line.size() > name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    // "Content-Encoding: gzip\r\n" leaves " gzip\r\n" here; the next two steps cut the leading
    // blank and the line end, giving "gzip".
    std::string value = line.substr(name.size());
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    *static_cast<std::string*>(out) = value;
  }
  return size * n;
}

// One client that keeps its connection between requests. Bodies arrive as sent.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  // Fetches url on the kept handle. An empty accept_encoding sends no such header at all, which is
  // not the same as sending "identity".
  Reply get(const std::string& url, const std::string& accept_encoding = "") {
    Reply r;
    curl_slist* headers = nullptr;
    // Set as a plain header because libcurl's own accept-encoding option would also unpack the
    // body, and the tests need to see the bytes that were sent.
    if (!accept_encoding.empty()) headers = curl_slist_append(headers, ("Accept-Encoding: " + accept_encoding).c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);  // send "/../" as written
    // The handle remembers its options between calls. The header list and both buffers belong to
    // one call, so they must be set again before each transfer; a null list restores the default
    // headers.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.encoding);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    EXPECT_EQ(rc, CURLE_OK) << url;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    return r;
  }

 private:
  CURL* curl_;
};

// size is the room for the unpacked data, not its exact length. Data that would need more, or is
// no gzip, yields "<not gzip>", which then fails the caller's comparison visibly.
std::string gunzip(const std::string& data, std::size_t size) {
  libdeflate_decompressor* z = libdeflate_alloc_decompressor();
  std::string out(size, '\0');
  std::size_t got = 0;
  // Passing &got permits output shorter than the buffer; with a null pointer libdeflate would
  // demand an exact fit.
  const auto rc = libdeflate_gzip_decompress(z, data.data(), data.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(z);
  return rc == LIBDEFLATE_SUCCESS ? out.substr(0, got) : "<not gzip>";
}

// A built fixture repository served by updater-repo on a free port.
struct Served {
  // Declared before server and so destroyed after it: the process is gone before its folder is
  // removed.
  TempDir d;
  std::unique_ptr<ChildProcess> server;
  std::string url;

  // Builds the fixture, starts the server with any extra options and takes its address from the
  // first line it prints. Failures are recorded with EXPECT, because ASSERT cannot be used in a
  // constructor.
  explicit Served(std::vector<std::string> extra = {}) {
    write_fixture(d, "src");
    EXPECT_EQ(build(d, "1").exit_code, 0);
    std::vector<std::string> args = {tool, "serve", d.path("out"), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ChildProcess>(args, d.path("serve.err"));
    const std::string line = server->read_line();
    // The server prints the resolved path, which differs from d.path() when the temporary folder
    // is reached through a link.
    const std::string prefix = "Serving " + fs::canonical(d.path("out")).string() + " at ";
    EXPECT_TRUE(line.starts_with(prefix + "http://127.0.0.1:")) << line;
    // substr throws when the start lies past the end; min turns a line that is too short into an
    // empty url, and the check above reports it.
    url = line.substr(std::min(line.size(), prefix.size()));
  }
  int port() const { return std::stoi(url.substr(url.rfind(':') + 1)); }
};

// All requests go through one Client, so the connection counts also show whether the server keeps
// connections open.
TEST(UpdaterRepoServe, ServesEncodedNamesAndGzipListsOnOneConnection) {
  Served s;
  Client client;
  const auto files = fixture_files();

  Reply r = client.get(s.url + "liveries/Blue%20Sky/texture.png", "gzip");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, files.at("liveries/Blue Sky/texture.png"));
  EXPECT_EQ(r.encoding, "");  // add-on files go as they are
  EXPECT_EQ(r.new_connections, 1);

  // The escapes are the UTF-8 bytes of the accented letters, two for each; the server must decode
  // them before it looks for the file.
  r = client.get(s.url + "objects/h%C3%A9liport/%C5%BCuraw.obj");
  EXPECT_EQ(r.body, "crane");
  EXPECT_EQ(r.new_connections, 0) << "keep-alive";
  EXPECT_EQ(client.get(s.url + "data/big.bin").body, files.at("data/big.bin"));
  r = client.get(s.url + "empty.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  const std::string white = read_file(s.d.path("out/quillmarten_updater_whitelist.txt"));
  r = client.get(s.url + "quillmarten_updater_whitelist.txt", "deflate, gzip");
  EXPECT_EQ(r.encoding, "gzip");
  // One byte of room beyond the expected length lets a list that is one byte too long show up as a
  // difference.
  EXPECT_EQ(gunzip(r.body, white.size() + 1), white);
  // None of these allows gzip: no header, the plain form only, gzip with weight 0, which means not
  // acceptable, and another coding alone.
  for (const char* refused : {"", "identity", "gzip;q=0", "br"}) {
    r = client.get(s.url + "quillmarten_updater_whitelist.txt", refused);
    EXPECT_EQ(r.encoding, "") << refused;
    EXPECT_EQ(r.body, white) << refused;
  }
  EXPECT_EQ(client.get(s.url + "no-such-file").status, 404);
  // A folder is answered like a missing file, not with a listing.
  EXPECT_EQ(client.get(s.url + "liveries").status, 404);
  // stop() giving 0 means that the server caught the signal and exited normally.
  EXPECT_EQ(s.server->stop(SIGTERM), 0);
}

TEST(UpdaterRepoServe, RefusesPathsOutsideTheFolder) {
  Served s;
  // Lies right beside out, so a single step up from the served folder would reach it.
  s.d.write("secret.txt", "secret");
  // The links are made after the build, since build refuses a source that contains any.
  fs::create_symlink(s.d.path(), s.d.path("out/up"));
  fs::create_symlink(s.d.path("secret.txt"), s.d.path("out/secret-link"));
  Client client;
  // %2e is a dot, %2f a slash and %5c a backslash, so the check has to hold after decoding as
  // well. The last two kinds need no dots: one link leads through a folder, the other straight to
  // the file.
  for (const char* path : {"../secret.txt", "%2e%2e/secret.txt", "a/%2E%2E/%2e%2e/secret.txt", "..%2fsecret.txt",
                           "%2e%2e%2fsecret.txt", "up/secret.txt", "secret-link", "..%5csecret.txt"}) {
    const Reply r = client.get(s.url + path);
    EXPECT_TRUE(r.status == 403 || r.status == 404) << path << " " << r.status;
    EXPECT_EQ(r.body.find("secret\n"), std::string::npos) << path;
    EXPECT_NE(r.body, "secret") << path;
  }
  // Malformed requests get 400, not 404: "zz" is not hexadecimal, and a decoded zero byte would
  // end a C string early, making the second name look like empty.txt.
  EXPECT_EQ(client.get(s.url + "%zz").status, 400);
  EXPECT_EQ(client.get(s.url + "empty.txt%00").status, 400);
  // The server is still fine after all that.
  EXPECT_EQ(client.get(s.url + "readme.txt").body, "Read me first.\r\n");
  EXPECT_EQ(s.server->stop(SIGINT), 0);
}

// Covers ports the server cannot have, either taken or out of range, and a folder that does not
// exist.
TEST(UpdaterRepoServe, PortInUseIsRefusedAndSignalsStopCleanly) {
  Served s;
  // The first server still holds this port, so the second has to give up with one line on stderr
  // and nothing on stdout.
  const RunResult r = updater_repo({"serve", s.d.path("out"), "--port", std::to_string(s.port())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(line_count(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(s.port()) + ": Address already in use"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");

  // A port held by some other program counts as in use too.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so the kernel picks a free port, which getsockname reports below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  // sock must stay open until this call returns, or the port would be free again and the server
  // would start and keep running.
  const RunResult other = updater_repo({"serve", s.d.path("out"), "--port", std::to_string(ntohs(addr.sin_port))});
  ::close(sock);
  EXPECT_EQ(other.exit_code, 1) << other.err;

  // 65536 is one more than the largest port; cut to 16 bits it would become 0, which asks for any
  // free port.
  EXPECT_EQ(updater_repo({"serve", s.d.path("out"), "--port", "65536"}).exit_code, 1);
  EXPECT_EQ(updater_repo({"serve", s.d.path("nowhere")}).exit_code, 1);
  EXPECT_EQ(s.server->stop(SIGTERM), 0);
}

}  // namespace
