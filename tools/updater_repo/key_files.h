#pragma once
// The publisher's key files: a secret key encrypted with a password, and its public key.
#include <string>

#include "base/error.h"
#include "trust/minisign.h"

// Makes a new key: `secret_path` (readable by its owner only) and `secret_path` + ".pub".
// Neither may exist yet. The password is asked for (twice on a terminal).
Error make_key_files(const std::string& secret_path, PublicKey& made);
// Reads a secret key file, asking for its password when it has one.
Error load_secret_key(const std::string& path, SecretKey& out);
// A public key given as its one-line text, or as the path of a public key file.
Error load_public_key(const std::string& text_or_path, PublicKey& out);
