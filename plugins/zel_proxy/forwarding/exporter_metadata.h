// NetflowExporterMetadata: the exporter descriptions of one tenant, and the compressed
// snapshot of them that every batch of the tenant carries.
//
// Receivers store each exporter's JSON description under its device uuid and mark the
// table changed; the snapshot (one Zstandard frame of the JSON object, members in byte
// order of the uuid) is rebuilt only when a batch needs it and the table changed since,
// so compression runs once per change, not once per batch. Every rebuild makes new
// strings: a snapshot handed out is never modified, so workers may read it while the
// main thread builds the next one.
//
// Main thread only (shared by the tenant's accumulators). Snapshots may be read from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace zel::proxy {

// The metadata as batches carry it: the frame, its length and when it was built
// (nanoseconds since the Unix epoch).
struct ExporterMetaSnapshot {
  std::shared_ptr<const std::string> metaBytes;
  uint32_t metaSize = 0;
  uint64_t updateTs = 0;
};

class NetflowExporterMetadata {
 public:
  explicit NetflowExporterMetadata(Logger logger = {});
  ~NetflowExporterMetadata();
  NetflowExporterMetadata(const NetflowExporterMetadata&) = delete;
  NetflowExporterMetadata& operator=(const NetflowExporterMetadata&) = delete;

  // Empties the table and marks it changed.
  void Init();
  // Stores an exporter's JSON description (an object; empty is written as null) under
  // its uuid and marks the table changed.
  void UpdateMetadata(std::string_view uuid, std::string json);
  // Removes an exporter's description (marking the table changed when it was there).
  void RemoveMetadata(std::string_view uuid);
  // The current snapshot, rebuilt first when the table changed. When a rebuild fails
  // (the compressor fails) the error is logged, the table stays marked changed and the
  // previous snapshot is returned.
  ExporterMetaSnapshot GetMeta();

  bool dirty() const noexcept { return dirty_; }
  const std::map<std::string, std::string, std::less<>>& metaMap() const noexcept {
    return metaMap_;
  }
  // The JSON object the next rebuild compresses (members in byte order of the uuid).
  std::string encodeJson() const;

 private:
  Result<void> rebuild();

  Logger logger_;
  bool dirty_ = true;
  // std::string keys compare as unsigned bytes, which is the order the format asks for.
  std::map<std::string, std::string, std::less<>> metaMap_;
  ExporterMetaSnapshot snapshot_;
  struct ZstdCCtxDeleter {
    void operator()(void* cctx) const noexcept;
  };
  std::unique_ptr<void, ZstdCCtxDeleter> cctx_;
};

}  // namespace zel::proxy
