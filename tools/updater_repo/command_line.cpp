/*
 * Turns the arguments of the updater-repo commands into calls on the building, key, verifying and
 * serving code, and the results into printed text and an exit status. The build, keygen, verify
 * and serve commands run in the same order: parse() sorts the arguments into a Parsed, a help
 * request is answered, the positional count is checked, values are converted, and then the real
 * work is called. Errors come back as Error values and end in fail(), which gives status 1;
 * success and help give 0. No state is kept between commands, since each has its own Parsed and
 * options object.
 */
#include "command_line.h"

#include <cstdio>
#include <map>
#include <set>

#include "build.h"
#include "base/checksum.h"
#include "key_files.h"
#include "repository/block_index.h"
#include "repository/manifest.h"
#include "serve.h"
#include "verify.h"

namespace {

// Also what help_command() shows when the topic is missing or is not one of the four commands.
const char* const overview_help = R"(updater-repo: publish an add-on as a repository for QuillMarten Updater.

  updater-repo build SRC OUT --name NAME --version VERSION [options]
  updater-repo keygen KEYFILE
  updater-repo verify DIR [--public-key KEY]
  updater-repo serve DIR [--port N] [--bind ADDR]

"updater-repo help COMMAND" or "updater-repo COMMAND --help" explains one command.
)";

// The defaults told here live in BuildOptions (zone "custom", 30 days), so a change there has to
// be repeated in this text. The 8 MiB limit is spelled out here and again in the message
// build_command() prints.
const char* const build_help = R"(updater-repo build SRC OUT --name NAME --version VERSION [options]

Copies the add-on folder SRC into the repository folder OUT and writes the four files
the updater reads there: quillmarten_updater.cfg (name, module, zone, version, locked),
quillmarten_updater_whitelist.txt (every file's path and CRC-32), the sizes list and the
blacklist. Upload OUT whole to the address given as --module.

  --name NAME         the add-on's name, as users see it
  --version VERSION   the version text of what OUT holds
  --zone ZONE         the CDN zone, or "custom" for any web address (default: custom)
  --module MODULE     with zone "custom": the address OUT will be served from,
                      http:// or https:// (required); it must equal the module in the
                      quillmarten_updater.cfg of users' copies, or their updater moves
                      them to this one. With a CDN zone: the path on the CDN host
                      (default: empty)
  --previous OLDOUT   the repository published before (often OUT itself): files it
                      listed that are gone now, folders left empty by them, and what
                      its own blacklist named go into the new blacklist, so updating
                      deletes them from users' copies. Without it the blacklist is empty.
  --locked            publish the repository locked: updaters refuse to update from it
  --sign KEYFILE      sign the repository with the secret key KEYFILE (see "updater-repo
                      keygen"): writes quillmarten_updater_manifest.txt, with every
                      file's size, CRC-32 and SHA-256, and its minisign signature
                      quillmarten_updater_manifest.txt.minisig. Asks for the key's
                      password (read from standard input when it is not a terminal)
  --expires DAYS      with --sign or --manifest: the manifest is valid for DAYS days
                      (default: 30); build and upload again before then, or updaters
                      stop updating
  --manifest          write the manifest without signing it, to sign it yourself with
                      minisign -Sm OUT/quillmarten_updater_manifest.txt
  --rotate-from OLDKEYFILE
                      with --sign: the key you move away from vouches for the --sign
                      key, and updaters that pin the old key move to the new one
  --no-block-index    write no block indexes (see below): updaters then fetch a
                      changed file whole, however little of it changed
  --help              this text

Block indexes: for every file of 8 MiB or more, OUT/.quillmarten~blocks/PATH.blocks
lists the checksums of the file's blocks, so that updaters holding an older copy fetch
only the blocks that changed. Upload them with the rest; they are never copied into
users' add-ons. OUT is replaced whole, so no index of an earlier build is left behind.

Rules:
  - The updater's own files at the top of SRC (quillmarten_updater.cfg, _beta.cfg,
    _ignore.txt and the three lists) are not published as add-on files.
  - Symbolic links are not followed: a link anywhere in SRC is refused. Put the file
    or folder itself there.
  - Names must be storable on Linux, macOS and Windows: no "|", no control
    characters, none of <>:"\?*, no trailing dot or space, no device names such as
    CON, NUL, COM1 or LPT1 (with or without an extension), valid UTF-8, and no two
    paths that differ only in letter case. Every offending name is reported.
  - Empty folders are not published.
  - OUT may not lie inside SRC, nor SRC inside OUT. An existing OUT must be a
    repository or empty. The new repository is built in a hidden folder beside OUT and
    replaces OUT only when complete: on any error OUT is left as it was.
)";

