// JSON decoding and encoding of plain records, driven by one field table per record.
//
// A record declares its JSON keys once, in the order they are written, with a static
// `jsonFields()`; that table drives decoding, encoding, printing and rule checking:
//
//   struct ApiNsIterParams {
//     bool reset = false;
//     uint16_t count = 0;
//     std::optional<zel::json::RawJson> extra;  // absent or null -> nullopt
//
//     static constexpr auto jsonFields() {
//       using T = ApiNsIterParams;
//       namespace j = zel::json;
//       return j::fields(j::field("reset", &T::reset),
//                        j::field("count", &T::count, j::required, j::atMost(255)),
//                        j::field("extra", &T::extra, j::omitEmpty));
//     }
//   };
//
//   ApiNsIterParams p;
//   if (auto r = zel::json::decode(body, p); !r) return r.error();  // JSON text -> record
//   if (auto r = zel::json::validate(p); !r) return r.error();      // "required", bounds
//   std::string text = zel::json::encode(p);                        // record -> compact JSON
//
// Embedding (keys of another record written in place, in table order): derive from it and
// list `embed<Base>()` where its keys go, or list `embed(&T::member)` for a member.
// Members without a table entry are never written and never read. A type the codec does
// not know gets a full specialisation of `zel::json::Codec<T>` (interface below; see
// SharedTenants in core/config_params.h for one):
//
//   template <> struct zel::json::Codec<MacAddr> {
//     static std::string_view typeName() { return "MAC address"; }
//     static void decode(const Value& v, MacAddr& out, DecodeContext& ctx) {
//       Codec<std::array<uint8_t, 6>>::decode(v, out.bytes, ctx);
//     }
//     static void encode(const MacAddr& in, Value& out) { out = in.bytes; }
//     static bool isEmpty(const MacAddr& in) { return in.isZero(); }
//   };
//
// Decoding rules (the same for every record):
// - Decoding goes over the existing values: a key that is present replaces the value, an
//   absent key keeps it; a nested record is decoded key by key into the existing one.
// - Keys match a field's name exactly, else without regard to ASCII letter case; unknown
//   keys are ignored. Keys are applied in document order.
// - JSON null leaves scalars, records and fixed arrays unchanged, empties maps and lists,
//   resets an optional, and is kept as the text "null" by RawJson.
// - Maps keep their entries; each decoded entry is a fresh value that replaces or adds
//   its key. Lists are replaced whole, each element decoded into a fresh value.
// - Integers are strict: no fraction or exponent form, range-checked for the type, no
//   negative value for unsigned types. Durations (std::chrono::nanoseconds) are integers.
// - A value of the wrong JSON kind is an error; decoding keeps going (the wrong key is
//   skipped, every other key is applied) and the first error is returned. A syntax error
//   leaves the record untouched. Nesting deeper than kMaxDepth is a syntax error.
//
// Encoding rules: keys in table order, embedded keys in place, map keys sorted, fields
// marked omitEmpty left out when zero, false, empty or nullopt; empty maps and lists are
// written as {} and []; RawJson is written as the JSON it holds (empty: null).
//
// Thread safety: the functions are pure; a record is touched only by the calling thread.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zel::json {

// The JSON value type used throughout: objects keep their key order.
using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted by parse().
inline constexpr int kMaxDepth = 1000;

// A JSON value kept undecoded, as compact JSON text. Empty means "no value".
struct RawJson {
  std::string text;

