#pragma once
// What the command line prints: one line per add-on as its work ends, then a summary,
// as text or as one JSON object a line.
#include <cstdint>
#include <ostream>
#include <string>

#include "addons/addon.h"
#include "app/command_line.h"

// How an add-on's work ended, for the summary and the exit status.
enum class Outcome { Succeeded, Failed, Skipped, Cancelled };

// A check or verify succeeds when it could compare the add-on with its repository,
// whatever it found there; an update when every file arrived. Add-ons locked by their
// user are skipped.
Outcome outcome_of(Command command, StatusCode code);

struct Tally {
  int succeeded = 0, failed = 0, skipped = 0, cancelled = 0;
  int total() const { return succeeded + failed + skipped + cancelled; }
  void count(Outcome outcome);
};

class CommandReport {
 public:
  CommandReport(std::ostream& out, const CommandLine& line, std::string root);

  // The add-on's line, with the status it ended with, counted for the summary.
  void addon_ended(const Addon& a);
  // The add-on's line for --list.
  void addon_listed(const Addon& a);
  void summary();
  // Whether every add-on succeeded (or was skipped by its user's choice).
  bool all_succeeded() const { return tally_.failed == 0 && tally_.cancelled == 0; }

 private:
  std::ostream& out_;
  const Command command_;
  const bool json_;
  const std::string root_;
  Tally tally_;
};
