#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "net/partial.h"
#include "repository/manifest.h"
#include "support/engine_fixture.h"
#include "support/signed_repo.h"

namespace {

namespace fs = std::filesystem;

// Every file below a folder with its bytes, hidden ones and the program's own included.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).generic_string()] = read_file(utf8_path(entry.path()));
  return files;
}

// `prefix` followed by four bytes that give the whole the CRC-32 `target`: what anyone can
// do to a file whose only check is its CRC-32.
std::string forge_crc(const std::string& prefix, std::uint32_t target) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  // Runs the register back from the target over four unknown bytes.
  std::uint32_t reg = ~target;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t j = 0;
    while ((table[j] >> 24) != (reg >> 24)) ++j;
    reg = ((reg ^ table[j]) << 8) | j;
  }
  const std::uint32_t tail = reg ^ ~crc32_update(0, prefix.data(), prefix.size());
  std::string out = prefix;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(tail >> (8 * i));
  return out;
}

const std::string new_plugin = "new plugin, version 2.0, with its native code";

// An aircraft at version 1.0 whose configuration pins `pinned`, and its repository at 2.0,
// published and signed by `pinned`: the plugin changed and a file is to be deleted.
class SignedUpdate : public EngineTest {
 public:
  TestKey pinned = make_test_key(), other = make_test_key(), third = make_test_key();
  AddonPtr addon_;

  std::string repo_path(const std::string& rel) const { return tmp.path("repo/" + rel); }

  void publish_v2() {
    repo()
        .file("same.txt", "same")
        .file("plugin.xpl", new_plugin)
        .black("obsolete.txt")
        .config("version", "2.0")
        .publish();
  }
  AddonPtr pinned_addon() {
    tmp.write("addons/Plane/same.txt", "same");
    tmp.write("addons/Plane/plugin.xpl", "old plugin");
    tmp.write("addons/Plane/obsolete.txt", "obsolete");
    return addon(Aircraft, "", "Plane", {{public_key_key, pinned.text}});
  }
  static Status status_of(const Addon& a) { return a.view().status; }
};

TEST_F(SignedUpdate, SignedRepositoryUpdatesAndRecordsItsSequence) {
  publish_v2();
  sign_repo(repo_path(""), pinned, {.sequence = 7});
  AddonPtr a = pinned_addon();
  EXPECT_EQ(a->view().signing, "Signed by key " + key_id_text(pinned.pub.id));

  a->check_for_updates(true);

  EXPECT_EQ(status_of(*a).txt, "All files successfully updated or repaired");
  EXPECT_EQ(read_file(local("plugin.xpl")), new_plugin);
  EXPECT_FALSE(fs::exists(local("obsolete.txt")));
  EXPECT_NE(read_file(local(accepted_sequence_name)).find("|7\n"), std::string::npos);
  ConfigMap written;
  ASSERT_FALSE(ReadConfig(local(local_config_name), written));
  EXPECT_EQ(written["version"], "2.0");
  EXPECT_EQ(written[public_key_key], pinned.text);
  const Manifest published = [&] {
    Manifest m;
    EXPECT_FALSE(parse_manifest(read_file(repo_path(manifest_name)), m));
    return m;
  }();
  EXPECT_EQ(a->view().signing,
            "Signed by key " + key_id_text(pinned.pub.id) + ", valid until " + utc_date_text(published.expires));
  // The manifest and its signature are the repository's, never the add-on's.
  EXPECT_FALSE(fs::exists(local(manifest_name)));
  EXPECT_FALSE(fs::exists(local(manifest_signature_name)));
}

TEST_F(SignedUpdate, UnpinnedAddonIgnoresTheManifest) {
  publish_v2();
  sign_repo(repo_path(""), other);
  tmp.write("addons/Plane/plugin.xpl", "old plugin");
  AddonPtr a = addon();
  EXPECT_EQ(a->view().signing, "Unsigned repository");

  a->check_for_updates(true);

  EXPECT_EQ(status_of(*a).txt, "All files successfully updated or repaired");
  EXPECT_EQ(read_file(local("plugin.xpl")), new_plugin);
  EXPECT_EQ(requests_for(manifest_name), 0);
  EXPECT_FALSE(fs::exists(local(accepted_sequence_name)));
}

// Each row publishes the signed 2.0, then breaks something; the update must then stop with
// the status telling why, and leave every byte of the add-on as it was.
struct Broken {
  const char* name;
  std::function<void(SignedUpdate&)> arrange;
  std::string txt;     // the status line; the status is red
  std::string detail;  // a piece of the detail line
  // A check that went through first, before the break: the update then takes its plan.
  bool checked_first = false;
};
void PrintTo(const Broken& row, std::ostream* os) { *os << row.name; }