// The promise about exit status 0 is kept by verify_command(), which ends in fail() as soon as the
// report holds one problem. Notes do not count.
const char* const verify_help = R"(updater-repo verify DIR [--public-key KEY]

Checks that the repository folder DIR is consistent: the configuration has name,
module, version and locked (and with zone "custom" an http:// or https:// module);
every whitelisted file is present with the listed CRC-32; the sizes list names the
same files with their sizes; no file is both whitelisted and blacklisted; every line
is one the updater reads. A signed repository's manifest must name the files of the
whitelist with their sizes, CRC-32 and SHA-256, the configuration and the lists
as they are, and must not have expired. Every file of 8 MiB or more must have a block
index in .quillmarten~blocks that describes it as it is, and that folder must hold
nothing else (a repository without it only gets a note). Prints each problem on its own
line and exits with 0 only when there is none.

  --public-key KEY   the publisher's public key ("RW..." or a .pub file): the manifest
                     must be there and signed by it (or by a key it vouched for)
)";

// The "public_key|" line described here is the last thing keygen_command() prints.
const char* const keygen_help = R"(updater-repo keygen KEYFILE

Makes a new signing key: the secret key KEYFILE, encrypted with a password you choose
(asked twice on a terminal, or one line of standard input), readable by you only, and
its public key KEYFILE.pub. Neither file may exist. Keep KEYFILE secret and backed up:
updaters that pin the public key accept only what it signs. Prints the public key's
one-line form, which goes into the add-on's quillmarten_updater.cfg as
"public_key|RW...". The files are in minisign's formats: minisign can sign with KEYFILE
and verify with KEYFILE.pub.
)";

// serve_command() sets port and bind only when the options are given, so the defaults named here
// have to agree with those of ServeOptions.
const char* const serve_help = R"(updater-repo serve DIR [--port N] [--bind ADDR]

Serves the repository folder DIR read-only over HTTP, to try it with the real updater
before uploading it. Build it with --module http://127.0.0.1:PORT/ for that.

  --port N      the port to listen on (default: 8080); 0 picks a free port
  --bind ADDR   the address to listen on (default: 127.0.0.1, this computer only)
  --help        this text

Prints "Serving DIR at http://ADDR:PORT/" once listening. Requests outside DIR, also
through symbolic links, are refused. The four list files are sent gzip-compressed to
clients that accept it. Failed requests are printed on standard error. Stops on
Ctrl-C (SIGINT) or SIGTERM.
)";

// Returns the exit status so that a command can print and leave in one statement, "return
// fail(...)". The text is passed as an argument of "%s" and not as the format, because it can hold
// user paths with a percent sign in them.
int fail(const std::string& text) {
  std::fprintf(stderr, "updater-repo: %s\n", text.c_str());
  return 1;
}

// What parse() found, not yet checked for meaning: how many positionals are needed and which
// options are required is up to each command.
struct Parsed {
  std::vector<std::string> positional;
  // Keyed by the option as typed, dashes included: "--zone=eu" is stored as "--zone" with the
  // value "eu".
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  // Commands test this before they count positionals, so "build --help" works without SRC and OUT.
  bool help = false;
};

// "--opt VALUE", "--opt=VALUE" and flags; "--" ends the options.
Error parse(const std::vector<std::string>& args, const std::set<std::string>& value_options,
            const std::set<std::string>& flag_options, Parsed& p) {
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as positional. After "--" everything does, so a folder named "-x" can be
    // given as "-- -x"; a second "--" is then positional as well.
    if (options_done || !a.starts_with("-") || a == "-") {
      p.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    // Handled here for each command, so none has to list it. Parsing goes on afterwards, and an
    // unknown option later in the line is still an error.
    if (a == "--help" || a == "-h") {
      p.help = true;
      continue;
    }
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // A flag takes no value, so "--locked=yes" fails this test, is not a value option either, and
    // ends as an unknown option.
    if (flag_options.contains(name) && eq == std::string::npos) {
      p.flags.insert(name);
    } else if (value_options.contains(name)) {
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, and ++i keeps the loop from reading
        // it again. So "--port -1" stores "-1", and "--name --locked" makes "--locked" the name
        // and leaves the flag unset.
        value = args[++i];
      } else {
        return Error(name + " needs a value");
      }
      // emplace() does not overwrite, so a repeated value option is reported and neither value
      // silently wins. Repeated flags are harmless, as they go into a set.
      if (!p.values.emplace(name, value).second) return Error(name + " given twice");
    } else {
      return Error("unknown option \"" + a + "\"");
    }
  }
  return {};
}

