/*
 * Keeps each undelivered batch as one checksummed file and mirrors the files in an in-memory
 * index, so picking the next record reads no disk. Open() builds the index from the directory;
 * after that entries_, byTenant_ and bytesHeld_ change together under mu_. put() reserves an
 * entry, writes the file unlocked and then marks the entry ready; take() marks it busy, load()
 * reads it, and remove() or release() ends the turn. Eviction for space or age spares entries that
 * are not ready or are busy, which is what lets put() and load() work on their files without the
 * lock.
 */
#include "plugins/zel_proxy/transmit/spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <random>

namespace zel::proxy {
namespace {

namespace fs = std::filesystem;

// Version 2 adds the batch's run and lane after the body; version 1 records (no lane) are
// read as run 0, lane 0: they leave one after another.
constexpr std::string_view kMagic = "ZELSPL02";
constexpr std::string_view kMagicV1 = "ZELSPL01";
constexpr std::size_t kLaneFields = 4 + 4;
// How far past a tenant's oldest record a take looks for one of a lane that is free.
constexpr std::size_t kLookAhead = 4096;
constexpr std::string_view kSuffix = ".batch";
constexpr std::string_view kCorruptDir = "corrupt";
// Magic, checksum, then the fixed fields: compressed (1), datagrams (4), created (8),
// tenant length (2), file name length (2), body length (8).
constexpr std::size_t kFixed = 8 + 4 + 1 + 4 + 8 + 2 + 2 + 8;

// This run's number: lanes are numbered afresh by every run, so a record's lane means
// something only together with its run. Random, never 0 (the run of version 1 records).
uint32_t newRunId() {
  std::random_device rd;
  uint32_t r = 0;
  while (r == 0) r = rd();
  return r;
}

// Table-driven CRC-32 with the reflected polynomial, as in zlib: the text 123456789 gives
// 0xCBF43926. The table is built on the first call, and C++ makes that initialisation thread-safe,
// which matters because put() and load() compute checksums outside the lock.
uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

template <typename T>
void putLe(std::string& out, T v) {
  // Shifting the value instead of copying its memory fixes the byte order on every host: a
  // uint16_t of 0x0102 is stored as 02 01, and getLe() reverses it.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
}

template <typename T>
T getLe(std::string_view s, std::size_t at) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return static_cast<T>(v);
}

Result<void> errnoError(std::string_view what, const fs::path& p) {
  return std::unexpected(Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(errno))));
}

Result<void> writeAll(int fd, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    // write() may accept only part of the data: if it takes 4 of 10 bytes, the next round offers
    // the remaining 6. After EINTR the same bytes are offered again.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", p);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> syncDir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", dir);
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return errnoError("fsync", dir);
  return {};
}

Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(Error(fmt::format("cannot open {}", p.string())));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error(fmt::format("cannot read {}", p.string())));
  return s;
}

// "<20 digits>.batch" -> id.
std::optional<uint64_t> idOf(const std::string& name) {
  if (name.size() != 20 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  uint64_t id = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return id;
}

}  // namespace

