// RecencyList: an intrusive list of entries ordered by when they were last seen, oldest
// first, for tables that forget what has been idle longest (the traffic filter's unlisted
// sources, the receivers of unlisted exporters).
//
//   struct Entry : RecencyLink { ... };
//   RecencyList<Entry> lru;
//   lru.touch(e, now);                    // on every sighting: no allocation
//   while (Entry* o = lru.oldest(); o && o->lastSeen + idle <= now) { lru.unlink(*o); ... }
//
// The list owns nothing: an entry is unlinked before it is destroyed. Touching an entry
// moves it to the newest end, so the order is the order of last sightings (the clock may
// stand still; it never goes back as far as the list is concerned, since only the order of
// touches counts). Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::proxy {

struct RecencyLink {
  RecencyLink* prevLink = nullptr;  // towards the oldest
  RecencyLink* nextLink = nullptr;  // towards the newest
  int64_t lastSeen = 0;             // whole Unix seconds of the last touch
  bool linked = false;

  RecencyLink() = default;
  // A copy is a new entry: it is not in the original's list.
  RecencyLink(const RecencyLink& o) : lastSeen(o.lastSeen) {}
  RecencyLink& operator=(const RecencyLink& o) {
    lastSeen = o.lastSeen;
    return *this;
  }
};

template <typename T>
class RecencyList {
 public:
  RecencyList() = default;
  RecencyList(const RecencyList&) = delete;
  RecencyList& operator=(const RecencyList&) = delete;

  // Records a sighting at `now` and makes `e` the newest entry (linking it when new).
  void touch(T& e, int64_t now) noexcept {
    RecencyLink& l = e;
    l.lastSeen = now;
    if (l.linked) {
      if (newest_ == &l) return;
      detach(l);
    } else {
      l.linked = true;
      ++size_;
    }
    l.prevLink = newest_;
    l.nextLink = nullptr;
    if (newest_ != nullptr) newest_->nextLink = &l;
    newest_ = &l;
    if (oldest_ == nullptr) oldest_ = &l;
  }

  void unlink(T& e) noexcept {
    RecencyLink& l = e;
    if (!l.linked) return;
    detach(l);
    l.linked = false;
    l.prevLink = l.nextLink = nullptr;
    --size_;
  }

  T* oldest() const noexcept { return static_cast<T*>(oldest_); }
  std::size_t size() const noexcept { return size_; }

 private:
  void detach(RecencyLink& l) noexcept {
    if (l.prevLink != nullptr) l.prevLink->nextLink = l.nextLink;
    else oldest_ = l.nextLink;
    if (l.nextLink != nullptr) l.nextLink->prevLink = l.prevLink;
    else newest_ = l.prevLink;
  }

  RecencyLink* oldest_ = nullptr;
  RecencyLink* newest_ = nullptr;
  std::size_t size_ = 0;
};

// Whether an entry last seen at `lastSeen` has been idle for `idleSec` seconds at `now`
// (0: entries never expire).
inline bool idleExpired(int64_t lastSeen, int64_t idleSec, int64_t now) noexcept {
  return idleSec > 0 && now - lastSeen >= idleSec;
}

}  // namespace zel::proxy