  bool empty() const noexcept { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// ---- field table ---------------------------------------------------------------------

// Per-field options. Rules (required, atLeast, atMost) are checked by validate() only;
// for strings, lists and maps the bounds apply to their size.
struct FieldOptions {
  bool omitEmpty = false;
  bool required = false;
  bool dive = false;  // validate() also checks each element of a list or map
  bool peak = false;  // counter arithmetic (counter_fields.h): a high-water mark, not a sum
  std::optional<double> min;
  std::optional<double> max;
};

struct OmitEmptyOpt {};
struct RequiredOpt {};
struct DiveOpt {};
struct PeakOpt {};
struct AtLeastOpt {
  double v;
};
struct AtMostOpt {
  double v;
};
inline constexpr OmitEmptyOpt omitEmpty{};
inline constexpr RequiredOpt required{};
inline constexpr DiveOpt dive{};
inline constexpr PeakOpt peak{};
constexpr AtLeastOpt atLeast(double v) {
  return {v};
}
constexpr AtMostOpt atMost(double v) {
  return {v};
}

namespace internal {
constexpr void applyOpt(FieldOptions& o, OmitEmptyOpt) {
  o.omitEmpty = true;
}
constexpr void applyOpt(FieldOptions& o, RequiredOpt) {
  o.required = true;
}
constexpr void applyOpt(FieldOptions& o, DiveOpt) {
  o.dive = true;
}
constexpr void applyOpt(FieldOptions& o, PeakOpt) {
  o.peak = true;
}
constexpr void applyOpt(FieldOptions& o, AtLeastOpt m) {
  o.min = m.v;
}
constexpr void applyOpt(FieldOptions& o, AtMostOpt m) {
  o.max = m.v;
}
}  // namespace internal

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  FieldOptions opts;
};

template <class Base>
struct EmbedBase {};

template <class C, class M>
struct EmbedMember {
  M C::*member;
};

template <class C, class M, class... Opts>
constexpr Field<C, M> field(std::string_view name, M C::*member, Opts... opts) {
  FieldOptions o;
  (internal::applyOpt(o, opts), ...);
  return Field<C, M>{name, member, o};
}
template <class Base>
constexpr EmbedBase<Base> embed() {
  return {};
}
template <class C, class M>
constexpr EmbedMember<C, M> embed(M C::*member) {
  return {member};
}
template <class... F>
constexpr auto fields(F... f) {
  return std::tuple<F...>(f...);
}

// Where a record's table comes from: T::jsonFields() unless specialised for a type that
// cannot carry the function.
template <class T>
struct RecordFields {
  static constexpr auto get() requires requires { T::jsonFields(); }
  { return T::jsonFields(); }
};

template <class T>
concept Record = requires {
  RecordFields<T>::get();
};

// ---- decoding context ----------------------------------------------------------------

// Carries the path of the value being decoded (for error texts) and the first error.
class DecodeContext {
 public:
  // Records "json: cannot decode <what> into <field> of type <type>" unless an error is
  // already recorded. `what` describes the JSON value ("string", "number 1.5", ...).
  void typeError(const Value& v, std::string_view typeName);
  void fail(std::string text);
  bool failed() const noexcept { return first_.has_value(); }
  std::optional<Error> takeError() { return std::exchange(first_, std::nullopt); }

  // Path of the current value: record fields, list indexes and map keys.
  void push(std::string_view name) { path_.push_back({name, 0, false}); }
  void pushIndex(size_t i) { path_.push_back({{}, i, true}); }
  void pop() { path_.pop_back(); }
  std::string path() const;

 private:
  struct Elem {
    std::string_view name;
    size_t index;
    bool isIndex;
  };
  std::vector<Elem> path_;
  std::optional<Error> first_;
};

// The short name of a JSON value's kind for error texts ("number 70000", "string", ...).
std::string describeValue(const Value& v);

// ---- codecs --------------------------------------------------------------------------

// Codec<T> says how one C++ type is read from and written to JSON:
//   static std::string_view typeName();                       // for error texts
//   static void decode(const Value& v, T& out, DecodeContext& ctx);  // over `out`
//   static void encode(const T& in, Value& out);
//   static bool isEmpty(const T& in);                         // for omitEmpty/required
//   static double measure(const T& in);                       // optional: for bounds
// Specialise it (fully) for types of your own.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static std::string_view typeName() { return "bool"; }
  static void decode(const Value& v, bool& out, DecodeContext& ctx) {
    if (v.is_boolean())
      out = v.get<bool>();
    else if (!v.is_null())
      ctx.typeError(v, typeName());
  }
  static void encode(bool in, Value& out) { out = in; }
  static bool isEmpty(bool in) { return !in; }
};

template <>
struct Codec<std::string> {
  static std::string_view typeName() { return "string"; }
  static void decode(const Value& v, std::string& out, DecodeContext& ctx) {
    if (v.is_string())
      out = v.get_ref<const std::string&>();
    else if (!v.is_null())
      ctx.typeError(v, typeName());
  }
  static void encode(const std::string& in, Value& out) { out = in; }
  static bool isEmpty(const std::string& in) { return in.empty(); }
  static double measure(const std::string& in) { return static_cast<double>(in.size()); }
};

