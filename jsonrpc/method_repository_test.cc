#include "jsonrpc/method_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "jsonrpc/method_registry.h"

namespace zel::jsonrpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A repository with a few methods shaped like the real ones:
//   "sync"   (no gate)  sets the API handle to "abcdefghij", as the handshake does;
//   "ping"   (gated)    answers {"ts": 7};
//   "echo"   (gated)    answers its raw params decoded, or null without params;
//   "none"   (no gate)  answers nothing;
//   "fail"   (no gate)  answers -32600 "boom" with data {"why":"x"};
//   "nan"    (no gate)  answers a non-finite number;
//   "badutf" (no gate)  answers a string that is not UTF-8.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = [&](const char* name, bool noApi, HandlerFn fn) {
      ASSERT_TRUE(mr.RegisterMethod(name, HandlerFunc(std::move(fn)), noApi));
    };
    reg("sync", true, [this](CThreadCtx*, const Params&) -> HandlerResult {
      mr.SetAPI("abcdefghij");
      return Json{{"api_h", mr.GetAPI()}};
    });
    reg("ping", false, [](CThreadCtx*, const Params&) -> HandlerResult { return Json{{"ts", 7}}; });
    reg("echo", false, [this](CThreadCtx* ctx, const Params& p) -> HandlerResult {
      seen_ctx = ctx;
      seen_params = p;
      Json v;
      if (auto e = Unmarshal(p, v)) return std::unexpected(*e);
      return v;
    });
    reg("none", true,
        [](CThreadCtx*, const Params&) -> HandlerResult { return std::optional<Json>(); });
    reg("fail", true, [](CThreadCtx*, const Params&) -> HandlerResult {
      return std::unexpected(Error{-32600, "boom", Json{{"why", "x"}}});
    });
    reg("nan", true, [](CThreadCtx*, const Params&) -> HandlerResult {
      return Json{{"v", std::numeric_limits<double>::quiet_NaN()}};
    });
    reg("badutf", true,
        [](CThreadCtx*, const Params&) -> HandlerResult { return Json(std::string("\xff\xfe")); });
  }

  MethodRepository mr;
  CThreadCtx* seen_ctx = nullptr;
  Params seen_params;
};

struct Case {
  const char* name;
  std::string body;
  std::string want;  // the whole response body
};

// Every answer is written compactly in the order jsonrpc, result, error, id.
TEST_F(RepoTest, AnswersTable) {
  const Case cases[] = {
      {"empty body", "",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"},
      {"empty batch", "[]", "[]"},
      {"empty batch with space", "[ \n]", "[]"},
      {"version 1.0 echoed", R"({"jsonrpc":"1.0","method":"ping","id":7})",
       R"({"jsonrpc":"1.0","error":{"code":-32602,"message":"Invalid params"},"id":7})"},
      {"version missing", R"({"method":"none","id":1})",
       R"({"jsonrpc":"","error":{"code":-32602,"message":"Invalid params"},"id":1})"},
      {"version null keeps empty", R"({"jsonrpc":null,"method":"none"})",
       R"({"jsonrpc":"","error":{"code":-32602,"message":"Invalid params"}})"},
      {"empty method", R"({"jsonrpc":"2.0","method":"","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":1})"},
      {"null body is an empty request", "null",
       R"({"jsonrpc":"","error":{"code":-32602,"message":"Invalid params"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","method":"nope","id":"a"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"a"})"},
      {"id null left out", R"({"jsonrpc":"2.0","method":"none","id":null})",
       R"({"jsonrpc":"2.0","result":true})"},
      {"later null id wins", R"({"jsonrpc":"2.0","method":"none","id":1,"ID":null})",
       R"({"jsonrpc":"2.0","result":true})"},
      {"no result gives true", R"({"jsonrpc":"2.0","method":"none","id":3})",
       R"({"jsonrpc":"2.0","result":true,"id":3})"},
      {"handler error passes unchanged", R"({"jsonrpc":"2.0","method":"fail","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"boom","data":{"why":"x"}},"id":4})"},
      {"keys in any case, unknown keys ignored",
       R"({"JSONRPC":"2.0","Method":"ping","PARAMS":{},"Id":5,"extra":[1,{"a":null}]})",
       R"({"jsonrpc":"2.0","result":{"ts":7},"id":5})"},
      {"escaped key and method",
       R"({"json\u0072pc":"2.0","method":"p\u0069ng","params":{},"id":6})",
       R"({"jsonrpc":"2.0","result":{"ts":7},"id":6})"},
      {"non-finite result", R"({"jsonrpc":"2.0","method":"nan","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"}})"},
      {"non-UTF-8 result",
       R"([{"jsonrpc":"2.0","method":"none","id":1},{"jsonrpc":"2.0","method":"badutf"}])",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mr.ServeBytes(c.body), c.want) << c.name;
  }
}

