#include "core/ds/sync_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zel::ds {
namespace {

struct Obj {
  int id = 0;
};

TEST(SyncPool, ReusesIdleObjectsBeforeAskingTheFactory) {
  int made = 0;
  SyncPool<Obj> pool([&] {
    auto o = std::make_unique<Obj>();
    o->id = ++made;
    return o;
  });
  auto a = pool.Get();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, 1);
  Obj* raw = a.get();
  pool.Put(std::move(a));
  auto b = pool.Get();
  EXPECT_EQ(b.get(), raw);  // the idle one came back
  EXPECT_EQ(made, 1);
  auto c = pool.Get();
  EXPECT_EQ(c->id, 2);
  pool.Put(nullptr);  // ignored
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST(SyncPool, FactoryMayRefuseAndMayBeMissing) {
  SyncPool<Obj> none;
  EXPECT_EQ(none.Get(), nullptr);  // no factory

  int budget = 2;
  SyncPool<Obj> pool;
  pool.SetNew([&]() -> std::unique_ptr<Obj> {
    if (budget == 0) return nullptr;
    --budget;
    return std::make_unique<Obj>();
  });
  auto a = pool.Get(), b = pool.Get();
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(pool.Get(), nullptr);
  pool.Put(std::move(a));
  EXPECT_NE(pool.Get(), nullptr);  // an idle object is still handed out
}

TEST(SyncPool, ClearDropsIdleObjectsOnly) {
  int made = 0;
  SyncPool<Obj> pool([&] {
    ++made;
    return std::make_unique<Obj>();
  });
  auto a = pool.Get();
  auto b = pool.Get();
  pool.Put(std::move(a));
  pool.Clear();
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_NE(b, nullptr);  // handed-out object untouched
  pool.Get();
  EXPECT_EQ(made, 3);
}

// Many threads take and return objects while the factory is replaced; run under TSan.
TEST(SyncPool, ConcurrentGetPutAndSetNew) {
  std::atomic<int> made{0};
  SyncPool<Obj> pool([&] {
    made.fetch_add(1, std::memory_order_relaxed);
    return std::make_unique<Obj>();
  });
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<int> got{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          auto o = pool.Get();
          if (o) {
            o->id = t;  // exclusive use while held
            got.fetch_add(1, std::memory_order_relaxed);
          }
          pool.Put(std::move(o));
          if (t == 0 && i % 500 == 0) {
            pool.SetNew([&] {
              made.fetch_add(1, std::memory_order_relaxed);
              return std::make_unique<Obj>();
            });
          }
          if (t == 1 && i % 700 == 0) pool.Clear();
        }
      });
    }
  }
  EXPECT_EQ(got.load(), kThreads * kRounds);
  EXPECT_LE(pool.IdleCount(), static_cast<std::size_t>(made.load()));
}

}  // namespace
}  // namespace zel::ds
