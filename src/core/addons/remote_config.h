#pragma once
// What is wrong with a repository's configuration, in words for the add-on's page: the
// program writes its values into the add-on's configuration and the log, so a value that
// could forge a line there is refused, and a required line that was passed over is named.
#include <string>
#include <string_view>

#include "base/maps.h"

// "the value of \"version\" holds a control character" for the first key or value that
// holds one, or "" when none does.
std::string control_character_problem(const ConfigMap& remote);

// Why `key` is not among the configuration's values although `lines` were read, or "" when
// it simply is not there: its line holds more than one "|", or a line longer than the
// limit ended the reading before it (`long_line`).
std::string why_missing(const Lines& lines, std::string_view key, bool long_line);
