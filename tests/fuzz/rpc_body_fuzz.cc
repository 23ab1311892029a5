// Fuzz target: arbitrary management request bodies, plain and enveloped, served by
// rpccompress::ServeBytesCompress with a repository of a few methods shaped like the real
// ones (a handshake that sets the API handle, gated methods, handlers that fail, return
// nothing, or return values that cannot be encoded).
//
// The first input byte picks how the rest is sent:
//   bits 0-1: 0 plain; 1 in a valid envelope; 2 after the magic and a length, as if it
//             were the zlib stream; 3 in a valid envelope cut in half;
//   bit 2:    the API handle is set before the call (else empty).
// Besides sanitizer faults, the target stops on broken properties: every plain answer
// is one JSON value, and a single answer decodes as a response; an enveloped request is
// answered enveloped, with the length field equal to the plain answer's length and the
// same answer as the plain request; and the request scanner agrees with the JSON library
// on what is JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jsonrpc/json_scan.h"
#include "jsonrpc/method_repository.h"
#include "rpccompress/rpccompress.h"

namespace {

using zel::CThreadCtx;
using zel::jsonrpc::HandlerFunc;
using zel::jsonrpc::HandlerResult;
using zel::jsonrpc::Json;
using zel::jsonrpc::Params;
namespace rpccompress = zel::rpccompress;

constexpr const char* kHandle = "abcdefghij";

std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && u != '\\') {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    }
  }
  return out;
}

[[noreturn]] void broken(const char* what, std::string_view body, std::string_view reply) {
  std::fprintf(stderr, "rpc_body_fuzz: %s\nbody (%zu bytes): %s\nreply: %s\n", what, body.size(),
               printable(body).c_str(), printable(reply).c_str());
  std::abort();
}

struct Fixture {
  zel::jsonrpc::MethodRepository mr;
  zel::jsonrpc::RpcRecorder rec;

  Fixture() {
    auto reg = [&](const char* name, bool noApi, zel::jsonrpc::HandlerFn fn) {
      if (!mr.RegisterMethod(name, HandlerFunc(std::move(fn)), noApi)) std::abort();
    };
    reg("api_sync_v2", true, [this](CThreadCtx*, const Params& p) -> HandlerResult {
      if (mr.GetAPI().empty()) mr.SetAPI(kHandle);
      Json v;
      if (auto e = zel::jsonrpc::Unmarshal(p, v)) return std::unexpected(*e);
      return Json{{"api_h", mr.GetAPI()}};
    });
    reg("ping", false, [](CThreadCtx*, const Params&) -> HandlerResult { return Json{{"ts", 1}}; });
    reg("echo", false, [](CThreadCtx*, const Params& p) -> HandlerResult {
      Json v;
      if (auto e = zel::jsonrpc::Unmarshal(p, v)) return std::unexpected(*e);
      return v;
    });
    reg("none", true,
        [](CThreadCtx*, const Params&) -> HandlerResult { return std::optional<Json>(); });
    reg("fail", true, [](CThreadCtx*, const Params& p) -> HandlerResult {
      return std::unexpected(
          zel::jsonrpc::Error{-32600, p.value_or("no params"), p ? Json(*p) : Json()});
    });
    reg("nan", true, [](CThreadCtx*, const Params&) -> HandlerResult {
      return Json{{"v", std::numeric_limits<double>::infinity()}};
    });
    // Bad envelope headers are reported on standard output; thousands of such lines
    // would bury the fuzzer's own report.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    mr.SetCapture(true);
    mr.SetRpcRecorder(&rec);
  }

  std::string serve(std::string_view body, bool handle) {
    mr.SetAPI(handle ? kHandle : "");
    rec.clear();
    return rpccompress::ServeBytesCompress(mr, body);
  }
};

uint32_t lengthField(std::string_view body) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(body[i])); };
  return b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7);
}

void checkPlainReply(std::string_view body, std::string_view reply) {
  if (reply.empty() || zel::jsonrpc::internal::validateJson(reply)) {
    broken("answer is not JSON", body, reply);
  }
  if (reply.front() != '{' && reply.front() != '[') broken("answer not an object", body, reply);
  if (reply.front() == '{' && !zel::jsonrpc::ParseResponseBytes(reply)) {
    broken("answer does not decode as a response", body, reply);
  }
}

// The scanner and the library must agree, except where the library is stricter than the
// grammar (numbers beyond double) or more lenient (a leading byte-order mark, text after
// a NUL byte).
void checkScannerAgrees(std::string_view body) {
  // The library also takes a NUL byte as the end of the text.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) return;
  bool ours = !zel::jsonrpc::internal::validateJson(body);
  bool lib = nlohmann::json::accept(body);
  if (lib && !ours) broken("scanner rejects what the library accepts", body, "");
  if (ours && !lib) {
    try {
      nlohmann::json parsed = nlohmann::json::parse(body);
      (void)parsed;
    } catch (const nlohmann::json::out_of_range&) {
      return;  // a number out of range: valid JSON text
    } catch (const std::exception&) {
      broken("scanner accepts what the library rejects", body, "");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;  // lives for the whole run
  if (size == 0) {
    checkPlainReply("", f->serve("", false));
    return 0;
  }
  const uint8_t mode = data[0];
  const bool handle = (mode & 4) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  switch (mode & 3) {
    case 0: {
      checkScannerAgrees(body);
      std::string reply = f->serve(body, handle);
      if (rpccompress::IsCompressed(body)) {
        if (!rpccompress::IsCompressed(reply)) broken("enveloped body answered plain", body, reply);
      } else {
        checkPlainReply(body, reply);
      }
      break;
    }
    case 1: {
      std::string reply = f->serve(rpccompress::Compress(body), handle);
      if (!rpccompress::IsCompressed(reply)) broken("envelope answered plain", body, reply);
      std::string inner = rpccompress::Uncompress(reply);
      if (lengthField(reply) != inner.size()) broken("length field differs", body, inner);
      std::string plain = f->serve(body, handle);
      if (!rpccompress::IsCompressed(body) && plain != inner) {
        broken("enveloped answer differs from the plain one", body, inner);
      }
      checkPlainReply(body, inner);
      break;
    }
    case 2: {
      std::string enveloped(reinterpret_cast<const char*>(rpccompress::kMagic.data()), 4);
      enveloped.append("\0\0\0\x10", 4);
      enveloped.append(body);
      std::string reply = f->serve(enveloped, handle);
      if (!rpccompress::IsCompressed(reply)) broken("envelope answered plain", body, reply);
      break;
    }
    default: {
      std::string enveloped = rpccompress::Compress(body);
      enveloped.resize(rpccompress::kHeaderSize +
                       (enveloped.size() - rpccompress::kHeaderSize) / 2);
      std::string reply = f->serve(enveloped, handle);
      if (!rpccompress::IsCompressed(reply)) broken("envelope answered plain", body, reply);
      break;
    }
  }
  return 0;
}
