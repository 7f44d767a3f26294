#pragma once
// Bytes that no cut or shift can pass for one another, the same for the same seed.
#include <cstddef>
#include <string>

std::string random_bytes(std::size_t size, unsigned seed);
