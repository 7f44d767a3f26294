#pragma once
// The signed runs' side of the benchmark fixture: the publisher's key, the same on every
// run, and the signed manifest of an add-on of the main repository.
#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "fixture_plan.h"
#include "trust/minisign.h"

// The key made from a fixed seed, so there is no key file to keep or password to give.
void fixture_signing_key(SecretKey& out);

// Writes the manifest of the add-on served from `dir` and its signature by `key`, as
// `updater-repo build --sign` does, with an empty blacklist beside the lists. The files'
// strong hashes are taken once: later runs read them back from the manifest written
// before, while it names the planned files with their sizes. The configuration (which
// carries the served address) and the lists are hashed and signed afresh every run.
Error sign_fixture_addon(const std::filesystem::path& dir, const PlannedAddon& a, const SecretKey& key,
                         std::int64_t now);
