#include "core/cpu_limiter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <numeric>
#include <typeinfo>

namespace zel {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr double kDefaultMaxPercent = 80;
constexpr std::chrono::milliseconds kDefaultInterval{333};
constexpr unsigned kDefaultMeasurements = 3;

class SystemCpuSampleSource final : public CpuSampleSourceIF {
 public:
  SystemCpuSampleSource() {
    long hz = ::sysconf(_SC_CLK_TCK);
    nsPerTick_ = hz > 0 ? 1'000'000'000 / hz : 10'000'000;
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus_ = cpus > 0 ? cpus : 1;
    // Decided once: mixing the two machine clocks would make one difference meaningless.
    useProcStat_ = machineFromProcStat().has_value();
  }

  Result<CpuSample> Sample() override {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
      return unexpected(Error::fromErrno("clock_gettime(CLOCK_PROCESS_CPUTIME_ID)", errno));
    CpuSample s;
    s.process = nanoseconds(int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
    if (useProcStat_) {
      auto total = machineFromProcStat();
      if (!total) return unexpected(total.error());
      s.total = *total;
    } else {
      s.total = steady_clock::now().time_since_epoch() * cpus_;
    }
    return s;
  }

 private:
  // Sum of the first eight fields of the "cpu" line (user nice system idle iowait irq softirq
  // steal; the guest times are already inside user and nice).
  Result<nanoseconds> machineFromProcStat() const {
    int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(Error::fromErrno("open /proc/stat", errno));
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    int err = errno;
    ::close(fd);
    if (n <= 0) return unexpected(Error::fromErrno("read /proc/stat", n < 0 ? err : EIO));
    std::string_view line(buf, static_cast<size_t>(n));
    line = line.substr(0, line.find('\n'));
    if (!line.starts_with("cpu ")) return unexpected(Error("unexpected /proc/stat format"));
    line.remove_prefix(4);
    uint64_t ticks = 0;
    for (int field = 0; field < 8; ++field) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty()) break;  // older kernels have fewer fields
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
      if (ec != std::errc()) return unexpected(Error("unexpected /proc/stat format"));
      ticks += v;
      line.remove_prefix(static_cast<size_t>(p - line.data()));
    }
    return nanoseconds(static_cast<int64_t>(ticks) * nsPerTick_);
  }

  int64_t nsPerTick_;
  int64_t cpus_;
  bool useProcStat_;
};

}  // namespace

std::unique_ptr<CpuSampleSourceIF> makeSystemCpuSampleSource() {
  return std::make_unique<SystemCpuSampleSource>();
}

// ---- CpuLimiter ---------------------------------------------------------------------------

CpuLimiter::CpuLimiter(CpuLimiterSettings settings, std::unique_ptr<CpuSampleSourceIF> source)
    : settings_(settings), source_(std::move(source)) {
  if (settings_.maxPercent == 0) settings_.maxPercent = kDefaultMaxPercent;
  if (settings_.interval.count() == 0) settings_.interval = kDefaultInterval;
  if (settings_.measurements == 0) settings_.measurements = kDefaultMeasurements;
  if (!source_) source_ = makeSystemCpuSampleSource();
  ring_.assign(settings_.measurements, 0.0);
}

CpuLimiter::~CpuLimiter() {
  Stop();
}

Result<void> CpuLimiter::Start() {
  if (thread_.joinable()) return unexpected(Error("cpu limiter already started"));
  haveBase_ = false;
  if (auto r = MeasureOnce(); !r) return r;
  thread_ = std::jthread([this](std::stop_token st) { run(std::move(st)); });
  return {};
}

void CpuLimiter::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  setGate(true);
}

void CpuLimiter::run(std::stop_token st) {
  ::pthread_setname_np(::pthread_self(), "cpu_limiter");
  auto next = steady_clock::now() + settings_.interval;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(sleepMu_);
      sleepCv_.wait_until(lk, st, next, [] { return false; });
    }
    if (st.stop_requested()) break;
    (void)MeasureOnce();  // a failure opens the gate; the next interval starts afresh
    next += settings_.interval;
    auto now = steady_clock::now();
    if (next <= now) next = now + settings_.interval;  // fell behind: do not catch up in a burst
  }
}

Result<void> CpuLimiter::MeasureOnce() {
  Result<CpuSample> s = source_->Sample();
  if (!s) {
    haveBase_ = false;
    setGate(true);
    return unexpected(s.error());
  }
  if (!haveBase_) {
    base_ = *s;
    haveBase_ = true;
    return {};
  }
  auto dp = (s->process - base_.process).count();
  auto dt = (s->total - base_.total).count();
  base_ = *s;
  double usage = dt > 0 && dp > 0 ? 100.0 * static_cast<double>(dp) / static_cast<double>(dt) : 0;
  ring_[ringPos_] = usage;
  ringPos_ = (ringPos_ + 1) % ring_.size();
  double avg = std::accumulate(ring_.begin(), ring_.end(), 0.0) / static_cast<double>(ring_.size());
  average_.store(avg, std::memory_order_relaxed);
  setGate(!(avg > settings_.maxPercent));
  return {};
}

void CpuLimiter::setGate(bool open) {
  if (open_.load(std::memory_order_relaxed) == open) return;
  {
    // Under the lock so that a waiter between its check and its sleep cannot miss the change.
    std::lock_guard lk(gateMu_);
    open_.store(open, std::memory_order_release);
  }
  if (open) gateCv_.notify_all();
}

