#include "crashpad/crashpad.h"

#include <gtest/gtest.h>

#include <string>

#include "ruptor/ruptor.h"

namespace zel::crashpad {
namespace {

using namespace std::string_literals;

// One process, one handler: the whole life of the binding in one test.
TEST(CrashpadBinding, InstallsOnceWithCopiesAndTheProductName) {
  qx::rc::testing::setUploaderPaths("/nonexistent/preferred", "/nonexistent/fallback");

  // No service, no handler.
  ASSERT_TRUE(install("/var/log/zel.log", "", "1.0", "c0ffee"));
  EXPECT_FALSE(installed());
  EXPECT_EQ(eManager, nullptr);

  // A text the library would silently cut at the NUL is refused before anything exists.
  auto bad = install("/var/log/zel.log", "https://crash.example/u\0x"s, "1.0", "c0ffee");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "crash handler: crash report service url holds a NUL byte");
  EXPECT_FALSE(installed());

  {
    // The binding keeps its own copies: the caller's strings may go away.
    std::string logFile = "/var/log/zel.log";
    std::string url = "https://crash.example/upload";
    ASSERT_TRUE(install(logFile, url, "1.4.3~8", "c0ffee"));
    logFile.assign(64, 'x');
    url.assign(64, 'y');
  }
  EXPECT_TRUE(installed());
  ASSERT_NE(eManager, nullptr);
  const auto& args = eManager->context().args;
  ASSERT_EQ(args.count, 5);
  EXPECT_STREQ(args.args[0], "qx-minidump-uploader");
  EXPECT_STREQ(args.args[1], "-pzel");
  EXPECT_STREQ(args.args[2], "-v1.4.3~8");
  EXPECT_STREQ(args.args[3], "-agit=c0ffee");
  EXPECT_STREQ(args.args[4], "-6");
  EXPECT_EQ(args.serviceUrl, "https://crash.example/upload");
  EXPECT_EQ(args.logFile, "/var/log/zel.log");
  EXPECT_EQ(eManager->context().uploaderPath, "/nonexistent/fallback");

  auto again = install("/var/log/zel.log", "https://other.example/", "1.0", "c0ffee");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "crash handler already installed");

  // The manager's own setters: annotations join the fixed part; an empty URL is ignored.
  eManager->addAnnotation(qx::rc::ExceptionManager::AGENT_ID_FIELD, "agent-7");
  EXPECT_EQ(args.count, 6);
  EXPECT_STREQ(args.args[5], "-aagentId=agent-7");
  eManager->setCrashReportUrl("");
  EXPECT_EQ(args.serviceUrl, "https://crash.example/upload");
  eManager->setCrashReportUrl("https://crash2.example/upload");
  EXPECT_EQ(args.serviceUrl, "https://crash2.example/upload");
}

}  // namespace
}  // namespace zel::crashpad