void resign(SignedUpdate& t, const TestKey& key, SignOptions o = {}) { sign_repo(t.repo_path(""), key, o); }
void rewrite(SignedUpdate& t, const std::string& rel, const std::function<std::string(std::string)>& change) {
  t.tmp.write("repo/" + rel, change(read_file(t.repo_path(rel))));
}

const std::string not_valid = signature_not_valid_text;

const Broken broken_rows[] = {
    {"FileForgedWithItsCrc",
     [](SignedUpdate& t) {
       // The same size and CRC-32, other bytes: the lists and the manifest are untouched.
       const std::uint32_t crc = crc32_update(0, new_plugin.data(), new_plugin.size());
       const std::string forged = forge_crc(std::string(new_plugin.size() - 4, 'X'), crc);
       ASSERT_EQ(crc32_update(0, forged.data(), forged.size()), crc);
       t.tmp.write("repo/plugin.xpl", forged);
     },
     not_valid, "do not match what its publisher signed", true},
    {"WhitelistChangedAfterSigning",
     [](SignedUpdate& t) { rewrite(t, whitelist_name, [](std::string s) { return s + "extra.txt|1\n"; }); },
     not_valid, "quillmarten_updater_whitelist.txt : it is not the list that was signed"},
    {"BlacklistChangedAfterSigning",
     [](SignedUpdate& t) { rewrite(t, blacklist_name, [](std::string s) { return s + "same.txt\n"; }); },
     not_valid, "quillmarten_updater_blacklist.txt : it is not the list that was signed"},
    {"ConfigurationChangedAfterSigning",
     [](SignedUpdate& t) {
       rewrite(t, local_config_name, [](std::string s) { return s + "module|http://elsewhere.example/\n"; });
     },
     not_valid, "quillmarten_updater.cfg is not the one that was signed"},
    {"SignedByAnotherKey", [](SignedUpdate& t) { resign(t, t.other); }, not_valid, "not by key"},
    {"ExpiredManifest",
     [](SignedUpdate& t) { resign(t, t.pinned, {.expires = unix_now() - 86400}); },
     "Repository metadata expired on " + utc_date_text(unix_now() - 86400), "publish the repository again"},
    {"ReplayedOlderManifest",
     [](SignedUpdate& t) {
       // A check took sequence 9; the server then serves an older signed copy. The refresh
       // drops that check's plan, so that the update checks again.
       resign(t, t.pinned, {.sequence = 9});
       t.addon_->check_for_updates(false);
       ASSERT_EQ(t.addon_->view().status.code, StatusCode::UpdateAvailable);
       resign(t, t.pinned, {.sequence = 8});
       ASSERT_FALSE(t.addon_->refresh_addon());
     },
     "Repository metadata is older than what was installed", "already accepted 9"},
    {"ManifestMissing", [](SignedUpdate& t) { fs::remove(t.repo_path(manifest_name)); }, not_valid, "HTTP status 404"},
    {"SignatureMissing",
     [](SignedUpdate& t) { fs::remove(t.repo_path(manifest_signature_name)); }, not_valid, "HTTP status 404"},
    {"ManifestTruncated",
     [](SignedUpdate& t) {
       // Whole lines short: a manifest that still reads, but is not the one signed.
       rewrite(t, manifest_name, [](std::string s) { return s.substr(0, s.rfind('\n', s.size() - 2) + 1); });
     },
     not_valid, "the signature does not match the signed file"},
    {"ManifestOversized", [](SignedUpdate& t) { t.server.set_fault(manifest_name, Fault::Oversize(64)); }, not_valid,
     "not a manifest"},
    {"SignatureTruncated",
     [](SignedUpdate& t) { rewrite(t, manifest_signature_name, [](std::string s) { return s.substr(0, 150); }); },
     not_valid, "not a signature file"},
    {"SignatureOversized",
     [](SignedUpdate& t) { t.server.set_fault(manifest_signature_name, Fault::Content(std::string(30000, '\n'))); },
     not_valid, "larger than 20000 bytes"},
    {"RotationVouchedForByTheWrongKey",
     [](SignedUpdate& t) { resign(t, t.other, {.vouching = &t.third}); }, not_valid, "did not vouch for"},
};

class BrokenSignedUpdate : public SignedUpdate, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenSignedUpdate, StopsWithNothingWritten) {
  const Broken& row = GetParam();
  publish_v2();
  resign(*this, pinned);
  addon_ = pinned_addon();
  if (row.checked_first) addon_->check_for_updates(false);
  row.arrange(*this);
  const auto before = snapshot(local(""));