namespace internal {
template <class I>
constexpr std::string_view intTypeName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    if constexpr (sizeof(I) == 2) return "int16";
    if constexpr (sizeof(I) == 4) return "int32";
    if constexpr (sizeof(I) == 8) return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    if constexpr (sizeof(I) == 2) return "uint16";
    if constexpr (sizeof(I) == 4) return "uint32";
    if constexpr (sizeof(I) == 8) return "uint64";
  }
}

// Reads an integer of type I from v, strictly. False (and an error) when v is not one.
template <class I>
bool decodeInt(const Value& v, I& out, DecodeContext& ctx, std::string_view typeName) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      ctx.typeError(v, typeName);
      return false;
    }
    out = static_cast<I>(u);
    return true;
  }
  if (v.is_number_integer()) {  // negative: nlohmann keeps non-negative numbers unsigned
    const int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      ctx.typeError(v, typeName);
      return false;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<I>::min())) {
        ctx.typeError(v, typeName);
        return false;
      }
      out = static_cast<I>(i);
      return true;
    }
  }
  if (!v.is_null()) ctx.typeError(v, typeName);
  return false;
}
}  // namespace internal

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static std::string_view typeName() { return internal::intTypeName<I>(); }
  static void decode(const Value& v, I& out, DecodeContext& ctx) {
    internal::decodeInt(v, out, ctx, typeName());
  }
  static void encode(I in, Value& out) { out = in; }
  static bool isEmpty(I in) { return in == 0; }
  static double measure(I in) { return static_cast<double>(in); }
};

template <class E>
requires std::is_enum_v<E>
struct Codec<E> {
  using U = std::underlying_type_t<E>;
  static std::string_view typeName() { return internal::intTypeName<U>(); }
  static void decode(const Value& v, E& out, DecodeContext& ctx) {
    U u{};
    if (internal::decodeInt(v, u, ctx, typeName())) out = static_cast<E>(u);
  }
  static void encode(E in, Value& out) { out = static_cast<U>(in); }
  static bool isEmpty(E in) { return static_cast<U>(in) == 0; }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static std::string_view typeName() { return sizeof(F) == 4 ? "float32" : "float64"; }
  static void decode(const Value& v, F& out, DecodeContext& ctx) {
    if (v.is_number()) {
      const double d = v.get<double>();
      if (sizeof(F) == 4 &&
          (d > std::numeric_limits<float>::max() || d < std::numeric_limits<float>::lowest())) {
        ctx.typeError(v, typeName());
        return;
      }
      out = static_cast<F>(d);
    } else if (!v.is_null()) {
      ctx.typeError(v, typeName());
    }
  }
  static void encode(F in, Value& out) { out = in; }
  static bool isEmpty(F in) { return in == 0; }
  static double measure(F in) { return static_cast<double>(in); }
};

// Durations: signed 64-bit counts of nanoseconds.
template <>
struct Codec<std::chrono::nanoseconds> {
  static std::string_view typeName() { return "duration"; }
  static void decode(const Value& v, std::chrono::nanoseconds& out, DecodeContext& ctx) {
    int64_t n = 0;
    if (internal::decodeInt(v, n, ctx, typeName())) out = std::chrono::nanoseconds(n);
  }
  static void encode(std::chrono::nanoseconds in, Value& out) { out = in.count(); }
  static bool isEmpty(std::chrono::nanoseconds in) { return in.count() == 0; }
  static double measure(std::chrono::nanoseconds in) { return static_cast<double>(in.count()); }
};