// Ids are echoed as the client wrote them: no number normalisation, no unescaping; only
// the white space between tokens goes.
TEST_F(RepoTest, IdEchoedRaw) {
  const std::pair<std::string, std::string> ids[] = {
      {"1.50", "1.50"},
      {"1e2", "1e2"},
      {"-0", "-0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"("\u0041 b")", R"("\u0041 b")"},
      {R"([1, {"a" : "x y"}] )", R"([1,{"a":"x y"}])"},
      {"true", "true"},
  };
  for (const auto& [in, out] : ids) {
    std::string body = R"({"jsonrpc":"2.0","method":"none","id":)" + in + "}";
    EXPECT_EQ(mr.ServeBytes(body), R"({"jsonrpc":"2.0","result":true,"id":)" + out + "}") << in;
  }
}

// Bodies that are not JSON of the request shape: one -32700 answer without id, whose
// message is "Parse error: " and the decoder's description.
TEST_F(RepoTest, ParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"{", "unexpected end of JSON input"},
      {R"({"jsonrpc":"2.0","method":"ping",})", "invalid character '}'"},
      {R"({"jsonrpc":"2.0"} x)", "after top-level value"},
      {"5", "cannot decode number into a request object"},
      {R"("x")", "cannot decode string into a request object"},
      {R"( [{"jsonrpc":"2.0","method":"none"}])", "cannot decode array into a request object"},
      {R"([{"jsonrpc":"2.0","method":"none"}, 3])", "cannot decode number into a request object"},
      {R"({"jsonrpc":2,"method":"none"})", R"(the "jsonrpc" field)"},
      {R"({"jsonrpc":"2.0","method":["none"]})", R"(the "method" field)"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xc3\x28\"}", "invalid UTF-8"},
      {R"({"jsonrpc":"2.0","method":"\ud800"})", "surrogate"},
  };
  for (const auto& [body, fault] : cases) {
    std::string out = mr.ServeBytes(body);
    Json j = Json::parse(out);
    EXPECT_EQ(j.size(), 2u) << body << " -> " << out;
    EXPECT_EQ(j["jsonrpc"], "2.0");
    EXPECT_EQ(j["error"]["code"], -32700) << body;
    std::string msg = j["error"]["message"];
    EXPECT_THAT(msg, StartsWith("Parse error: ")) << body;
    EXPECT_THAT(msg, HasSubstr(fault)) << body;
  }
}

TEST_F(RepoTest, ApiGate) {
  const std::string ping = R"({"jsonrpc":"2.0","method":"ping","id":1)";
  const std::string ok = R"({"jsonrpc":"2.0","result":{"ts":7},"id":1})";
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API "},"id":1})";

  // No handle yet: any params that decode pass, absent params do not.
  EXPECT_EQ(mr.ServeBytes(ping + R"(,"params":{}})"), ok);
  EXPECT_EQ(mr.ServeBytes(ping + R"(,"params":{"api_h":"whatever"}})"), refused);
  EXPECT_EQ(mr.ServeBytes(ping + R"(,"params":{"api_h":""}})"), ok);
  EXPECT_EQ(mr.ServeBytes(ping + "}"), refused);
  EXPECT_EQ(mr.ServeBytes(ping + R"(,"params":null})"), refused);

  // The handshake is not gated and sets the handle.
  EXPECT_EQ(mr.ServeBytes(R"({"jsonrpc":"2.0","method":"sync","id":2})"),
            R"({"jsonrpc":"2.0","result":{"api_h":"abcdefghij"},"id":2})");

  const std::pair<std::string, std::string> after[] = {
      {R"(,"params":{"api_h":"abcdefghij"}})", ok},
      {R"(,"params":{"API_H":"abcdefghij","other":1}})", ok},
      {R"(,"params":{"api_h":"abcdefghij","api_h":null}})", ok},  // null keeps the value
      {"}", refused},
      {R"(,"params":{}})", refused},
      {R"(,"params":{"api_h":"abcdefghiJ"}})", refused},
      {R"(,"params":{"api_h":"abcdefghij","api_h":"x"}})", refused},  // the last one counts
      {R"(,"params":{"api_h":5}})", refused},
      {R"(,"params":["abcdefghij"]})", refused},
      {R"(,"params":"abcdefghij"})", refused},
  };
  for (const auto& [tail, want] : after) {
    EXPECT_EQ(mr.ServeBytes(ping + tail), want) << tail;
  }
  // Ungated methods need no params.
  EXPECT_EQ(mr.ServeBytes(R"({"jsonrpc":"2.0","method":"none","id":1})"),
            R"({"jsonrpc":"2.0","result":true,"id":1})");
}

