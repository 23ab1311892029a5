// The plugin container of one owner (thread context, namespace or client): creates
// plugins by name on demand through the registry's factory for its level, keeps them by
// name, publishes plugin information by name and carries the owner's event bus.
//
// Owned by its owner; main thread only.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/plugin.h"
#include "core/plugin_event_bus.h"

namespace zel {

class PluginCtx {
 public:
  PluginCtx(CThreadCtx* tctx, CNSCtx* ns, CClient* client, PluginLevelType level)
      : Client(client), Ns(ns), Tctx(tctx), T(level) {}
  PluginCtx(const PluginCtx&) = delete;
  PluginCtx& operator=(const PluginCtx&) = delete;

  // The container's plugin of that name, created with empty init data when missing.
  // A creation failure aborts with its error.
  PluginBase* GetOrCreate(std::string_view name);
  PluginBase* Get(std::string_view name) const;
  // Adds each named plugin with the init data at the same position (empty when the list
  // is shorter). Failures do not stop the others; their texts come back joined by "\n".
  Result<void> CreatePlugins(const std::vector<std::string>& names,
                             const std::vector<std::string>& initDatas);
  // Calls the plugin's OnRemove (when it set callbacks); the plugin stays in the map.
  // "plugins-remove <name> does not exist " when the kind or the plugin is unknown.
  Result<void> RemovePlugins(std::string_view name);
  // RemovePlugins for every plugin, then clears the event bus.
  void OnRemove();
  std::vector<std::string> GetAllPlugNames() const;

  void RegisterEvents(PluginBase* p, const std::vector<std::string>& events);
  void UnregisterEvents(PluginBase* p, const std::vector<std::string>& events);
  void BroadcastMsg(PluginBase* sender, std::string_view event, void* a, void* b) {
    eventBus_.BroadcastMsg(sender, event, a, b);
  }
  MapEventBus& eventBus() noexcept { return eventBus_; }

  // Publishes a value under a name; publishing a name twice aborts.
  void AddInfo(std::string_view name, std::any value);
  // The published value, or null.
  const std::any* GetPluginInfo(std::string_view name) const;

  CClient* Client;
  CNSCtx* Ns;
  CThreadCtx* Tctx;
  PluginLevelType T;

 private:
  // Creates and stores a plugin; Ok(nullptr) when the factory gave no plugin.
  Result<PluginBase*> addPlugin(std::string_view name, std::string_view initData);

  std::map<std::string, std::unique_ptr<PluginBase>, std::less<>> mapPlugins_;
  std::map<std::string, std::any, std::less<>> mapInfo_;
  MapEventBus eventBus_;
};

}  // namespace zel
