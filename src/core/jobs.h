#pragma once
// Starting refresh, check and update jobs for one add-on or a list of them.
#include "core/discovery.h"

// Runs a refresh job for every add-on of the list, one after another, on the calling thread.
void refresh_all(const AddonList& list);
// Starts a check (update) job for every add-on whose updates are enabled; returns at once.
// Jobs are counted in before this returns, and run with bounded parallelism.
void check_all(const AddonList& list);
void update_all(const AddonList& list);
void refresh_one(const AddonPtr& a);
void check_one(const AddonPtr& a);
void update_one(const AddonPtr& a);

// Blocks until every job started so far has finished (for tests and orderly shutdown).
void wait_for_jobs();

// One pass of the monitor: sums the files still to download over the updating add-ons of
// list_filtered and reports it. CheckRemaining repeats it every 200 ms, forever.
long long remaining_downloads();
[[noreturn]] void CheckRemaining();
