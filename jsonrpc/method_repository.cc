/*
 * Turns request bytes into response bytes: ServeBytes parses the body, runs its requests in order
 * through InvokeMethod and encodes the collected responses together. Ids and params travel as JSON
 * text, not as parsed values, so numbers keep the spelling the client used. A failed call becomes
 * the error of its own response, while a body that does not parse or a response that cannot be
 * encoded replaces the whole answer with one error. ParseResponseBytes reads the opposite
 * direction. The method table has no lock, so registration must be over before other threads serve
 * requests; the API handle has its own mutex.
 */
#include "jsonrpc/method_repository.h"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "jsonrpc/json_scan.h"

namespace zel::jsonrpc {
namespace {

using internal::JsonKind;

constexpr std::string_view kMsgInvalidRequest = "Invalid Request";
constexpr std::string_view kMsgMethodNotFound = "Method not found";
constexpr std::string_view kMsgInvalidParams = "Invalid params";
constexpr std::string_view kMsgNotValidApi = "Method with not a valid API ";
constexpr std::string_view kMsgInternalError = "Internal error";

Error makeError(int code, std::string_view message) {
  return Error{code, std::string(message), std::nullopt};
}

// Lets a plain callable stand in the method table, which holds Handler pointers.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  HandlerResult ServeJSONRPC(CThreadCtx* ctx, const Params& params) override {
    return fn_(ctx, params);
  }

 private:
  HandlerFn fn_;
};

// Decodes the request object (or null) at `pos` of validated `body` into `out`.
// Returns the fault's description when the value has not the request's shape.
std::optional<std::string> decodeRequest(std::string_view body, size_t pos, Request& out) {
  JsonKind kind = internal::kindAt(body, pos);
  if (kind == JsonKind::Null) return std::nullopt;  // decodes as an empty request
  if (kind != JsonKind::Object) {
    return fmt::format("cannot decode {} into a request object", internal::kindName(kind));
  }
  // forEachMember learns from the callback only whether to go on, so the callback leaves its
  // description here before it returns false.
  std::optional<std::string> fault;
  internal::forEachMember(body, pos, [&](const std::string& key, std::string_view value) {
    JsonKind vk = internal::kindAt(value, 0);
    auto stringField = [&](std::string_view name, std::string& field) {
      if (vk == JsonKind::Null) return true;  // null keeps the field as it is
      if (vk != JsonKind::String) {
        fault = fmt::format("cannot decode {} into the \"{}\" field of a request (a string)",
                            internal::kindName(vk), name);
        return false;
      }
      field = internal::decodeString(value);
      return true;
    };
    // A repeated member overwrites the earlier one, and letter case does not tell them apart:
    // {"id":1,"ID":2} ends with id 2. Members with other names are passed over.
    if (internal::keyMatches(key, "jsonrpc")) return stringField("jsonrpc", out.version);
    if (internal::keyMatches(key, "method")) return stringField("method", out.method);
    if (internal::keyMatches(key, "params")) {
      if (vk == JsonKind::Null) {
        out.params.reset();
      } else {
        // Any JSON kind is accepted and its text kept unparsed; judging the params is left to the
        // handler.
        out.params.emplace(value);
      }
    } else if (internal::keyMatches(key, "id")) {
      if (vk == JsonKind::Null) {
        out.id.reset();
      } else {
        // Kept as JSON text because appendResponse writes it back verbatim: 1.0 stays 1.0 and a
        // string keeps its quotes and escapes.
        out.id = internal::compactJson(value);
      }
    }
    return true;
  });
  return fault;
}

// Reads "api_h" from the params of a gated call; nothing when the params are absent or
// are not an object whose "api_h" is a string (or null, or missing: the empty handle).
std::optional<std::string> decodeApiHandle(const Params& params) {
  // The walkers below need validated text, and params is a plain string that could hold anything.
  // Text that fails counts as having no handle.
  if (!params || internal::validateJson(*params)) return std::nullopt;
  std::string_view text = *params;
  size_t pos = internal::skipWs(text, 0);
  JsonKind kind = internal::kindAt(text, pos);
  if (kind == JsonKind::Null) return std::string();
  if (kind != JsonKind::Object) return std::nullopt;
  std::optional<std::string> handle = std::string();
  internal::forEachMember(text, pos, [&](const std::string& key, std::string_view value) {
    if (!internal::keyMatches(key, "api_h")) return true;
    JsonKind vk = internal::kindAt(value, 0);
    if (vk == JsonKind::Null) return true;
    if (vk != JsonKind::String) {
      handle.reset();
      return false;
    }
    *handle = internal::decodeString(value);
    return true;
  });
  return handle;
}

