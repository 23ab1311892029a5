// A resumable walk over an intrusive list that refuses to go on once the list changed.
//
// The owner of a list calls Bump() on every add and remove. A walk starts with Reset(),
// which remembers the current epoch; each Next(count) hands out up to `count` nodes from
// the cursor and advances it. A change since the reset makes Next fail, so a cursor left
// on a node that has since been unlinked (and maybe freed) is never followed. Reaching the
// end of the list ends the walk.
//
// Main thread only (it belongs to the list's owner).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/ds/dlist.h"
#include "core/error.h"

namespace zel {

class EpochListIter {
 public:
  static constexpr std::string_view kInterrupted =
      " iterator was interrupted , reset and start again ";

  // The list changed.
  void Bump() noexcept { ++epoch_; }
  uint32_t Epoch() const noexcept { return epoch_; }

  // Starts a walk at the first node; true when there is one.
  bool Reset(ds::DList* head) noexcept {
    iterEpoch_ = epoch_;
    iter_.Init(head);
    ready_ = iter_.IsCont();
    return ready_;
  }
  bool IsStopped() const noexcept { return !ready_; }

  // Calls take(node) for up to `count` nodes. Fails with `notReadyText` when no walk is
  // running and with kInterrupted when the list changed since Reset.
  template <class F>
  Result<void> Next(uint32_t count, std::string_view notReadyText, F&& take) {
    if (!ready_) return unexpected(std::string(notReadyText));
    if (epoch_ != iterEpoch_) return unexpected(std::string(kInterrupted));
    for (uint32_t i = 0; i < count && iter_.IsCont(); ++i) {
      take(iter_.Val());
      iter_.Next();
    }
    if (!iter_.IsCont()) ready_ = false;
    return {};
  }

 private:
  uint32_t epoch_ = 0;
  uint32_t iterEpoch_ = 0;
  bool ready_ = false;
  ds::DListIterHead iter_;
};

}  // namespace zel
