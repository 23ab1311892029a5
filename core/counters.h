// Counter databases: descriptions of the counters that components keep, so that they can be
// listed with their meta data, read, cleared and exported without being copied.
//
// A counter stays a plain field of its owner's statistics structure; a `CCounterRec` holds a
// typed pointer to it plus its description. Records are grouped in a named `CCounterDb`,
// databases in a named `CCounterDbVec`, and vectors may hold sub-vectors (a tree). Registering
// a component's counters:
//
//   struct WheelCounters { uint64_t activeTimer = 0, processedEvents = 0, ticks = 0; };
//   CCounterDb db_{"timerw"};
//   db_.Add({
//       {&c_.activeTimer, "activeTimer", "active timers", "timers"},
//       {&c_.processedEvents, "processedEvents", "processed events"},
//       {&c_.ticks, "ticks", "ticks", "ops"},
//   });
//   ctxVec.Add(&db_);
//
// A record's `Info` is 20 for counters whose name begins with "err" and 18 otherwise, unless
// set with withInfo(). Counters written off the main thread must be std::atomic<uint64_t>
// (or an `AtomicValue` for texts); the others are plain and written on the main thread only.
//
// Ownership and threads: databases and vectors hold non-owning pointers. The owner of a counter
// keeps it, and its database, alive while the database is reachable from a vector (remove it
// first). The tree is built, queried, cleared and dumped on the main thread. Exporters may read
// numeric counters from other threads through `CCounterRec::NumericValue()` (one relaxed load
// per value, never torn) while walking the tree with `ForEachRecord`/`ForEachNumeric`, provided
// the tree itself is no longer changed. Such a read of a plain counter races, formally, with its
// owner's plain increments (a race detector reports it); counters that are scraped under such
// checks should use the atomic kind. Records are stored by value in their database: a pointer
// to one stays valid until a record is added to that database.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace zel {

// JSON type of every counter output (keys keep the order in which they are written).
using CounterJson = nlohmann::ordered_json;

// A value that any thread may replace whole (for example the text of the last read error of a
// reader thread). Holds nothing until the first Store.
class AtomicValue {
 public:
  void Store(CounterJson value);
  void Store(std::string_view text) { Store(CounterJson(std::string(text))); }
  void Store(const char* text) { Store(std::string_view(text)); }
  // The held value, or nullopt when nothing was stored.
  std::optional<CounterJson> Load() const;
  // Replaces a held string with "" in one step; any other content stays.
  void ClearIfString();

 private:
  mutable std::mutex mu_;
  std::optional<CounterJson> value_;
};

// What a record points at. monostate: no counter ("unsupported").
using CounterRef = std::variant<std::monostate, uint64_t*, std::atomic<uint64_t>*, uint32_t*,
                                float*, double*, std::string*, AtomicValue*>;

enum class CounterKind : uint8_t { Unsupported, U64, AtomicU64, U32, F32, F64, String, Any };

inline constexpr uint8_t kCounterInfoNormal = 18;
inline constexpr uint8_t kCounterInfoError = 20;

// One counter's description. A plain record; copy it freely.
struct CCounterRec {
  CounterRef Counter;
  std::string Name;
  std::string Help;
  std::string Unit;
  bool NoClear = false;   // clearing leaves the counter alone
  bool DumpZero = false;  // reported even when zero
  uint8_t Info = kCounterInfoNormal;

  CCounterRec() = default;
  template <typename T>
  requires std::is_constructible_v<CounterRef, T*> CCounterRec(T* counter, std::string name,
                                                               std::string help,
                                                               std::string unit = {})
      : Counter(counter),
        Name(std::move(name)),
        Help(std::move(help)),
        Unit(std::move(unit)),
        Info(Name.starts_with("err") ? kCounterInfoError : kCounterInfoNormal) {}

  CCounterRec& withNoClear(bool v = true) & {
    NoClear = v;
    return *this;
  }
  CCounterRec& withDumpZero(bool v = true) & {
    DumpZero = v;
    return *this;
  }
  CCounterRec& withInfo(uint8_t v) & {
    Info = v;
    return *this;
  }
  CCounterRec&& withNoClear(bool v = true) && {
    NoClear = v;
    return std::move(*this);
  }
  CCounterRec&& withDumpZero(bool v = true) && {
    DumpZero = v;
    return std::move(*this);
  }
  CCounterRec&& withInfo(uint8_t v) && {
    Info = v;
    return std::move(*this);
  }

  CounterKind Kind() const noexcept;
  // Zero for its kind: 0, "", or a holder holding "". Never for a holder holding anything else
  // or nothing, nor for an unsupported record.
  bool IsZero() const;
  // The five integer and float kinds.
  bool IsNumeric() const noexcept { return numericKind(Kind()); }
  bool IsValid() const { return DumpZero || !IsZero(); }
  // Numbers in their shortest decimal form, strings unchanged, "N/A" when unsupported.
  std::string GetValAsString() const;
  // Zero, "" or (for a holder holding a string) ""; nothing when NoClear.
  void ClearValue();
  // The current value as JSON (null when unsupported or an empty holder).
  CounterJson Value() const;
  // {"cnt": value}
  CounterJson MarshalValue() const;
  // {"name","help","unit","no_clear","zero","info"}
  CounterJson MarshalMetaAndVal() const;
  // One line "<name:30> : <value:>10> " when IsValid().
  void Dump(std::FILE* out = stdout) const;

