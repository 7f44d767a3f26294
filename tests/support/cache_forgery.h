#pragma once
// A check cache that vouches for a file whatever it holds, so that a test sees whether a
// check believed the cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

// Writes the check cache of the add-on in `folder` with one entry, which vouches for the
// file `key` as holding `crc`. `between`, when given, runs after the cache is begun and
// before the file's stamp is taken.
::testing::AssertionResult vouch_for(const std::string& folder, const std::string& key, std::uint32_t crc,
                                     const std::function<void()>& between = {});
