#include "tools/sink.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tools/cli.h"

namespace zel::tools {
namespace {

using nlohmann::json;

std::string jq(std::string_view s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// 14 digits YYYYMMDDhhmmss with fields in range.
bool validStamp(std::string_view s) {
  if (s.size() != 14 || !allDigits(s)) return false;
  const int mon = num(s.substr(4, 2)), day = num(s.substr(6, 2)), h = num(s.substr(8, 2)),
            m = num(s.substr(10, 2)), sec = num(s.substr(12, 2));
  return mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && h < 24 && m < 60 && sec < 61;
}

std::string hexOf(std::span<const uint8_t> b) {
  static const char* kHex = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 15];
  }
  return s;
}

std::string base64Of(std::span<const uint8_t> b) {
  std::string s(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), b.data(),
                                static_cast<int>(b.size()));
  s.resize(static_cast<std::size_t>(n));
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

std::string authKind(const httplib::Request& req) {
  if (!req.has_header("Authorization")) return "none";
  const std::string v = req.get_header_value("Authorization");
  if (v.rfind("Bearer ", 0) == 0) return "bearer";
  if (v.rfind("Basic ", 0) == 0) return "basic";
  return "other";
}

const json* at(const json& j, std::initializer_list<const char*> path) {
  const json* p = &j;
  for (const char* k : path) {
    if (!p->is_object()) return nullptr;
    auto it = p->find(k);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

std::string counterText(const json& doc, std::initializer_list<const char*> path) {
  const json* v = at(doc, path);
  return v != nullptr && v->is_number() ? v->dump() : "-";
}

// Tenant and device id from ".../zel/public/data/<tenant>/0/<device>/post_file".
bool splitDataPath(std::string_view path, std::string& tenant, std::string& device) {
  constexpr std::string_view kMid = "/zel/public/data/", kEnd = "/post_file";
  const auto at = path.rfind(kMid);
  if (at == std::string_view::npos || !endsWith(path, kEnd)) return false;
  std::string_view rest = path.substr(at + kMid.size());
  if (rest.size() < kEnd.size()) return false;
  rest.remove_suffix(kEnd.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view t = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash);
  if (tail.substr(0, 3) != "/0/" || tail.substr(3).find('/') != std::string_view::npos) {
    return false;
  }
  tenant = std::string(t);
  device = std::string(tail.substr(3));
  return true;
}

}  // namespace

Result<BatchFileName> parseBatchFileName(std::string_view name) {
  auto bad = [&](std::string_view why) {
    return unexpected(fmt::format("file name {}: {}", jq(name), why));
  };
  std::string_view s = name;
  constexpr std::string_view kPrefix = "fnf_agg_";
  if (s.substr(0, kPrefix.size()) != kPrefix) return bad("does not start with \"fnf_agg_\"");
  s.remove_prefix(kPrefix.size());
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return bad("no '.' after the sequence number");
  const auto seq = s.substr(0, dot);
  if (!allDigits(seq) || seq.size() > 5 || std::stoul(std::string(seq)) > 65535) {
    return bad("sequence number is not a decimal number of 0 to 65535");
  }
  s.remove_prefix(dot + 1);
  BatchFileName out;
  out.seq = static_cast<uint32_t>(std::stoul(std::string(seq)));
  if (s.size() < 29 || s[14] != '-') return bad("want <14 digits>-<14 digits> after the '.'");
  out.created = std::string(s.substr(0, 14));
  out.sent = std::string(s.substr(15, 14));
  if (!validStamp(out.created) || !validStamp(out.sent)) {
    return bad("time stamps are not YYYYMMDDhhmmss");
  }
  s.remove_prefix(29);
  if (s == ".ipfix") return out;
  if (s == ".ipfix.gz") {
    out.gz = true;
    return out;
  }
  return bad("does not end in \".ipfix\" or \".ipfix.gz\"");
}

Result<ReceivedBatch> ValidateDataPost(const DataPostHeaders& h, std::span<const uint8_t> body,
                                       const ValidateOptions& options) {
  auto want = [](const char* name, const std::optional<std::string>& got,
                 std::string_view value) -> Result<void> {
    if (!got) return unexpected(fmt::format("missing header {}", name));
    if (*got != value) {
      return unexpected(fmt::format("header {} is {}, want {}", name, jq(*got), jq(value)));
    }
    return {};
  };
  if (auto r = want("X-Exporter-Type", h.exporterType, "zel-proxy"); !r) {
    return unexpected(r.error());
  }
  if (auto r = want("X-Exporter-Version", h.exporterVersion, "2"); !r) {
    return unexpected(r.error());
  }
  ReceivedBatch out;
  if (h.contentEncoding && !h.contentEncoding->empty()) {
    if (*h.contentEncoding != "zstd") {
      return unexpected(fmt::format("header Content-Encoding is {}, want \"zstd\" or none",
                                    jq(*h.contentEncoding)));
    }
    out.compressed = true;
  }
  if (!h.exporterFilename) return unexpected("missing header X-Exporter-Filename");
  auto file = parseBatchFileName(*h.exporterFilename);
  if (!file) return unexpected("header X-Exporter-Filename: " + file.error().text());
  if (file->gz != out.compressed) {
    return unexpected(fmt::format("file name {} {} \".gz\" but the body is {}compressed",
                                  jq(*h.exporterFilename), file->gz ? "ends in" : "lacks",
                                  out.compressed ? "" : "not "));
  }
  out.file = std::move(*file);
  out.fileName = *h.exporterFilename;

  auto decoded = zel::proxy::DecodeRequestBody(body, out.compressed);
  if (!decoded) return unexpected("body: " + decoded.error().text());
  out.body = std::move(*decoded);
  if (out.body.batch.numMessages == 0) return unexpected("body: the batch holds no datagram");

  for (const auto& [uuid, text] : out.body.metadata.exporters) {
    const json e = json::parse(text, nullptr, false);
    out.exporters[uuid] = ExporterInfo{e.value("name", ""), e.value("ip", "")};
  }
  std::set<std::string_view> seen;
  for (const auto& chunk : out.body.batch.chunks) {
    for (const auto& m : chunk.messages) {
      out.datagramBytes += m.datagram.size();
      if (seen.insert(m.uuid).second && !options.allowUnknownUuid &&
          out.exporters.find(m.uuid) == out.exporters.end()) {
        return unexpected(fmt::format(
            "body: message at content offset {}: uuid {} is not described by the metadata",
            m.offset, jq(m.uuid)));
      }
    }
  }
  out.exportersInBatch = seen.size();
  out.bodyBytes = body.size();
  const std::size_t packed = body.size() - out.body.metadata.blockSize;
  out.compressionRatio =
      packed == 0 ? 1.0
                  : static_cast<double>(out.body.content.size()) / static_cast<double>(packed);
  return out;
}

Result<std::set<Endpoint>> parseEndpoints(std::string_view list) {
  std::set<Endpoint> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item == "data") {
      out.insert(Endpoint::Data);
    } else if (item == "config") {
      out.insert(Endpoint::Config);
    } else if (item == "stats") {
      out.insert(Endpoint::Stats);
    } else if (item == "all") {
      out.insert({Endpoint::Data, Endpoint::Config, Endpoint::Stats});
    } else {
      return unexpected(
          fmt::format("unknown endpoint \"{}\" (want data, config, stats or all)", item));
    }
  }
  if (out.empty()) return unexpected("no endpoint given");
  return out;
}

