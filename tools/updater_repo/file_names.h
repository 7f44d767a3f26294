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
