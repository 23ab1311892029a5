// The management interface of the running program over HTTP: the JSON-RPC layer end to
// end, the core methods, the built-in paths and the metrics path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "rpccompress/rpccompress.h"
#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kBin = ZEL_PROXY_BIN;

// The agent with its management server on a free port and nothing else talking outside.
class Agent {
 public:
  // An rpcPort of 0 means pick a free port; PortTakenIsFatal passes one that is already in use.
  // The constructor does not wait for the server, so a test calls ready() first, or waits for the
  // process to exit.
  explicit Agent(std::vector<std::string> env = {}, uint16_t rpcPort = 0) {
    port_ = rpcPort != 0 ? rpcPort : freePort(SOCK_STREAM);
    const Json c = quietAgentConfig(port_);
    const std::string cfg = dir_.write("config.json", c.dump());
    ProcOptions opts({"-config-file", cfg}, dir_.path());
    opts.env = std::move(env);
    proc_ = std::make_unique<Process>(kBin, opts);
  }

  // Waits (bounded) until the server answers.
  bool ready() const { return AgentRpc(port_).waitReady(); }

  // Decompression is off so that tests see the body as it was sent; the gzip test unpacks it
  // itself. The result is a new client per call, which lets threads avoid sharing one.
  httplib::Client client() const {
    httplib::Client cl("127.0.0.1", port_);
    cl.set_read_timeout(10, 0);
    cl.set_decompress(false);
    return cl;
  }

  // One JSON-RPC exchange: the reply body.
  std::string post(const std::string& body) {
    auto r = client().Post("/rpc", body, "application/json");
    // The marker text is not JSON, so a lost reply makes the parse in call() throw instead of
    // looking like an answer.
    if (!r) return "<no reply: " + httplib::to_string(r.error()) + ">";
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
  // A null params leaves the member out of the request, while the default sends an empty object.
  // The gate treats the two differently, so tests choose between them on purpose.
  Json call(const std::string& method, Json params = Json::object(), int id = 1) {
    Json req = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
    if (!params.is_null()) req["params"] = std::move(params);
    return Json::parse(post(req.dump()));
  }
  // Completes the handshake and returns the handle.
  std::string sync() {
    // Once this has run, gated methods on this agent need the returned handle. Tests that call
    // ping without one must not call sync() before it.
    Json r = call("api_sync_v2", {{"name", "ZUV"}, {"major", 1}, {"minor", 1}});
    return r["result"]["api_h"].get<std::string>();
  }

  Process& proc() { return *proc_; }
  uint16_t port() const { return port_; }

 private:
  // Declared before proc_, so the directory holding the configuration is destroyed after the
  // process object.
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
};

// The agent is a member, so each test starts with its own process on which no handshake has
// happened yet.
class Rpc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent.ready()) << agent.proc().out() << agent.proc().err(); }
  Agent agent;
};

