// DList: an intrusive, circular, doubly linked list.
//
// A node is two links. A list is a head node; an empty head is linked to itself
// (SetSelf). Objects join a list by deriving from DList (one list per object) and are
// found again from a node with DListEntry<T>(node). Nothing here allocates or owns:
// the owner of an object keeps it alive while it is linked and unlinks it before it
// goes away.
//
// A freshly constructed node has null links and counts as unlinked, like a node that
// was removed (removal leaves a node linked to itself).
//
// Not thread-safe: a list and its nodes belong to one thread (the main thread for
// namespaces and clients).
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

namespace zel::ds {

struct DList {
  DList* next = nullptr;
  DList* prev = nullptr;

  DList() noexcept = default;
  // A node's address is its identity; copying one would corrupt both lists.
  DList(const DList&) = delete;
  DList& operator=(const DList&) = delete;

  // Makes this node an empty head (or an unlinked node).
  void SetSelf() noexcept { next = prev = this; }
  // True for a head with no nodes (also for a node never linked).
  bool IsEmpty() const noexcept { return next == nullptr || next == this; }
  // True when the node is linked to itself.
  bool IsSelf() const noexcept { return next == this && prev == this; }
  // True when the node sits in a list with at least one other node.
  bool IsLinked() const noexcept { return next != nullptr && next != this; }

  // Inserts `node` before this head (at the tail). `node` must be unlinked.
  void AddLast(DList* node) noexcept;
  // Inserts `node` after this head (at the front). `node` must be unlinked.
  void AddFirst(DList* node) noexcept;
  // Unlinks `node` if it is linked and is not this head, then inserts it at the front.
  void MoveToFirst(DList* node) noexcept;
  // Unlinks and returns the first / last node, left linked to itself. An empty list
  // is a programming error and aborts.
  DList* RemoveFirst() noexcept;
  DList* RemoveLast() noexcept;
  // Unlinks `node`; an unlinked node or this head itself is left alone.
  void RemoveNode(DList* node) noexcept;

  DList* Next() const noexcept { return next; }
  DList* Prev() const noexcept { return prev; }
  // Number of nodes after this head (the head itself not counted). O(n).
  std::size_t Size() const noexcept;
  // "[0x<node> - 0x<next> - 0x<prev>]".
  std::string String() const;

 private:
  static void unlink(DList* node) noexcept;
  static void insertBetween(DList* node, DList* before, DList* after) noexcept;
};

// The object whose base is `node`.
template <typename T>
T* DListEntry(DList* node) noexcept {
  static_assert(std::is_base_of_v<DList, T>, "T must derive from DList");
  return static_cast<T*>(node);
}

// A cursor over a list. Removing the current node while iterating is the caller's
// business: advance first, then remove.
//   DListIterHead it; for (it.Init(&head); it.IsCont(); it.Next()) use(it.Val());
struct DListIterHead {
  DList* head = nullptr;
  DList* cur = nullptr;

  // The cursor goes to the first node (or to the head when the list is empty).
  void Init(DList* h) noexcept {
    head = h;
    cur = h->next != nullptr ? h->next : h;
  }
  // The cursor goes to the last node (or to the head when the list is empty).
  void InitTail(DList* h) noexcept {
    head = h;
    cur = h->prev != nullptr ? h->prev : h;
  }
  // True while the cursor is on a node, not back at the head.
  bool IsCont() const noexcept { return cur != head; }
  void Next() noexcept { cur = cur->next; }
  void Prev() noexcept { cur = cur->prev; }
  DList* Val() const noexcept { return cur; }
};

}  // namespace zel::ds
