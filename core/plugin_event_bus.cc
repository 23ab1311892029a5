#include "core/plugin_event_bus.h"

#include <algorithm>

#include "core/plugin.h"

namespace zel {

void MapEventBus::Add(std::string_view event, PluginBase* p) {
  auto it = subs_.find(event);
  if (it == subs_.end()) it = subs_.emplace(std::string(event), std::vector<PluginBase*>{}).first;
  auto& list = it->second;
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

void MapEventBus::Remove(std::string_view event, PluginBase* p) {
  auto it = subs_.find(event);
  if (it == subs_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), p);
  if (pos == list.end()) return;
  *pos = list.back();
  list.pop_back();
}

void MapEventBus::BroadcastMsg(PluginBase* sender, std::string_view event, void* a, void* b) {
  auto it = subs_.find(event);
  if (it == subs_.end()) return;
  // A subscriber may subscribe or unsubscribe while handling the event: walk a copy.
  std::vector<PluginBase*> list = it->second;
  for (PluginBase* p : list) {
    if (p == sender || p->I == nullptr) continue;
    p->I->OnEvent(event, a, b);
  }
}

const std::vector<PluginBase*>& MapEventBus::subscribers(std::string_view event) const {
  static const std::vector<PluginBase*> kNone;
  auto it = subs_.find(event);
  return it == subs_.end() ? kNone : it->second;
}

}  // namespace zel
