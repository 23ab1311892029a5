// The process-wide pseudo-random source and random letter sequences (the API handle of the
// management interface is made with RandSeq(10)). Not for secrets.
//
// Threads: any; the generator is guarded by a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel {

// Seeds the process-wide generator; start-up calls it once with the wall-clock time in
// nanoseconds. Without it the generator is seeded from the clock on first use.
void SeedProcessRand(uint64_t seed);

// n letters, each drawn uniformly from a-z and A-Z.
std::string RandSeq(size_t n);

}  // namespace zel