template <>
struct Codec<RawJson> {
  static std::string_view typeName() { return "raw JSON"; }
  static void decode(const Value& v, RawJson& out, DecodeContext& ctx);
  // Text that is not valid JSON is written as null.
  static void encode(const RawJson& in, Value& out);
  static bool isEmpty(const RawJson& in) { return in.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string_view typeName() { return Codec<T>::typeName(); }
  static void decode(const Value& v, std::optional<T>& out, DecodeContext& ctx) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Codec<T>::decode(v, *out, ctx);
  }
  static void encode(const std::optional<T>& in, Value& out) {
    if (in)
      Codec<T>::encode(*in, out);
    else
      out = nullptr;
  }
  static bool isEmpty(const std::optional<T>& in) { return !in.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string_view typeName() { return "list"; }
  static void decode(const Value& v, std::vector<T>& out, DecodeContext& ctx) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      ctx.typeError(v, typeName());
      return;
    }
    std::vector<T> fresh;
    fresh.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      ctx.pushIndex(i);
      Codec<T>::decode(v[i], fresh.emplace_back(), ctx);
      ctx.pop();
    }
    out = std::move(fresh);
  }
  static void encode(const std::vector<T>& in, Value& out) {
    out = Value::array();
    for (const T& e : in) Codec<T>::encode(e, out.emplace_back());
  }
  static bool isEmpty(const std::vector<T>& in) { return in.empty(); }
  static double measure(const std::vector<T>& in) { return static_cast<double>(in.size()); }
};

// Fixed arrays (addresses, pairs of tags): elements decoded over the existing ones, extra
// JSON elements ignored, missing ones zeroed; null leaves the array unchanged.
template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static std::string_view typeName() { return "array"; }
  static void decode(const Value& v, std::array<T, N>& out, DecodeContext& ctx) {
    if (v.is_null()) return;
    if (!v.is_array()) {
      ctx.typeError(v, typeName());
      return;
    }
    for (size_t i = 0; i < N; ++i) {
      if (i < v.size()) {
        ctx.pushIndex(i);
        Codec<T>::decode(v[i], out[i], ctx);
        ctx.pop();
      } else {
        out[i] = T{};
      }
    }
  }
  static void encode(const std::array<T, N>& in, Value& out) {
    out = Value::array();
    for (const T& e : in) Codec<T>::encode(e, out.emplace_back());
  }
  static bool isEmpty(const std::array<T, N>&) { return N == 0; }
};

namespace internal {
// Appends to an object without a key lookup (ordered objects search linearly); the caller
// guarantees the key is new.
inline Value& appendKey(Value& obj, std::string key) {
  auto& o = obj.get_ref<Value::object_t&>();
  auto& vec = static_cast<std::vector<std::pair<const std::string, Value>>&>(o);
  return vec.emplace_back(std::move(key), Value()).second;
}

template <class MapT>
struct MapCodec {
  using V = typename MapT::mapped_type;
  static std::string_view typeName() { return "map"; }
  static void decode(const Value& v, MapT& out, DecodeContext& ctx) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) {
      ctx.typeError(v, typeName());
      return;
    }
    for (const auto& [key, elem] : v.items()) {
      V fresh{};
      ctx.push(key);
      Codec<V>::decode(elem, fresh, ctx);
      ctx.pop();
      out.insert_or_assign(key, std::move(fresh));
    }
  }
  static void encode(const MapT& in, Value& out) {
    out = Value::object();
    if constexpr (std::is_same_v<MapT, std::map<std::string, V>>) {
      for (const auto& [k, e] : in) Codec<V>::encode(e, appendKey(out, k));
    } else {
      std::vector<const typename MapT::value_type*> sorted;
      sorted.reserve(in.size());
      for (const auto& kv : in) sorted.push_back(&kv);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* kv : sorted) Codec<V>::encode(kv->second, appendKey(out, kv->first));
    }
  }
  static bool isEmpty(const MapT& in) { return in.empty(); }
  static double measure(const MapT& in) { return static_cast<double>(in.size()); }
};
}  // namespace internal

template <class V>
struct Codec<std::map<std::string, V>> : internal::MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>>
    : internal::MapCodec<std::unordered_map<std::string, V>> {};

// ---- records -------------------------------------------------------------------------