// Help that was asked for goes to standard output and counts as success, unlike the messages of
// fail().
int show(const char* text) {
  std::fputs(text, stdout);
  return 0;
}

}  // namespace

int help_command(const std::vector<std::string>& args) {
  const std::string topic = args.empty() ? "" : args[0];
  if (topic == "build") return show(build_help);
  if (topic == "serve") return show(serve_help);
  if (topic == "verify") return show(verify_help);
  if (topic == "keygen") return show(keygen_help);
  return show(overview_help);
}

int build_command(const std::vector<std::string>& args) {
  Parsed p;
  if (Error e = parse(args, {"--name", "--version", "--zone", "--module", "--previous", "--sign", "--expires",
                             "--rotate-from"},
                      {"--locked", "--manifest", "--no-block-index"}, p))
    return fail(e.text());
  if (p.help) return show(build_help);
  if (p.positional.size() != 2) return fail("build needs SRC and OUT; see \"updater-repo build --help\"");
  // Tests only that the option was given. An empty value, as in "--name=", passes here and is
  // refused by check_options() in build_repository().
  for (const char* required : {"--name", "--version"})
    if (!p.values.contains(required)) return fail(std::string("build needs ") + required);
  BuildOptions o;
  o.src = p.positional[0];
  o.out = p.positional[1];
  o.name = p.values["--name"];
  o.version = p.values["--version"];
  // Copied only when given, so that the default "custom" of BuildOptions survives.
  if (p.values.contains("--zone")) o.zone = p.values["--zone"];
  // operator[] yields an empty string for an option not given, which is what BuildOptions expects
  // for module and previous. It also inserts the key, so contains() is true for these two from
  // here on.
  o.module = p.values["--module"];
  o.previous = p.values["--previous"];
  o.locked = p.flags.contains("--locked");
  o.manifest = p.flags.contains("--manifest");
  o.block_indexes = !p.flags.contains("--no-block-index");
  if (p.values.contains("--expires")) {
    // Only the manifest carries an expiry, so without one the option would have no effect; it is
    // refused instead of ignored.
    if (!p.values.contains("--sign") && !o.manifest) return fail("--expires needs --sign or --manifest");
    const std::string& text = p.values["--expires"];
    char* end = nullptr;
    const long days = std::strtol(text.c_str(), &end, 10);
    // The end pointer catches trailing text: "30d" stops at "d". Empty text needs its own test,
    // because there the end pointer already stands on the terminator. A number too big for long
    // comes back as the largest or smallest long and fails the range, which also makes the cast to
    // int below lossless.
    if (text.empty() || *end != '\0' || days < 1 || days > 3650)
      return fail("--expires \"" + text + "\" is not a number of days from 1 to 3650");
    o.expires_days = static_cast<int>(days);
  }
  // The keys are read first, so that a wrong password costs no copying.
  SecretKey sign, rotate_from;
  // BuildOptions holds plain pointers to these two local keys, so they must stay in scope until
  // build_repository() has returned. A null pointer means the option was not given; --rotate-from
  // without --sign is refused by check_options().
  if (p.values.contains("--sign")) {
    if (Error e = load_secret_key(p.values["--sign"], sign)) return fail(e.text());
    o.sign = &sign;
  }
  if (p.values.contains("--rotate-from")) {
    if (Error e = load_secret_key(p.values["--rotate-from"], rotate_from)) return fail(e.text());
    o.rotate_from = &rotate_from;
  }

  BuildSummary summary;
  // copy_and_list() calls this after a file once more than a second has passed since the last
  // report, so a quick build prints no progress. The flush makes the lines appear at once when
  // standard output is a pipe or a file.
  const Error e = build_repository(o, summary, [](std::size_t done, std::size_t total) {
    std::printf("Copied %zu of %zu files\n", done, total);
    std::fflush(stdout);
  });
  if (e) return fail(e.text());
  // The size is the sum of the add-on files alone; lists, manifest and block indexes are not in
  // it.
  std::printf("Published %zu files (%s) to %s, %zu in the blacklist\n", summary.files, NiceSize(summary.bytes).c_str(),
              o.out.c_str(), summary.blacklisted);
  // Zero both with --no-block-index and when no file is big enough.
  if (summary.block_indexes > 0)
    std::printf("Block indexes of %zu file%s of 8 MiB or more in %s/%s\n", summary.block_indexes,
                summary.block_indexes > 1 ? "s" : "", o.out.c_str(), std::string(block_index_folder).c_str());
  // At most one branch applies, since check_options() refuses --sign together with --manifest. The
  // casts are there because the type behind uint64_t differs between platforms, while %llu wants
  // unsigned long long.
  if (o.sign)
    std::printf("Signed by key %s: sequence %llu, valid until %s\n", key_id_text(sign.id).c_str(),
                static_cast<unsigned long long>(summary.sequence), utc_time_text(summary.expires).c_str());
  else if (o.manifest)
    std::printf("Manifest written, sequence %llu, valid until %s: sign %s/%s with minisign -Sm\n",
                static_cast<unsigned long long>(summary.sequence), utc_time_text(summary.expires).c_str(),
                o.out.c_str(), manifest_name);
  return 0;
}

