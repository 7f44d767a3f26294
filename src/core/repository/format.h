#pragma once
// The repository's format, shared by the updater and updater-repo: the files a repository
// publishes beside the add-on's own files, and the lines of its lists.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/maps.h"

// An add-on's own configuration, and the repository's copy of it with the version offered.
inline constexpr const char* local_config_name = "quillmarten_updater.cfg";
// The user's files beside it, never published.
inline constexpr const char* beta_config_name = "quillmarten_updater_beta.cfg";
inline constexpr const char* ignore_file_name = "quillmarten_updater_ignore.txt";
// What the last check or update proved of the add-on's files, so that the next check reads
// only what changed since.
inline constexpr const char* check_cache_name = ".quillmarten_updater_cache";
// The highest sequence number of a signed manifest accepted so far, per repository address.
inline constexpr const char* accepted_sequence_name = ".quillmarten_updater_sequence";
// What the repository served last of its configuration and its three lists, each kept
// with its address and validators, so that the next check asks the server whether it
// changed rather than fetching it again (net/kept_copy.h).
inline constexpr const char* kept_config_name = ".quillmarten_updater_remote_config";
inline constexpr const char* kept_whitelist_name = ".quillmarten_updater_remote_whitelist";
inline constexpr const char* kept_sizeslist_name = ".quillmarten_updater_remote_sizeslist";
inline constexpr const char* kept_blacklist_name = ".quillmarten_updater_remote_blacklist";
// The lists: "key|CRC-32 in decimal", "key|size in bytes", and one key per line to delete.
inline constexpr const char* whitelist_name = "quillmarten_updater_whitelist.txt";
inline constexpr const char* sizeslist_name = "quillmarten_updater_sizeslist.txt";
inline constexpr const char* blacklist_name = "quillmarten_updater_blacklist.txt";
// A signed repository's manifest of what it publishes, and its signature.
inline constexpr const char* manifest_name = "quillmarten_updater_manifest.txt";
inline constexpr const char* manifest_signature_name = "quillmarten_updater_manifest.txt.minisig";

// A whitelist value in 0..max_crc is the file's CRC-32; a negative one only asks for the
// file to be there.
inline constexpr std::int64_t max_crc = 4294967295;

// True for the updater's own files at the top of an add-on folder (configuration, beta
// configuration, ignore list, check cache, the sequence accepted, the copies kept of what
// the repository served, the three lists and the manifest with its signature), whatever
// their case: the lists never replace nor delete them, and a repository never publishes
// them.
bool is_updater_file(std::string_view top_level_name);

// "key|value"
std::string list_line(std::string_view key, std::int64_t value);
// The lines as a list file's bytes: each ended by a line feed.
std::string list_text(const Lines& lines);