TEST_F(RepoTest, HandlerGetsRawParamsAndContext) {
  auto* ctx = reinterpret_cast<CThreadCtx*>(0x1000);
  mr.SetCtx(ctx);
  const std::string params = R"({ "a" : 1.0, "b":"\u00e9" })";
  std::string out =
      mr.ServeBytes(R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + params + "}");
  EXPECT_EQ(seen_ctx, ctx);
  EXPECT_EQ(seen_params, params);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","result":{"a":1.0,"b":"é"},"id":1})");
}

TEST_F(RepoTest, BatchAnsweredInOrder) {
  std::string body = R"([
    {"jsonrpc":"2.0","method":"none","id":"first"},
    {"jsonrpc":"2.0","method":"none"},
    {"jsonrpc":"1.0","method":"none","id":3},
    null,
    {"jsonrpc":"2.0","method":"missing","id":[5]},
    {"jsonrpc":"2.0","method":"ping","params":{},"id":6}
  ])";
  EXPECT_EQ(mr.ServeBytes(body),
            R"([{"jsonrpc":"2.0","result":true,"id":"first"},)"
            R"({"jsonrpc":"2.0","result":true},)"
            R"({"jsonrpc":"1.0","error":{"code":-32602,"message":"Invalid params"},"id":3},)"
            R"({"jsonrpc":"","error":{"code":-32602,"message":"Invalid params"}},)"
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":[5]},)"
            R"({"jsonrpc":"2.0","result":{"ts":7},"id":6}])");
  // A batch of one is still an array.
  EXPECT_EQ(mr.ServeBytes(R"([{"jsonrpc":"2.0","method":"none","id":1}])"),
            R"([{"jsonrpc":"2.0","result":true,"id":1}])");
}

// "[verbose]" lines and captured entries for served bodies; the answer to a body that
// does not parse is neither printed nor captured.
TEST_F(RepoTest, VerboseAndCapture) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  RpcRecorder rec;
  mr.SetVerboseOutput(out);
  mr.SetVerbose(true);
  mr.SetCapture(true);
  mr.SetRpcRecorder(&rec);

  const std::string req = R"({"jsonrpc":"2.0","method":"none","id":1})";
  const std::string res = mr.ServeBytes(req);
  mr.ServeBytes("{bad");

  std::rewind(out);
  std::string printed;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) printed.append(buf, n);
  std::fclose(out);
  EXPECT_EQ(printed, "[verbose] Got Request to Server:\n" + req + "\n\n" +
                         "[verbose] Sending Response to Client:\n" + res + "\n\n" +
                         "[verbose] Got Request to Server:\n{bad\n\n");

  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0], Json::parse(R"({"rpc-req":{"jsonrpc":"2.0","method":"none","id":1}})"));
  EXPECT_EQ(rec[1], Json::parse(R"({"rpc-res":{"jsonrpc":"2.0","result":true,"id":1}})"));
  ASSERT_TRUE(rec[2]["rpc-req"].is_string());  // the decoder's fault takes the value's place
  EXPECT_THAT(rec[2]["rpc-req"].get<std::string>(), HasSubstr("invalid character 'b'"));

  // Capture without a recorder touches nothing.
  mr.SetVerbose(false);
  mr.SetRpcRecorder(nullptr);
  mr.ServeBytes(req);
  EXPECT_EQ(rec.size(), 3u);
}

