#include "core/rand_seq.h"

#include <chrono>
#include <mutex>
#include <random>
#include <string_view>

namespace zel {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct ProcessRand {
  std::mutex mu;
  std::mt19937_64 gen{
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

ProcessRand& processRand() {
  static ProcessRand r;
  return r;
}

}  // namespace

void SeedProcessRand(uint64_t seed) {
  ProcessRand& r = processRand();
  std::lock_guard lk(r.mu);
  r.gen.seed(seed);
}

std::string RandSeq(size_t n) {
  std::string out(n, '\0');
  ProcessRand& r = processRand();
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::lock_guard lk(r.mu);
  for (char& c : out) c = kLetters[pick(r.gen)];
  return out;
}

}  // namespace zel
