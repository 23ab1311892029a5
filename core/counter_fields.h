// Counter records: the one way the agent declares a set of counters.
//
// A counter record is a plain struct whose JSON field table (see json_codec.h) lists each
// counter once, in the order operators see the keys. That one table drives:
//  - JSON: json::toJson(rec), keys in table order (embedded records in place);
//  - arithmetic: AddCounters / SubCounters, field by field. Unsigned 64-bit counters wrap
//    modulo 2^64, like every reported counter; a field marked json::peak is a high-water
//    mark and becomes the larger of the two values (in Add and in Sub); a list of counters
//    goes element by element (the receiver grows to the other's length); a nested record
//    recurses; anything else (texts, current values) keeps the receiver's value;
//  - the live twin: LiveCounters<Rec>, the same fields raised by any thread with bump()
//    and copied out with NonAtomic().
//
//   struct C {
//     uint64_t a = 0, b = 0;
//     static constexpr auto jsonFields() { ... json::field("a", &C::a) ... }
//     void Add(const C& o) { AddCounters(*this, o); }
//     void Sub(const C& o) { SubCounters(*this, o); }
//   };
//   LiveCounters<C> live;        // shared with the threads that count
//   bump(live.a);                // any thread
//   C copy = live.NonAtomic();    // any thread
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_codec.h"

namespace zel {

namespace counters_internal {

enum class Op { Add, Sub };

template <class M>
void combine(M& into, const M& o, const json::FieldOptions& opts, Op op);

// For each field of `into`, the field of `other` with the same key (keys of one table are
// unique, embedded ones included).
template <class T>
void zip(T& into, const T& other, Op op) {
  json::forEachField(into, [&](std::string_view name, auto& m, const json::FieldOptions& opts) {
    using M = std::remove_cvref_t<decltype(m)>;
    json::forEachField(other, [&](std::string_view n2, const auto& o, const json::FieldOptions&) {
      if constexpr (std::is_same_v<M, std::remove_cvref_t<decltype(o)>>) {
        if (n2 == name) combine(m, o, opts, op);
      }
    });
  });
}

template <class M>
void combine(M& into, const M& o, const json::FieldOptions& opts, Op op) {
  if constexpr (std::is_same_v<M, uint64_t>) {
    if (opts.peak) {
      into = std::max(into, o);
    } else {
      into = op == Op::Add ? into + o : into - o;
    }
  } else if constexpr (std::is_same_v<M, std::vector<uint64_t>>) {
    if (into.size() < o.size()) into.resize(o.size(), 0);
    for (size_t i = 0; i < o.size(); ++i) combine(into[i], o[i], opts, op);
  } else if constexpr (json::Record<M>) {
    zip(into, o, op);
  }
  // Anything else is a current value or a text: the receiver's stays.
}

}  // namespace counters_internal

template <class T>
void AddCounters(T& into, const T& other) {
  counters_internal::zip(into, other, counters_internal::Op::Add);
}

template <class T>
void SubCounters(T& into, const T& other) {
  counters_internal::zip(into, other, counters_internal::Op::Sub);
}

// One relaxed increment, the way every live counter is raised. Any thread; the counter is
// read only through NonAtomic() (or another atomic access) while threads may raise it.
inline void bump(uint64_t& c, uint64_t n = 1) noexcept {
  static_assert(std::atomic_ref<uint64_t>::required_alignment <= alignof(uint64_t));
  std::atomic_ref<uint64_t>(c).fetch_add(n, std::memory_order_relaxed);
}

// Sets a gauge (a current value kept in a live counter record, such as bytes held) from
// any thread; read like the counters, through NonAtomic().
inline void setGauge(uint64_t& g, uint64_t v) noexcept {
  std::atomic_ref<uint64_t>(g).store(v, std::memory_order_relaxed);
}

// The live twin of a counter record whose table lists only uint64_t counters: the
// record's own fields, raised with bump() from any thread and read with NonAtomic() (each
// field one relaxed load: the counters are independent counts). A field is never read
// or written plainly while other threads use the object.
template <class T>
struct LiveCounters : T {
  T NonAtomic() const noexcept {
    T out;
    json::forEachField(out, [&](std::string_view name, auto& m, const json::FieldOptions&) {
      static_assert(std::is_same_v<std::remove_cvref_t<decltype(m)>, uint64_t>,
                    "a live counter record holds uint64_t counters only");
      json::forEachField(static_cast<const T&>(*this),
                         [&](std::string_view n2, const uint64_t& live, const json::FieldOptions&) {
                           if (n2 == name) {
                             m = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(live))
                                     .load(std::memory_order_relaxed);
                           }
                         });
    });
    return out;
  }
};

// For each key of `into` that `o` also has, op(into value, o value). Keys only in `o` are
// inserted when `insertMissing` (Add), ignored otherwise (Sub).
template <class Map, class Op>
void MergeByKey(Map& into, const Map& o, bool insertMissing, Op op) {
  for (const auto& [k, v] : o) {
    auto it = into.find(k);
    if (it != into.end()) {
      op(it->second, v);
    } else if (insertMissing) {
      into.emplace(k, v);
    }
  }
}

}  // namespace zel
