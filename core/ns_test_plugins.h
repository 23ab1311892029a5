// Test-only plugin kinds for namespaces and clients, registered once per test binary:
//   "nst-rec"   client and namespace levels; records the events it receives
//               ("dg_mac_resolved", "update_ipv4", "update_ipv6", "update_dipv6",
//               "update_dgipv4") and counts OnRemove. Init data "fail" makes the factory
//               fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/addr_keys.h"
#include "core/plugin.h"
#include "core/plugin_ctx.h"

namespace zel::testing_ns {

// OnRemove calls of every RecPlugin, also of those destroyed since.
inline int g_removedTotal = 0;

struct RecPlugin : PluginBase, IPluginIf {
  void OnEvent(std::string_view event, void* a, void* b) override {
    std::string e(event);
    if (event == "dg_mac_resolved") {
      e += ":" + std::to_string(*static_cast<uint8_t*>(a));
    } else if (event == "update_ipv4" || event == "update_dgipv4") {
      e += ":" + static_cast<Ipv4Key*>(a)->ToIP() + "->" + static_cast<Ipv4Key*>(b)->ToIP();
    }
    events.push_back(std::move(e));
  }
  void OnRemove(PluginCtx&) override {
    ++removed;
    ++g_removedTotal;
  }

  std::vector<std::string> events;
  int removed = 0;
  std::string init;
};

inline void registerTestPlugins() {
  static bool done = false;
  if (done) return;
  done = true;
  auto factory = makePluginFactory(
      [](PluginCtx& ctx, std::string_view init) -> Result<std::unique_ptr<PluginBase>> {
        if (init == "\"fail\"") return unexpected("refused init");
        auto p = std::make_unique<RecPlugin>();
        p->InitPluginBase(ctx, p.get());
        p->init = std::string(init);
        p->RegisterEvents(
            ctx, {"dg_mac_resolved", "update_ipv4", "update_ipv6", "update_dipv6", "update_dgipv4"},
            p.get());
        return p;
      });
  PluginRegister("nst-rec", factory, factory, nullptr);
}

inline RecPlugin* recOf(PluginCtx& ctx) {
  PluginBase* p = ctx.Get("nst-rec");
  return p != nullptr ? p->ext<RecPlugin>() : nullptr;
}

}  // namespace zel::testing_ns