Result<FaultRule> parseFaultRule(std::string_view spec) {
  auto colon = spec.find(':');
  if (colon == std::string_view::npos) {
    return unexpected(fmt::format("fault \"{}\": want ENDPOINTS:STATUS[xCOUNT]", spec));
  }
  FaultRule rule;
  auto on = parseEndpoints(spec.substr(0, colon));
  if (!on) return unexpected(fmt::format("fault \"{}\": {}", spec, on.error().text()));
  rule.on = std::move(*on);
  std::string_view what = spec.substr(colon + 1);
  std::string_view count;
  if (auto x = what.rfind('x'); x != std::string_view::npos) {
    count = what.substr(x + 1);
    what = what.substr(0, x);
  }
  if (!count.empty()) {
    auto c = parseUnsigned(count, 1u << 30, "count");
    if (!c) return unexpected(fmt::format("fault \"{}\": {}", spec, c.error().text()));
    rule.count = static_cast<int64_t>(*c);
  }
  if (!what.empty() && what.front() == '+') {
    what.remove_prefix(1);
    if (endsWith(what, "ms")) what.remove_suffix(2);
    auto d = parseUnsigned(what, 3600000, "delay");
    if (!d) return unexpected(fmt::format("fault \"{}\": {}", spec, d.error().text()));
    rule.delayMs = static_cast<int64_t>(*d);
    return rule;
  }
  auto st = parseUnsigned(what, 599, "status");
  if (!st || *st < 100) return unexpected(fmt::format("fault \"{}\": bad status", spec));
  rule.status = static_cast<int>(*st);
  return rule;
}

