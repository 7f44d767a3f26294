#include "command_line.h"

#include <cstdio>
#include <map>
#include <set>

#include "build.h"
#include "base/checksum.h"
#include "serve.h"
#include "verify.h"

namespace {

const char* const overview_help = R"(updater-repo: publish an add-on as a repository for QuillMarten Updater.

  updater-repo build SRC OUT --name NAME --version VERSION [options]
  updater-repo verify DIR
  updater-repo serve DIR [--port N] [--bind ADDR]

"updater-repo help COMMAND" or "updater-repo COMMAND --help" explains one command.
)";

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
  --help              this text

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

const char* const verify_help = R"(updater-repo verify DIR

Checks that the repository folder DIR is consistent: the configuration has name,
module, version and locked (and with zone "custom" an http:// or https:// module);
every whitelisted file is present with the listed CRC-32; the sizes list names the
same files with their sizes; no file is both whitelisted and blacklisted; every line
is one the updater reads. Prints each problem on its own line and exits with 0 only
when there is none.
)";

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

int fail(const std::string& text) {
  std::fprintf(stderr, "updater-repo: %s\n", text.c_str());
  return 1;
}

struct Parsed {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool help = false;
};

// "--opt VALUE", "--opt=VALUE" and flags; "--" ends the options.
Error parse(const std::vector<std::string>& args, const std::set<std::string>& value_options,
            const std::set<std::string>& flag_options, Parsed& p) {
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || !a.starts_with("-") || a == "-") {
      p.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      p.help = true;
      continue;
    }
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (flag_options.contains(name) && eq == std::string::npos) {
      p.flags.insert(name);
    } else if (value_options.contains(name)) {
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error(name + " needs a value");
      }
      if (!p.values.emplace(name, value).second) return Error(name + " given twice");
    } else {
      return Error("unknown option \"" + a + "\"");
    }
  }
  return {};
}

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
  return show(overview_help);
}

int build_command(const std::vector<std::string>& args) {
  Parsed p;
  if (Error e = parse(args, {"--name", "--version", "--zone", "--module", "--previous"}, {"--locked"}, p))
    return fail(e.text());
  if (p.help) return show(build_help);
  if (p.positional.size() != 2) return fail("build needs SRC and OUT; see \"updater-repo build --help\"");
  for (const char* required : {"--name", "--version"})
    if (!p.values.contains(required)) return fail(std::string("build needs ") + required);
  BuildOptions o;
  o.src = p.positional[0];
  o.out = p.positional[1];
  o.name = p.values["--name"];
  o.version = p.values["--version"];
  if (p.values.contains("--zone")) o.zone = p.values["--zone"];
  o.module = p.values["--module"];
  o.previous = p.values["--previous"];
  o.locked = p.flags.contains("--locked");

  BuildSummary summary;
  const Error e = build_repository(o, summary, [](std::size_t done, std::size_t total) {
    std::printf("Copied %zu of %zu files\n", done, total);
    std::fflush(stdout);
  });
  if (e) return fail(e.text());
  std::printf("Published %zu files (%s) to %s, %zu in the blacklist\n", summary.files, NiceSize(summary.bytes).c_str(),
              o.out.c_str(), summary.blacklisted);
  return 0;
}

int verify_command(const std::vector<std::string>& args) {
  Parsed p;
  if (Error e = parse(args, {}, {}, p)) return fail(e.text());
  if (p.help) return show(verify_help);
  if (p.positional.size() != 1) return fail("verify needs DIR; see \"updater-repo verify --help\"");
  VerifyReport r;
  if (Error e = verify_repository(p.positional[0], r)) return fail(e.text());
  for (const std::string& note : r.notes) std::printf("note: %s\n", note.c_str());
  for (const std::string& problem : r.problems) std::printf("problem: %s\n", problem.c_str());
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
    if (text.empty() || *end != '\0' || port < 0 || port > 65535)
      return fail("--port \"" + text + "\" is not a port number from 0 to 65535");
    o.port = static_cast<int>(port);
  }
  if (Error e = serve_repository(o)) return fail(e.text());
  return 0;
}
