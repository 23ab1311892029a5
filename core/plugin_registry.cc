// The process-wide registry of plugin kinds and the PluginBase helpers.
#include <fmt/format.h>

#include <map>

#include "core/plugin.h"
#include "core/plugin_ctx.h"

namespace zel {

namespace {

struct Registry {
  std::mutex mu;  // writes happen at start-up; the lock keeps late readers honest
  std::map<std::string, PluginRegisterData, std::less<>> kinds;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: read until the process ends
  return *r;
}

class FuncPluginRegister final : public IPluginRegister {
 public:
  explicit FuncPluginRegister(PluginFactoryFn fn) : fn_(std::move(fn)) {}
  Result<std::unique_ptr<PluginBase>> NewPlugin(PluginCtx& ctx,
                                                std::string_view initJson) override {
    return fn_(ctx, initJson);
  }

 private:
  PluginFactoryFn fn_;
};

}  // namespace

std::shared_ptr<IPluginRegister> makePluginFactory(PluginFactoryFn fn) {
  return std::make_shared<FuncPluginRegister>(std::move(fn));
}

void PluginRegister(std::string_view name, std::shared_ptr<IPluginRegister> client,
                    std::shared_ptr<IPluginRegister> ns, std::shared_ptr<IPluginRegister> thread) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  if (r.kinds.contains(name)) {
    ZEL_PANIC(fmt::format(" can't register the same plugin twice {} ", name));
  }
  r.kinds.emplace(std::string(name),
                  PluginRegisterData{std::move(client), std::move(ns), std::move(thread)});
}

std::vector<std::string> registeredPluginNames() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<std::string> names;
  names.reserve(r.kinds.size());
  for (const auto& kv : r.kinds) names.push_back(kv.first);
  return names;
}

const PluginRegisterData* findPluginRegistration(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.kinds.find(name);
  return it == r.kinds.end() ? nullptr : &it->second;
}

void PluginBase::InitPluginBase(PluginCtx& ctx, void* instance) {
  Tctx = ctx.Tctx;
  Ns = ctx.Ns;
  Client = ctx.Client;
  Ext = instance;
}

void PluginBase::RegisterEvents(PluginCtx& ctx, const std::vector<std::string>& events,
                                IPluginIf* cb) {
  I = cb;
  ctx.RegisterEvents(this, events);
}

}  // namespace zel
