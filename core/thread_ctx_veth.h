// What the thread context knows of a virtual interface: the contract a receive path
// (the UDP virtual interface) implements, and the notification its reader thread posts.
//
// A reader thread posts a `VethChanItem` on the thread context's veth queue (capacity
// 32, waiting while full) to say that received data up to `Index` is waiting; the main
// loop then calls `Veth->OnRxStream(Index)` on the main thread.
#pragma once

#include <cstdint>

namespace zel {

class VethIF {
 public:
  virtual ~VethIF() = default;
  virtual uint16_t GetListenPort() const = 0;
  // Shuts the interface down (main thread).
  virtual void OnRemove() = 0;
  // Reads and dispatches what was received up to `index` (main thread).
  virtual void OnRxStream(uint64_t index) = 0;
  // Starts the interface's notification thread.
  virtual void StartRxThread() = 0;
};

struct VethChanItem {
  uint64_t Index = 0;
  VethIF* Veth = nullptr;
};

}  // namespace zel
