/*
 * Reads, clears and prints counters through pointers to them, and turns them into JSON. A record
 * points at one counter, a database lists records, and a vector lists databases and nested
 * vectors. A request enters at GeneralCounters, which decodes it and then clears, describes or
 * reads; a read goes down through marshalInto to the selected databases, whose hook runs before
 * their records are read. Numeric counters are accessed with relaxed atomics, so other threads may
 * keep counting, but the values of one reply are not a snapshot of a single moment.
 */
#include "core/counters.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <system_error>

namespace zel {

// ---- AtomicValue --------------------------------------------------------------------------

void AtomicValue::Store(CounterJson value) {
  std::lock_guard lk(mu_);
  value_ = std::move(value);
}

// Returns a copy made under the lock, so the caller can use it while another thread stores a new
// value. It is nullopt when no value is held.
std::optional<CounterJson> AtomicValue::Load() const {
  std::lock_guard lk(mu_);
  return value_;
}

// The type test and the write share one lock; otherwise a number stored between them could be
// overwritten with an empty string. Values that are not strings stay as they are.
void AtomicValue::ClearIfString() {
  std::lock_guard lk(mu_);
  if (value_ && value_->is_string()) *value_ = "";
}

namespace {

// Shortest round-trip decimal text of a float: plain digits, or the exponent form ("1e+21",
// "1.5e-07") when the decimal exponent is below -4 or at least 21.
template <typename F>
std::string shortestFloatText(F v) {
  // NaN and infinities must leave here: their text has no exponent, which the parsing below relies
  // on. Zero leaves here too, keeping its sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+06".
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  if (ec != std::errc()) return "N/A";
  std::string sci(buf.data(), end);
  bool neg = sci[0] == '-';
  std::string_view body(sci);
  if (neg) body.remove_prefix(1);
  size_t epos = body.find('e');
  std::string digits;
  // Collects the significant digits without the point: 1234.5 arrives as "1.2345e+03" and gives
  // digits "12345" and exp 3.
  for (char c : body.substr(0, epos))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(body.substr(epos + 1)));
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // The value is below 1, so -exp - 1 zeros go between the point and the digits: 0.00015 has
    // digits "15" and exp -4, giving "0." + "000" + "15".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // The digits end at or before the units place, so zeros fill the gap and no point is written:
    // 1e6 has digits "1" and exp 6, giving six zeros.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits, after exp + 1 of them: "12345" with exp 3 becomes
    // "1234.5".
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// A float32 as JSON: through its shortest decimal text, so 0.1f is written 0.1 and not as the
// nearest double of the float.
CounterJson floatJson(float v) {
  // Only finite values take the trip through text. For 0.1f a direct cast would give about
  // 0.10000000149, while the text "0.1" parses back to the double 0.1. The cast value stays in d
  // as the fallback if the text cannot be made.
  if (!std::isfinite(v)) return CounterJson(static_cast<double>(v));
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  double d = static_cast<double>(v);
  if (ec == std::errc()) std::from_chars(buf.data(), end, d);
  return CounterJson(d);
}

// Strings come back bare, without the quotes that dump() would add, and floats follow the same
// text rules as the F32 and F64 counters.
std::string anyText(const CounterJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return shortestFloatText(v.get<double>());
  return v.dump();
}

// Reads a plain counter field that other threads may be raising through atomic_ref. The pointer
// must be non-null; callers in CCounterRec ensure this by switching on Kind() first.
template <typename T>
T relaxedLoad(T* p) noexcept {
  return std::atomic_ref<T>(*p).load(std::memory_order_relaxed);
}

}  // namespace

// ---- CCounterRec --------------------------------------------------------------------------

CounterKind CCounterRec::Kind() const noexcept {
  return std::visit(
      [](const auto& alt) -> CounterKind {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, std::monostate>) {
          return CounterKind::Unsupported;
        } else {
          // A null pointer of any type is reported as Unsupported. The other methods rely on this:
          // once Kind() names a type, they get that pointer and dereference it without a further
          // null test.
          if (alt == nullptr) return CounterKind::Unsupported;
          if constexpr (std::is_same_v<A, uint64_t*>) return CounterKind::U64;
          if constexpr (std::is_same_v<A, std::atomic<uint64_t>*>) return CounterKind::AtomicU64;
          if constexpr (std::is_same_v<A, uint32_t*>) return CounterKind::U32;
          if constexpr (std::is_same_v<A, float*>) return CounterKind::F32;
          if constexpr (std::is_same_v<A, double*>) return CounterKind::F64;
          if constexpr (std::is_same_v<A, std::string*>) return CounterKind::String;
          if constexpr (std::is_same_v<A, AtomicValue*>) return CounterKind::Any;
          return CounterKind::Unsupported;
        }
      },
      Counter);
}

