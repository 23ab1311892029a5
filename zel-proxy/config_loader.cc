/*
 * Builds one ConfigParams record in layers: defaults, the main file, the debug overlay, the agent
 * JSON file, the agent text file and then validation, so a later source overrides an earlier one.
 * loadConfiguration fixes that order and stops at the first fatal error, passing it on as a
 * Result, while notices about skipped agent files or a bad overlay only go to the output stream.
 * The record can also be printed, as a template of defaults or as a start-up header with its
 * tokens masked.
 */
#include "zel-proxy/config_loader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zel-proxy/version.h"

namespace zel::app {

namespace {

// The system's error text as the rest of the agent writes it: lower-case first letter.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // A second capital marks an acronym, which keeps its case; "Is a directory" becomes "is a
  // directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reads a whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path) {
  // Opening a directory for reading succeeds on Linux, so that mistake only shows at the first
  // read and is reported as "read ...".
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(Error(fmt::format("open {}: {}", path, errnoText(errno)), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return unexpected(Error(fmt::format("read {}: {}", path, errnoText(err)), err));
    }
    // Zero bytes means end of file, so an empty file yields an empty string, not an error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Only ENOENT counts as missing. Other stat failures, such as a forbidden parent directory, return
// false, so the read that follows reports them instead of the file being skipped.
bool doesNotExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The agent file's target keys are written only through these references; a pass that
// discards one side points it at a scratch record.
struct QXPass {
  TargetURLConfigBase* control;
  TargetURLConfigBase* data;
};

}  // namespace

std::string addDebugSuffix(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  std::string_view ext;
  // A dot before the last slash belongs to a directory: in "cfg.d/config" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    ext = path.substr(dot);
  std::string out(path.substr(0, path.size() - ext.size()));
  out += "-debug";
  out += ext;
  return out;
}

std::string base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes: "42:tok" has 6 bytes, giving 4 * (8 /
  // 3) = 8. The encoder also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Result<void> readQXConfigurationFile(const std::string& path, ConfigParams& cfg,
                                     std::ostream& out) {
  if (path.empty()) {
    out << "QX config file not specified\n";
    return {};
  }
  // A missing agent file is no error: device_id and agent_token stay as the earlier layers set
  // them.
  if (doesNotExist(path)) {
    out << fmt::format("QX config file {} does not exist\n", path);
    return {};
  }
  auto content = readWholeFile(path);
  if (!content) {
    return unexpected(
        fmt::format("Error reading config file {} err: {}", path, content.error().text()));
  }
  auto doc = json::parse(*content);
  if (!doc) {
    return unexpected(
        fmt::format("Error parsing QX config file {} err: {}", path, doc.error().text()));
  }
  // The same file is decoded once per destination pair, so that each target keeps its own
  // values for the keys the file leaves out.
  TargetURLConfigBase scratch;
  // Control goes to control_cfg and plexo, data to the UDP and HTTP netflow targets. Two control
  // and two data targets need three passes here, with the unused side going to scratch.
  const QXPass passes[] = {
      {&cfg.control_cfg.target_url, &cfg.udp_proxy.netflow.target_url},
      {&scratch, &cfg.http_proxy.netflow.target_url},
      {&cfg.http_proxy.plexo.target_url, &scratch},
  };
  QXConfig qx;
  for (const QXPass& p : passes) {
    // Each pass starts from its own targets' present values, because decoding replaces only the
    // keys found in the document. Results are copied back only after the decode succeeds.
    qx = QXConfig{};
    qx.control.target_url = *p.control;
    qx.data.target_url = *p.data;
    if (auto r = json::decodeValue(*doc, qx); !r) {
      return unexpected(
          fmt::format("Error parsing QX config file {} err: {}", path, r.error().text()));
    }
    *p.control = qx.control.target_url;
    *p.data = qx.data.target_url;
    // Keeps values discarded by one pass from seeding the next.
    scratch = TargetURLConfigBase{};
  }
  // Every pass decodes the same id and token, so the last record serves. Both settings are
  // replaced even if the file lacks the keys: "{}" gives device_id "0".
  cfg.device_id = std::to_string(qx.agent_id);
  cfg.control_cfg.agent_token = base64Encode(cfg.device_id + ":" + qx.agent_token);
  return {};
}

Result<void> readQXTextConfigurationFile(const std::string& path, ConfigParams& cfg,
                                         std::ostream& out) {
  if (path.empty()) {
    out << "QX text config file not specified\n";
    return {};
  }
  if (doesNotExist(path)) {
    out << fmt::format("QX text config file {} does not exist\n", path);
    return {};
  }
  auto content = readWholeFile(path);
  if (!content) {
    return unexpected(
        fmt::format("Error reading config file {} err: {}", path, content.error().text()));
  }
  // Needs logger.file_name in its final form, since the log path is put in front of it; hence this
  // file comes after the JSON sources.
  ApplyQXTextConfig(*content, cfg);
  return {};
}

Result<void> validateConfiguration(const ConfigParams& cfg) {
  if (auto r = cfg.Validate(); !r) {
    return unexpected(fmt::format("Config validation failed: {}", r.error().text()));
  }
  return {};
}

Result<ConfigParams> loadConfiguration(const Args& args, std::ostream& out) {
  ConfigParams cfg;
  cfg.SetDefault();

  auto main = readWholeFile(args.configFile);
  // Unlike the agent file errors, this text leaves out the reason.
  if (!main) return unexpected(fmt::format("Error reading config file {}", args.configFile));
  if (auto r = json::decode(*main, cfg); !r) {
    return unexpected(fmt::format("Error parsing config file {}", args.configFile));
  }

  // The overlay is optional: unreadable means absent. A syntax error leaves the record as
  // it is; a value of the wrong type skips that key only.
  const std::string debugPath = addDebugSuffix(args.configFile);
  if (auto overlay = readWholeFile(debugPath)) {
    if (auto r = json::decode(*overlay, cfg); !r) {
      out << "Error parsing debug config file " << debugPath << "\n";
    }
  }

  if (auto r = readQXConfigurationFile(args.qxConfigFile, cfg, out); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = readQXTextConfigurationFile(args.qxTextConfigFile, cfg, out); !r) {
    return std::unexpected(r.error());
  }
  // Runs last so that it judges the merged record, whichever source a value came from.
  if (auto r = validateConfiguration(cfg); !r) return std::unexpected(r.error());
  return cfg;
}

Result<void> DumpDefaultConfig(std::ostream& out) {
  ConfigParams cfg;
  cfg.SetDefault();
  out << "---- Config File ----\n" << json::encode(cfg, 3, ' ') << "\n";

  QXConfig qx;
  qx.control.target_url.SetDefault();
  qx.data.target_url.SetDefault();
  out << "\n---- QX Agent Config File ----\n" << json::encode(qx, 3, ' ') << "\n";
  return {};
}

void printHeader(const ConfigParams& cfg, std::ostream& out) {
  out << "Running udp-proxy\n\nBuild information\n-----------------\n";
  PrintVersion(out);
  out << "\nConfiguration Parameters\n----------------------\n";
  // Masking works on a JSON copy and must come before the dump; cfg itself keeps its tokens.
  json::Value doc = json::toJson(cfg);
  RedactTokens(doc);
  out << json::dump(doc, 1, '\t') << "\n";
}

}  // namespace zel::app