Result<SinkOptions> parseSinkArgs(int argc, const char* const* argv, bool* helpAsked) {
  SinkOptions o;
  o.pcapDst4 = *parseIpPort("127.0.0.1:2055", true);
  o.pcapDst6 = *parseIpPort("[::1]:2055", true);
  o.pcapSrcPort = 9995;
  int failStatus = 0, delayMs = 0;
  int64_t failCount = -1, delayCount = -1;
  std::set<Endpoint> failOn{Endpoint::Data}, delayOn{Endpoint::Data};

  ArgParser p("zel-sink");
  auto str = [](std::string& dst) {
    return [&dst](std::string_view v) -> Result<void> {
      dst = std::string(v);
      return {};
    };
  };
  auto uns = [](auto& dst, uint64_t max, const char* what) {
    return [&dst, max, what](std::string_view v) -> Result<void> {
      auto r = parseUnsigned(v, max, what);
      if (!r) return unexpected(r.error());
      dst = static_cast<std::remove_reference_t<decltype(dst)>>(*r);
      return {};
    };
  };
  auto endpoints = [](std::set<Endpoint>& dst) {
    return [&dst](std::string_view v) -> Result<void> {
      auto r = parseEndpoints(v);
      if (!r) return unexpected(r.error());
      dst = std::move(*r);
      return {};
    };
  };
  p.option("host", "ADDR", "address to listen on (default 127.0.0.1)", str(o.host));
  p.option("port", "N", "port to listen on, 0 for any (default 8080)", uns(o.port, 65535, "port"));
  p.option("threads", "N", "HTTP worker threads (default 64)", uns(o.threads, 4096, "threads"));
  p.option("jsonl", "FILE", "write one JSON line per accepted datagram", str(o.jsonlPath));
  p.flag("jsonl-base64", "payloads in base64 instead of hex", [&] { o.jsonlBase64 = true; });
  p.option("pcap", "FILE", "write accepted datagrams to a pcap file", str(o.pcapPath));
  p.option("pcap-linktype", "raw|ether", "pcap link type (default raw)",
           [&](std::string_view v) -> Result<void> {
             if (v == "raw") {
               o.pcapLinkType = PcapLinkType::RawIp;
             } else if (v == "ether" || v == "ethernet") {
               o.pcapLinkType = PcapLinkType::Ethernet;
             } else {
               return unexpected("want raw or ether");
             }
             return {};
           });
  auto dst = [](IpPort& d, uint8_t len) {
    return [&d, len](std::string_view v) -> Result<void> {
      auto r = parseIpPort(v, true);
      if (!r) return unexpected(r.error());
      if (r->len != len) return unexpected("wrong address family");
      d = *r;
      return {};
    };
  };
  p.option("pcap-dst", "IP:PORT", "collector written as destination (default 127.0.0.1:2055)",
           dst(o.pcapDst4, 4));
  p.option("pcap-dst6", "[IP6]:PORT", "the same for IPv6 exporters (default [::1]:2055)",
           dst(o.pcapDst6, 16));
  p.option("pcap-src-port", "N", "UDP source port written (default 9995)",
           uns(o.pcapSrcPort, 65535, "port"));
  p.flag("allow-unknown-uuid", "accept messages whose uuid the metadata lacks",
         [&] { o.validate.allowUnknownUuid = true; });
  p.option("token", "TENANT=JWT", "require \"Bearer JWT\" on data posts of TENANT (repeatable)",
           [&](std::string_view v) -> Result<void> {
             auto eq = v.find('=');
             if (eq == std::string_view::npos || eq == 0) return unexpected("want TENANT=JWT");
             o.tokens[std::string(v.substr(0, eq))] = std::string(v.substr(eq + 1));
             return {};
           });
  p.option("config", "FILE", "configuration JSON served to the agent (re-read on change)",
           str(o.configPath));
  p.option("config-path", "PATH", "URL path of configuration requests (repeatable)",
           [&](std::string_view v) -> Result<void> {
             o.configPaths.emplace_back(v);
             return {};
           });
  p.option("stats-path", "PATH", "URL path of statistics posts (repeatable)",
           [&](std::string_view v) -> Result<void> {
             o.statsPaths.emplace_back(v);
             return {};
           });
  p.option("stats-jsonl", "FILE", "append every statistics document as one line",
           str(o.statsJsonlPath));
  p.flag("verbose", "print whole statistics documents", [&] { o.verbose = true; });
  p.option("fail-status", "CODE", "answer CODE instead of handling the request",
           uns(failStatus, 599, "status"));
  p.option("fail-count", "N", "only for the first N matching requests (default all)",
           uns(failCount, 1u << 30, "count"));
  p.option("fail-on", "LIST", "data,config,stats or all (default data)", endpoints(failOn));
  p.option("delay-ms", "MS", "wait MS before answering", uns(delayMs, 3600000, "delay"));
  p.option("delay-count", "N", "only for the first N matching requests (default all)",
           uns(delayCount, 1u << 30, "count"));
  p.option("delay-on", "LIST", "data,config,stats or all (default data)", endpoints(delayOn));
  p.option("fault", "SPEC", "fault rule, e.g. data:503x2, config:410, stats:+2000msx1 (repeatable)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseFaultRule(v);
             if (!r) return unexpected(r.error());
             o.faults.push_back(*r);
             return {};
           });
  p.option("max-body", "BYTES", "largest request body accepted (default 256 MiB)",
           uns(o.maxBodyBytes, uint64_t{1} << 34, "size"));
  if (auto r = p.parse(argc, argv); !r) return unexpected(r.error());
  *helpAsked = p.helpAsked();
  if (failStatus != 0) {
    if (failStatus < 100) return unexpected("option -fail-status: bad status");
    o.faults.push_back({failOn, failStatus, 0, failCount});
  }
  if (delayMs != 0) o.faults.push_back({delayOn, 0, delayMs, delayCount});
  return o;
}

