// Plugins: named units of functionality attached to a thread context, a namespace or a
// client.
//
// A plugin kind registers once, at program start (explicit calls from main, such as
// registerBuiltinPlugins(), never static constructors), one factory per level at which
// it can exist. Each owner holds a `PluginCtx` (core/plugin_ctx.h) that creates plugins
// by name on demand and carries an event bus between them.
//
// A plugin instance derives from `PluginBase`. The base records its owners and, once the
// plugin subscribes to events, its callbacks (`I`). Plugins live on the main thread; the
// base's lock is there for plugins whose state other threads also reach.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zel {

class CThreadCtx;
class CNSCtx;
class CClient;
class PluginCtx;

enum class PluginLevelType : uint8_t { Client = 16, Ns = 17, Thread = 18 };

// The callbacks of one plugin instance.
class IPluginIf {
 public:
  virtual ~IPluginIf() = default;
  virtual void OnEvent(std::string_view event, void* a, void* b) = 0;
  // The last callback: the owner goes away.
  virtual void OnRemove(PluginCtx& ctx) = 0;
};

class PluginBase {
 public:
  PluginBase() = default;
  virtual ~PluginBase() = default;
  PluginBase(const PluginBase&) = delete;
  PluginBase& operator=(const PluginBase&) = delete;

  void Lock() { noCopy_.lock(); }
  bool TryLock() { return noCopy_.try_lock(); }
  void Unlock() { noCopy_.unlock(); }

  // Copies the container's owners into the base and records the full instance. A factory
  // calls it before returning the plugin.
  void InitPluginBase(PluginCtx& ctx, void* instance);
  // Stores the callbacks, then subscribes this plugin to each event of the container.
  void RegisterEvents(PluginCtx& ctx, const std::vector<std::string>& events, IPluginIf* cb);

  // The full plugin instance, as recorded by InitPluginBase.
  template <typename P>
  P* ext() const noexcept {
    return static_cast<P*>(Ext);
  }

  CClient* Client = nullptr;  // owner when the plugin lives on a client
  CNSCtx* Ns = nullptr;       // owner when it lives on a namespace (or a client of one)
  CThreadCtx* Tctx = nullptr;
  IPluginIf* I = nullptr;  // callbacks, set when the plugin registers for events
  void* Ext = nullptr;

 private:
  std::mutex noCopy_;
};

// A factory for one level of a plugin kind. `initJson` may be empty.
class IPluginRegister {
 public:
  virtual ~IPluginRegister() = default;
  virtual Result<std::unique_ptr<PluginBase>> NewPlugin(PluginCtx& ctx,
                                                        std::string_view initJson) = 0;
};

using PluginFactoryFn =
    std::function<Result<std::unique_ptr<PluginBase>>(PluginCtx&, std::string_view)>;
// A factory made of one function.
std::shared_ptr<IPluginRegister> makePluginFactory(PluginFactoryFn fn);

// The factories of one plugin kind; any may be absent.
struct PluginRegisterData {
  std::shared_ptr<IPluginRegister> Client;
  std::shared_ptr<IPluginRegister> Ns;
  std::shared_ptr<IPluginRegister> Thread;
};

// Adds a plugin kind to the process-wide registry. Call during start-up, before other
// threads run. Registering a name twice aborts.
void PluginRegister(std::string_view name, std::shared_ptr<IPluginRegister> client,
                    std::shared_ptr<IPluginRegister> ns, std::shared_ptr<IPluginRegister> thread);
// The names of every registered plugin kind (ascending).
std::vector<std::string> registeredPluginNames();
// The registration of a plugin kind, or null.
const PluginRegisterData* findPluginRegistration(std::string_view name);

}  // namespace zel