std::string encodeSpoolRecord(const SpoolRecord& rec) {
  std::string out;
  out.reserve(kFixed + rec.tenant.size() + rec.fileName.size() + rec.body.size() + kLaneFields);
  out.append(kMagic);
  putLe<uint32_t>(out, 0);  // checksum, filled in below
  out.push_back(rec.compressed ? 1 : 0);
  putLe<uint32_t>(out, rec.numPackets);
  putLe<int64_t>(out, rec.createdNs);
  putLe<uint16_t>(out, static_cast<uint16_t>(rec.tenant.size()));
  putLe<uint16_t>(out, static_cast<uint16_t>(rec.fileName.size()));
  putLe<uint64_t>(out, rec.body.size());
  out.append(rec.tenant.substr(0, 0xFFFF));
  out.append(rec.fileName.substr(0, 0xFFFF));
  out.append(rec.body);
  putLe<uint32_t>(out, rec.run);
  putLe<uint32_t>(out, rec.lane);
  // The sum starts at byte 12, behind the magic (8 bytes) and the checksum field (4), so filling
  // in the field does not change what was summed. It must be computed after run and lane are
  // appended, because the reader sums them too.
  const uint32_t c = crc32(std::string_view(out).substr(12));
  for (std::size_t i = 0; i < 4; ++i) out[8 + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
  return out;
}

Result<SpoolRecord> decodeSpoolRecord(std::string_view f) {
  // The size test guards the reads at fixed offsets below, since getLe() does no bounds check of
  // its own.
  if (f.size() < kFixed || (f.substr(0, 8) != kMagic && f.substr(0, 8) != kMagicV1))
    return std::unexpected(Error("not a spool record"));
  const std::size_t trailer = f.substr(0, 8) == kMagic ? kLaneFields : 0;
  if (getLe<uint32_t>(f, 8) != crc32(f.substr(12)))
    return std::unexpected(Error("checksum mismatch"));
  SpoolRecord r;
  r.compressed = f[12] != 0;
  r.numPackets = getLe<uint32_t>(f, 13);
  r.createdNs = getLe<int64_t>(f, 17);
  const std::size_t tl = getLe<uint16_t>(f, 25);
  const std::size_t nl = getLe<uint16_t>(f, 27);
  const uint64_t bl = getLe<uint64_t>(f, 29);
  // The stored lengths must match the file exactly. With a tenant of 2 bytes, a name of 3 and a
  // body of 10, a version 2 file has 60 bytes: 60 - 37 = 23 = 2 + 3 + 10 + 8. Its run is then at
  // offset 52 and its lane at 56.
  if (f.size() - kFixed != tl + nl + bl + trailer) return std::unexpected(Error("length mismatch"));
  r.tenant = std::string(f.substr(kFixed, tl));
  r.fileName = std::string(f.substr(kFixed + tl, nl));
  r.body = std::string(f.substr(kFixed + tl + nl, bl));
  if (trailer != 0) {
    r.run = getLe<uint32_t>(f, kFixed + tl + nl + bl);
    r.lane = getLe<uint32_t>(f, kFixed + tl + nl + bl + 4);
  }
  return r;
}

Spool::Spool(SpoolSettings settings, HttpTxCounters& counters, Logger logger)
    : settings_(std::move(settings)),
      dir_(settings_.dir),
      counters_(counters),
      logger_(std::move(logger)),
      run_(newRunId()) {}

Result<std::unique_ptr<Spool>> Spool::Open(SpoolSettings settings, HttpTxCounters& counters,
                                           Logger logger) {
  std::unique_ptr<Spool> s(new Spool(std::move(settings), counters, std::move(logger)));
  std::error_code ec;
  fs::create_directories(s->dir_ / kCorruptDir, ec);
  if (ec) {
    return std::unexpected(
        Error(fmt::format("cannot create spool directory {}: {}", s->dir_.string(), ec.message())));
  }
  if (auto r = s->scan(); !r) return std::unexpected(r.error());
  s->refreshGauges();
  return s;
}

// Runs only from Open(), before another thread can know the spool, so it takes no lock. The
// listing is finished before damaged files are moved. The size cap is not applied here; the next
// put() evicts down to it.
Result<void> Spool::scan() {
  std::error_code ec;
  std::vector<std::pair<uint64_t, fs::path>> found;
  for (const auto& de : fs::directory_iterator(dir_, ec)) {
    if (!de.is_regular_file()) continue;
    const std::string name = de.path().filename().string();
    if (name.starts_with('.') && name.ends_with(".tmp")) {
      // An interrupted write: never complete, never posted.
      fs::remove(de.path(), ec);
      continue;
    }
    if (auto id = idOf(name)) found.emplace_back(*id, de.path());
  }
  if (ec) {
    return std::unexpected(
        Error(fmt::format("cannot read spool directory {}: {}", dir_.string(), ec.message())));
  }
  std::sort(found.begin(), found.end());
  for (const auto& [id, p] : found) {
    // Raised before the file is read, so the id of a damaged file is passed over as well.
    nextId_ = std::max(nextId_, id + 1);
    auto bytes = readFile(p);
    Result<SpoolRecord> rec =
        bytes ? decodeSpoolRecord(*bytes) : Result<SpoolRecord>(std::unexpected(bytes.error()));
    if (!rec) {
      logger_.warn(fmt::format("Spool file {} set aside: {}", p.string(), rec.error().text()));
      moveAside(p);
      continue;
    }
    Entry e{rec->tenant, bytes->size(), rec->numPackets, rec->createdNs, rec->run, rec->lane,
            true, false};
    byTenant_[e.tenant].insert(id);
    bytesHeld_ += e.bytes;
    entries_.emplace(id, std::move(e));
  }
  if (!found.empty()) {
    logger_.info(fmt::format("Spool {}: {} batches ({} bytes) to replay", dir_.string(),
                             entries_.size(), bytesHeld_));
  }
  return {};
}

fs::path Spool::pathOf(uint64_t id) const {
  return dir_ / fmt::format("{:020}{}", id, kSuffix);
}

// Does not touch the index: scan() has not added the file yet, and load() erases the entry itself.
// If the rename fails, the file is deleted instead, so that the next start does not find it again.
void Spool::moveAside(const fs::path& p) {
  std::error_code ec;
  fs::rename(p, dir_ / kCorruptDir / p.filename(), ec);
  if (ec) fs::remove(p, ec);
  bump(counters_.SpoolFilesCorrupt);
}

// Needs mu_ held; an unknown id is ignored. A tenant's set is dropped with its last id, because
// has() and tenants() look only at the keys of byTenant_.
void Spool::eraseLocked(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  bytesHeld_ -= it->second.bytes;
  auto t = byTenant_.find(it->second.tenant);
  if (t != byTenant_.end()) {
    t->second.erase(id);
    if (t->second.empty()) byTenant_.erase(t);
  }
  entries_.erase(it);
}

void Spool::evictLocked(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  std::error_code ec;
  fs::remove(pathOf(id), ec);
  bump(counters_.SpoolBatchesEvicted);
  bump(counters_.SpoolPktsEvicted, it->second.numPackets);
  eraseLocked(id);
}

// The entry goes in with ready false before the file exists. That claims the id and the bytes, so
// concurrent calls count them against the cap, while take() and eviction leave the record alone.
// With a cap of 100, 90 held and a new record of 30, evicting an oldest record of 25 leaves 65 +
// 30 = 95, and the loop stops.
bool Spool::put(const SpoolRecord& rec) {
  const std::string data = encodeSpoolRecord(rec);
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    // Refused before the loop below, which would otherwise evict records for one that can never
    // fit.
    if (data.size() > settings_.maxBytes) {
      bump(counters_.SpoolWriteErrors);
      return false;
    }
    // Oldest first, sparing records being written or replayed.
    for (auto it = entries_.begin();
         bytesHeld_ + data.size() > settings_.maxBytes && it != entries_.end();) {
      const uint64_t victim = it->first;
      const bool spare = !it->second.ready || it->second.busy;
      // Step on first: evictLocked() erases the victim's map node, and an iterator to it would be
      // invalid.
      ++it;
      if (!spare) evictLocked(victim);
    }
    if (bytesHeld_ + data.size() > settings_.maxBytes) {
      bump(counters_.SpoolWriteErrors);
      return false;
    }
    id = nextId_++;
    entries_.emplace(id, Entry{rec.tenant, data.size(), rec.numPackets, rec.createdNs, rec.run,
                               rec.lane, false, false});
    byTenant_[rec.tenant].insert(id);
    bytesHeld_ += data.size();
  }

  const fs::path tmp = dir_ / fmt::format(".{:020}.tmp", id);
  const fs::path final = pathOf(id);
  Result<void> r;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    r = errnoError("open", tmp);
  } else {
    r = writeAll(fd, data, tmp);
    // The data must reach the disk before the rename, or a crash could leave a final name on
    // incomplete contents. Syncing the directory afterwards makes the rename itself last.
    if (r && ::fsync(fd) != 0) r = errnoError("fsync", tmp);
    if (::close(fd) != 0 && r) r = errnoError("close", tmp);
    if (r && ::rename(tmp.c_str(), final.c_str()) != 0) r = errnoError("rename", tmp);
    if (r) r = syncDir(dir_);
  }
  {
    std::lock_guard lk(mu_);
    // The failure may have come before or after the rename, so both names are removed, and erasing
    // the entry gives back the reserved bytes.
    if (!r) {
      std::error_code ec;
      fs::remove(tmp, ec);
      fs::remove(final, ec);
      eraseLocked(id);
      bump(counters_.SpoolWriteErrors);
    } else if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.ready = true;
      bump(counters_.SpoolBatchesSpooled);
      bump(counters_.SpoolPktsSpooled, rec.numPackets);
    }
  }
  if (!r) {
    logger_.warn(fmt::format("Could not spool batch: {}", r.error().text()));
    return false;
  }
  // TenantQueues calls has() and take() while holding its own lock. A callback that took that lock
  // with mu_ still held would reverse the order and could deadlock.
  if (onStored_) onStored_();
  return true;
}

