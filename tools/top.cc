#include "tools/top.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tools/top_view.h"

namespace zel::tools {

namespace {

std::atomic<bool> interrupted{false};

void onInterrupt(int) {
  interrupted.store(true);
}

double nowSec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string endpointText(const CtlOptions& o) {
  return o.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", o.host, o.port)
                                               : fmt::format("{}:{}", o.host, o.port);
}

// One sample: a fresh handshake (the agent may have restarted), the totals since start
// and the configuration for the exporters' names.
Result<TopSample> takeSample(const CtlOptions& o) {
  RpcClient c(o.host, o.port, o.timeout);
  if (auto h = c.handshake(); !h) return unexpected(h.error());
  TopSample s;
  auto stats = c.call("zel_proxy_get_stats", {{"ignore_clear", true}});
  if (!stats) return unexpected(stats.error());
  s.atSec = nowSec();
  s.stats = std::move(*stats);
  if (auto conf = c.call("zel_proxy_get_conf")) s.conf = std::move(*conf);
  return s;
}

double uptime(const TopSample& s) {
  auto u = s.stats.find("usage");
  if (u == s.stats.end() || !u->is_object()) return 0;
  auto v = u->find("uptime_sec");
  return v != u->end() && v->is_number() ? v->get<double>() : 0;
}

// The terminal in a state for the view: keys without Enter and without echo, alternate
// screen, hidden cursor; put back on destruction.
class TerminalGuard {
 public:
  explicit TerminalGuard(std::FILE* out) : out_(out) {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    std::fputs("\033[?1049h\033[?25l", out_);
    std::fflush(out_);
  }
  ~TerminalGuard() {
    std::fputs("\033[?25h\033[?1049l", out_);
    std::fflush(out_);
    if (restore_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

 private:
  std::FILE* out_;
  termios saved_{};
  bool restore_ = false;
};

std::size_t terminalWidth(std::FILE* out) {
  winsize ws{};
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 100;
}

// Waits up to `d` for q (true) or Ctrl-C (true); false when the time passed.
bool waitForQuit(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (interrupted.load()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Short slices so that Ctrl-C is seen even where poll is restarted after the signal.
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n > 0 && (p.revents & POLLIN) != 0) {
      char c = 0;
      const ssize_t r = read(STDIN_FILENO, &c, 1);
      if (r == 1 && (c == 'q' || c == 'Q' || c == 3)) return true;
      if (r == 0) {
        // Standard input closed (not a terminal): only Ctrl-C or a signal ends the view.
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(100)));
      }
    }
  }
}

int runOnce(const CtlOptions& o, std::FILE* out, std::FILE* err) {
  auto first = takeSample(o);
  if (!first) {
    std::fprintf(err, "zel-ctl: %s\n", first.error().text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(o.interval);
  auto second = takeSample(o);
  if (!second) {
    std::fprintf(err, "zel-ctl: %s\n", second.error().text().c_str());
    return 1;
  }
  std::optional<TopSample> prev;
  if (uptime(*second) >= uptime(*first)) prev = std::move(*first);
  TopFrameOptions fo{.agent = endpointText(o), .width = 1000};
  std::fputs(renderTopFrame(prev, *second, fo).c_str(), out);
  return 0;
}

}  // namespace

int RunTop(const CtlOptions& o, std::FILE* out, std::FILE* err) {
  if (o.once) return runOnce(o, out, err);

  interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt {
  }, oldTerm{};
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  {
    TerminalGuard term(out);
    std::optional<TopSample> prev;
    const std::string agent = endpointText(o);
    for (;;) {
      auto cur = takeSample(o);
      std::string frame;
      if (!cur) {
        frame = renderUnreachableFrame(agent, cur.error().text());
        prev.reset();  // rates start over with the agent that answers next
      } else {
        // A restart between the samples: the counters began again from zero.
        if (prev && uptime(*cur) < uptime(*prev)) prev.reset();
        TopFrameOptions fo{.agent = agent, .width = terminalWidth(out)};
        frame = renderTopFrame(prev, *cur, fo);
        prev = std::move(*cur);
      }
      std::fputs("\033[H\033[2J", out);
      std::fputs(frame.c_str(), out);
      std::fflush(out);
      if (waitForQuit(o.interval)) break;
    }
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return 0;
}

}  // namespace zel::tools