// ---------------------------------------------------------------------------------------

struct SinkServer::Impl {
  SinkOptions opt;
  std::FILE* out;
  httplib::Server svr;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  SinkSummary sum;
  std::set<std::string, std::less<>> seenFiles;
  PcapWriter pcap;
  std::FILE* jsonl = nullptr;
  std::FILE* statsJsonl = nullptr;
  std::optional<std::string> lastConfig;
  json lastStats;
  std::vector<FaultRule> faults;

  Impl(SinkOptions o, std::FILE* f) : opt(std::move(o)), out(f), faults(opt.faults) {}

  ~Impl() {
    if (jsonl != nullptr) std::fclose(jsonl);
    if (statsJsonl != nullptr) std::fclose(statsJsonl);
  }

  // Caller holds mu.
  void print(const std::string& line) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }

  void printLocked(const std::string& line) {
    std::lock_guard lk(mu);
    print(line);
  }

  // Applies the delay and status rules for `e`; returns the status to answer, or 0.
  int applyFaults(Endpoint e) {
    int64_t delay = 0;
    int status = 0;
    {
      std::lock_guard lk(mu);
      bool delayTaken = false, statusTaken = false;
      for (auto& r : faults) {
        if (r.count == 0 || !r.on.contains(e)) continue;
        if (r.delayMs > 0 && !delayTaken) {
          delay = r.delayMs;
          delayTaken = true;
          if (r.count > 0) --r.count;
        } else if (r.status > 0 && !statusTaken) {
          status = r.status;
          statusTaken = true;
          if (r.count > 0) --r.count;
        }
      }
      if (status != 0) ++sum.faultsInjected;
    }
    if (delay > 0) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(delay), [&] { return stopping; });
    }
    return status;
  }

  bool isConfigPath(const std::string& path) const {
    if (opt.configPaths.empty()) return endsWith(path, "/zel/public/api/etc/configuration");
    return std::find(opt.configPaths.begin(), opt.configPaths.end(), path) != opt.configPaths.end();
  }
  bool isStatsPath(const std::string& path) const {
    if (opt.statsPaths.empty()) return endsWith(path, "/zel/public/api/etc/statistics");
    return std::find(opt.statsPaths.begin(), opt.statsPaths.end(), path) != opt.statsPaths.end();
  }

  void onGet(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/_sink/summary") {
      res.set_content(summaryJson().dump(), "application/json");
      return;
    }
    if (isConfigPath(req.path)) return onConfig(req, res);
    res.status = 404;
    res.set_content("no such path\n", "text/plain");
  }

  void onPost(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    if (req.path == "/_sink/faults") return onSetFaults(body, res);
    if (isStatsPath(req.path)) return onStats(req, body, res);
    return onData(req, body, res);
  }

  void onSetFaults(const std::string& body, httplib::Response& res) {
    std::vector<FaultRule> rules;
    std::istringstream in(body);
    std::string spec;
    while (in >> spec) {
      auto r = parseFaultRule(spec);
      if (!r) {
        res.status = 400;
        res.set_content(r.error().text() + "\n", "text/plain");
        return;
      }
      rules.push_back(*r);
    }
    std::lock_guard lk(mu);
    faults = std::move(rules);
    print(fmt::format("faults set rules={}", faults.size()));
  }

  void onData(const httplib::Request& req, const std::string& reqBody, httplib::Response& res) {
    const auto now = std::chrono::system_clock::now();
    std::string tenant = "-", deviceId = "-";
    if (!splitDataPath(req.path, tenant, deviceId)) tenant = deviceId = "-";
    const std::string fileName = req.get_header_value("X-Exporter-Filename");
    if (int st = applyFaults(Endpoint::Data); st != 0) {
      res.status = st;
      res.set_content("injected fault\n", "text/plain");
      printLocked(fmt::format("fault endpoint=data status={} tenant={} file={}", st, tenant,
                              fileName.empty() ? "-" : fileName));
      return;
    }
    auto reject = [&](int status, const std::string& reason) {
      res.status = status;
      res.set_content(reason + "\n", "text/plain");
      std::lock_guard lk(mu);
      ++sum.batchesRejected;
      sum.lastReject = reason;
      print(fmt::format("reject tenant={} file={} status={} bytes={} reason={}", tenant,
                        fileName.empty() ? "-" : fileName, status, reqBody.size(), jq(reason)));
    };
    if (auto t = opt.tokens.find(tenant); t != opt.tokens.end()) {
      if (req.get_header_value("Authorization") != "Bearer " + t->second) {
        return reject(401, fmt::format("missing or wrong bearer token for tenant {}", tenant));
      }
    }
    DataPostHeaders h{header(req, "Content-Encoding"), header(req, "X-Exporter-Filename"),
                      header(req, "X-Exporter-Type"), header(req, "X-Exporter-Version")};
    const auto* body = reinterpret_cast<const uint8_t*>(reqBody.data());
    auto batch = ValidateDataPost(h, {body, reqBody.size()}, opt.validate);
    if (!batch) return reject(400, batch.error().text());

    std::lock_guard lk(mu);
    const bool dup = !seenFiles.insert(tenant + "/" + batch->fileName).second;
    if (dup) ++sum.duplicateFiles;
    ++sum.batchesOk;
    sum.datagrams += batch->body.batch.numMessages;
    sum.datagramBytes += batch->datagramBytes;
    record(*batch, tenant, deviceId, now);
    print(fmt::format(
        "batch tenant={} device={} file={} exporters={} datagrams={} bytes={} body={} ratio={:.2f} "
        "chunks={} auth={}{}",
        tenant, deviceId, batch->fileName, batch->exportersInBatch, batch->body.batch.numMessages,
        batch->datagramBytes, batch->bodyBytes, batch->compressionRatio,
        batch->body.batch.chunks.size(), authKind(req), dup ? " duplicate" : ""));
  }

  // Caller holds mu.
  void record(const ReceivedBatch& b, const std::string& tenant, const std::string& deviceId,
              std::chrono::system_clock::time_point now) {
    if (!pcap.isOpen() && jsonl == nullptr) return;
    for (const auto& chunk : b.body.batch.chunks) {
      for (const auto& msg : chunk.messages) {
        auto e = b.exporters.find(msg.uuid);
        const ExporterInfo* info = e == b.exporters.end() ? nullptr : &e->second;
        if (pcap.isOpen()) {
          IpPort src;
          if (info != nullptr) {
            if (auto ip = parseIp(info->ip)) src = *ip;
          }
          if (src.len == 0) src.len = 4;  // unknown exporter: 0.0.0.0
          src.port = opt.pcapSrcPort;
          if (!pcap.writeUdp(src, src.len == 4 ? opt.pcapDst4 : opt.pcapDst6, msg.datagram, now)) {
            ++sum.pcapSkipped;
          }
        }
        if (jsonl != nullptr) {
          json line = json::object();
          line["tenant"] = tenant;
          line["device_id"] = deviceId;
          line["file"] = b.fileName;
          line["uuid"] = msg.uuid;
          line["exporter_name"] = info != nullptr ? json(info->name) : json(nullptr);
          line["exporter_ip"] = info != nullptr ? json(info->ip) : json(nullptr);
          line["len"] = msg.datagram.size();
          if (opt.jsonlBase64) {
            line["payload_b64"] = base64Of(msg.datagram);
          } else {
            line["payload_hex"] = hexOf(msg.datagram);
          }
          const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
          std::fputs(text.c_str(), jsonl);
          std::fputc('\n', jsonl);
        }
      }
    }
    pcap.flush();
    if (jsonl != nullptr) std::fflush(jsonl);
  }

  void onConfig(const httplib::Request& req, httplib::Response& res) {
    const std::string agent =
        req.has_header("x_agent_id") ? req.get_header_value("x_agent_id") : std::string("-");
    const std::string tenants = req.has_param("tenants") ? req.get_param_value("tenants") : "-";
    const std::string queryAgent = req.has_param("agentId") ? req.get_param_value("agentId") : "-";
    {
      std::lock_guard lk(mu);
      ++sum.configRequests;
    }
    if (int st = applyFaults(Endpoint::Config); st != 0) {
      res.status = st;
      printLocked(fmt::format("config agent={} query_agent={} tenants={} auth={} status={} fault",
                              agent, queryAgent, tenants, authKind(req), st));
      return;
    }
    if (opt.configPath.empty()) {
      res.status = 404;
      res.set_content("no configuration file given (--config)\n", "text/plain");
      printLocked(fmt::format("config agent={} status=404 reason=\"no --config file\"", agent));
      return;
    }
    // Read on every request: a small file, and no change can be missed, whatever the
    // resolution of modification times.
    std::ifstream in(opt.configPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      res.status = 500;
      res.set_content("cannot read the configuration file\n", "text/plain");
      printLocked(fmt::format("config agent={} status=500 reason={}", agent,
                              jq("cannot read " + opt.configPath)));
      return;
    }
    std::string content = ss.str();
    std::lock_guard lk(mu);
    if (!lastConfig || *lastConfig != content) {
      ++sum.configVersion;
      const bool valid = json::accept(content);
      print(fmt::format("config loaded file={} version={} bytes={} json={}", opt.configPath,
                        sum.configVersion, content.size(), valid ? "ok" : "invalid"));
      lastConfig = content;
    }
    print(fmt::format("config agent={} query_agent={} tenants={} auth={} status=200 version={}",
                      agent, queryAgent, tenants, authKind(req), sum.configVersion));
    res.set_content(content, "application/json");
  }

  void onStats(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    const std::string agent =
        req.has_header("x_agent_id") ? req.get_header_value("x_agent_id") : std::string("-");
    if (int st = applyFaults(Endpoint::Stats); st != 0) {
      res.status = st;
      printLocked(fmt::format("stats agent={} status={} fault", agent, st));
      return;
    }
    auto reject = [&](const std::string& reason) {
      res.status = 400;
      res.set_content(reason + "\n", "text/plain");
      std::lock_guard lk(mu);
      ++sum.statsRejected;
      sum.lastReject = reason;
      print(fmt::format("stats agent={} status=400 reason={}", agent, jq(reason)));
    };
    const std::string ct = req.get_header_value("Content-Type");
    if (ct.rfind("application/json", 0) != 0) {
      return reject(fmt::format("header Content-Type is {}, want \"application/json\"", jq(ct)));
    }
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return reject("body is not JSON");
    if (!doc.is_object()) return reject("body is not a JSON object");
    const json* ts = at(doc, {"timestamp"});
    const json* stats = at(doc, {"stats"});
    const json* exps = at(doc, {"exporters"});
    const json* events = at(doc, {"events"});
    if (ts == nullptr || !ts->is_string()) return reject("\"timestamp\" is not a string");
    if (stats == nullptr || !stats->is_object()) return reject("\"stats\" is not an object");
    if (exps == nullptr || !exps->is_object()) return reject("\"exporters\" is not an object");
    if (events == nullptr || !(events->is_array() || events->is_null())) {
      return reject("\"events\" is neither an array nor null");
    }
    const json* expMap = at(*exps, {"exporters"});
    std::lock_guard lk(mu);
    ++sum.statsPosts;
    print(fmt::format(
        "stats agent={} timestamp={} udp_rx_pkts={} http_tx_posts={} http_tx_status_2xx={} "
        "exporters={} events={} bytes={}",
        agent, jq(ts->get<std::string>()),
        counterText(*stats, {"udp_proxy", "netflow", "proxy", "udp_rx_pkts"}),
        counterText(*stats, {"udp_proxy", "netflow", "proxy", "http_tx_posts"}),
        counterText(*stats, {"udp_proxy", "netflow", "proxy", "http_tx_status_2xx"}),
        expMap != nullptr && expMap->is_object() ? expMap->size() : 0,
        events->is_array() ? events->size() : 0, body.size()));
    if (opt.verbose) print(doc.dump());
    if (statsJsonl != nullptr) {
      std::fputs(doc.dump().c_str(), statsJsonl);
      std::fputc('\n', statsJsonl);
      std::fflush(statsJsonl);
    }
    lastStats = std::move(doc);
  }

  json summaryJson() const {
    std::lock_guard lk(mu);
    json j = json::object();
    j["batches_ok"] = sum.batchesOk;
    j["batches_rejected"] = sum.batchesRejected;
    j["datagrams"] = sum.datagrams;
    j["datagram_bytes"] = sum.datagramBytes;
    j["duplicate_files"] = sum.duplicateFiles;
    j["config_requests"] = sum.configRequests;
    j["config_version"] = sum.configVersion;
    j["stats_posts"] = sum.statsPosts;
    j["stats_rejected"] = sum.statsRejected;
    j["faults_injected"] = sum.faultsInjected;
    j["pcap_skipped"] = sum.pcapSkipped;
    j["last_reject"] = sum.lastReject;
    j["last_stats"] = lastStats;
    return j;
  }
};