// nlohmann writes NaN and infinities as null; an encoder must refuse them instead.
bool allFinite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

void appendJson(std::string& out, const Json& value) {
  // Throws instead of returning a status, so the append functions need no checks between their
  // steps. GetResponseBytes and errorOnlyResponse catch it and drop the half-written text.
  if (!allFinite(value)) throw std::domain_error("unsupported value: a non-finite number");
  // No indentation, non-ASCII characters written as they are, and strict handling, which throws on
  // a string that is not valid UTF-8.
  out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

void appendError(std::string& out, const Error& e) {
  out += "{\"code\":";
  out += std::to_string(e.code);
  out += ",\"message\":";
  appendJson(out, Json(e.message));
  if (e.data) {
    out += ",\"data\":";
    appendJson(out, *e.data);
  }
  out += '}';
}

// Absent members are left out, not written as null; a response without an id therefore has no "id"
// at all.
void appendResponse(std::string& out, const Response& r) {
  out += "{\"jsonrpc\":";
  appendJson(out, Json(r.version));
  if (r.result) {
    out += ",\"result\":";
    appendJson(out, *r.result);
  }
  if (r.error) {
    out += ",\"error\":";
    appendError(out, *r.error);
  }
  if (r.id) {
    out += ",\"id\":";
    // The id is already JSON text. Passing it through appendJson as a string would quote it a
    // second time and turn 7 into "7".
    out += *r.id;
  }
  out += '}';
}

// The answer to a body that does not parse or whose responses cannot be encoded.
std::string errorOnlyResponse(const Error& e) {
  Response r{"2.0", std::nullopt, e, std::nullopt};
  std::string out;
  try {
    appendResponse(out, r);
  } catch (const std::exception&) {
    // The message came from the decoder and is plain text; keep the answer valid JSON.
    out.clear();
    r.error->message = "Parse error";
    appendResponse(out, r);
  }
  return out;
}

}  // namespace

std::string Error::text() const {
  std::string data_text = "<nil>";
  // String data is shown without quotes, other kinds as JSON: "x" gives data: x and absent data
  // gives data: <nil>.
  if (data) data_text = data->is_string() ? data->get<std::string>() : data->dump();
  return fmt::format("jsonrpc: code: {}, message: {}, data: {}", code, message, data_text);
}

std::shared_ptr<Handler> HandlerFunc(HandlerFn fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

std::expected<ParsedRequests, Error> ParseRequestBytes(std::string_view body) {
  // Only a body of zero bytes is an invalid request; a body of a single space reaches the
  // validator and becomes a parse error.
  if (body.empty()) return std::unexpected(makeError(kInvalidRequest, kMsgInvalidRequest));
  auto parseError = [](std::string_view what) {
    return std::unexpected(makeError(kParseError, fmt::format("Parse error: {}", what)));
  };
  if (auto fault = internal::validateJson(body)) return parseError(*fault);

  ParsedRequests out;
  size_t pos = internal::skipWs(body, 0);
  // Only a '[' as the very first byte makes a batch; a body that starts with white space
  // is one request object.
  if (body.front() == '[') {
    out.batch = true;
    pos = internal::skipWs(body, 1);
    // Indexing without a bounds check relies on the validator having seen the closing ']'. An
    // empty array skips the loop and yields a batch with no requests.
    while (body[pos] != ']') {
      // The reference points into the vector and is good only until the next emplace_back, so it
      // must not be kept across iterations.
      Request& req = out.requests.emplace_back();
      // One element of the wrong shape fails the whole batch before any method has run: [1] gives
      // "cannot decode number into a request object".
      if (auto fault = decodeRequest(body, pos, req)) return parseError(*fault);
      pos = internal::skipWs(body, internal::skipValue(body, pos));
      if (body[pos] == ',') pos = internal::skipWs(body, pos + 1);
    }
    return out;
  }
  Request& req = out.requests.emplace_back();
  // An array after leading white space also ends up here and is refused as "cannot decode array
  // into a request object".
  if (auto fault = decodeRequest(body, pos, req)) return parseError(*fault);
  return out;
}

namespace {

// A JSON value from validated text; numbers beyond double fail.
Result<Json> parseValue(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    // The exception stops here, so the callers can treat a value that cannot be represented, such
    // as 1e400, like any other fault.
    return zel::unexpected(e.what());
  }
}

Result<Error> decodeError(std::string_view text) {
  if (internal::kindAt(text, 0) != JsonKind::Object) {
    return zel::unexpected("the \"error\" of a response must be an object");
  }
  Error e;
  std::optional<zel::Error> fault;
  internal::forEachMember(text, 0, [&](const std::string& key, std::string_view value) {
    JsonKind vk = internal::kindAt(value, 0);
    // A null code or message leaves the field as it was, while a null data clears what an earlier
    // member set.
    if (vk == JsonKind::Null) {
      if (internal::keyMatches(key, "data")) e.data.reset();
      return true;
    }
    if (internal::keyMatches(key, "code")) {
      auto code = parseValue(value);
      if (!code || !code->is_number_integer() || code->get<int64_t>() < INT32_MIN ||
          code->get<int64_t>() > INT32_MAX) {
        fault = zel::Error("the \"code\" of a response error must be an integer");
        return false;
      }
      e.code = code->get<int>();
    } else if (internal::keyMatches(key, "message")) {
      if (vk != JsonKind::String) {
        fault = zel::Error("the \"message\" of a response error must be a string");
        return false;
      }
      e.message = internal::decodeString(value);
    } else if (internal::keyMatches(key, "data")) {
      auto data = parseValue(value);
      if (!data) {
        fault = data.error();
        return false;
      }
      e.data = std::move(*data);
    }
    return true;
  });
  if (fault) return std::unexpected(std::move(*fault));
  return e;
}

}  // namespace

