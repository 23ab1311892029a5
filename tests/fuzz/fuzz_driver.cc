// A stand-in for libFuzzer's main where libFuzzer cannot be used (g++; clang builds that
// lack C++23 std::expected). It runs a target's LLVMFuzzerTestOneInput over every seed
// file, then over random mutations of the seeds, with the flags a libFuzzer run would
// take, so the same command line works with either:
//
//   <target> [-runs=N] [-max_total_time=S] [-seed=N] [-max_len=N] [-dict=file] [path...]
//
// Paths are files or folders of seed inputs (folders are read, not written). With
// -runs=-1 the mutations go on until -max_total_time. When the process dies under a
// sanitizer, the input that killed it is written to ./crash-<run number> first.
//
// It has no coverage feedback: it finds what random mutation of good seeds finds, and is
// meant for short runs in the test suite. Single-threaded.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

using Bytes = std::string;

// The input being run, written out if a sanitizer kills the process.
const Bytes* g_current = nullptr;
long long g_run = 0;

void writeCrashInput() {
  if (g_current == nullptr) return;
  std::string name = "crash-" + std::to_string(g_run);
  if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz_driver: input written to %s\n", name.c_str());
  }
}

void runOne(const Bytes& input) {
  g_current = &input;
  // A copy in a buffer of its own size, so that reads past the end are caught.
  std::vector<uint8_t> buf(input.begin(), input.end());
  LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
  g_current = nullptr;
  ++g_run;
}

bool readFile(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// libFuzzer dictionary lines: `name="value"` or `"value"`, with \\, \" and \xNN escapes.
std::vector<Bytes> readDict(const std::string& path) {
  std::vector<Bytes> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t q = line.find('"');
    size_t e = line.rfind('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos || e <= q) continue;
    Bytes token;
    for (size_t i = q + 1; i < e; ++i) {
      if (line[i] == '\\' && i + 1 < e) {
        if (line[i + 1] == 'x' && i + 3 < e) {
          token.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 3;
        } else {
          token.push_back(line[++i]);
        }
      } else {
        token.push_back(line[i]);
      }
    }
    out.push_back(token);
  }
  return out;
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len, const std::vector<Bytes>& seeds,
          const std::vector<Bytes>& dict)
      : rng_(seed), max_len_(max_len), seeds_(seeds), dict_(dict) {}

  Bytes next() {
    Bytes b;
    if (!seeds_.empty() && pick(10) != 0) b = seeds_[pick(seeds_.size())];
    size_t steps = 1 + pick(5);
    for (size_t i = 0; i < steps; ++i) mutate(b);
    if (b.size() > max_len_) b.resize(max_len_);
    return b;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  char byte() { return static_cast<char>(rng_()); }

  void mutate(Bytes& b) {
    switch (pick(b.empty() ? 2 : 8)) {
      case 0:  // insert random bytes
        b.insert(pick(b.size() + 1), 1 + pick(8), byte());
        break;
      case 1:  // insert a dictionary token
        if (!dict_.empty()) b.insert(pick(b.size() + 1), dict_[pick(dict_.size())]);
        break;
      case 2:  // flip a bit
        b[pick(b.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 3:  // set a byte
        b[pick(b.size())] = byte();
        break;
      case 4: {  // erase a range
        size_t at = pick(b.size());
        b.erase(at, 1 + pick(std::min<size_t>(16, b.size() - at)));
        break;
      }
      case 5: {  // duplicate a range
        size_t at = pick(b.size());
        Bytes part = b.substr(at, 1 + pick(32));
        b.insert(pick(b.size() + 1), part);
        break;
      }
      case 6:  // splice with another seed
        if (!seeds_.empty()) {
          const Bytes& other = seeds_[pick(seeds_.size())];
          b = b.substr(0, pick(b.size() + 1)) + other.substr(pick(other.size() + 1));
        }
        break;
      default:  // truncate
        b.resize(pick(b.size() + 1));
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
  const std::vector<Bytes>& seeds_;
  const std::vector<Bytes>& dict_;
};

}  // namespace

int main(int argc, char** argv) {
  long long runs = 10000;
  double max_time = 0;
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::vector<Bytes> dict;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> const char* {
      return a.starts_with(flag) ? argv[i] + flag.size() : nullptr;
    };
    if (const char* v = value("-runs=")) {
      runs = std::atoll(v);
    } else if (const char* v = value("-max_total_time=")) {
      max_time = std::atof(v);
    } else if (const char* v = value("-seed=")) {
      seed = std::strtoull(v, nullptr, 10);
    } else if (const char* v = value("-max_len=")) {
      max_len = std::strtoull(v, nullptr, 10);
    } else if (const char* v = value("-dict=")) {
      dict = readDict(v);
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "fuzz_driver: ignoring flag %s\n", argv[i]);
    } else {
      paths.emplace_back(a);
    }
  }
  // Targets allocate and free a few hundred kilobytes per input (zlib state); keep that
  // memory instead of returning it to the system and asking again every run.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(writeCrashInput);

  std::vector<Bytes> seeds;
  for (const auto& p : paths) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      Bytes b;
      if (!readFile(f, b)) {
        std::fprintf(stderr, "fuzz_driver: cannot read %s\n", f.c_str());
        return 1;
      }
      seeds.push_back(std::move(b));
    }
  }

  const auto start = std::chrono::steady_clock::now();
  auto out_of_time = [&] {
    return max_time > 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
               max_time;
  };
  for (const Bytes& s : seeds) runOne(s);
  runOne(Bytes());
  Mutator m(seed, max_len, seeds, dict);
  long long done = 0;
  for (; (runs < 0 || done < runs) && !out_of_time(); ++done) runOne(m.next());
  std::fprintf(stderr, "fuzz_driver: %zu seeds and %lld mutated inputs ran, seed %llu\n",
               seeds.size(), done, static_cast<unsigned long long>(seed));
  return 0;
}
