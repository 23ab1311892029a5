/*
 * Holds exporter descriptions as JSON text keyed by uuid and compresses them on demand. Edits to
 * the map just set dirty_; the next GetMeta sees it and calls rebuild, which joins the entries
 * through encodeJson, compresses the result and replaces snapshot_. An edit therefore costs no
 * compression, and several edits between two GetMeta calls share one rebuild.
 */
#include "plugins/zel_proxy/forwarding/exporter_metadata.h"

#include <fmt/format.h>
#include <zstd.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

namespace zel::proxy {

void NetflowExporterMetadata::ZstdCCtxDeleter::operator()(void* cctx) const noexcept {
  // The context is held as void*, so the header needs no zstd type; the cast restores it here.
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx));
}

NetflowExporterMetadata::NetflowExporterMetadata(Logger logger) : logger_(std::move(logger)) {}
NetflowExporterMetadata::~NetflowExporterMetadata() = default;

void NetflowExporterMetadata::Init() {
  metaMap_.clear();
  dirty_ = true;
}

void NetflowExporterMetadata::UpdateMetadata(std::string_view uuid, std::string json) {
  // The map's transparent comparison looks up the string_view directly, so a key string is built
  // just for a new uuid.
  auto it = metaMap_.find(uuid);
  if (it == metaMap_.end()) {
    metaMap_.emplace(std::string(uuid), std::move(json));
  } else {
    it->second = std::move(json);
  }
  dirty_ = true;
}

void NetflowExporterMetadata::RemoveMetadata(std::string_view uuid) {
  auto it = metaMap_.find(uuid);
  if (it == metaMap_.end()) return;
  metaMap_.erase(it);
  dirty_ = true;
}

// Values are pasted in unparsed, so a stored text that is not valid JSON would spoil the whole
// object. With a mapped to {"ip":"x"} and b mapped to an empty text, the result is
// {"a":{"ip":"x"},"b":null}.
std::string NetflowExporterMetadata::encodeJson() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [uuid, json] : metaMap_) {
    if (!first) out += ',';
    first = false;
    // A uuid that is not valid UTF-8 still yields valid JSON (bad bytes become U+FFFD).
    out += nlohmann::json(uuid).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    out += json.empty() ? std::string_view("null") : std::string_view(json);
  }
  out += '}';
  return out;
}

// Each early return comes before snapshot_ and dirty_ are touched, so after a failure the old
// snapshot stays whole and the next GetMeta tries again.
Result<void> NetflowExporterMetadata::rebuild() {
  const std::string json = encodeJson();
  if (!cctx_) {
    cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) return unexpected("could not create metadata compressor");
  }
  auto* cctx = static_cast<ZSTD_CCtx*>(cctx_.get());
  // ZSTD_compressBound gives the worst-case size, so the frame cannot run out of room even when
  // the JSON does not shrink.
  std::string frame(ZSTD_compressBound(json.size()), '\0');
  const size_t n = ZSTD_compressCCtx(cctx, frame.data(), frame.size(), json.data(), json.size(),
                                     ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) {
    return unexpected(fmt::format("could not compress metadata: {}", ZSTD_getErrorName(n)));
  }
  // Must precede the narrowing cast to metaSize, which would otherwise cut the length to its low
  // 32 bits.
  if (n > std::numeric_limits<uint32_t>::max()) return unexpected("metadata frame too large");
  frame.resize(n);
  frame.shrink_to_fit();
  logger_.debug("built metadata map", {F("uncompr", static_cast<uint64_t>(json.size())),
                                       F("compr", static_cast<uint64_t>(n))});
  snapshot_.metaSize = static_cast<uint32_t>(n);
  snapshot_.metaBytes = std::make_shared<const std::string>(std::move(frame));
  snapshot_.updateTs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  dirty_ = false;
  return {};
}

// Before the first successful rebuild the result has null metaBytes and a metaSize of 0, so
// callers must allow for that.
ExporterMetaSnapshot NetflowExporterMetadata::GetMeta() {
  if (dirty_) {
    if (auto r = rebuild(); !r)
      logger_.error("could not build exporter metadata", {F("err", r.error())});
  }
  return snapshot_;
}

}  // namespace zel::proxy
