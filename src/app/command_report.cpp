/*
 * Turns the status an add-on ended with into an outcome, a count and a printed line. Add-ons go
 * through addon_ended, or addon_listed for a listing, and summary then prints the totals these
 * left in the tally, so it must come last. No lock is taken around the tally or the stream, so
 * calls must not overlap. Lines end with std::endl, whose flush lets a reader on a pipe see them
 * at once.
 */
#include "app/command_report.h"

#include <nlohmann/json.hpp>

#include "app/addon_selection.h"

namespace {

using Json = nlohmann::ordered_json;

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Succeeded: return "succeeded";
    case Outcome::Failed: return "failed";
    case Outcome::Skipped: return "skipped";
    case Outcome::Cancelled: return "cancelled";
  }
  return "";
}

const char* kind_name(addon_type genre) {
  switch (genre) {
    case Aircraft: return "aircraft";
    case Scenery: return "scenery";
    case Plugins: return "plugin";
  }
  return "";
}

// A job cancelled before it changed anything puts back the status it found, which in a
// command line's run is the one read from the local configuration: say what happened.
const char* cancelled_before_work(Command command) {
  // List needs no case of its own, as addon_listed prints the status text as it stands.
  switch (command) {
    case Command::Check: return "Check cancelled";
    case Command::Verify: return "Verify cancelled";
    default: return "Update cancelled";
  }
}

// Names and texts come from the add-ons' files, which need not be UTF-8.
std::string json_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// One code can end differently by command: UpdateAvailable after --check is a finished comparison
// and succeeds, but after --update the add-on is still behind and it fails. Codes not named here
// count as failed.
Outcome outcome_of(Command command, StatusCode code) {
  switch (code) {
    case StatusCode::LockedByUser: return Outcome::Skipped;
    case StatusCode::Local:
    case StatusCode::Cancelled: return Outcome::Cancelled;
    case StatusCode::UpToDate:
    case StatusCode::Updated: return Outcome::Succeeded;
    case StatusCode::UpdateAvailable:
    case StatusCode::RepairNeeded:
    case StatusCode::VersionMismatch: return command == Command::Update ? Outcome::Failed : Outcome::Succeeded;
    default: return Outcome::Failed;
  }
}

void Tally::count(Outcome outcome) {
  switch (outcome) {
    case Outcome::Succeeded: ++succeeded; break;
    case Outcome::Failed: ++failed; break;
    case Outcome::Skipped: ++skipped; break;
    case Outcome::Cancelled: ++cancelled; break;
  }
}

// Keeps a reference to the stream, which must outlive the report; the command, the JSON flag and
// the root are its own copies.
CommandReport::CommandReport(std::ostream& out, const CommandLine& line, std::string root)
    : out_(out), command_(line.command), json_(line.json), root_(std::move(root)) {}

void CommandReport::addon_ended(const Addon& a) {
  // One snapshot feeds both the outcome and the text, so the two agree even if the add-on changes
  // meanwhile.
  const AddonView v = a.view();
  const Outcome outcome = outcome_of(command_, v.status.code);
  tally_.count(outcome);
  const std::string text = v.status.code == StatusCode::Local ? cancelled_before_work(command_) : v.status.txt;
  const std::string folder = folder_in_root(root_, v.base_path);
  if (!json_) {
    // An add-on without a name is shown by its folder, so the line still tells which one it is.
    out_ << (v.name.empty() ? folder : v.name) << ": " << text << std::endl;
    return;
  }
  Json j = {{"name", v.name},        {"folder", folder},           {"kind", kind_name(v.genre)},
            {"version", v.version},  {"status", status_name(v.status.code)}, {"text", text},
            {"detail", v.status.err}, {"outcome", outcome_name(outcome)}};
  // An update lists the files that failed; the other commands give what is left to fetch, so 2
  // missing and 3 changed files make files_to_fetch 5.
  if (command_ == Command::Update) {
    const FailedFiles failed = a.failed_files();
    Json files = Json::array();
    for (const FailedFiles::File& f : failed.first) files.push_back({{"path", f.path}, {"reason", f.reason}});
    j["failed_files"] = std::move(files);
    j["failed_files_more"] = failed.more;
  } else {
    j["files_to_fetch"] = v.stats.missing + v.stats.changed;
    j["bytes_to_fetch"] = v.stats.download;
  }
  // The dump has no indent and escapes line breaks inside strings, so an object stays on one line.
  out_ << json_line(j) << std::endl;
}

void CommandReport::addon_listed(const Addon& a) {
  const AddonView v = a.view();
  // A listed add-on counts as succeeded whatever its status, which gives summary its total and
  // keeps all_succeeded true.
  ++tally_.succeeded;
  const std::string folder = folder_in_root(root_, v.base_path);
  if (!json_) {
    out_ << (v.name.empty() ? folder : v.name) << ' ' << v.version << " (" << folder << "): " << v.status.txt
         << std::endl;
    return;
  }
  out_ << json_line({{"name", v.name},
                     {"folder", folder},
                     {"kind", kind_name(v.genre)},
                     {"version", v.version},
                     {"status", status_name(v.status.code)},
                     {"text", v.status.txt},
                     {"detail", v.status.err}})
       << std::endl;
}

void CommandReport::summary() {
  const int total = tally_.total();
  if (json_) {
    // substr(2) drops the two hyphens, so --check becomes check. The command must have an option:
    // for Command::Window the text is empty and substr would throw.
    Json s = {{"command", std::string(command_option(command_)).substr(2)}, {"addons", total}};
    if (command_ != Command::List) {
      s["succeeded"] = tally_.succeeded;
      s["failed"] = tally_.failed;
      s["skipped"] = tally_.skipped;
      s["cancelled"] = tally_.cancelled;
    }
    out_ << json_line({{"summary", s}}) << std::endl;
    return;
  }
  out_ << total << (total == 1 ? " add-on" : " add-ons");
  if (command_ != Command::List) {
    out_ << ": " << tally_.succeeded << " succeeded, " << tally_.failed << " failed";
    // Unlike in JSON, these two are left out when zero: one locked add-on of three can give "3
    // add-ons: 2 succeeded, 0 failed, 1 skipped (locked by you)".
    if (tally_.skipped) out_ << ", " << tally_.skipped << " skipped (locked by you)";
    if (tally_.cancelled) out_ << ", " << tally_.cancelled << " cancelled";
  }
  out_ << std::endl;
}