SinkServer::SinkServer(SinkOptions options, std::FILE* out)
    : impl_(std::make_unique<Impl>(std::move(options), out)) {}

SinkServer::~SinkServer() = default;

Result<int> SinkServer::bind() {
  Impl& s = *impl_;
  if (!s.opt.pcapPath.empty()) {
    if (auto r = s.pcap.open(s.opt.pcapPath, s.opt.pcapLinkType); !r) return unexpected(r.error());
  }
  if (!s.opt.jsonlPath.empty()) {
    s.jsonl = std::fopen(s.opt.jsonlPath.c_str(), "w");
    if (s.jsonl == nullptr) return unexpected(Error::fromErrno("open " + s.opt.jsonlPath, errno));
  }
  if (!s.opt.statsJsonlPath.empty()) {
    s.statsJsonl = std::fopen(s.opt.statsJsonlPath.c_str(), "a");
    if (s.statsJsonl == nullptr) {
      return unexpected(Error::fromErrno("open " + s.opt.statsJsonlPath, errno));
    }
  }
  const int threads = s.opt.threads;
  s.svr.new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<std::size_t>(threads));
  };
  s.svr.set_payload_max_length(s.opt.maxBodyBytes);
  s.svr.set_keep_alive_max_count(100000);
  s.svr.set_keep_alive_timeout(120);
  s.svr.set_read_timeout(30, 0);
  s.svr.Get(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.onGet(req, res); });
  // A content-reader handler gets the raw body whatever its Content-Type (a plain
  // handler would parse form-encoded bodies and refuse those over 8 KiB, and an HTTP
  // client may well label a batch that way by default).
  s.svr.Post(".*", [&s](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    std::string body;
    reader([&body](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    s.onPost(req, body, res);
  });
  int port = s.opt.port;
  if (port == 0) {
    port = s.svr.bind_to_any_port(s.opt.host);
    if (port < 0) port = 0;
  } else if (!s.svr.bind_to_port(s.opt.host, port)) {
    port = 0;
  }
  if (port == 0) {
    return unexpected(fmt::format("cannot listen on {}:{}", s.opt.host, s.opt.port));
  }
  return port;
}

void SinkServer::run() {
  impl_->svr.listen_after_bind();
}

void SinkServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->svr.stop();
}

SinkSummary SinkServer::summary() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sum;
}

std::string SinkServer::summaryLine() const {
  const SinkSummary s = summary();
  return fmt::format(
      "summary batches_ok={} batches_rejected={} datagrams={} bytes={} duplicates={} "
      "config_requests={} stats_posts={} faults_injected={}",
      s.batchesOk, s.batchesRejected, s.datagrams, s.datagramBytes, s.duplicateFiles,
      s.configRequests, s.statsPosts, s.faultsInjected);
}

}  // namespace zel::tools