TEST_F(RepoTest, RegisterTakeAndMethods) {
  MethodRepository r;
  auto h = HandlerFunc([](CThreadCtx*, const Params&) -> HandlerResult { return Json(1); });
  const char* text = "jsonrpc: method name and function should not be empty";
  auto empty_name = r.RegisterMethod("", h, false);
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error().text(), text);
  auto no_handler = r.RegisterMethod("x", nullptr, false);
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().text(), text);
  EXPECT_TRUE(r.Methods().empty());

  ASSERT_TRUE(r.RegisterMethod("x", h, true));
  ASSERT_TRUE(r.RegisterMethod("x", h, false));  // replaces
  auto methods = r.Methods();
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_FALSE(methods["x"].noApi);

  auto taken = r.TakeMethod(Request{"2.0", "x", std::nullopt, std::nullopt});
  EXPECT_EQ(taken.handler, h);
  EXPECT_FALSE(taken.error);
  EXPECT_EQ(r.TakeMethod(Request{"2.0", "y", {}, {}}).error->code, kMethodNotFound);
  EXPECT_EQ(r.TakeMethod(Request{"2.1", "x", {}, {}}).error->code, kInvalidParams);
}

// What the repository writes, a client reads back unchanged.
TEST_F(RepoTest, ResponsesDecodeBack) {
  const std::vector<Response> responses = {
      {"2.0", Json{{"b", 1}, {"a", {1.5, "x"}}}, std::nullopt, "\"\\u0041\""},
      {"1.0", std::nullopt, Error{-32602, "Invalid params", std::nullopt}, "7"},
      {"2.0", std::nullopt, Error{-32600, "boom", Json{{"why", "x"}}}, std::nullopt},
  };
  for (const Response& want : responses) {
    auto bytes = GetResponseBytes({want}, false);
    ASSERT_TRUE(bytes);
    auto got = ParseResponseBytes(*bytes);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->version, want.version);
    EXPECT_EQ(got->result, want.result);
    EXPECT_EQ(got->error, want.error);
    EXPECT_EQ(got->id, want.id);
  }
  const char* bad[] = {"",
                       "[]",
                       R"({"error":{"code":1.5}})",
                       R"({"error":{"code":"x"}})",
                       R"({"error":5})",
                       R"({"jsonrpc":2})",
                       R"({"result":1e999})"};
  for (const char* b : bad) EXPECT_FALSE(ParseResponseBytes(b)) << b;
}

TEST(JsonRpcError, TextForm) {
  EXPECT_EQ((Error{-32602, "Invalid params", std::nullopt}).text(),
            "jsonrpc: code: -32602, message: Invalid params, data: <nil>");
  EXPECT_EQ((Error{1, "m", Json("d")}).text(), "jsonrpc: code: 1, message: m, data: d");
  EXPECT_EQ((Error{1, "m", Json{{"a", 1}}}).text(),
            R"(jsonrpc: code: 1, message: m, data: {"a":1})");
}

TEST(JsonRpcUnmarshal, AbsentOrUndecodableIsInvalidParams) {
  const Error invalid{-32602, "Invalid params", std::nullopt};
  Json v;
  EXPECT_EQ(Unmarshal(std::nullopt, v), invalid);
  EXPECT_EQ(Unmarshal(Params("{"), v), invalid);
  EXPECT_EQ(Unmarshal(Params(R"({"a":[1,2]})"), v), std::nullopt);
  EXPECT_EQ(v, Json::parse(R"({"a":[1,2]})"));

  // With a codec call: its failure, whatever its text, is "Invalid params".
  int calls = 0;
  auto failing = [&](std::string_view) -> Result<void> {
    ++calls;
    return zel::unexpected("field x: not a number");
  };
  EXPECT_EQ(Unmarshal(Params("{}"), failing), invalid);
  EXPECT_EQ(Unmarshal(std::nullopt, failing), invalid);
  EXPECT_EQ(calls, 1);  // absent params never reach the codec
}

TEST(JsonRpcRegistry, RegistersOnceAndAbortsOnDuplicate) {
  RegisterCB(
      "registry_test_method",
      [](CThreadCtx*, const Params&) -> HandlerResult { return std::optional<Json>(); }, true);
  auto all = RegisteredMethods();
  ASSERT_TRUE(all.contains("registry_test_method"));
  EXPECT_TRUE(all["registry_test_method"].noApi);
  EXPECT_DEATH(RegisterCB("registry_test_method", HandlerFunc(nullptr), false),
               "method registry_test_method already registered");
}

}  // namespace
}  // namespace zel::jsonrpc