// Decides whether MarshalValues may leave the record out. An Unsupported record is not zero, so it
// is still written, with a null value.
bool CCounterRec::IsZero() const {
  switch (Kind()) {
    case CounterKind::U64:
      return relaxedLoad(std::get<uint64_t*>(Counter)) == 0;
    case CounterKind::AtomicU64:
      return std::get<std::atomic<uint64_t>*>(Counter)->load(std::memory_order_relaxed) == 0;
    case CounterKind::U32:
      return relaxedLoad(std::get<uint32_t*>(Counter)) == 0;
    case CounterKind::F32:
      return relaxedLoad(std::get<float*>(Counter)) == 0;
    case CounterKind::F64:
      return relaxedLoad(std::get<double*>(Counter)) == 0;
    case CounterKind::String:
      return std::get<std::string*>(Counter)->empty();
    // Only an empty string counts as zero here. A held number 0 or an unset value does not, so
    // such a record stays in the output.
    case CounterKind::Any: {
      auto v = std::get<AtomicValue*>(Counter)->Load();
      return v && v->is_string() && v->get_ref<const std::string&>().empty();
    }
    case CounterKind::Unsupported:
      break;
  }
  return false;
}

// Gives nullopt for String, Any and Unsupported, even when an Any currently holds a number. 64-bit
// counts above 2^53 are rounded to the nearest double.
std::optional<double> CCounterRec::NumericValue() const noexcept {
  switch (Kind()) {
    case CounterKind::U64:
      return static_cast<double>(relaxedLoad(std::get<uint64_t*>(Counter)));
    case CounterKind::AtomicU64:
      return static_cast<double>(
          std::get<std::atomic<uint64_t>*>(Counter)->load(std::memory_order_relaxed));
    case CounterKind::U32:
      return static_cast<double>(relaxedLoad(std::get<uint32_t*>(Counter)));
    case CounterKind::F32:
      return static_cast<double>(relaxedLoad(std::get<float*>(Counter)));
    case CounterKind::F64:
      return relaxedLoad(std::get<double*>(Counter));
    default:
      return std::nullopt;
  }
}

// Keeps the counter's own JSON type: integers stay integers rather than passing through double as
// in NumericValue(). An unset Any and an Unsupported record both become null.
CounterJson CCounterRec::Value() const {
  switch (Kind()) {
    case CounterKind::U64:
      return relaxedLoad(std::get<uint64_t*>(Counter));
    case CounterKind::AtomicU64:
      return std::get<std::atomic<uint64_t>*>(Counter)->load(std::memory_order_relaxed);
    case CounterKind::U32:
      return relaxedLoad(std::get<uint32_t*>(Counter));
    case CounterKind::F32:
      return floatJson(relaxedLoad(std::get<float*>(Counter)));
    case CounterKind::F64:
      return relaxedLoad(std::get<double*>(Counter));
    case CounterKind::String:
      return *std::get<std::string*>(Counter);
    case CounterKind::Any:
      return std::get<AtomicValue*>(Counter)->Load().value_or(CounterJson(nullptr));
    case CounterKind::Unsupported:
      break;
  }
  return nullptr;
}

