// Spool: batches that cannot be delivered now, kept on disk until their endpoint answers
// again, across restarts and crashes.
//
// A record holds the exact request body and what is needed to post it again (tenant,
// file name, compression) plus the datagram count and creation time. Each record is one
// file "<id>.batch" (ids rise, so names sort oldest first) written as ".<id>.tmp",
// synced, renamed and the directory synced: a file with the final name is complete. The
// whole record after the checksum field is covered by a CRC-32; a file that fails it (or
// does not parse) is moved into "corrupt/" and counted, never posted. Temporary files
// found at start-up are the remains of an interrupted write and are removed.
//
// The size cap counts the files' bytes: a new record that does not fit removes the
// oldest records (of any tenant) first, counted in batches and datagrams. A record older
// than the age limit (when set) is removed the same way when its turn comes. A write
// that fails (full disk, I/O error) is counted and the record is not kept.
//
// Per tenant and lane the records leave oldest first, one at a time: take() hands out the
// oldest record of a lane that has none out, and remove() or release() ends its turn. A
// record's lane is its batch's (one per exporter, numbered per run of the agent), so each
// exporter's batches leave in order while a tenant's exporters replay side by side;
// records of an earlier run, and those written before lanes were recorded, leave before
// the next run's.
//
// Thread-safe; file I/O happens outside the lock except for removals.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "plugins/zel_proxy/transmit/http_tx_counters.h"

namespace zel::proxy {

struct SpoolSettings {
  std::string dir;                       // empty: no spool
  uint64_t maxBytes = uint64_t{1} << 30;  // size cap of all records
  std::chrono::seconds maxAge{0};        // 0: records are kept until sent or evicted
};

struct SpoolRecord {
  std::string tenant;
  std::string fileName;
  bool compressed = false;
  uint32_t numPackets = 0;
  int64_t createdNs = 0;  // the batch's creation, nanoseconds since the Unix epoch
  std::string body;       // the exact request body
  uint32_t run = 0;       // the run that wrote it (Spool::run()); 0: unknown
  uint32_t lane = 0;      // its batch's lane in that run
};

class Spool {
 public:
  // Opens (creating) the directory and indexes the records found there. `counters` must
  // outlive the spool.
  static Result<std::unique_ptr<Spool>> Open(SpoolSettings settings, HttpTxCounters& counters,
                                             Logger logger);

  // Stores the record; false (counted in SpoolWriteErrors) when it could not be written.
  bool put(const SpoolRecord& rec);
  // The tenant has records (also ones being written or replayed).
  bool has(std::string_view tenant) const;
  // The id of the tenant's next record to post: the oldest of a lane with none handed out,
  // when it is complete. None when every lane waits.
  std::optional<uint64_t> take(std::string_view tenant);
  // Reads a handed-out record and checks it; a damaged one is moved aside, counted and
  // forgotten (the error says why).
  Result<SpoolRecord> load(uint64_t id);
  // The handed-out record was delivered (or answered finally): deleted, counted replayed.
  void remove(uint64_t id);
  // The handed-out record stays for a later turn.
  void release(uint64_t id);

  std::vector<std::string> tenants() const;
  // This run's number, to put in the records it writes.
  uint32_t run() const noexcept { return run_; }
  // Called (outside the lock) after a record is stored, so waiting workers look again.
  void setOnStored(std::function<void()> f) { onStored_ = std::move(f); }
  // Sets the held-bytes, held-batches and oldest-age gauges in the counters.
  void refreshGauges() const;

  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  struct Entry {
    std::string tenant;
    uint64_t bytes = 0;
    uint32_t numPackets = 0;
    int64_t createdNs = 0;
    uint32_t run = 0;
    uint32_t lane = 0;
    bool ready = false;
    bool busy = false;
  };

  Spool(SpoolSettings settings, HttpTxCounters& counters, Logger logger);
  Result<void> scan();
  std::filesystem::path pathOf(uint64_t id) const;
  void eraseLocked(uint64_t id);
  void evictLocked(uint64_t id);
  void moveAside(const std::filesystem::path& p);

  const SpoolSettings settings_;
  const std::filesystem::path dir_;
  HttpTxCounters& counters_;
  Logger logger_;
  std::function<void()> onStored_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  std::map<std::string, std::set<uint64_t>, std::less<>> byTenant_;
  uint64_t bytesHeld_ = 0;
  uint64_t nextId_ = 1;
  const uint32_t run_;
  std::vector<uint32_t> lanesSeen_;  // take()'s scratch, under mu_
};

// Serialises a record into the spool file format (exposed for tests).
std::string encodeSpoolRecord(const SpoolRecord& rec);
// Parses and checks one spool file's bytes.
Result<SpoolRecord> decodeSpoolRecord(std::string_view file);

}  // namespace zel::proxy
