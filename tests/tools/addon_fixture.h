#pragma once
// The add-on that the tool tests publish: nested folders, names with spaces and non-ASCII
// letters, an empty file and one of a few MiB.
#include <map>
#include <string>

#include "support/temp_dir.h"

// What each published path holds.
std::map<std::string, std::string> fixture_files();

// Writes the add-on into d/folder, with the developer's own updater files and an empty
// folder that are not published.
void write_fixture(const TempDir& d, const std::string& folder);