// Text form for Dump(). Here an unset Any ("<nil>") can be told from an Unsupported record
// ("N/A"), whereas Value() gives null for both.
std::string CCounterRec::GetValAsString() const {
  switch (Kind()) {
    case CounterKind::U64:
      return std::to_string(relaxedLoad(std::get<uint64_t*>(Counter)));
    case CounterKind::AtomicU64:
      return std::to_string(
          std::get<std::atomic<uint64_t>*>(Counter)->load(std::memory_order_relaxed));
    case CounterKind::U32:
      return std::to_string(relaxedLoad(std::get<uint32_t*>(Counter)));
    case CounterKind::F32:
      return shortestFloatText(relaxedLoad(std::get<float*>(Counter)));
    case CounterKind::F64:
      return shortestFloatText(relaxedLoad(std::get<double*>(Counter)));
    case CounterKind::String:
      return *std::get<std::string*>(Counter);
    case CounterKind::Any: {
      auto v = std::get<AtomicValue*>(Counter)->Load();
      return v ? anyText(*v) : "<nil>";
    }
    case CounterKind::Unsupported:
      break;
  }
  return "N/A";
}

// A record marked NoClear keeps its value through every clear. The numeric resets are single
// atomic stores, so a concurrent increment lands either before the store and is lost, or after it
// and is kept.
void CCounterRec::ClearValue() {
  if (NoClear) return;
  switch (Kind()) {
    case CounterKind::U64:
      std::atomic_ref<uint64_t>(*std::get<uint64_t*>(Counter)).store(0, std::memory_order_relaxed);
      break;
    case CounterKind::AtomicU64:
      std::get<std::atomic<uint64_t>*>(Counter)->store(0, std::memory_order_relaxed);
      break;
    case CounterKind::U32:
      std::atomic_ref<uint32_t>(*std::get<uint32_t*>(Counter)).store(0, std::memory_order_relaxed);
      break;
    case CounterKind::F32:
      std::atomic_ref<float>(*std::get<float*>(Counter)).store(0, std::memory_order_relaxed);
      break;
    case CounterKind::F64:
      std::atomic_ref<double>(*std::get<double*>(Counter)).store(0, std::memory_order_relaxed);
      break;
    case CounterKind::String:
      std::get<std::string*>(Counter)->clear();
      break;
    case CounterKind::Any:
      // Mirrors IsZero(): a string is emptied and then counts as zero, while any other held value
      // survives the clear.
      std::get<AtomicValue*>(Counter)->ClearIfString();
      break;
    case CounterKind::Unsupported:
      break;
  }
}

CounterJson CCounterRec::MarshalValue() const {
  CounterJson j = CounterJson::object();
  j["cnt"] = Value();
  return j;
}

// Describes the record only; the current value is not among the keys, so the counter is not read.
CounterJson CCounterRec::MarshalMetaAndVal() const {
  CounterJson j = CounterJson::object();
  j["name"] = Name;
  j["help"] = Help;
  j["unit"] = Unit;
  j["no_clear"] = NoClear;
  j["zero"] = DumpZero;
  j["info"] = Info;
  return j;
}

void CCounterRec::Dump(std::FILE* out) const {
  if (!IsValid()) return;
  // The widths are minimums: a longer name or value is printed whole and pushes the columns out of
  // line.
  fmt::print(out, "{:<30} : {:>10} \n", Name, GetValAsString());
}

// ---- CCounterDb ---------------------------------------------------------------------------

CCounterDb& CCounterDb::Add(CCounterRec rec) {
  Vec.push_back(std::move(rec));
  return *this;
}

CCounterDb& CCounterDb::Add(std::initializer_list<CCounterRec> recs) {
  Vec.insert(Vec.end(), recs.begin(), recs.end());
  return *this;
}

