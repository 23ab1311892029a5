// The publish/subscribe bus between the plugins of one container: event name → the
// plugins subscribed to it, in subscription order (Remove may reorder).
//
// Main thread only, like its container.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

class PluginBase;

class MapEventBus {
 public:
  // Subscribes `p` to `event`; a plugin already subscribed is not added again.
  void Add(std::string_view event, PluginBase* p);
  // Unsubscribes `p` by moving the list's last entry into its place.
  void Remove(std::string_view event, PluginBase* p);
  // Calls OnEvent(event, a, b) of every subscriber except `sender`, in list order.
  // Subscribers without callbacks are skipped; an event nobody subscribed to is ignored.
  void BroadcastMsg(PluginBase* sender, std::string_view event, void* a, void* b);
  void Clear() { subs_.clear(); }
  // The subscribers of an event (empty when none).
  const std::vector<PluginBase*>& subscribers(std::string_view event) const;

 private:
  std::map<std::string, std::vector<PluginBase*>, std::less<>> subs_;
};

}  // namespace zel
