#include "core/plugin_ctx.h"

#include <gtest/gtest.h>

#include <map>

namespace zel {
namespace {

// A plugin that records the events it receives.
struct TestPlugin : PluginBase, IPluginIf {
  void OnEvent(std::string_view event, void* a, void*) override {
    events.push_back(std::string(event) + ":" + std::to_string(reinterpret_cast<uintptr_t>(a)));
  }
  void OnRemove(PluginCtx&) override { ++removed; }
  std::vector<std::string> events;
  int removed = 0;
  std::string init;
};

// Registry entries are process-wide: each test registers its own names once.
int g_created = 0;
std::shared_ptr<IPluginRegister> testFactory(bool withCallbacks = true) {
  return makePluginFactory(
      [withCallbacks](PluginCtx& ctx,
                      std::string_view init) -> Result<std::unique_ptr<PluginBase>> {
        if (init == "fail") return unexpected("bad init");
        ++g_created;
        auto p = std::make_unique<TestPlugin>();
        p->InitPluginBase(ctx, p.get());
        p->init = std::string(init);
        if (withCallbacks) p->I = p.get();
        return p;
      });
}

void registerOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  PluginRegister("tp-a", testFactory(), testFactory(), testFactory());
  PluginRegister("tp-b", nullptr, nullptr, testFactory());
  PluginRegister("tp-ns-only", nullptr, testFactory(), nullptr);
  PluginRegister("tp-silent", nullptr, nullptr, testFactory(false));
  PluginRegister(
      "tp-null", nullptr, nullptr,
      makePluginFactory([](PluginCtx&, std::string_view) -> Result<std::unique_ptr<PluginBase>> {
        return nullptr;
      }));
}

class PluginCtxTest : public ::testing::Test {
 protected:
  void SetUp() override { registerOnce(); }
  PluginCtx ctx{nullptr, nullptr, nullptr, PluginLevelType::Thread};
};

TEST_F(PluginCtxTest, GetOrCreateCreatesOnceAndFillsTheBase) {
  int before = g_created;
  PluginBase* p = ctx.GetOrCreate("tp-a");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ctx.GetOrCreate("tp-a"), p);
  EXPECT_EQ(g_created, before + 1);
  EXPECT_EQ(ctx.Get("tp-a"), p);
  EXPECT_EQ(ctx.Get("tp-b"), nullptr);
  EXPECT_EQ(p->ext<TestPlugin>(), static_cast<TestPlugin*>(p));
  EXPECT_EQ(p->Tctx, nullptr);
  EXPECT_TRUE(p->TryLock());
  p->Unlock();
}

