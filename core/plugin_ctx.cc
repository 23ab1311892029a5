#include "core/plugin_ctx.h"

#include <fmt/format.h>

namespace zel {

Result<PluginBase*> PluginCtx::addPlugin(std::string_view name, std::string_view initData) {
  const PluginRegisterData* reg = findPluginRegistration(name);
  if (reg == nullptr) return unexpected(fmt::format("plugin {} does not exist", name));
  IPluginRegister* factory = nullptr;
  std::string_view levelWord;
  switch (T) {
    case PluginLevelType::Client:
      factory = reg->Client.get();
      levelWord = "client";
      break;
    case PluginLevelType::Ns:
      factory = reg->Ns.get();
      levelWord = "namespace";
      break;
    default:
      factory = reg->Thread.get();
      levelWord = "thread";
      break;
  }
  if (factory == nullptr) {
    return unexpected(fmt::format("plugin {} does not support reg level {}", name, levelWord));
  }
  auto made = factory->NewPlugin(*this, initData);
  if (!made)
    return unexpected(fmt::format("could not add plugin {}: {}", name, made.error().text()));
  if (mapPlugins_.contains(name)) ZEL_PANIC(fmt::format("plugin {} already exists", name));
  if (!*made) return nullptr;
  PluginBase* p = made->get();
  mapPlugins_.emplace(std::string(name), std::move(*made));
  return p;
}

PluginBase* PluginCtx::GetOrCreate(std::string_view name) {
  if (PluginBase* p = Get(name)) return p;
  auto made = addPlugin(name, {});
  if (!made) ZEL_PANIC(made.error().text());
  if (*made == nullptr) ZEL_PANIC("GetOrCreate return nil ");
  return *made;
}

PluginBase* PluginCtx::Get(std::string_view name) const {
  auto it = mapPlugins_.find(name);
  return it == mapPlugins_.end() ? nullptr : it->second.get();
}

Result<void> PluginCtx::CreatePlugins(const std::vector<std::string>& names,
                                      const std::vector<std::string>& initDatas) {
  std::string errors;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view init = i < initDatas.size() ? std::string_view(initDatas[i]) : "";
    auto made = addPlugin(names[i], init);
    std::string text;
    if (!made) {
      text = made.error().text();
    } else if (*made == nullptr) {
      // A factory that succeeds without a plugin would leave nothing usable behind.
      text = fmt::format("could not add plugin {}: no plugin created", names[i]);
    } else {
      continue;
    }
    if (!errors.empty()) errors += '\n';
    errors += text;
  }
  if (!errors.empty()) return unexpected(std::move(errors));
  return {};
}

Result<void> PluginCtx::RemovePlugins(std::string_view name) {
  PluginBase* p = Get(name);
  if (findPluginRegistration(name) == nullptr || p == nullptr) {
    return unexpected(fmt::format("plugins-remove {} does not exist ", name));
  }
  if (p->I != nullptr) p->I->OnRemove(*this);
  return {};
}

void PluginCtx::OnRemove() {
  for (const std::string& name : GetAllPlugNames()) (void)RemovePlugins(name);
  eventBus_.Clear();
}

std::vector<std::string> PluginCtx::GetAllPlugNames() const {
  std::vector<std::string> names;
  names.reserve(mapPlugins_.size());
  for (const auto& [name, _] : mapPlugins_) names.push_back(name);
  return names;
}

void PluginCtx::RegisterEvents(PluginBase* p, const std::vector<std::string>& events) {
  for (const auto& e : events) eventBus_.Add(e, p);
}

void PluginCtx::UnregisterEvents(PluginBase* p, const std::vector<std::string>& events) {
  for (const auto& e : events) eventBus_.Remove(e, p);
}

void PluginCtx::AddInfo(std::string_view name, std::any value) {
  if (mapInfo_.contains(name)) {
    ZEL_PANIC(fmt::format("can't add the same plugin info '{}' twice", name));
  }
  mapInfo_.emplace(std::string(name), std::move(value));
}

const std::any* PluginCtx::GetPluginInfo(std::string_view name) const {
  auto it = mapInfo_.find(name);
  return it == mapInfo_.end() ? nullptr : &it->second;
}

}  // namespace zel