Result<Response> ParseResponseBytes(std::string_view body) {
  if (auto fault = internal::validateJson(body)) return zel::unexpected(std::move(*fault));
  size_t pos = internal::skipWs(body, 0);
  if (internal::kindAt(body, pos) != JsonKind::Object) {
    return zel::unexpected(fmt::format("cannot decode {} into a response object",
                                       internal::kindName(internal::kindAt(body, pos))));
  }
  Response r;
  std::optional<zel::Error> fault;
  internal::forEachMember(body, pos, [&](const std::string& key, std::string_view value) {
    JsonKind vk = internal::kindAt(value, 0);
    if (internal::keyMatches(key, "jsonrpc")) {
      if (vk == JsonKind::String) {
        r.version = internal::decodeString(value);
      } else if (vk != JsonKind::Null) {
        fault = zel::Error("the \"jsonrpc\" of a response must be a string");
      }
    } else if (internal::keyMatches(key, "result")) {
      // A null result is stored like a missing one, so a caller cannot tell the two apart.
      if (vk == JsonKind::Null) {
        r.result.reset();
      } else if (auto v = parseValue(value)) {
        r.result = std::move(*v);
      } else {
        fault = v.error();
      }
    } else if (internal::keyMatches(key, "error")) {
      if (vk == JsonKind::Null) {
        r.error.reset();
      } else if (auto e = decodeError(value)) {
        r.error = std::move(*e);
      } else {
        fault = e.error();
      }
    } else if (internal::keyMatches(key, "id")) {
      if (vk == JsonKind::Null) {
        r.id.reset();
      } else {
        r.id = internal::compactJson(value);
      }
    }
    // Shared by all branches: the walk stops at the first fault, so a later member cannot
    // overwrite its description.
    return !fault;
  });
  if (fault) return std::unexpected(std::move(*fault));
  return r;
}

Result<std::string> GetResponseBytes(const std::vector<Response>& responses, bool batch) {
  std::string out;
  try {
    // A batch is always an array, so one response gives [r] and none gives []. Outside a batch a
    // single response stands bare, and an empty list gives an empty string.
    if (batch || responses.size() > 1) {
      out += '[';
      for (size_t i = 0; i < responses.size(); ++i) {
        if (i > 0) out += ',';
        appendResponse(out, responses[i]);
      }
      out += ']';
    } else if (!responses.empty()) {
      appendResponse(out, responses.front());
    }
  } catch (const std::exception& e) {
    return zel::unexpected(e.what());
  }
  return out;
}

std::optional<Error> Unmarshal(const Params& params,
                               const std::function<Result<void>(std::string_view)>& decode) {
  // The decoder's own error is dropped; the client sees the same "Invalid params" for absent
  // params and for params that do not decode.
  if (!params || !decode(*params)) return makeError(kInvalidParams, kMsgInvalidParams);
  return std::nullopt;
}

std::optional<Error> Unmarshal(const Params& params, Json& target) {
  return Unmarshal(params, [&](std::string_view text) -> Result<void> {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return zel::unexpected("invalid JSON");
    // Assigned only after a successful parse, so the target keeps its old value on failure.
    target = std::move(value);
    return {};
  });
}

MethodRepository::MethodRepository(Logger logger) : logger_(std::move(logger)), out_(stdout) {}

