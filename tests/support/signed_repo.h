#pragma once
// Signing a test repository as `updater-repo build --sign` does, with keys made in memory.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "trust/minisign.h"

// A publisher's key: the secret half and the text an add-on's configuration pins.
struct TestKey {
  std::shared_ptr<SecretKey> secret = std::make_shared<SecretKey>();
  PublicKey pub;
  std::string text;  // "RW..."
};
TestKey make_test_key();

std::int64_t unix_now();

struct SignOptions {
  std::uint64_t sequence = 1;
  std::int64_t expires = unix_now() + 30 * 86400;
  // The key the publisher moves away from, vouching for the signing one.
  const TestKey* vouching = nullptr;
};

// Writes the manifest of the published repository in `folder` (its lists as they are,
// each listed file's hash) and its signature by `key`.
void sign_repo(const std::string& folder, const TestKey& key, const SignOptions& o = {});
