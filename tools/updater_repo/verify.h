#pragma once
// Checking a published repository against the files it lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "trust/minisign.h"

struct VerifyReport {
  std::vector<std::string> problems;  // each one breaks or misleads the updater
  std::vector<std::string> notes;     // worth knowing, harmless
  std::size_t files = 0;
  std::int64_t bytes = 0;
};

// Fails only when `dir` is not a folder; everything else found lands in the report. A signed
// repository's manifest is held to the files, and its signature to `key` when given.
Error verify_repository(const std::string& dir, VerifyReport& report, const PublicKey* key = nullptr);