TEST_F(PluginCtxTest, CreatePluginsReportsEachFailureOnItsOwnLine) {
  auto r = ctx.CreatePlugins({"tp-unknown", "tp-a", "tp-ns-only", "tp-b"}, {"", "{\"x\":1}"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "plugin tp-unknown does not exist\n"
            "plugin tp-ns-only does not support reg level thread");
  ASSERT_NE(ctx.Get("tp-a"), nullptr);
  EXPECT_EQ(ctx.Get("tp-a")->ext<TestPlugin>()->init, "{\"x\":1}");
  EXPECT_NE(ctx.Get("tp-b"), nullptr) << "later names are still created";
  auto names = ctx.GetAllPlugNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tp-a", "tp-b"}));

  PluginCtx ns(nullptr, nullptr, nullptr, PluginLevelType::Ns);
  auto bad = ns.CreatePlugins({"tp-ns-only", "tp-b"}, {"fail"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "could not add plugin tp-ns-only: bad init\n"
            "plugin tp-b does not support reg level namespace");
  PluginCtx cl(nullptr, nullptr, nullptr, PluginLevelType::Client);
  EXPECT_EQ(cl.CreatePlugins({"tp-b"}, {}).error().text(),
            "plugin tp-b does not support reg level client");
  EXPECT_EQ(cl.CreatePlugins({"tp-null"}, {}).error().text(),
            "plugin tp-null does not support reg level client");
  EXPECT_EQ(ctx.CreatePlugins({"tp-null"}, {}).error().text(),
            "could not add plugin tp-null: no plugin created");
}

TEST_F(PluginCtxTest, EventBusSkipsTheSenderAndSubscribesOnce) {
  auto* a = static_cast<TestPlugin*>(ctx.GetOrCreate("tp-a"));
  auto* b = static_cast<TestPlugin*>(ctx.GetOrCreate("tp-b"));
  a->RegisterEvents(ctx, {"up", "down"}, a);
  ctx.RegisterEvents(b, {"up"});
  ctx.RegisterEvents(b, {"up"});  // twice: still one entry
  EXPECT_EQ(ctx.eventBus().subscribers("up").size(), 2u);

  ctx.BroadcastMsg(a, "up", reinterpret_cast<void*>(1), nullptr);
  EXPECT_TRUE(a->events.empty()) << "the sender is not called";
  EXPECT_EQ(b->events, (std::vector<std::string>{"up:1"}));
  ctx.BroadcastMsg(nullptr, "up", reinterpret_cast<void*>(2), nullptr);
  EXPECT_EQ(a->events, (std::vector<std::string>{"up:2"}));
  ctx.BroadcastMsg(nullptr, "nobody", nullptr, nullptr);  // ignored

  ctx.UnregisterEvents(b, {"up"});
  ctx.BroadcastMsg(nullptr, "up", reinterpret_cast<void*>(3), nullptr);
  EXPECT_EQ(b->events.size(), 2u) << "subscribed twice, unsubscribed once: gone";
  ctx.UnregisterEvents(b, {"never"});  // harmless
}

TEST_F(PluginCtxTest, RemovePluginsCallsOnRemoveAndKeepsThePlugin) {
  auto* a = static_cast<TestPlugin*>(ctx.GetOrCreate("tp-a"));
  auto* silent = static_cast<TestPlugin*>(ctx.GetOrCreate("tp-silent"));
  ctx.RegisterEvents(a, {"e"});
  EXPECT_TRUE(ctx.RemovePlugins("tp-a"));
  EXPECT_EQ(a->removed, 1);
  EXPECT_EQ(ctx.Get("tp-a"), a);
  EXPECT_TRUE(ctx.RemovePlugins("tp-silent")) << "no callbacks: left alone";
  EXPECT_EQ(silent->removed, 0);
  EXPECT_EQ(ctx.RemovePlugins("tp-b").error().text(), "plugins-remove tp-b does not exist ");
  EXPECT_EQ(ctx.RemovePlugins("tp-zzz").error().text(), "plugins-remove tp-zzz does not exist ");
  ctx.OnRemove();
  EXPECT_EQ(a->removed, 2);
  EXPECT_TRUE(ctx.eventBus().subscribers("e").empty());
}

TEST_F(PluginCtxTest, InfoIsPublishedOnce) {
  ctx.AddInfo("stats", 5);
  ASSERT_NE(ctx.GetPluginInfo("stats"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*ctx.GetPluginInfo("stats")), 5);
  EXPECT_EQ(ctx.GetPluginInfo("other"), nullptr);
  EXPECT_DEATH(ctx.AddInfo("stats", 6), "can't add the same plugin info 'stats' twice");
}

TEST_F(PluginCtxTest, ProgrammingErrorsAbort) {
  EXPECT_DEATH(PluginRegister("tp-a", nullptr, nullptr, nullptr),
               " can't register the same plugin twice tp-a ");
  EXPECT_DEATH(ctx.GetOrCreate("tp-unknown"), "plugin tp-unknown does not exist");
  EXPECT_DEATH(ctx.GetOrCreate("tp-null"), "GetOrCreate return nil ");
}

}  // namespace
}  // namespace zel