// Counting records still in replay matters to TenantQueues::takeFrom(): it holds new batches back
// until the tenant's last spooled record is gone.
bool Spool::has(std::string_view tenant) const {
  std::lock_guard lk(mu_);
  return byTenant_.contains(tenant);
}

std::optional<uint64_t> Spool::take(std::string_view tenant) {
  std::lock_guard lk(mu_);
  // Past the age limit the oldest records go first.
  while (settings_.maxAge.count() > 0) {
    auto t = byTenant_.find(tenant);
    if (t == byTenant_.end() || t->second.empty()) return std::nullopt;
    const uint64_t id = *t->second.begin();
    const Entry& e = entries_.at(id);
    // A record being written or replayed ends the age check, so expired records behind it wait for
    // a later call.
    if (!e.ready || e.busy) break;
    const auto created = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(e.createdNs)));
    if (std::chrono::system_clock::now() - created <= settings_.maxAge) break;
    evictLocked(id);
  }
  auto t = byTenant_.find(tenant);
  if (t == byTenant_.end() || t->second.empty()) return std::nullopt;
  // A lane's records leave one at a time, oldest first: the first record of each lane is
  // the only candidate of that lane. Only the run of the tenant's oldest record takes part
  // (a later run numbered its lanes afresh; its records wait until the earlier run's left).
  const uint32_t run = entries_.at(*t->second.begin()).run;
  // Take ids 5 and 6 in lane 1, 7 and 8 in lane 2, with 5 busy. 5 marks lane 1 as seen, 6 is
  // skipped for it, and 7 is handed out. A second call finds 5 and 7 busy and returns nothing
  // until one of them is removed or released.
  lanesSeen_.clear();
  std::size_t looked = 0;
  for (const uint64_t id : t->second) {
    Entry& e = entries_.at(id);
    if (e.run != run || ++looked > kLookAhead) break;
    if (std::find(lanesSeen_.begin(), lanesSeen_.end(), e.lane) != lanesSeen_.end()) continue;
    // The lane is noted before the ready and busy tests. Noted after them, a waiting first record
    // would let the next one in its lane overtake it.
    lanesSeen_.push_back(e.lane);
    if (!e.ready || e.busy) continue;
    e.busy = true;
    return id;
  }
  return std::nullopt;
}

