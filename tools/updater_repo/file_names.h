#pragma once
// Which file names a repository may hold: every name must travel through the lists and
// be stored by the updater on Linux, macOS and Windows alike.
#include <string>
#include <string_view>

// Why one element of a path cannot be published, or "" when it can.
std::string name_problem(std::string_view element);

// Lower-cases ASCII letters: names equal after this are one file on Windows and macOS.
std::string fold_case(std::string_view s);

// The name quoted for a one-line message, control bytes shown as \xNN.
std::string quote_name(std::string_view name);

// True for the updater's own files at the top of an add-on folder (configuration, beta
// configuration, ignore list, check cache, the three lists, the signed manifest and its
// signature, and the sequence accepted), whatever their case.
bool is_updater_file(std::string_view top_level_name);
