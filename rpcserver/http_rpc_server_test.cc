// The server object without HTTP: the method table copied from the registry, the
// start-up request runners and the queue hand-over with the main loop.
#include "rpcserver/http_rpc_server.h"

#include <gtest/gtest.h>

#include <future>

#include "jsonrpc/method_registry.h"
#include "rpccompress/rpccompress.h"
#include "rpcserver/core_methods.h"
#include "rpcserver/rpc_runners_testing.h"

namespace zel::rpcserver {
namespace {

using namespace std::chrono_literals;

class ServerObject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      registerCoreMethods();
      return true;
    }();
    (void)once;
  }
  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  CHttpJsonRPC2& rpc = AttachHttpRpc(ctx);
};

TEST_F(ServerObject, RunnersBypassTheGateAndRestoreTheHandle) {
  rpc.Mr().SetAPI("abcdefghij");
  auto ok = RunRpcsNoApiValidate(
      rpc, R"([{"method":"ping"},{"jsonrpc":"2.0","method":"logger_get_info","params":{}}])");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_TRUE((*ok)[0].result->contains("ts"));
  EXPECT_EQ(rpc.Mr().GetAPI(), "abcdefghij");

  auto bad = RunRpcsNoApiValidate(
      rpc, R"({"method":"logger_set_level","params":{"service":"nosuch","level":"info"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invoking RPC logger_set_level with params: "
            R"({"service":"nosuch","level":"info"}, resulted in error: )"
            "can't find logger for service nosuch");
  EXPECT_EQ(rpc.Mr().GetAPI(), "abcdefghij");

  auto unparsable = RunRpcsNoApiValidate(rpc, "{");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().text().starts_with("error parsing JSON RPC '{': Parse error"))
      << unparsable.error().text();
}

TEST_F(ServerObject, QueuesCarryRequestsThroughTheMainLoop) {
  // The main loop runs on this thread; a second thread plays the HTTP handler.
  auto client = std::async(std::launch::async, [this] {
    auto r = RunRpcChanNoApiValidate(rpc, R"({"jsonrpc":"2.0","method":"shutdown",)"
                                         R"("params":{"time":0},"id":4})");
    return r ? r->result.value_or(jsonrpc::Json()).dump() : r.error().text();
  });
  ctx.MainLoop(nullptr, nullptr);  // the shutdown ends it
  EXPECT_EQ(client.get(), "true");
  EXPECT_TRUE(ctx.ShutdownRequested());

  // After Stop the queues turn senders away at once.
  rpc.Stop();
  auto late = RunRpcChanNoApiValidate(rpc, R"({"jsonrpc":"2.0","method":"ping","id":1})");
  EXPECT_FALSE(late);
}

TEST_F(ServerObject, HandleReqAnswersInTheRequestsForm) {
  const std::string plain = R"({"jsonrpc":"2.0","method":"get_version","id":1})";
  EXPECT_NE(rpc.HandleReq(plain).find("\"mode\":\"emulation\""), std::string::npos);
  const std::string z = rpc.HandleReq(rpccompress::Compress(plain));
  ASSERT_TRUE(rpccompress::IsCompressed(z));
  EXPECT_NE(rpccompress::Uncompress(z).find("\"mode\":\"emulation\""), std::string::npos);
}

TEST(PathRegistry, DuplicatePathAborts) {
  RegisterHttpCB("/unit-test-path", HttpHandlerFunc([](auto*, auto&, const auto&) {}));
  EXPECT_DEATH(RegisterHttpCB("/unit-test-path", HttpHandlerFunc([](auto*, auto&, const auto&) {})),
               "http path /unit-test-path already registered");
}

}  // namespace
}  // namespace zel::rpcserver