// Expects an id from take(): being busy, its file is not evicted during the unlocked read. After
// an error the entry is gone, and release() on that id does nothing.
Result<SpoolRecord> Spool::load(uint64_t id) {
  const fs::path p = pathOf(id);
  auto bytes = readFile(p);
  Result<SpoolRecord> rec =
      bytes ? decodeSpoolRecord(*bytes) : Result<SpoolRecord>(std::unexpected(bytes.error()));
  if (!rec) {
    logger_.warn(fmt::format("Spool file {} set aside: {}", p.string(), rec.error().text()));
    std::lock_guard lk(mu_);
    moveAside(p);
    eraseLocked(id);
  }
  return rec;
}

void Spool::remove(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    eraseLocked(id);
    bump(counters_.SpoolBatchesReplayed);
  }
  // Outside the lock: an unlink can wait for the file system's journal, and the other
  // workers' turns must not wait with it. A crash before it leaves the file to be posted
  // again at start-up (at least once); its id is never handed out again.
  std::error_code ec;
  fs::remove(pathOf(id), ec);
}

// The record keeps its id and so its place: it is again the first candidate of its lane.
void Spool::release(uint64_t id) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.busy = false;
}

std::vector<std::string> Spool::tenants() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, ids] : byTenant_) out.push_back(name);
  return out;
}

void Spool::refreshGauges() const {
  std::lock_guard lk(mu_);
  setGauge(counters_.SpoolBytesHeld, bytesHeld_);
  setGauge(counters_.SpoolBatchesHeld, entries_.size());
  uint64_t age = 0;
  if (!entries_.empty()) {
    const auto created = std::chrono::nanoseconds(entries_.begin()->second.createdNs);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // If the clock was set back, the creation time can lie ahead of now. The age then stays 0
    // instead of wrapping to a huge unsigned number.
    if (now > created)
      age = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - created).count());
  }
  setGauge(counters_.SpoolOldestAgeSec, age);
}

}  // namespace zel::proxy
