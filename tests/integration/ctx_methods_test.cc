// Namespaces and clients managed over JSON-RPC on the running program: adding, walking,
// inspecting and removing them, default plugins, and the refusals with their texts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The agent with its management server on a free port and nothing else talking outside;
// the handshake done.
class CtxMethods : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so every test starts its own agent process
  // with no namespaces left from another test. A failed ASSERT here also keeps the test body from
  // running.
  void SetUp() override {
    port_ = freePort(SOCK_STREAM);
    ASSERT_NE(port_, 0);
    const Json c = quietAgentConfig(port_);
    const std::string cfg = dir_.write("config.json", c.dump());
    proc_ =
        std::make_unique<Process>(ZEL_PROXY_BIN, ProcOptions({"-config-file", cfg}, dir_.path()));
    rpc_.setPort(port_);
    // The management server must answer before the handshake can be made, so the order of the two
    // calls matters. The agent's output is attached because a startup failure would otherwise show
    // only as false.
    ASSERT_TRUE(rpc_.waitReady() && rpc_.handshake()) << proc_->out() << proc_->err();
  }

  // A call expected to succeed: its result.
  Json ok(const std::string& method, Json params = Json::object()) {
    Json r = rpc_.call(method, std::move(params));
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    // On a non-const object, operator[] inserts a null for a missing key, so an unexpected error
    // reply is recorded by the EXPECT above and the test goes on with null.
    return r["result"];
  }
  // A call expected to fail: its error object.
  Json fails(const std::string& method, Json params = Json::object()) {
    Json r = rpc_.call(method, std::move(params));
    EXPECT_TRUE(r.contains("error")) << method << ": " << r.dump();
    return r["error"];
  }

  // Builds a tunnel key with only the outer tag settable and both tpid values left at 0. The
  // agent's answers show what it fills in: tun(2, 10) comes back with tpid 33024 (0x8100), while
  // tun(1) keeps 0.
  static Json tun(int vport, int tci0 = 0) {
    return Json{{"vport", vport}, {"tci", {tci0, 0}}, {"tpid", {0, 0}}};
  }
  static Json mac(int last) { return Json::array({0, 17, 34, 51, 68, last}); }

  TempDir dir_;
  uint16_t port_ = 0;
  AgentRpc rpc_;
  // Declared last, so destroyed first: the process object goes before the directory that holds its
  // configuration file.
  std::unique_ptr<Process> proc_;
};

// The steps build on each other, so their order matters. The namespaces go from 1, 2, 3 to 1-4,
// then 1-5, then 3, 4, 5 after the first removal, and end as 4 and 5.
TEST_F(CtxMethods, NamespacesAddedWalkedInPiecesAndRefused) {
  EXPECT_EQ(ok("ctx_iter", {{"reset", true}, {"count", 2}}),
            Json::parse(R"({"empty":true,"stopped":false,"data":null})"));

  EXPECT_EQ(ok("ctx_add", {{"tunnels", {tun(1), tun(2, 10), tun(3)}}}), true);

  Json first = ok("ctx_iter", {{"reset", true}, {"count", 2}});
  EXPECT_EQ(first, Json::parse(R"({"empty":false,"stopped":false,"data":[
      {"vport":1,"tpid":[0,0],"tci":[0,0]},{"vport":2,"tpid":[33024,0],"tci":[10,0]}]})"));
  // Without "reset" the walk goes on where it stopped. Three namespaces in pieces of two give 2,
  // then 1, then a null piece; only that last one reports "stopped", so a short piece does not yet
  // mean the end.
  Json second = ok("ctx_iter", {{"count", 2}});
  EXPECT_EQ(second["data"], Json::parse(R"([{"vport":3,"tpid":[0,0],"tci":[0,0]}])"));
  EXPECT_EQ(second["stopped"], false);
  EXPECT_EQ(ok("ctx_iter", {{"count", 2}}),
            Json::parse(R"({"empty":false,"stopped":true,"data":null})"));

  // "count" is 1..255.
  struct Bad {
    Json params;
    const char* message;
  } bad[] = {
      {{{"reset", true}, {"count", 0}}, R"(field "count" is required)"},
      {{{"reset", true}}, R"(field "count" is required)"},
      {{{"reset", true}, {"count", 256}}, R"(field "count" must be at most 255)"},
  };
  for (auto& b : bad) {
    Json e = fails("ctx_iter", b.params);
    EXPECT_EQ(e["code"], -32600);
    EXPECT_EQ(e["message"], b.message);
  }

  // Adding a namespace interrupts a running walk.
  ok("ctx_iter", {{"reset", true}, {"count", 1}});
  ok("ctx_add", {{"tunnels", {tun(4)}}});
  // The walk had returned one namespace of three, so it was still open when vport 4 was added.
  // Continuing without "reset" is refused rather than answered from the changed set.
  Json interrupted = fails("ctx_iter", {{"count", 1}});
  EXPECT_EQ(interrupted["code"], -32600);
  EXPECT_EQ(interrupted["message"], " iterator was interrupted , reset and start again ");

  // Duplicates: the ones before stay, the ones after are not added.
  Json dup = fails("ctx_add", {{"tunnels", {tun(5), tun(2, 10), tun(6)}}});
  EXPECT_EQ(dup["code"], -32600);
  // The text prints the tags in hexadecimal: tpid 33024 is 8100 and tci 10 is 000a. The tpid
  // appears although the request left it at 0, so the duplicate is found after the default is
  // filled in.
  EXPECT_EQ(dup["message"],
            " error there is a valid namespace for this tunnel: 2,{8100:000a},{0000:0000}, can't "
            "add it ");
  Json info = ok("ctx_get_info", {{"tunnels", {tun(5), tun(2, 10)}}});
  EXPECT_EQ(info, Json::parse(R"([
      {"vport":5,"tci":[0,0],"tpid":[0,0],"active_clients":0,"plug_names":[]},
      {"vport":2,"tci":[10,0],"tpid":[33024,0],"active_clients":0,"plug_names":[]}])"));
  EXPECT_EQ(fails("ctx_get_info", {{"tunnels", {tun(6)}}})["message"],
            "error can't find a valid namespace for this tunnel");

  EXPECT_EQ(ok("ctx_remove", {{"tunnels", {tun(1), tun(2, 10)}}}), true);
  // Tunnels are handled in list order with no rollback: 3 is removed, then 1 fails because the
  // call before already removed it.
  Json gone = fails("ctx_remove", {{"tunnels", {tun(3), tun(1)}}});
  EXPECT_EQ(gone["message"], " error can't find a valid namespace for this tunnel");
  EXPECT_EQ(ok("ctx_iter", {{"reset", true}, {"count", 255}})["data"],
            Json::parse(R"([{"vport":4,"tpid":[0,0],"tci":[0,0]},
                            {"vport":5,"tpid":[0,0],"tci":[0,0]}])"))
      << "tunnel 3 went before the failure";

  // The gate applies.
  Json ungated = rpc_.rawCall("ctx_iter", {{"reset", true}, {"count", 1}});
  EXPECT_TRUE(ungated.contains("error")) << ungated.dump();
}