TEST_F(Rpc, JsonRpcErrorsEndToEnd) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Replies are compared as exact text, which also fixes the member order and whether an id
  // appears. The version 1.0 request gets its own version echoed back with the error, and an empty
  // batch gets an empty array.
  const Case cases[] = {
      {"empty body", "",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"},
      {"empty batch", "[]", "[]"},
      {"version 1.0", R"({"jsonrpc":"1.0","method":"get_version","id":7})",
       R"({"jsonrpc":"1.0","error":{"code":-32602,"message":"Invalid params"},"id":7})"},
      {"unknown method", R"({"jsonrpc":"2.0","method":"nope","id":"a"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"a"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(agent.post(c.body), c.want) << c.name;

  // Not JSON: a parse error, still status 200.
  Json bad = Json::parse(agent.post("{\"jsonrpc\":"));
  EXPECT_EQ(bad["error"]["code"], -32700);

  // A null id is left out of the answer.
  Json v = Json::parse(agent.post(R"({"jsonrpc":"2.0","method":"get_version","id":null})"));
  EXPECT_FALSE(v.contains("id"));
  EXPECT_EQ(v["result"]["mode"], "emulation");

  // GET with an empty body.
  auto r = agent.client().Get("/rpc");
  // The result is empty when the exchange itself failed, so it is tested before being
  // dereferenced; the other requests made through a client follow the same pattern.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})");
}

TEST_F(Rpc, GateBeforeAndAfterSync) {
  // Before any handle: gated methods pass with params, fail without.
  EXPECT_TRUE(agent.call("ping")["result"].contains("ts"));
  // Passing nullptr drops the params member altogether, unlike the empty object sent in the call
  // before.
  EXPECT_EQ(agent.call("ping", nullptr)["error"]["code"], -32602);

  // The handshake: a mismatched version is refused but the handle exists already.
  Json bad = agent.call("api_sync_v2", {{"name", "ZUV"}, {"major", 1}, {"minor", 2}});
  // The version mismatch is reported as -32600, while parameters that cannot be decoded, further
  // down, give -32602.
  EXPECT_EQ(bad["error"]["code"], -32600);
  EXPECT_EQ(bad["error"]["message"],
            "Server API ZUV:(1:1) does not match the client API ZUV:(1:2) ");

  const std::string h = agent.sync();
  EXPECT_TRUE(std::regex_match(h, std::regex("[a-zA-Z]{10}"))) << h;
  // The handle belongs to the running server, not to one client, so a repeated handshake must not
  // replace it.
  EXPECT_EQ(agent.sync(), h) << "a second handshake returns the same handle";
  // A lower minor version is accepted: the server is 1:1, so a 1:0 client gets the handle while
  // the 1:2 client above was refused.
  Json old = agent.call("api_sync_v2", {{"name", "ZUV"}, {"major", 1}, {"minor", 0}});
  EXPECT_EQ(old["result"]["api_h"], h);
  Json badParams = agent.call("api_sync_v2", {{"name", 5}});
  EXPECT_EQ(badParams["error"]["code"], -32602);

  // After: gated methods need the handle; ungated ones do not.
  EXPECT_EQ(agent.call("ping")["error"]["code"], -32602);
  EXPECT_EQ(agent.call("ping", {{"api_h", "wrongwrong"}})["error"]["code"], -32602);
  Json ok = agent.call("ping", {{"api_h", h}});
  ASSERT_TRUE(ok.contains("result")) << ok;
  const double ts = ok["result"]["ts"];
  // The bounds rule out a wall-clock time: seconds since 1970 would be far above 60.
  EXPECT_GE(ts, 0);
  EXPECT_LT(ts, 60);
  // Sent with no params at all, after the handle exists, to show that get_version is not gated.
  Json ver = agent.call("get_version", nullptr);
  ASSERT_TRUE(ver.contains("result")) << ver;
  const Json& vr = ver["result"];
  // Collected in document order, so the comparison fixes the order of the members as well as their
  // names.
  std::vector<std::string> keys;
  for (auto& [k, _] : vr.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"built_by", "build_date", "build_time", "commit",
                                            "mode", "version"}));
  EXPECT_TRUE(
      std::regex_match(vr["build_date"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  EXPECT_TRUE(
      std::regex_match(vr["build_time"].get<std::string>(), std::regex(R"(\d{2}:\d{2}:\d{2})")));
  EXPECT_FALSE(vr["version"].get<std::string>().empty());
  Json names = agent.call("get_plugin_names", {{"api_h", h}});
  EXPECT_TRUE(names["result"].is_array()) << names;
}

// The failing call sits in the middle on purpose: its error must take its own place in the array
// and must not keep the third call from running. The ping passes without a handle because nothing
// in this test performs a handshake.
TEST_F(Rpc, BatchAnsweredInOrder) {
  const std::string body = R"([{"jsonrpc":"2.0","method":"get_version","id":1},)"
                           R"({"jsonrpc":"2.0","method":"nope","id":2},)"
                           R"({"jsonrpc":"2.0","method":"ping","params":{},"id":3}])";
  Json r = Json::parse(agent.post(body));
  ASSERT_TRUE(r.is_array()) << r;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[0]["result"]["mode"], "emulation");
  EXPECT_EQ(r[1]["id"], 2);
  EXPECT_EQ(r[1]["error"]["code"], -32601);
  EXPECT_EQ(r[2]["id"], 3);
  EXPECT_TRUE(r[2]["result"].contains("ts"));
}

TEST_F(Rpc, CompressedRequestAnsweredCompressed) {
  const std::string plain = R"({"jsonrpc":"2.0","method":"get_version","id":9})";
  // The content type is still application/json, so no header set here tells the server that the
  // body is compressed; it has to recognise that from the body.
  const std::string reply = agent.post(rpccompress::Compress(plain));
  // Checked before unpacking, so that a plain reply fails here with its text shown.
  ASSERT_TRUE(rpccompress::IsCompressed(reply)) << reply;
  Json r = Json::parse(rpccompress::Uncompress(reply));
  EXPECT_EQ(r["id"], 9);
  EXPECT_EQ(r["result"]["mode"], "emulation");
}

TEST_F(Rpc, ConcurrentClientsGetTheirOwnReplies) {
  constexpr int kClients = 2;
  constexpr int kRounds = 50;
  std::vector<std::future<int>> mismatches;
  for (int c = 0; c < kClients; ++c) {
    // std::launch::async gives each client its own thread. With the default policy the work could
    // be deferred until get() and the clients would run one after the other. The loop variable c
    // is captured by value because it changes while the threads run.
    mismatches.push_back(std::async(std::launch::async, [this, c] {
      int bad = 0;
      httplib::Client cl = agent.client();
      for (int i = 0; i < kRounds; ++i) {
        // Ids never overlap: client 0 uses 0 to 49 and client 1 uses 1000 to 1049.
        const int id = c * 1000 + i;
        // Different methods per client, so a crossed reply shows in the result too.
        const std::string method = c == 0 ? "get_version" : "ping";
        Json req = {{"jsonrpc", "2.0"}, {"method", method}, {"params", Json::object()}, {"id", id}};
        auto r = cl.Post("/rpc", req.dump(), "application/json");
        // A lost reply counts as a mismatch, and the remaining rounds still run.
        if (!r) {
          ++bad;
          continue;
        }
        Json j = Json::parse(r->body);
        // Both the id and the shape of the result must fit: get_version answers with "mode", ping
        // with "ts".
        const bool mine =
            j["id"] == id && (c == 0 ? j["result"].contains("mode") : j["result"].contains("ts"));
        if (!mine) ++bad;
      }
      return bad;
    }));
  }
  // get() waits for the thread to finish, so the checks run on the test's own thread and the agent
  // outlives the clients.
  for (auto& f : mismatches) EXPECT_EQ(f.get(), 0);
}

TEST_F(Rpc, PingHelloWorldAndUnknownPath) {
  httplib::Client cl = agent.client();
  auto p = cl.Post("/ping", R"({"ping": 5})", "application/json");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->get_header_value("Content-Type"), "application/json");
  ASSERT_FALSE(p->body.empty());
  // The body ends with a newline after the JSON text, which the parser below accepts as white
  // space.
  EXPECT_EQ(p->body.back(), '\n');
  Json j = Json::parse(p->body);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "pong", "ticks"}));
  EXPECT_EQ(j["pong"], 5);
  EXPECT_TRUE(j["ticks"].is_number_unsigned());
  // "2026-12-17 20:41:07.123456789 +0000 UTC m=+1.234567890"
  EXPECT_TRUE(std::regex_match(
      j["timestamp"].get<std::string>(),
      std::regex(
          R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d*[1-9])? [+-]\d{4} \S+ m=[+-]\d+\.\d{9})")))
      << j["timestamp"];

  // Any method; no "ping" answers pong 0.
  auto g = cl.Post("/ping", "{}", "application/json");
  ASSERT_TRUE(g);
  EXPECT_EQ(Json::parse(g->body)["pong"], 0);

  // An empty body, an array, a value of the wrong type and cut-off JSON. Unlike /rpc, which
  // answers 200 with an error object, this path reports bad input through the HTTP status.
  for (const char* body : {"", "[1]", "{\"ping\":\"x\"}", "{"}) {
    auto e = cl.Post("/ping", body, "application/json");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 400) << body;
    EXPECT_FALSE(e->body.empty()) << body;
  }

  auto h = cl.Get("/helloworld");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "Hello World!");

  auto n = cl.Get("/no/such/path");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 404);
  // Without ENABLE_PROMETHEUS there is no metrics path.
  auto m = cl.Get("/api/services/zel-proxy/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
}