// Replaces any earlier hook; a database has one at a time. An empty function turns it off, since
// PreUpdate() tests before calling.
CCounterDb& CCounterDb::SetIOpt(PreUpdateFn hook) {
  IOpt = std::move(hook);
  return *this;
}

// MarshalValues, ClearValues and Dump call this before they touch the records, which lets the hook
// refresh the fields that the records point to.
void CCounterDb::PreUpdate() {
  if (IOpt) IOpt();
}

CounterJson CCounterDb::MarshalValues(bool zero) {
  PreUpdate();
  // Built as a sorted map: keys ascending, a repeated name keeps the last record's value.
  std::map<std::string_view, CounterJson> values;
  // Zero records are dropped unless the caller or the record asks for them. The filter comes
  // before the insert, so a skipped record does not replace an earlier one of the same name: "a" =
  // 5 followed by a skipped "a" = 0 leaves 5.
  for (const CCounterRec& r : Vec)
    if (zero || r.DumpZero || !r.IsZero()) values.insert_or_assign(r.Name, r.Value());
  CounterJson out = CounterJson::object();
  for (auto& [k, v] : values) out[std::string(k)] = std::move(v);
  return out;
}

// The hook runs first, so whatever it writes into the counters is subject to the same clear
// instead of showing up after it.
void CCounterDb::ClearValues() {
  PreUpdate();
  for (CCounterRec& r : Vec) r.ClearValue();
}

// Needs no hook because no value is read. The array follows the order of Vec, and records that
// share a name are all listed, unlike in MarshalValues.
CounterJson CCounterDb::MarshalMeta() const {
  CounterJson j = CounterJson::object();
  j["name"] = Name;
  CounterJson meta = CounterJson::array();
  for (const CCounterRec& r : Vec) meta.push_back(r.MarshalMetaAndVal());
  j["meta"] = std::move(meta);
  return j;
}

void CCounterDb::Dump(std::FILE* out) {
  fmt::print(out, " counters db: {}\n", Name);
  PreUpdate();
  for (const CCounterRec& r : Vec) r.Dump(out);
  fmt::print(out, " ===\n");
}

// ---- ApiCntParams -------------------------------------------------------------------------

namespace {

// Folds ASCII letters only, independent of the locale. The sizes must be compared first, since
// std::equal takes no end for b and would otherwise read past it.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error kindError(std::string_view field, const nlohmann::json& v, std::string_view want) {
  return Error(fmt::format("cannot decode {} into field ApiCntParams.{} of type {}", kindName(v),
                           field, want));
}

}  // namespace

// Fields that the request does not name keep the value they had in out, so a caller can preset
// defaults; empty input and a JSON null change nothing. Fields are applied in table order, so
// after an error the ones before the bad field may already be set.
Result<void> decodeApiCntParams(std::string_view raw, ApiCntParams& out) {
  if (raw.empty()) return {};
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return unexpected(Error("invalid params: not valid JSON"));
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return unexpected(Error(fmt::format("cannot decode {} into ApiCntParams", kindName(doc))));

  static constexpr std::array<std::string_view, 4> kFields = {"meta", "zero", "mask", "clear"};
  // Per field the key that feeds it: an exact match wins over a case-insensitive one.
  std::array<const nlohmann::json*, kFields.size()> src{};
  std::array<bool, kFields.size()> exact{};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    for (size_t f = 0; f < kFields.size(); ++f) {
      if (it.key() == kFields[f]) {
        src[f] = &it.value();
        exact[f] = true;
      } else if (!exact[f] && equalFold(it.key(), kFields[f])) {
        src[f] = &it.value();
      }
    }
  }
  // Indexed in step with kFields; the null entry marks mask, the one field that is not a bool. A
  // change to either table must be made in both.
  bool* bools[] = {&out.Meta, &out.Zero, nullptr, &out.Clear};
  for (size_t f = 0; f < kFields.size(); ++f) {
    const nlohmann::json* v = src[f];
    if (v == nullptr) continue;
    if (bools[f] != nullptr) {
      // A null leaves a bool unchanged, whereas a null mask below empties the list.
      if (v->is_null()) continue;
      if (!v->is_boolean()) return unexpected(kindError(kFields[f], *v, "bool"));
      *bools[f] = v->get<bool>();
      continue;
    }
    // mask
    if (v->is_null()) {
      out.Mask.clear();
      continue;
    }
    if (!v->is_array()) return unexpected(kindError("mask", *v, "[]string"));
    // Built aside and moved in at the end, so a bad element leaves out.Mask as it was. A null
    // element becomes an empty string.
    std::vector<std::string> mask;
    for (const auto& e : *v) {
      if (e.is_null()) {
        mask.emplace_back();
      } else if (e.is_string()) {
        mask.push_back(e.get<std::string>());
      } else {
        return unexpected(kindError("mask", e, "string"));
      }
    }
    out.Mask = std::move(mask);
  }
  return {};
}