namespace internal {
bool equalFoldAscii(std::string_view a, std::string_view b) noexcept;

template <class B>
std::type_identity<B> embedBaseOf(const EmbedBase<B>&);

// Tries to decode `v` under `key` into the matching field of `obj` (fold: compare without
// letter case). True when a field took the key.
template <class T>
bool decodeKey(T& obj, std::string_view key, const Value& v, DecodeContext& ctx, bool fold);

template <class T, class Elem>
bool decodeKeyOne(T& obj, const Elem& f, std::string_view key, const Value& v, DecodeContext& ctx,
                  bool fold) {
  if constexpr (requires { f.name; }) {
    if (fold ? !equalFoldAscii(f.name, key) : f.name != key) return false;
    using M = std::remove_cvref_t<decltype(obj.*(f.member))>;
    ctx.push(f.name);
    Codec<M>::decode(v, obj.*(f.member), ctx);
    ctx.pop();
    return true;
  } else if constexpr (requires { f.member; }) {
    return decodeKey(obj.*(f.member), key, v, ctx, fold);
  } else {
    return decodeKey(static_cast<typename decltype(embedBaseOf(f))::type&>(obj), key, v, ctx, fold);
  }
}

template <class T>
bool decodeKey(T& obj, std::string_view key, const Value& v, DecodeContext& ctx, bool fold) {
  static constexpr auto table = RecordFields<T>::get();
  return std::apply(
      [&](const auto&... f) { return (decodeKeyOne(obj, f, key, v, ctx, fold) || ...); }, table);
}

template <class T>
void encodeFields(const T& obj, Value& out);

template <class T, class Elem>
void encodeOne(const T& obj, const Elem& f, Value& out) {
  if constexpr (requires { f.name; }) {
    using M = std::remove_cvref_t<decltype(obj.*(f.member))>;
    const M& m = obj.*(f.member);
    if (f.opts.omitEmpty && Codec<M>::isEmpty(m)) return;
    Codec<M>::encode(m, appendKey(out, std::string(f.name)));
  } else if constexpr (requires { f.member; }) {
    encodeFields(obj.*(f.member), out);
  } else {
    encodeFields(static_cast<const typename decltype(embedBaseOf(f))::type&>(obj), out);
  }
}

template <class T>
void encodeFields(const T& obj, Value& out) {
  static constexpr auto table = RecordFields<T>::get();
  std::apply([&](const auto&... f) { (encodeOne(obj, f, out), ...); }, table);
}

// Visits every named field (embedded ones in place): fn(name, member&, options).
template <class T, class Fn>
void visitFields(T& obj, Fn&& fn) {
  using Plain = std::remove_const_t<T>;
  static constexpr auto table = RecordFields<Plain>::get();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& e) {
          if constexpr (requires { e.name; }) {
            fn(e.name, obj.*(e.member), e.opts);
          } else if constexpr (requires { e.member; }) {
            visitFields(obj.*(e.member), fn);
          } else {
            using B = typename decltype(embedBaseOf(e))::type;
            using BRef = std::conditional_t<std::is_const_v<T>, const B&, B&>;
            visitFields(static_cast<BRef>(obj), fn);
          }
        };
        (one(f), ...);
      },
      table);
}
}  // namespace internal

template <Record T>
struct Codec<T> {
  static std::string_view typeName() { return "object"; }
  static void decode(const Value& v, T& out, DecodeContext& ctx) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      ctx.typeError(v, typeName());
      return;
    }
    for (const auto& [key, elem] : v.items()) {
      if (!internal::decodeKey(out, key, elem, ctx, false))
        internal::decodeKey(out, key, elem, ctx, true);
    }
  }
  static void encode(const T& in, Value& out) {
    out = Value::object();
    internal::encodeFields(in, out);
  }
  static bool isEmpty(const T&) { return false; }
};

// ---- entry points --------------------------------------------------------------------

// Parses JSON text; syntax errors and nesting deeper than kMaxDepth are errors.
Result<Value> parse(std::string_view text);

// Writes a value as JSON text: compact when indent < 0, else one key or element per line
// indented by `indent` copies of `indentChar`. Invalid UTF-8 in strings is replaced.
std::string dump(const Value& v, int indent = -1, char indentChar = ' ');

// Decodes an already parsed value over `out` (rules at the top of this file).
template <class T>
Result<void> decodeValue(const Value& v, T& out) {
  DecodeContext ctx;
  Codec<T>::decode(v, out, ctx);
  if (auto e = ctx.takeError()) return std::unexpected(std::move(*e));
  return {};
}

// Parses `text` and decodes it over `out`. A syntax error leaves `out` untouched.
template <class T>
Result<void> decode(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return decodeValue(*v, out);
}

