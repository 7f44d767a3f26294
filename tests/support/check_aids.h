#pragma once
// The files the program keeps in an add-on folder only to check faster, which tests that
// compare an add-on's files with what they expect leave out.
#include <string_view>

// Whether a file at the top of an add-on folder is one of them: the check cache, or a copy
// kept of the repository's configuration or of one of its lists.
bool is_check_aid(std::string_view name);
