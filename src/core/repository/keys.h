#pragma once
// Where a repository's entry lives on disk, and at which address on the server.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The local path of a whitelist or blacklist key below the add-on folder, or nothing when
// the key must be ignored: it holds a control byte, climbs out of the folder through ".."
// elements, or names the folder itself. Lexical only; never touches the disk.
std::optional<std::string> remote_key_path(const std::string& base_path, const std::string& key);

// The system's limit on a whole path. A longer key can name no file, and cleaning and
// joining it would only cost time: it is refused as it is read.
#ifdef _WIN32
inline constexpr std::size_t max_path_bytes = 32767;
#else
inline constexpr std::size_t max_path_bytes = 4096;
#endif

// Why a list's key names nothing the lists may fetch, replace or delete, or nullptr when it
// may: an empty key, a control byte, a key longer than max_path_bytes, one that leaves the
// add-on folder or names the folder itself, the updater's own files at the top of the
// folder, and names of the form reserved for the updater's own files. Lexical only.
const char* key_refusal(std::string_view key);

// Whether the key's path is the folder's path, "/" and the key, with nothing to check or
// clean (see remote_key_path): true for almost every key of a clean folder. Tested apart,
// the folder once and each key after, so that a caller with many keys can name each file
// relative to the open folder instead of forming its full path.
bool is_plain_folder(std::string_view base_path);
bool is_plain_key(std::string_view key);

// The key as the path of its file's address below the repository's base URL. A key is a
// file's name, not part of a URL: each of its elements is percent-encoded, every byte but
// letters, digits and "-._~" (so "#", "%", "?", "+", spaces and UTF-8 bytes too), and the
// "/" between them kept. "." and ".." elements stay as they are: the server must see the
// key as it is listed.
std::string key_url_path(std::string_view key);
