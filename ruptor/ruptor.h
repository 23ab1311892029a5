// ruptor: the crash library (libruptor.so).
//
// On a fatal signal a Breakpad exception handler writes a minidump into /tmp; the dump
// callback then starts the external uploader tool with an argument vector that was
// prepared at start-up, waits for it and lets Breakpad finish its own handling.
//
// The program that loads this library links Breakpad's client and exports the symbols
// used here (the handler's constructor, destructor and SimulateSignalDelivery, and the
// descriptor's assignment); the library itself does not link Breakpad.
//
// Threads: `SetupBreakpadHandler` runs once, on the main thread, before other threads
// start. After that only the dump callback touches the manager, from whichever thread
// crashed (or the one calling `dump`), using async-signal-safe calls only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/linux/handler/minidump_descriptor.h"

namespace google_breakpad {
class ExceptionHandler;
}

namespace qx::rc {

// The uploader's argument vector. Every buffer exists before any crash, so adding an
// argument at crash time only copies bytes.
class MinidumpUploadArgs {
 public:
  static constexpr int kMaxArgs = 32;        // pointer slots, the last one kept for the null
  static constexpr int kArgSize = 256;       // bytes per argument buffer, terminator included
  static constexpr int kMaxCountToAdd = 30;  // an argument is added while count <= this

  MinidumpUploadArgs();
  ~MinidumpUploadArgs();
  MinidumpUploadArgs(const MinidumpUploadArgs&) = delete;
  MinidumpUploadArgs& operator=(const MinidumpUploadArgs&) = delete;

  // Copies `text` into the next buffer, cut to 255 bytes. Ignored once 31 arguments are
  // in use. Async-signal-safe.
  void addArg(const char* text) noexcept;
  // Formats `prefix` followed by `value` in signed decimal into the next buffer, with
  // the same limits as addArg. Async-signal-safe.
  void addArgWithNumber(const char* prefix, long value) noexcept;
  // Sets the pointer after the last argument in use to null, making `args` an argv.
  void terminate() noexcept;
  // Drops the arguments from `count` on and gives their slots their buffers back.
  void truncate(int32_t count) noexcept;

  int32_t count = 0;
  char* args[kMaxArgs];
  std::string logFile;     // kept for the dump callback
  std::string serviceUrl;  // kept for the dump callback

 private:
  // One block holding every argument buffer; args[i] points at buffer i except while
  // a terminating null stands in its slot.
  std::unique_ptr<char[]> storage_;
};

// Handed to Breakpad as the callback context.
struct CallbackContext {
  bool filterAnswer = true;
  MinidumpUploadArgs args;
  std::string uploaderPath;
};

// Owns the exception handler and everything the dump callback needs. One per process,
// created by SetupBreakpadHandler and never destroyed.
class ExceptionManager {
 public:
  static constexpr const char* AGENT_ID_FIELD = "agentId";

  // Installs the handler at once. `filterAnswer` is what the filter callback answers
  // (true: always write a dump); `addFlagSix` appends "-6" to the fixed arguments.
  ExceptionManager(bool filterAnswer, bool addFlagSix, const char* logFile, const char* serviceUrl,
                   const char* productName, const char* version, const char* commit);
  ~ExceptionManager();
  ExceptionManager(const ExceptionManager&) = delete;
  ExceptionManager& operator=(const ExceptionManager&) = delete;

  // Adds "-a<name>=<value>" to the fixed arguments. Call before other threads start.
  void addAnnotation(const char* name, const char* value);
  // Replaces the service URL given to the uploader; an empty URL changes nothing.
  void setCrashReportUrl(const char* url);
  // Writes a dump now, as if SIGABRT had been delivered; the uploader runs as for a
  // crash. Returns whether the handler took the dump.
  bool dump();

  const CallbackContext& context() const noexcept { return context_; }

 private:
  google_breakpad::MinidumpDescriptor descriptor_;
  CallbackContext context_;
  google_breakpad::ExceptionHandler* handler_ = nullptr;
};

// Closes every descriptor from 3 up to, not including, the open-file limit.
// Async-signal-safe.
void closeFileDescriptors() noexcept;

namespace util {
struct TimeUtil {
  static int64_t getTimestampMs();       // system clock, ms since the Unix epoch
  static int64_t getMonotonicClockUs();  // steady clock, µs
  static int64_t getMonotonicClockMs();  // steady clock, µs / 1000
};
}  // namespace util

namespace testing {
// Replaces the two uploader paths the next ExceptionManager chooses from. Only test
// programs call this (the production paths are fixed); it must run before
// SetupBreakpadHandler. Null arguments restore the fixed paths.
void setUploaderPaths(const char* preferred, const char* fallback);
}  // namespace testing

}  // namespace qx::rc

extern "C" {
// The one manager of the process, set by SetupBreakpadHandler.
extern qx::rc::ExceptionManager* eManager;

// Creates the manager (filter answer true, "-6" added) and installs the handler.
// Arguments: log file name, service URL, product name, version, commit; all NUL
// terminated, none null. Returns 0.
int SetupBreakpadHandler(const char* logFile, const char* serviceUrl, const char* productName,
                         const char* version, const char* commit);
}