int keygen_command(const std::vector<std::string>& args) {
  Parsed p;
  if (Error e = parse(args, {}, {}, p)) return fail(e.text());
  if (p.help) return show(keygen_help);
  if (p.positional.size() != 1) return fail("keygen needs KEYFILE; see \"updater-repo keygen --help\"");
  PublicKey made;
  // Fills in the public half, from which the key id and the configuration line below are printed.
  if (Error e = make_key_files(p.positional[0], made)) return fail(e.text());
  std::printf("Secret key %s, public key %s.pub, key id %s\n", p.positional[0].c_str(), p.positional[0].c_str(),
              key_id_text(made.id).c_str());
  std::printf("public_key|%s\n", public_key_text(made).c_str());
  return 0;
}

int verify_command(const std::vector<std::string>& args) {
  Parsed p;
  if (Error e = parse(args, {"--public-key"}, {}, p)) return fail(e.text());
  if (p.help) return show(verify_help);
  if (p.positional.size() != 1) return fail("verify needs DIR; see \"updater-repo verify --help\"");
  PublicKey key;
  if (p.values.contains("--public-key"))
    if (Error e = load_public_key(p.values["--public-key"], key)) return fail(e.text());
  VerifyReport r;
  // Two kinds of failure are kept apart: an Error returned here ends the command before a finding
  // is printed, while inconsistencies are collected in the report. The key is passed as null when
  // the option is absent, so that an unfilled PublicKey is not taken for the publisher's.
  if (Error e = verify_repository(p.positional[0], r, p.values.contains("--public-key") ? &key : nullptr))
    return fail(e.text());
  for (const std::string& note : r.notes) std::printf("note: %s\n", note.c_str());
  for (const std::string& problem : r.problems) std::printf("problem: %s\n", problem.c_str());
  // The findings above go to standard output, this closing count to standard error.
  if (!r.problems.empty())
    return fail(p.positional[0] + " is not consistent: " + std::to_string(r.problems.size()) + " problem" +
                (r.problems.size() > 1 ? "s" : ""));
  std::printf("%s is consistent: %zu files, %s\n", p.positional[0].c_str(), r.files, NiceSize(r.bytes).c_str());
  return 0;
}

int serve_command(const std::vector<std::string>& args) {
  Parsed p;
  if (Error e = parse(args, {"--port", "--bind"}, {}, p)) return fail(e.text());
  if (p.help) return show(serve_help);
  if (p.positional.size() != 1) return fail("serve needs DIR; see \"updater-repo serve --help\"");
  ServeOptions o;
  o.dir = p.positional[0];
  if (p.values.contains("--bind")) o.bind = p.values["--bind"];
  if (p.values.contains("--port")) {
    const std::string& text = p.values["--port"];
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    // Checked like --expires in build_command(), but 0 is allowed, as it asks for a free port.
    // "-1" is read as a number and fails the range.
    if (text.empty() || *end != '\0' || port < 0 || port > 65535)
      return fail("--port \"" + text + "\" is not a port number from 0 to 65535");
    o.port = static_cast<int>(port);
  }
  if (Error e = serve_repository(o)) return fail(e.text());
  return 0;
}