TEST_F(CtxMethods, ClientsAddedListedAndRemoved) {
  ok("ctx_add", {{"tunnels", {tun(7, 10)}}});
  const Json t = tun(7, 10);

  EXPECT_EQ(ok("ctx_client_add",
               {{"tun", t},
                {"clients",
                 {{{"mac", mac(1)}, {"ipv4", {10, 0, 0, 2}}, {"ipv4_dg", {10, 0, 0, 1}}},
                  {{"mac", mac(2)}, {"ipv4_mtu", 9000}}}}}),
            true);
  // The MAC is new here, so only the IPv4 address can clash. The next call repeats a MAC without
  // an address, which isolates the other check.
  Json dupIp = fails("ctx_client_add",
                     {{"tun", t}, {"clients", {{{"mac", mac(3)}, {"ipv4", {10, 0, 0, 2}}}}}});
  EXPECT_EQ(dupIp["code"], -32600);
  EXPECT_EQ(dupIp["message"], " client with the same IPv4 [10 0 0 2] already exist");
  Json dupMac = fails("ctx_client_add", {{"tun", t}, {"clients", {{{"mac", mac(1)}}}}});
  EXPECT_EQ(dupMac["message"], " client with the same MAC [0 17 34 51 68 1] already exist");
  Json noMac = fails("ctx_client_add", {{"tun", t}, {"clients", {{{"ipv4", {10, 0, 0, 9}}}}}});
  EXPECT_EQ(noMac["code"], -32600);
  EXPECT_EQ(noMac["message"], R"(field "clients[0].mac" is required)");

  EXPECT_EQ(ok("ctx_client_iter", {{"tun", t}, {"reset", true}, {"count", 255}}),
            (Json{{"empty", false}, {"stopped", false}, {"data", {mac(1), mac(2)}}}));
  EXPECT_EQ(ok("ctx_client_iter", {{"tun", t}, {"count", 1}})["stopped"], true);

  Json info = ok("ctx_client_get_info", {{"tun", t}, {"macs", {mac(1), mac(2)}}});
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0]["ipv4"], Json::parse("[10,0,0,2]"));
  EXPECT_EQ(info[0]["ipv4_dg"], Json::parse("[10,0,0,1]"));
  EXPECT_EQ(info[0]["ipv4_mtu"], 1500);
  // The link-local address is derived from the MAC 00:11:22:33:44:01: prefix fe80::/64, the 0x02
  // bit of the first byte flipped (0 becomes 2), and ff:fe (255, 254) inserted between the third
  // and fourth bytes.
  EXPECT_EQ(info[0]["ipv6_local"], Json::parse("[254,128,0,0,0,0,0,0,2,17,34,255,254,51,68,1]"));
  EXPECT_EQ(info[0]["dgw"], nullptr);
  EXPECT_EQ(info[1]["ipv4_mtu"], 9000);
  EXPECT_EQ(fails("ctx_client_get_info", {{"tun", t}, {"macs", {mac(9)}}})["message"],
            "client with mac: [0 17 34 51 68 9] doesn't exists");
  // Two, not more: the three refused additions above left no client behind.
  EXPECT_EQ(ok("ctx_get_info", {{"tunnels", {t}}})[0]["active_clients"], 2);

  // A namespace with clients stays.
  Json busy = fails("ctx_remove", {{"tunnels", {t}}});
  EXPECT_EQ(busy["code"], -32600);
  EXPECT_EQ(busy["message"],
            "ns with tunnel 7,{8100:000a},{0000:0000} still has active clients, remove them");

  // As with namespaces, removal runs in list order and keeps what it did before the failure, so
  // only mac(2) is left.
  Json missing = fails("ctx_client_remove", {{"tun", t}, {"macs", {mac(1), mac(9)}}});
  EXPECT_EQ(missing["message"], "client does exits ");
  EXPECT_EQ(ok("ctx_client_iter", {{"tun", t}, {"reset", true}, {"count", 9}})["data"],
            Json::array({mac(2)}))
      << "the client before the failure is gone";
  EXPECT_EQ(ok("ctx_client_remove", {{"tun", t}, {"macs", {mac(2)}}}), true);
  EXPECT_EQ(ok("ctx_client_iter", {{"tun", t}, {"reset", true}, {"count", 9}})["empty"], true);
  EXPECT_EQ(ok("ctx_remove", {{"tunnels", {t}}}), true);

  // The namespace was removed just above. One parameter set carries the fields of several methods,
  // so that the missing tunnel is what gets reported rather than a missing field.
  for (const char* m : {"ctx_client_add", "ctx_client_remove", "ctx_client_get_info",
                        "ctx_client_iter", "ctx_client_get_def_plugins"}) {
    Json e =
        fails(m, {{"tun", t}, {"macs", {mac(1)}}, {"clients", {{{"mac", mac(1)}}}}, {"count", 1}});
    EXPECT_EQ(e["message"], " error there is no valid namespace for this tunnel ") << m;
  }
}