  addon_->check_for_updates(true);

  const Status s = status_of(*addon_);
  EXPECT_EQ(s.code, StatusCode::RemoteError) << s.txt;
  EXPECT_EQ(s.txt, row.txt);
  EXPECT_NE(s.err.find(row.detail), std::string::npos) << s.err;
  EXPECT_EQ(snapshot(local("")), before);
  EXPECT_FALSE(addon_->view().updating);
  EXPECT_EQ(addon_->view().stats.total, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokenSignedUpdate, ::testing::ValuesIn(broken_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedUpdate, RotationVouchedForByThePinnedKeyMovesThePin) {
  publish_v2();
  resign(*this, other, {.sequence = 3, .vouching = &pinned});
  AddonPtr a = pinned_addon();

  a->check_for_updates(true);

  EXPECT_EQ(status_of(*a).txt, "All files successfully updated or repaired");
  ConfigMap written;
  ASSERT_FALSE(ReadConfig(local(local_config_name), written));
  EXPECT_EQ(written[public_key_key], other.text);
  EXPECT_NE(a->view().signing.find(key_id_text(other.pub.id)), std::string::npos);

  // From now on only the new key signs: a manifest of the old one is refused.
  resign(*this, pinned, {.sequence = 4});
  a->check_for_updates(false);
  EXPECT_EQ(status_of(*a).txt, not_valid);
  resign(*this, other, {.sequence = 5});
  a->check_for_updates(false);
  EXPECT_EQ(status_of(*a).txt, "All files are up to date");
}

TEST_F(SignedUpdate, BetaRepositoryIsHeldToTheBetaConfigurationsKey) {
  repo("beta").file("plugin.xpl", new_plugin).config("version", "2.0-beta").publish();
  sign_repo(repo_path("beta"), other);
  tmp.write("addons/Plane/plugin.xpl", "old plugin");
  tmp.write(std::string("addons/Plane/") + beta_config_name,
            "module|" + module("beta") + "\n" + public_key_key + "|" + other.text + "\n");
  AddonPtr a = pinned_addon();

  a->check_for_updates(true);

  EXPECT_EQ(status_of(*a).txt, "All files successfully updated or repaired");
  EXPECT_EQ(read_file(local("plugin.xpl")), new_plugin);

  // Signed by the production key, which the beta configuration does not pin.
  repo("beta").file("plugin.xpl", new_plugin + "!").config("version", "2.1-beta").publish();
  sign_repo(repo_path("beta"), pinned);
  a->check_for_updates(true);
  EXPECT_EQ(status_of(*a).txt, not_valid);
  EXPECT_EQ(read_file(local("plugin.xpl")), new_plugin);
}

// A signed file resumed from a part kept on the disk is held to its strong hash whole, the
// kept part read back: a part forged to keep the CRC-32 (same length, same CRC-32, so the
// whole file's CRC-32 matches too) is refused and removed, and the retry fetches the file
// whole.
TEST_F(SignedUpdate, AResumedFileIsHeldToItsSignedHashWhole) {
  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string head = big.substr(0, 1 << 20);
  const std::string forged = forge_crc(std::string(head.size() - 4, 'f'), crc32_update(0, head.data(), head.size()));
  for (const bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "the file's own part" : "a forged part");
    repo().file("same.txt", "same").file("plugin.xpl", new_plugin).file("big.bin", big).config("version", "2.0")
        .publish();
    sign_repo(repo_path(""), pinned, {.sequence = honest ? 1u : 2u});
    AddonPtr a = pinned_addon();
    fs::remove(local("big.bin"));
    const std::string partial = partial_name(local("big.bin"));
    tmp.write("addons/Plane/" + fs::path(partial).filename().string(), honest ? head : forged);
    tmp.write("addons/Plane/" + fs::path(resume_record_name(partial)).filename().string(),
              format_record({crc32_update(0, big.data(), big.size()), big.size(), server.etag("big.bin")}));
    server.reset_stats();

    a->check_for_updates(true);

    std::vector<std::string> ranges;
    for (const SeenRequest& r : server.stats().requests)
      if (r.path == "big.bin") ranges.push_back(r.range);
    const std::vector<std::string> asked =
        honest ? std::vector<std::string>{"bytes=1048576-"} : std::vector<std::string>{"bytes=1048576-", ""};
    EXPECT_EQ(ranges, asked);
    EXPECT_EQ(status_of(*a).txt, "All files successfully updated or repaired");
    EXPECT_TRUE(read_file(local("big.bin")) == big);
    EXPECT_FALSE(fs::exists(partial));
  }
}

}  // namespace
