#pragma once
// Where a repository's entry lives on disk.
#include <optional>
#include <string>

// The local path of a whitelist or blacklist key below the add-on folder, or nothing when
// the key must be ignored: it holds a control byte, climbs out of the folder through ".."
// elements, or names the folder itself. Lexical only; never touches the disk.
std::optional<std::string> remote_key_path(const std::string& base_path, const std::string& key);