// The handshake comes first, so the requests below carry the handle. Depending on the flags the
// result is an object of counters or, for clear, just true.
TEST_F(Rpc, CountersQuery) {
  const std::string h = agent.sync();
  Json all = agent.call("ctx_cnt", {{"api_h", h}, {"zero", true}});
  ASSERT_TRUE(all.contains("result")) << all;
  EXPECT_TRUE(all["result"].is_object());
  Json meta = agent.call("ctx_cnt", {{"api_h", h}, {"meta", true}});
  ASSERT_TRUE(meta.contains("result")) << meta;
  EXPECT_TRUE(meta["result"].is_object());
  Json masked = agent.call("ctx_cnt", {{"api_h", h}, {"zero", true}, {"mask", {"nosuchdb"}}});
  ASSERT_TRUE(masked.contains("result")) << masked;
  // A mask that matches nothing gives an empty result, not an error, even when zero values are
  // asked for.
  EXPECT_TRUE(masked["result"].empty()) << masked;
  Json cleared = agent.call("ctx_cnt", {{"api_h", h}, {"clear", true}});
  EXPECT_EQ(cleared["result"], true) << cleared;
  // The flag must be a boolean; a string is refused with -32600.
  Json bad = agent.call("ctx_cnt", {{"api_h", h}, {"zero", "yes"}});
  EXPECT_EQ(bad["error"]["code"], -32600) << bad;
}