// ---- CCounterDbVec ------------------------------------------------------------------------

CCounterDbVec& CCounterDbVec::Add(CCounterDb* db) {
  // Databases and sub-vectors draw on one set of names, because both become keys of the same JSON
  // object. Only the pointer is kept, so db must stay alive, and keep its Name, while it is
  // listed.
  ZEL_CHECK(db != nullptr, " counter db is null ");
  if (validator_.contains(db->Name)) ZEL_PANIC(" same key is added twice " + db->Name);
  validator_.insert(db->Name);
  vec_.push_back(db);
  return *this;
}

// The nesting must stay free of cycles, since marshalInto and forEach descend into every
// sub-vector without tracking where they have been.
CCounterDbVec& CCounterDbVec::AddVec(CCounterDbVec* sub) {
  ZEL_CHECK(sub != nullptr, " counter db vector is null ");
  if (validator_.contains(sub->name_)) ZEL_PANIC(" same key is added twice " + sub->name_);
  validator_.insert(sub->name_);
  dbVVec_.push_back(sub);
  return *this;
}

// Does nothing for an unknown name. Both entries are located before either is erased, which keeps
// the name set and the list in step.
void CCounterDbVec::Remove(std::string_view name) {
  auto v = validator_.find(name);
  if (v == validator_.end()) return;
  auto it = std::find_if(vec_.begin(), vec_.end(), [&](CCounterDb* d) { return d->Name == name; });
  // A name held by a sub-vector stays reserved: freeing it would let a second entry of the
  // same name in, and the two would collide in the output.
  if (it == vec_.end()) return;
  validator_.erase(v);
  vec_.erase(it);
}

void CCounterDbVec::RemoveVec(std::string_view name) {
  auto v = validator_.find(name);
  if (v == validator_.end()) return;
  auto it = std::find_if(dbVVec_.begin(), dbVVec_.end(),
                         [&](CCounterDbVec* s) { return s->name_ == name; });
  // The name belongs to a database, not to a sub-vector, so it stays reserved, as in Remove().
  if (it == dbVVec_.end()) return;
  validator_.erase(v);
  dbVVec_.erase(it);
}

// Covers the databases listed directly in this vector; sub-vectors are not visited. MarshalMeta()
// and Dump() have the same reach.
void CCounterDbVec::ClearValues() {
  for (CCounterDb* db : vec_) db->ClearValues();
}

CounterJson CCounterDbVec::MarshalMeta() const {
  std::map<std::string_view, CounterJson> metas;
  for (const CCounterDb* db : vec_) metas.insert_or_assign(db->Name, db->MarshalMeta());
  CounterJson out = CounterJson::object();
  for (auto& [k, v] : metas) out[std::string(k)] = std::move(v);
  return out;
}

