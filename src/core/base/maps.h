#pragma once
// The shapes that line-oriented files take in memory: lines, and the "key|value" maps read
// from them (text to text, text to signed 64-bit number).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

using Lines = std::vector<std::string>;
using ConfigMap = std::unordered_map<std::string, std::string>;
using NumberMap = std::unordered_map<std::string, std::int64_t>;