void CpuLimiter::waitSlow() {
  std::unique_lock lk(gateMu_);
  if (open_.load(std::memory_order_relaxed)) return;
  blocked_.fetch_add(1, std::memory_order_release);
  gateCv_.wait(lk, [this] { return open_.load(std::memory_order_relaxed); });
  blocked_.fetch_sub(1, std::memory_order_release);
}

// ---- ThrottleAwareCpuLimiter ----------------------------------------------------------------

ThrottleAwareCpuLimiter::ThrottleAwareCpuLimiter(CpuLimiterSettings settings, Logger logger,
                                                 std::unique_ptr<CpuSampleSourceIF> source,
                                                 SteadyNow now)
    : limiter_(settings, std::move(source)), logger_(std::move(logger)), now_(std::move(now)) {
  if (!now_) now_ = [] { return steady_clock::now(); };
}

namespace {
// This thread's wait-count slot; threads are spread over the slots in turn, each taking
// its slot at its first wait. Constant-initialised, so that reading it takes no guard.
constexpr std::size_t kNoSlot = ~std::size_t{0};
thread_local constinit std::size_t threadSlot = kNoSlot;

std::size_t takeWaitCountSlot(std::size_t slots) noexcept {
  static std::atomic<std::size_t> next{0};
  threadSlot = next.fetch_add(1, std::memory_order_relaxed) % slots;
  return threadSlot;
}

// Counts a call in `waitCount`: whether it is a sampled one (the count's first value, then
// every hundredth: 1, 101, 201, ...).
inline bool countWait(std::atomic<uint64_t>& waitCount) noexcept {
  return waitCount.fetch_add(1, std::memory_order_relaxed) % 100 == 0;
}
}  // namespace

// Wait runs for every datagram: the count, and the gate while it is open, without a call
// or a saved register; a thread's first wait and the sampled calls go apart.
void ThrottleAwareCpuLimiter::Wait(std::string_view label) {
  const std::size_t slot = threadSlot;
  if (slot == kNoSlot) [[unlikely]]
    return firstWait(label);
  std::atomic<uint64_t>& waitCount = waitCounts_[slot].n;
  if (!countWait(waitCount)) [[likely]] {
    limiter_.WaitGate();
    return;
  }
  (void)sampledWait(label, waitCount);
}

void ThrottleAwareCpuLimiter::firstWait(std::string_view label) {
  takeWaitCountSlot(kWaitCountSlots);
  ThrottleAwareCpuLimiter::Wait(label);
}

bool ThrottleAwareCpuLimiter::WaitAndReport(std::string_view label) {
  std::size_t slot = threadSlot;
  if (slot == kNoSlot) slot = takeWaitCountSlot(kWaitCountSlots);
  std::atomic<uint64_t>& waitCount = waitCounts_[slot].n;
  if (!countWait(waitCount)) {
    limiter_.WaitGate();
    return false;
  }
  return sampledWait(label, waitCount);
}

bool ThrottleAwareCpuLimiter::sampledWait(std::string_view label,
                                          std::atomic<uint64_t>& waitCount) {
  auto t0 = now_();
  limiter_.WaitGate();
  nanoseconds waited = now_() - t0;
  waitCount.fetch_add(1, std::memory_order_relaxed);
  if (waited <= std::chrono::milliseconds(1)) return false;
  uint64_t throttles = throttle100thCount_.fetch_add(1, std::memory_order_relaxed) + 1;
  logger_.warn(fmt::format(
      "Excess (1/100 sampling) CPU throttling events occurred, the current event in the {} "
      "context, duration: {}, 1/100 sampled throttles: {}",
      label, internal::durationText(waited), throttles));
  return true;
}

uint64_t ThrottleAwareCpuLimiter::GetWaitCount() const noexcept {
  uint64_t total = 0;
  for (const WaitCountSlot& s : waitCounts_) total += s.n.load(std::memory_order_relaxed);
  return total;
}

void ThrottleAwareCpuLimiter::ResetStats() {
  for (WaitCountSlot& s : waitCounts_) s.n.store(0, std::memory_order_relaxed);
  throttle100thCount_.store(0, std::memory_order_relaxed);
  logger_.debug("Stats reset");
}

bool cpuLimiterWaitReport(std::string_view label) {
  CpuLimiterIF* l = g_publishedCpuLimiter.load(std::memory_order_acquire);
  if (l == nullptr) return false;
  // The class is final, so comparing the dynamic type is enough (and cheaper than a cast).
  if (typeid(*l) == typeid(ThrottleAwareCpuLimiter))
    return static_cast<ThrottleAwareCpuLimiter*>(l)->WaitAndReport(label);
  l->Wait(label);
  return false;
}

// ---- duration text ------------------------------------------------------------------------

namespace internal {

namespace {
// "." and the `prec` decimals of `frac` without trailing zeros; "" when they are all zero.
std::string fraction(uint64_t frac, int prec) {
  if (frac == 0) return "";
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}
}  // namespace

std::string durationText(nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1'000) return fmt::format("{}{}ns", sign, u);
  if (u < 1'000'000) return fmt::format("{}{}{}µs", sign, u / 1'000, fraction(u % 1'000, 3));
  if (u < 1'000'000'000)
    return fmt::format("{}{}{}ms", sign, u / 1'000'000, fraction(u % 1'000'000, 6));
  std::string secs = fraction(u % 1'000'000'000, 9);
  u /= 1'000'000'000;
  std::string out = fmt::format("{}{}s", u % 60, secs);
  u /= 60;
  if (u > 0) {
    out = fmt::format("{}m{}", u % 60, out);
    u /= 60;
    if (u > 0) out = fmt::format("{}h{}", u, out);
  }
  return sign + out;
}

}  // namespace internal

}  // namespace zel
