// Signing with updater-repo, and with the minisign tool a developer may use instead: each
// verifies what the other signed, and the updater takes a manifest minisign signed.
#include <gtest/gtest.h>

#include <filesystem>

#include "addon_fixture.h"
#include "support/child_process.h"
#include "repository/manifest.h"
#include "support/engine_fixture.h"
#include "support/signed_repo.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string tool = UPDATER_REPO_PATH;
const std::string password = "correct horse battery staple\n";

RunResult updater_repo(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), tool);
  return run_program(args, {.cwd = "", .unset = {}, .input = input});
}

// The minisign tool of the system, or "" when it is not installed.
std::string minisign() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (fs::exists(std::string(dir) + "minisign")) return std::string(dir) + "minisign";
  return "";
}
#define NEED_MINISIGN()                                                                                        \
  if (minisign().empty()) GTEST_SKIP() << "the minisign tool is not installed (Debian package minisign), so " \
                                          "signing cannot be checked against it"

RunResult build_signed(const TempDir& d, const std::string& out, std::vector<std::string> more,
                       const std::string& input = password) {
  std::vector<std::string> args = {"build", d.path("src"), d.path(out), "--name", "Fixture", "--version", "2.0",
                                   "--module", "http://127.0.0.1:8080/fixture/"};
  args.insert(args.end(), more.begin(), more.end());
  return updater_repo(args, input);
}

// A key made by minisign itself, without a password: "<dir>/mini.key" and "<dir>/mini.pub".
void minisign_key(const TempDir& d) {
  const RunResult r = run_program({minisign(), "-G", "-W", "-p", d.path("mini.pub"), "-s", d.path("mini.key")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(Signing, UpdaterRepoAndMinisignVerifyEachOther) {
  NEED_MINISIGN();
  TempDir d;
  write_fixture(d, "src");
  RunResult r = updater_repo({"keygen", d.path("pub.key")}, password);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("public_key|RW"), std::string::npos) << r.out;
  EXPECT_EQ(fs::status(d.path("pub.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  r = build_signed(d, "out", {"--sign", d.path("pub.key"), "--expires", "7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run_program({minisign(), "-Vm", d.path("out/" + std::string(manifest_name)), "-p", d.path("pub.key.pub")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = updater_repo({"verify", d.path("out"), "--public-key", d.path("pub.key.pub")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  // The developer signs with minisign and a key it made: build writes the manifest alone.
  minisign_key(d);
  r = build_signed(d, "out3", {"--manifest"}, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string unsigned_manifest = d.path("out3/" + std::string(manifest_name));
  EXPECT_FALSE(fs::exists(d.path("out3/" + std::string(manifest_signature_name))));
  r = run_program({minisign(), "-Sm", unsigned_manifest, "-s", d.path("mini.key")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = updater_repo({"verify", d.path("out3"), "--public-key", d.path("mini.pub")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = updater_repo({"verify", d.path("out3"), "--public-key", d.path("pub.key.pub")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("not by key"), std::string::npos) << r.out;

  // And updater-repo signs with minisign's key.
  r = build_signed(d, "out2", {"--sign", d.path("mini.key")}, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run_program({minisign(), "-Vm", d.path("out2/" + std::string(manifest_name)), "-p", d.path("mini.pub")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// An add-on pinning a key minisign made takes a repository whose manifest minisign signed.
class MinisignSigned : public EngineTest {};

TEST_F(MinisignSigned, UpdaterAcceptsAManifestMinisignSigned) {
  NEED_MINISIGN();
  minisign_key(tmp);
  repo().file("plugin.xpl", "signed by minisign").config("version", "2.0").publish();
  sign_repo(tmp.path("repo"), make_test_key());  // the manifest, signed by a key the add-on does not pin
  const RunResult r = run_program({minisign(), "-Sm", tmp.path("repo/" + std::string(manifest_name)), "-x",
                                   tmp.path("repo/" + std::string(manifest_signature_name)), "-s",
                                   tmp.path("mini.key")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  PublicKey mini;
  ASSERT_FALSE(parse_public_key(read_file(tmp.path("mini.pub")), mini));
  AddonPtr a = addon(Aircraft, "", "Plane", {{public_key_key, public_key_text(mini)}});

  a->check_for_updates(true);

  EXPECT_EQ(a->view().status.txt, "All files successfully updated or repaired") << a->view().status.err;
  EXPECT_EQ(read_file(local("plugin.xpl")), "signed by minisign");
}

// What verify finds in a signed repository changed after signing, or checked against
// another key; and the options build refuses.
TEST(Signing, VerifyHoldsTheRepositoryToItsManifest) {
  TempDir d;
  write_fixture(d, "src");
  ASSERT_EQ(updater_repo({"keygen", d.path("old.key")}, password).exit_code, 0);
  ASSERT_EQ(updater_repo({"keygen", d.path("new.key")}, password).exit_code, 0);
  // Refused: an existing key, a wrong password, options that need --sign or a sane value.
  EXPECT_NE(updater_repo({"keygen", d.path("old.key")}, password).err.find("exists already"), std::string::npos);
  EXPECT_NE(build_signed(d, "out", {"--sign", d.path("old.key")}, "wrong\n").err.find("wrong password"),
            std::string::npos);
  EXPECT_NE(build_signed(d, "out", {"--rotate-from", d.path("old.key")}).err.find("needs --sign"), std::string::npos);
  EXPECT_NE(build_signed(d, "out", {"--sign", d.path("old.key"), "--expires", "0"}).err.find("1 to 3650"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(d.path("out")));

  // The publisher moves to a new key; the old one vouches for it.
  RunResult r = build_signed(d, "out", {"--sign", d.path("new.key"), "--rotate-from", d.path("old.key")},
                             password + password);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = updater_repo({"verify", d.path("out"), "--public-key", d.path("old.key.pub")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("vouched for"), std::string::npos) << r.out;

  const std::string some_file = fixture_files().rbegin()->first;
  d.write("out/" + some_file, "changed after signing");
  r = updater_repo({"verify", d.path("out"), "--public-key", d.path("new.key.pub")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("is not the file the manifest signed"), std::string::npos) << r.out;
}

}  // namespace