TEST_F(CtxMethods, DefaultPlugins) {
  EXPECT_EQ(ok("ctx_get_def_plugins"), Json::parse(R"({"def_plugs":null})"));
  // Plugin names are not checked when the defaults are stored; an unknown one shows up only when a
  // namespace is created with them.
  ok("ctx_set_def_plugins", {{"def_plugs", {{"nope", {{"x", 1}}}}}});
  EXPECT_EQ(ok("ctx_get_def_plugins"), Json::parse(R"({"def_plugs":{"nope":{"x":1}}})"));

  // The defaults apply to a tunnel without its own plugins; the namespace stays.
  Json e = fails("ctx_add", {{"tunnels", {tun(1)}}});
  EXPECT_EQ(e["code"], -32600);
  EXPECT_EQ(e["message"], "plugin nope does not exist");
  // A tunnel's own plugins replace them; the proxy plugin lives on the thread only.
  e = fails("ctx_add", {{"tunnels", {{{"vport", 2}, {"plugs", {{"Proxy", Json::object()}}}}}}});
  EXPECT_EQ(e["message"], "plugin Proxy does not support reg level namespace");
  // Both additions reported errors, yet vports 1 and 2 exist: the namespace is kept when its
  // plugins fail. The client steps below rely on vport 1 being there.
  EXPECT_EQ(ok("ctx_iter", {{"reset", true}, {"count", 9}})["data"].size(), 2u);

  const Json t = tun(1);
  // Client defaults are kept apart from the namespace defaults, so they are still null although
  // "nope" was set above.
  EXPECT_EQ(ok("ctx_client_get_def_plugins", {{"tun", t}}), Json::parse(R"({"def_plugs":null})"));
  ok("ctx_client_set_def_plugins", {{"tun", t}, {"def_plugs", {{"nope", nullptr}}}});
  EXPECT_EQ(ok("ctx_client_get_def_plugins", {{"tun", t}}),
            Json::parse(R"({"def_plugs":{"nope":null}})"));
  // A client plugin failure is an internal error; the client stays.
  e = fails("ctx_client_add", {{"tun", t}, {"clients", {{{"mac", mac(1)}}}}});
  // The same plugin text came with -32600 when adding a namespace; for a client the code is
  // -32603, so callers cannot tell this failure by one code for both.
  EXPECT_EQ(e["code"], -32603);
  EXPECT_EQ(e["message"], "plugin nope does not exist");
  EXPECT_EQ(ok("ctx_client_iter", {{"tun", t}, {"reset", true}, {"count", 9}})["data"],
            Json::array({mac(1)}));
}

}  // namespace
}  // namespace zel::test
