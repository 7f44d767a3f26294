/*
 * Creates, stores and loads key pairs, passing each failure up as an Error. make_key_files checks
 * both paths, obtains a password, generates the key, turns it into text and writes the secret file
 * before the public one. The loaders give read_file a 64 KiB limit and leave the parsing to
 * read_secret_key and parse_public_key.
 */
#include "key_files.h"

#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "file_names.h"
#include "password.h"

namespace fs = std::filesystem;

namespace {

// Larger than any key file: a wrong path is not read whole.
constexpr std::uint64_t max_key_file_bytes = 64 * 1024;

// Creates a new file, readable and writable by its owner only, holding `bytes`.
Error write_private_file(const std::string& path, const std::string& bytes) {
  // Mode "wb" empties a file that exists, so the caller has to rule that out first, as
  // make_key_files does.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Error("cannot create " + quote_name(path));
  std::error_code ec;
  // Before a byte of the key is in it.
  fs::permissions(fs_path(path), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  const bool written = !ec && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose writes out what stdio still buffers, so a full disk may show only here.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    fs::remove(fs_path(path), ec);
    return Error("cannot write " + quote_name(path));
  }
  return {};
}

Error ask_new_password(std::string& password) {
  if (Error e = read_password("Password for the new key: ", password)) return e;
  if (password.empty()) return Error("the key needs a password: an empty one protects nothing");
  // Piped input is read once, so a script supplies the password as a single line.
  if (input_is_terminal()) {
    std::string again;
    if (Error e = read_password("The same password again: ", again)) return e;
    if (again != password) return Error("the two passwords differ");
  }
  return {};
}

}  // namespace

Error make_key_files(const std::string& secret_path, PublicKey& made) {
  const std::string public_path = secret_path + ".pub";
  // Both names are tested before the password prompt: for "k" these are "k" and "k.pub", and
  // either one stops the run with nothing written.
  for (const std::string& p : {secret_path, public_path})
    if (path_exists(p)) return Error(quote_name(p) + " exists already; a key is never overwritten");
  std::string password;
  if (Error e = ask_new_password(password)) return e;
  SecretKey key;
  generate_key(key);
  std::string secret_text;
  if (Error e = secret_key_file(key, password, secret_text)) return e;
  if (Error e = write_private_file(secret_path, secret_text)) return e;
  made = key.public_key();
  if (Error e = replace_file(public_path, public_key_file(made)))
    return Error("cannot write " + quote_name(public_path) + ": " + e.text());
  return {};
}

Error load_secret_key(const std::string& path, SecretKey& out) {
  std::string text;
  if (Error e = read_file(path, max_key_file_bytes, text)) return Error("cannot read the secret key: " + e.text());
  std::string password;
  // For a key without a password the string stays empty and is passed on as it is.
  if (secret_key_needs_password(text))
    if (Error e = read_password("Password for " + path + ": ", password)) return e;
  if (Error e = read_secret_key(text, password, out)) return Error(quote_name(path) + ": " + e.text());
  return {};
}

Error load_public_key(const std::string& text_or_path, PublicKey& out) {
  // An Error tests false on success, so this returns once the argument itself parses as a key;
  // otherwise it is tried as a path.
  if (!parse_public_key(text_or_path, out)) return {};
  std::string text;
  if (Error e = read_file(text_or_path, max_key_file_bytes, text))
    return Error(quote_name(text_or_path) + " is neither a public key nor a file holding one");
  if (Error e = parse_public_key(text, out)) return Error(quote_name(text_or_path) + ": " + e.text());
  return {};
}