Result<void> MethodRepository::RegisterMethod(std::string name, std::shared_ptr<Handler> handler,
                                              bool noApi) {
  if (name.empty() || !handler) {
    return zel::unexpected("jsonrpc: method name and function should not be empty");
  }
  // Registering a name again replaces the earlier handler, unlike RegisterCB, which panics.
  r_[std::move(name)] = Metadata{std::move(handler), noApi};
  return {};
}

MethodRepository::TakenMethod MethodRepository::TakeMethod(const Request& request) const {
  // A request decoded from null has no method name and is refused here. The version must be
  // exactly "2.0", so a missing one fails as well.
  if (request.method.empty() || request.version != "2.0") {
    return {nullptr, makeError(kInvalidParams, kMsgInvalidParams), false};
  }
  auto it = r_.find(request.method);
  if (it == r_.end()) return {nullptr, makeError(kMethodNotFound, kMsgMethodNotFound), false};
  return {it->second.handler, std::nullopt, it->second.noApi};
}

void MethodRepository::SetAPI(std::string handle) {
  std::lock_guard lock(apiMu_);
  api_ = std::move(handle);
}

// Returns a copy, since a reference would be read after the lock is released.
std::string MethodRepository::GetAPI() const {
  std::lock_guard lock(apiMu_);
  return api_;
}

Response MethodRepository::InvokeMethod(const Request& request) {
  // Version and id are copied before anything can fail, so an error response still carries the id
  // the client needs to match it to its call.
  Response res{request.version, std::nullopt, std::nullopt, request.id};
  TakenMethod taken = TakeMethod(request);
  if (taken.error) {
    res.error = std::move(taken.error);
    return res;
  }
  if (!taken.noApi) {
    std::optional<std::string> handle = decodeApiHandle(request.params);
    // Absent params yield no handle and fail whatever is stored. An object without "api_h" yields
    // the empty handle, which is compared like any other.
    if (!handle || *handle != GetAPI()) {
      res.error = makeError(kInvalidParams, kMsgNotValidApi);
      return res;
    }
  }
  // Handlers report failure through the returned Error. An exception is not caught here or in
  // ServeBytes and would reach the caller of ServeBytes.
  HandlerResult out = taken.handler->ServeJSONRPC(ctx_, request.params);
  if (!out) {
    res.error = std::move(out.error());
    return res;
  }
  // A handler that succeeds without a value is answered with true, so a successful response always
  // has a result member.
  res.result = out->has_value() ? std::move(**out) : Json(true);
  return res;
}

std::string MethodRepository::ServeBytes(std::string_view body) {
  printAndCapture(body, /*request=*/true);
  auto parsed = ParseRequestBytes(body);
  if (!parsed) {
    logger_.error("failed parsing request bytes", {F("err", parsed.error().text())});
    return errorOnlyResponse(parsed.error());
  }
  std::vector<Response> responses;
  responses.reserve(parsed->requests.size());
  // Calls run one after another, so responses line up with the requests. A request without an id
  // is answered too.
  for (const Request& req : parsed->requests) responses.push_back(InvokeMethod(req));
  auto bytes = GetResponseBytes(responses, parsed->batch);
  // By now the calls have run and their effects stay. A single response that cannot be encoded,
  // say for a NaN in its result, costs the whole batch its answers.
  if (!bytes) {
    logger_.error("Could not marshal one of the responses:", {F("err", bytes.error())});
    return errorOnlyResponse(makeError(kInternalError, kMsgInternalError));
  }
  // Reached only with an encoded answer; the two error returns above neither print nor capture
  // what they send.
  printAndCapture(*bytes, /*request=*/false);
  return std::move(*bytes);
}

void MethodRepository::printAndCapture(std::string_view bytes, bool request) {
  if (verbose_ && out_ != nullptr) {
    std::string text = fmt::format(
        "{}\n{}\n\n",
        request ? "[verbose] Got Request to Server:" : "[verbose] Sending Response to Client:",
        bytes);
    // Writes by length, so a NUL byte in the body does not cut the output short.
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }
  if (capture_ && rpcRec_ != nullptr) {
    // The decoder's fault takes the place of a value that does not decode. Checking with
    // our validator first keeps raw bytes of a broken body out of that text.
    Json value;
    if (auto fault = internal::validateJson(bytes)) {
      value = std::move(*fault);
    } else {
      try {
        value = Json::parse(bytes);
      } catch (const std::exception& e) {
        value = e.what();  // a number out of range
      }
    }
    // Each entry is an object with one member, for example {"rpc-req": {...}}, so the key tells
    // the direction.
    rpcRec_->push_back(Json{{request ? "rpc-req" : "rpc-res", std::move(value)}});
  }
}

}  // namespace zel::jsonrpc
