/*
 * Keeps the list circular through its head, so linking and unlinking need no null checks on
 * neighbours. Insertions go through insertBetween and removals through unlink; a head with null
 * links is closed into a circle by its first insertion.
 */
#include "core/ds/dlist.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zel::ds {
namespace {

// ds depends on nothing but the standard library, so it has its own abort path.
[[noreturn]] void fatal(const char* msg) noexcept {
  std::fputs(msg, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// The node's old links are overwritten unread, so a node still in a list would leave its old
// neighbours pointing at it.
void DList::insertBetween(DList* node, DList* before, DList* after) noexcept {
  node->prev = before;
  node->next = after;
  before->next = node;
  after->prev = node;
}

void DList::unlink(DList* node) noexcept {
  // For a sole node both neighbours are the head, which ends up linked to itself, that is, empty.
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->SetSelf();
}

void DList::AddLast(DList* node) noexcept {
  if (next == nullptr) SetSelf();
  insertBetween(node, prev, this);
}

void DList::AddFirst(DList* node) noexcept {
  if (next == nullptr) SetSelf();
  insertBetween(node, this, next);
}

void DList::MoveToFirst(DList* node) noexcept {
  if (node == this) return;
  if (node->IsLinked()) unlink(node);
  // Reads next after the unlink, so a node that was already first is not linked to itself.
  AddFirst(node);
}

DList* DList::RemoveFirst() noexcept {
  if (IsEmpty()) fatal(" next can't be nil or empty ");
  DList* node = next;
  unlink(node);
  return node;
}

DList* DList::RemoveLast() noexcept {
  if (prev == nullptr || prev == this) fatal(" prev can't be nil or empty ");
  DList* node = prev;
  unlink(node);
  return node;
}

void DList::RemoveNode(DList* node) noexcept {
  if (node == this || !node->IsLinked()) return;
  unlink(node);
}

std::size_t DList::Size() const noexcept {
  std::size_t n = 0;
  if (next == nullptr) return 0;
  for (const DList* p = next; p != this; p = p->next) ++n;
  return n;
}

std::string DList::String() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "[0x%" PRIxPTR " - 0x%" PRIxPTR " - 0x%" PRIxPTR "]",
                reinterpret_cast<std::uintptr_t>(this), reinterpret_cast<std::uintptr_t>(next),
                reinterpret_cast<std::uintptr_t>(prev));
  return buf;
}

}  // namespace zel::ds