  // The value of a numeric counter as a double, read with one relaxed load (safe from any
  // thread); nullopt for the other kinds.
  std::optional<double> NumericValue() const noexcept;

  static constexpr bool numericKind(CounterKind k) noexcept {
    return k == CounterKind::U64 || k == CounterKind::AtomicU64 || k == CounterKind::U32 ||
           k == CounterKind::F32 || k == CounterKind::F64;
  }
};

// A named group of records. Not copyable or movable: vectors point at it.
class CCounterDb {
 public:
  using PreUpdateFn = std::function<void()>;

  explicit CCounterDb(std::string name) : Name(std::move(name)) {}
  CCounterDb(const CCounterDb&) = delete;
  CCounterDb& operator=(const CCounterDb&) = delete;

  std::string Name;
  std::vector<CCounterRec> Vec;  // in the order added
  PreUpdateFn IOpt;              // brings derived counters up to date; may be empty

  CCounterDb& Add(CCounterRec rec);
  CCounterDb& Add(std::initializer_list<CCounterRec> recs);
  CCounterDb& SetIOpt(PreUpdateFn hook);
  void PreUpdate();

  // Counter name -> value, in ascending name order, of every record with `zero`, DumpZero or
  // a non-zero value. Runs the hook first.
  CounterJson MarshalValues(bool zero);
  void ClearValues();
  // {"name": ..., "meta": [records]}
  CounterJson MarshalMeta() const;
  void Dump(std::FILE* out = stdout);
};

// Parameters of the counters query.
struct ApiCntParams {
  bool Meta = false;
  bool Zero = false;
  std::vector<std::string> Mask;
  bool Clear = false;
};

// Decodes ApiCntParams from raw JSON params (over the values already in `out`): keys match
// exactly, else without regard to case; unknown keys are ignored; null keeps the booleans and
// empties the mask. An empty text means "no params" and leaves `out` as it is.
Result<void> decodeApiCntParams(std::string_view raw, ApiCntParams& out);

// A named vector of databases and sub-vectors. Database and sub-vector names share one name
// space. Not copyable or movable: parents point at it.
class CCounterDbVec {
 public:
  explicit CCounterDbVec(std::string name) : name_(std::move(name)) {}
  CCounterDbVec(const CCounterDbVec&) = delete;
  CCounterDbVec& operator=(const CCounterDbVec&) = delete;

  const std::string& Name() const noexcept { return name_; }
  const std::vector<CCounterDb*>& Dbs() const noexcept { return vec_; }
  const std::vector<CCounterDbVec*>& SubVecs() const noexcept { return dbVVec_; }

  // A name already used by a database or sub-vector of this vector aborts the process
  // (" same key is added twice <name>").
  CCounterDbVec& Add(CCounterDb* db);
  CCounterDbVec& AddVec(CCounterDbVec* sub);
  // Removes the first database (sub-vector) of that name and frees the name; no-op otherwise.
  void Remove(std::string_view name);
  void RemoveVec(std::string_view name);

  // Clears the databases of this vector (sub-vectors are not visited).
  void ClearValues();
  // Database name -> its meta JSON, for this vector's own databases.
  CounterJson MarshalMeta() const;
  // Database and sub-vector name -> values; empty results are left out; keys ascending.
  CounterJson MarshalValues(bool zero);
  // As MarshalValues, but only databases whose name is in `mask` (exact), at every depth.
  CounterJson MarshalValuesMask(bool zero, std::span<const std::string> mask);
  void Dump(std::FILE* out = stdout);

  // The counters query. Every failure is answered with JSON-RPC code -32600 and the error's
  // text. `err`: a failure already found by the caller (answered as is); `params`: the raw
  // params text ("" when absent); `out`: filled with the decoded parameters when given.
  // Returns null after a clear.
  Result<CounterJson> GeneralCounters(const Error* err, std::string_view params,
                                      ApiCntParams* out = nullptr);

  // Visits every record of the tree: for each sub-vector (in order) its records first, then
  // this vector's databases in order. `path` holds the names of the sub-vectors below this
  // vector that lead to `db` (empty for this vector's own databases).
  using RecordVisitor = std::function<void(std::span<const std::string> path, const CCounterDb& db,
                                           const CCounterRec& rec)>;
  void ForEachRecord(const RecordVisitor& fn) const;
  // The same, numeric records only (the ones NumericValue() reads).
  void ForEachNumeric(const RecordVisitor& fn) const;

 private:
  bool marshalInto(CounterJson& out, bool zero, std::span<const std::string>* mask);
  void forEach(std::vector<std::string>& path, const RecordVisitor& fn) const;

  std::string name_;
  std::vector<CCounterDb*> vec_;
  std::vector<CCounterDbVec*> dbVVec_;
  std::set<std::string, std::less<>> validator_;
};

}  // namespace zel