// Fills out with one key per database or sub-vector that has something to show, and returns
// whether there was any, so that a parent can leave out an empty branch. A null mask means no
// filter.
bool CCounterDbVec::marshalInto(CounterJson& out, bool zero, std::span<const std::string>* mask) {
  std::map<std::string_view, CounterJson> parts;
  for (CCounterDb* db : vec_) {
    // The mask is matched against database names at every depth, never against sub-vector names.
    // With a database "d" inside sub-vector "s", the mask ["d"] gives {"s":{"d":{...}}}. A
    // database left out here does not run its hook either.
    if (mask != nullptr && std::find(mask->begin(), mask->end(), db->Name) == mask->end()) continue;
    CounterJson v = db->MarshalValues(zero);
    if (!v.empty()) parts.insert_or_assign(db->Name, std::move(v));
  }
  for (CCounterDbVec* sub : dbVVec_) {
    CounterJson v = CounterJson::object();
    if (sub->marshalInto(v, zero, mask)) parts.insert_or_assign(sub->name_, std::move(v));
  }
  for (auto& [k, v] : parts) out[std::string(k)] = std::move(v);
  return !parts.empty();
}

CounterJson CCounterDbVec::MarshalValues(bool zero) {
  CounterJson out = CounterJson::object();
  marshalInto(out, zero, nullptr);
  return out;
}

// An empty mask selects nothing here and gives {}. GeneralCounters treats an empty mask as no
// filter by calling MarshalValues instead.
CounterJson CCounterDbVec::MarshalValuesMask(bool zero, std::span<const std::string> mask) {
  CounterJson out = CounterJson::object();
  marshalInto(out, zero, &mask);
  return out;
}

void CCounterDbVec::Dump(std::FILE* out) {
  fmt::print(out, " counters {} dbvec\n", name_);
  for (CCounterDb* db : vec_) db->Dump(out);
  fmt::print(out, " ===\n");
}

// Serves one request, with clear taking precedence over meta, and meta over mask. A request with
// both clear and meta therefore clears and returns null, and the mask does not limit what is
// cleared.
Result<CounterJson> CCounterDbVec::GeneralCounters(const Error* err, std::string_view params,
                                                   ApiCntParams* out) {
  if (err != nullptr) return unexpected(*err);
  ApiCntParams local;
  // When the caller passes out, decoding works directly on it, so its preset values act as
  // defaults and the caller can read the decoded parameters afterwards.
  ApiCntParams& p = out != nullptr ? *out : local;
  if (auto r = decodeApiCntParams(params, p); !r) return unexpected(r.error());
  if (p.Clear) {
    ClearValues();
    return CounterJson(nullptr);
  }
  if (p.Meta) return MarshalMeta();
  if (!p.Mask.empty()) return MarshalValuesMask(p.Zero, p.Mask);
  return MarshalValues(p.Zero);
}

// Visits sub-vectors before this vector's own databases. The path is one shared stack of
// sub-vector names, pushed and popped around each descent, so a visitor must copy it to keep it
// past the call.
void CCounterDbVec::forEach(std::vector<std::string>& path, const RecordVisitor& fn) const {
  for (const CCounterDbVec* sub : dbVVec_) {
    path.push_back(sub->name_);
    sub->forEach(path, fn);
    path.pop_back();
  }
  for (const CCounterDb* db : vec_)
    for (const CCounterRec& r : db->Vec) fn(path, *db, r);
}

// The path starts empty and the starting vector's name is not part of it: records directly under
// it get [], those in sub-vector "b" of "a" get ["a", "b"]. No hook is run, so visitors see the
// counters as they stand.
void CCounterDbVec::ForEachRecord(const RecordVisitor& fn) const {
  std::vector<std::string> path;
  forEach(path, fn);
}

// Wraps fn in a filter, so order and paths are those of ForEachRecord().
void CCounterDbVec::ForEachNumeric(const RecordVisitor& fn) const {
  ForEachRecord([&](std::span<const std::string> path, const CCounterDb& db, const CCounterRec& r) {
    if (r.IsNumeric()) fn(path, db, r);
  });
}

}  // namespace zel