TEST_F(Rpc, LoggerMethods) {
  const std::string h = agent.sync();
  Json info = agent.call("logger_get_info", {{"api_h", h}});
  ASSERT_TRUE(info["result"].is_array()) << info;
  // Without this flag, a list that lacks the service would pass the loop without a single check.
  bool found = false;
  for (const Json& e : info["result"]) {
    if (e["service"] == "HttpJsonRpc2") {
      found = true;
      EXPECT_EQ(e["level"], "info");
    }
  }
  EXPECT_TRUE(found) << info;

  // The level is accepted in upper case, and the listing that follows reports it in lower case.
  Json set = agent.call("logger_set_level",
                        {{"api_h", h}, {"service", "HttpJsonRpc2"}, {"level", "DEBUG"}});
  EXPECT_EQ(set["result"], true) << set;
  const Json after = agent.call("logger_get_info", {{"api_h", h}});
  for (const Json& e : after["result"]) {
    if (e["service"] == "HttpJsonRpc2") {
      EXPECT_EQ(e["level"], "debug");
    }
  }

  Json verbose = agent.call("logger_set_level",
                            {{"api_h", h}, {"service", "HttpJsonRpc2"}, {"level", "verbose"}});
  // An unknown level gives -32602, while an unknown service below gives -32600. Clients may tell
  // the two apart, so the codes are checked along with the texts.
  EXPECT_EQ(verbose["error"]["code"], -32602);
  EXPECT_EQ(verbose["error"]["message"], "unrecognized level: \"verbose\"");

  Json missing =
      agent.call("logger_set_level", {{"api_h", h}, {"service", "NoSuch"}, {"level", "warn"}});
  EXPECT_EQ(missing["error"]["code"], -32600);
  EXPECT_EQ(missing["error"]["message"], "can't find logger for service NoSuch");

  Json undecodable = agent.call("logger_set_level", {{"api_h", h}, {"service", 5}});
  // The outer code is -32600, while the message carries the text of an inner -32602 error,
  // including its empty data field.
  EXPECT_EQ(undecodable["error"]["code"], -32600);
  EXPECT_EQ(undecodable["error"]["message"],
            "jsonrpc: code: -32602, message: Invalid params, data: <nil>");
}

TEST_F(Rpc, ShutdownEndsWithStatusZero) {
  const std::string h = agent.sync();
  // A negative time is refused, and the agent must keep running to answer the valid request that
  // follows.
  Json bad = agent.call("shutdown", {{"api_h", h}, {"time", -1}});
  EXPECT_EQ(bad["error"]["code"], -32600) << bad;
  Json r = agent.call("shutdown", {{"api_h", h}, {"time", 0}});
  // The reply has to reach the client before the process ends, even with a time of 0.
  EXPECT_EQ(r["result"], true) << r;
  ProcResult res = agent.proc().wait(20s);
  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
}

TEST(RpcListen, PortTakenIsFatal) {
  // Hold a listener on the port the agent is told to use.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0 for the kernel to choose, and getsockname reads back the choice. As the
  // listener stays open, no other program can take the port before the agent tries it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Agent agent({}, ntohs(a.sin_port));
  // There is no ready() call, because the agent is expected to exit by itself. The listener is
  // closed only after this wait, so the port stays taken for the whole attempt.
  ProcResult r = agent.proc().wait(20s);
  close(fd);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("level":"fatal")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("msg":"Could not listen to JSON-RPC")"), std::string::npos) << r.out;
}

// ---- metrics ------------------------------------------------------------------------

