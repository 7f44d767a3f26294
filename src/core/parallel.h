#pragma once
// Spreading one task's independent items over a few threads.
#include <cstddef>
#include <functional>

// How many threads one task may use for work that mostly waits on the disk or the
// memory bus (reading and checksumming files): the cores, but no more than four, so that
// the few jobs running at once stay a handful of readers together.
unsigned file_reading_width();

// Calls fn(i) for every i below n, on up to `width` threads, the caller's among them; each
// thread takes the next index in turn. Once a call returns false no further index is
// started. Returns when every started call has returned, so fn may use the caller's
// locals; every index below the highest one started has then been run.
void for_each_index(std::size_t n, unsigned width, const std::function<bool(std::size_t)>& fn);