template <class T>
Value toJson(const T& in) {
  Value out;
  Codec<T>::encode(in, out);
  return out;
}

template <class T>
std::string encode(const T& in, int indent = -1, char indentChar = ' ') {
  return dump(toJson(in), indent, indentChar);
}

// Calls fn(std::string_view name, Member& member, const FieldOptions&) for every named
// field of a record, embedded records' fields in place. Useful for field-by-field
// arithmetic (Add/Sub of counter records) without repeating the key list.
template <Record T, class Fn>
void forEachField(T& rec, Fn&& fn) {
  internal::visitFields(rec, fn);
}
template <Record T, class Fn>
void forEachField(const T& rec, Fn&& fn) {
  internal::visitFields(rec, fn);
}

// ---- rule checking -------------------------------------------------------------------

namespace internal {
template <class M>
void checkRules(const M& m, const FieldOptions& o, std::string& path, std::optional<Error>& err);

template <class T>
void checkRecord(const T& rec, std::string& path, std::optional<Error>& err);

template <class M>
void checkElements(const M& m, std::string& path, std::optional<Error>& err) {
  if constexpr (Record<M>) {
    checkRecord(m, path, err);
  } else if constexpr (requires { m.has_value(); }) {
    if (m) checkElements(*m, path, err);
  } else if constexpr (requires { typename M::mapped_type; }) {
    for (const auto& [k, e] : m) {
      if (err) return;
      const size_t len = path.size();
      path += "." + k;
      checkElements(e, path, err);
      path.resize(len);
    }
  } else if constexpr (requires {
                         m.begin();
                         typename M::value_type;
                       } &&
                       !std::is_same_v<M, std::string>) {
    size_t i = 0;
    for (const auto& e : m) {
      if (err) return;
      const size_t len = path.size();
      path += "[" + std::to_string(i++) + "]";
      checkElements(e, path, err);
      path.resize(len);
    }
  }
}

std::string boundText(double v);

template <class M>
void checkRules(const M& m, const FieldOptions& o, std::string& path, std::optional<Error>& err) {
  if (err) return;
  if (o.required && Codec<M>::isEmpty(m)) {
    err = Error("field \"" + path + "\" is required");
    return;
  }
  if constexpr (requires { Codec<M>::measure(m); }) {
    const double x = Codec<M>::measure(m);
    constexpr bool isSize =
        !std::is_arithmetic_v<M> && !std::is_same_v<M, std::chrono::nanoseconds>;
    const char* what = isSize ? "\" length must be " : "\" must be ";
    if (o.min && x < *o.min) {
      err = Error("field \"" + path + what + "at least " + boundText(*o.min));
      return;
    }
    if (o.max && x > *o.max) {
      err = Error("field \"" + path + what + "at most " + boundText(*o.max));
      return;
    }
  }
  if constexpr (Record<M>) {
    checkRecord(m, path, err);
  } else if (o.dive) {
    checkElements(m, path, err);
  }
}

template <class T>
void checkRecord(const T& rec, std::string& path, std::optional<Error>& err) {
  visitFields(rec, [&](std::string_view name, const auto& m, const FieldOptions& o) {
    if (err) return;
    const size_t len = path.size();
    if (!path.empty()) path += '.';
    path += name;
    checkRules(m, o, path, err);
    path.resize(len);
  });
}
}  // namespace internal

// Checks the "required" and bound rules of a record's table, nested records included
// (elements of lists and maps only for fields marked `dive`). First failure:
// `field "count" is required`, `field "count" must be at most 255`.
template <Record T>
Result<void> validate(const T& rec) {
  std::string path;
  std::optional<Error> err;
  internal::checkRecord(rec, path, err);
  if (err) return std::unexpected(std::move(*err));
  return {};
}

// validate() for every element of a list; the error names the element ("[2].count").
template <Record T>
Result<void> validateEach(const std::vector<T>& list) {
  std::string path;
  std::optional<Error> err;
  internal::checkElements(list, path, err);
  if (err) return std::unexpected(std::move(*err));
  return {};
}

// Parses, decodes and validates in one step.
template <Record T>
Result<void> decodeValidate(std::string_view text, T& out) {
  if (auto r = decode(text, out); !r) return r;
  return validate(out);
}

}  // namespace zel::json
