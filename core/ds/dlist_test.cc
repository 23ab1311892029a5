/*
 * Builds small lists of stack items and compares the values read by the cursor with the expected
 * order. Walking both ways matters because next and prev are separate chains, and a wrong prev
 * link would not show in a forward walk. Nodes still linked at the end of a test simply go out of
 * scope with their head, as no destructor touches the links.
 */
#include "core/ds/dlist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace zel::ds {
namespace {

struct Item : DList {
  explicit Item(int v) : value(v) {}
  int value;
};

// The cast to Item is unchecked, so a list passed here must hold Items only.
std::vector<int> forward(DList& head) {
  std::vector<int> out;
  DListIterHead it;
  for (it.Init(&head); it.IsCont(); it.Next()) out.push_back(DListEntry<Item>(it.Val())->value);
  return out;
}

std::vector<int> backward(DList& head) {
  std::vector<int> out;
  DListIterHead it;
  for (it.InitTail(&head); it.IsCont(); it.Prev()) out.push_back(DListEntry<Item>(it.Val())->value);
  return out;
}

TEST(DList, AddRemoveKeepsOrderBothWays) {
  DList head;
  head.SetSelf();
  EXPECT_TRUE(head.IsEmpty());
  EXPECT_TRUE(head.IsSelf());
  EXPECT_EQ(head.Size(), 0u);

  // b and c go to the tail, a to the front and d to the tail, giving 1, 2, 3, 4.
  Item a(1), b(2), c(3), d(4);
  head.AddLast(&b);
  head.AddLast(&c);
  head.AddFirst(&a);
  head.AddLast(&d);
  EXPECT_EQ(forward(head), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(backward(head), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(head.Size(), 4u);
  EXPECT_FALSE(head.IsEmpty());

  EXPECT_EQ(head.RemoveFirst(), &a);
  EXPECT_TRUE(a.IsSelf());  // a removed node is left linked to itself
  EXPECT_EQ(head.RemoveLast(), &d);
  EXPECT_TRUE(d.IsSelf());
  EXPECT_EQ(forward(head), (std::vector<int>{2, 3}));

  head.RemoveNode(&b);
  EXPECT_TRUE(b.IsSelf());
  EXPECT_EQ(forward(head), (std::vector<int>{3}));
  // Removing the last remaining node must close the head on itself again.
  head.RemoveNode(&c);
  EXPECT_TRUE(head.IsEmpty());
  EXPECT_TRUE(head.IsSelf());
}

TEST(DList, RemoveNodeIgnoresUnlinkedNodesAndTheHead) {
  DList head;
  head.SetSelf();
  // Covers both unlinked states: fresh has null links, removed is linked to itself.
  Item fresh(1), removed(2), kept(3);
  head.AddLast(&removed);
  head.AddLast(&kept);
  head.RemoveNode(&removed);

  head.RemoveNode(&fresh);    // never linked: null links
  head.RemoveNode(&removed);  // linked to itself
  head.RemoveNode(&head);     // the head itself
  EXPECT_EQ(fresh.next, nullptr);
  EXPECT_TRUE(removed.IsSelf());
  EXPECT_EQ(forward(head), (std::vector<int>{3}));
}

TEST(DList, MoveToFirstFromAnyPositionOrFromOutside) {
  DList head;
  head.SetSelf();
  Item a(1), b(2), c(3), outside(9);
  head.AddLast(&a);
  head.AddLast(&b);
  head.AddLast(&c);

  head.MoveToFirst(&c);
  EXPECT_EQ(forward(head), (std::vector<int>{3, 1, 2}));
  head.MoveToFirst(&c);  // already first
  EXPECT_EQ(forward(head), (std::vector<int>{3, 1, 2}));
  head.MoveToFirst(&outside);  // an unlinked node is simply inserted
  EXPECT_EQ(forward(head), (std::vector<int>{9, 3, 1, 2}));
  head.MoveToFirst(&head);  // the head is left where it is
  // Read backwards to show that the moves kept the prev links in step.
  EXPECT_EQ(backward(head), (std::vector<int>{2, 1, 3, 9}));
  EXPECT_EQ(head.Size(), 4u);
}

TEST(DList, HeadNeverInitialisedActsEmpty) {
  DList head;  // null links
  EXPECT_TRUE(head.IsEmpty());
  EXPECT_EQ(head.Size(), 0u);
  DListIterHead it;
  // With null links the cursor falls back to the head, so the loop ends at once instead of
  // following a null pointer.
  it.Init(&head);
  EXPECT_FALSE(it.IsCont());
  Item a(1);
  head.AddLast(&a);  // becomes a proper head on first use
  EXPECT_EQ(forward(head), (std::vector<int>{1}));
}

TEST(DList, StringShowsNodeAndLinks) {
  DList head;
  head.SetSelf();
  char want[128];
  auto p = reinterpret_cast<uintptr_t>(&head);
  std::snprintf(want, sizeof want, "[0x%lx - 0x%lx - 0x%lx]", static_cast<unsigned long>(p),
                static_cast<unsigned long>(p), static_cast<unsigned long>(p));
  EXPECT_EQ(head.String(), want);
  DList fresh;
  char want2[128];
  // Null links print as 0x0, because the addresses are formatted as integers.
  std::snprintf(want2, sizeof want2, "[0x%lx - 0x0 - 0x0]",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&fresh)));
  EXPECT_EQ(fresh.String(), want2);
}

TEST(DListDeathTest, RemovingFromAnEmptyListAborts) {
  DList head;
  head.SetSelf();
  // The death check runs the call in a child process, so the abort leaves this process and its
  // empty head intact for the second check.
  EXPECT_DEATH(head.RemoveFirst(), " next can't be nil or empty ");
  EXPECT_DEATH(head.RemoveLast(), " prev can't be nil or empty ");
}

}  // namespace
}  // namespace zel::ds