std::string gunzip(const std::string& in) {
  // Zeroed fields select zlib's default allocation functions.
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept the gzip format only, so a
  // plain deflate stream ends as an error.
  inflateInit2(&zs, 15 + 16);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  // Each pass moves at most 16384 bytes to the result. The loop leaves at the end of the stream or
  // on an error; input that is cut short gives Z_BUF_ERROR once no progress is possible, and so
  // ends in the marker text.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// promtool's verdict on an exposition (its exit status and output).
std::pair<int, std::string> promtoolRun(const TempDir& dir, const std::string& text) {
  const std::string in = dir.write("metrics.txt", text);
  const std::string outFile = dir.file("promtool.out");
  // The 2>&1 stands after the output redirection, so both streams land in the file that is read
  // back below.
  const std::string cmd = "promtool check metrics < " + in + " > " + outFile + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(outFile);
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // -1 stands for a command that did not exit normally, which the caller treats as a failure
  // because it is neither 0 nor 3.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// promtool exits 1 when the exposition does not parse and 3 when it only has style
// remarks. Our counter names are fixed by what dashboards and the cloud expect
// ("ZelProxy_Ctx:Timerw_Ticks"), so naming remarks are accepted; any other remark fails.
std::pair<bool, std::string> promtoolCheck(const TempDir& dir, const std::string& text) {
  auto [rc, out] = promtoolRun(dir, text);
  if (rc == 0) return {true, out};
  if (rc != 3) return {false, out};
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Each non-empty line must contain one of these three phrases. One other remark among many
    // naming remarks is enough to fail the check.
    const bool naming = line.find("should be written in 'snake_case'") != std::string::npos ||
                        line.find("should not contain ':'") != std::string::npos ||
                        line.find("should have \"_total\" suffix") != std::string::npos;
    if (!line.empty() && !naming) return {false, out};
  }
  return {true, out};
}

TEST(Metrics, ScrapePassesPromtoolAndListsProcessMetrics) {
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) GTEST_SKIP() << "promtool missing";
  Agent agent({"ENABLE_PROMETHEUS=1"});
  ASSERT_TRUE(agent.ready()) << agent.proc().out();
  httplib::Client cl = agent.client();
  auto r = cl.Get("/api/services/zel-proxy/metrics");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = r->body;
  // Names are searched with a newline in front, so they match at the start of a sample line and
  // not inside a "# HELP" or "# TYPE" line. While the first scrape is being served it counts as in
  // flight, but not yet in the total, hence 1 and 0.
  for (const char* m : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                        "process_resident_memory_bytes", "process_start_time_seconds",
                        "promhttp_metric_handler_requests_in_flight 1",
                        "promhttp_metric_handler_requests_total{code=\"200\"} 0"}) {
    EXPECT_NE(text.find(std::string("\n") + m), std::string::npos) << m << "\n" << text;
  }
  // Every counter of the agent's own vectors carries the program's namespace.
  std::regex counterType(R"(# TYPE (\S+) counter)");
  for (std::sregex_iterator it(text.begin(), text.end(), counterType), end; it != end; ++it) {
    const std::string name = (*it)[1];
    // The process and scrape-handler metrics have their own fixed prefixes, so the namespace rule
    // does not apply to them.
    if (name.starts_with("process_") || name.starts_with("promhttp_")) continue;
    EXPECT_TRUE(name.starts_with("ZelProxy_")) << name;
  }
  TempDir dir;
  auto [ok, out] = promtoolCheck(dir, text);
  EXPECT_TRUE(ok) << out << "\n" << text;
  // The space after the name means a sample without labels.
  EXPECT_NE(text.find("\nZelProxy_Ctx:Timerw_Ticks "), std::string::npos) << text;

  // Gzip when accepted; the scrape counter moved.
  httplib::Headers gz = {{"Accept-Encoding", "gzip"}};
  auto z = cl.Get("/api/services/zel-proxy/metrics", gz);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->get_header_value("Content-Encoding"), "gzip");
  const std::string unz = gunzip(z->body);
  // The total now holds the first scrape but not the one that carries it, so it went from 0 to 1.
  EXPECT_NE(unz.find("promhttp_metric_handler_requests_total{code=\"200\"} 1"), std::string::npos)
      << unz;
  auto [ok2, out2] = promtoolCheck(dir, unz);
  EXPECT_TRUE(ok2) << out2;
}

TEST(Metrics, AbsentUnlessEnabled) {
  // Neither a word, nor a zero, nor an empty value turns the path on; the test above uses the
  // value 1. The variable is part of the process environment, so each value needs a new agent.
  for (const char* env : {"ENABLE_PROMETHEUS=yes", "ENABLE_PROMETHEUS=0", "ENABLE_PROMETHEUS="}) {
    Agent agent({env});
    ASSERT_TRUE(agent.ready()) << env << agent.proc().out();
    auto r = agent.client().Get("/api/services/zel-proxy/metrics");
    ASSERT_TRUE(r) << env;
    EXPECT_EQ(r->status, 404) << env;
  }
}

}  // namespace
}  // namespace zel::test
