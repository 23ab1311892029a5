// Field-by-field arithmetic over counter records: records whose listed fields (their
// JSON field table, see json_codec.h) are all unsigned 64-bit counters. Subtraction wraps
// modulo 2^64, like every reported counter.
//
//   struct C { uint64_t a = 0, b = 0; static constexpr auto jsonFields() {...}
//              void Add(const C& o) { AddCounters(*this, o); } };
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json_codec.h"

namespace zel {

template <class T>
void AddCounters(T& into, const T& other) {
  json::forEachField(into, [&](std::string_view name, uint64_t& m, const auto&) {
    json::forEachField(other, [&](std::string_view n2, const uint64_t& o, const auto&) {
      if (n2 == name) m += o;
    });
  });
}

template <class T>
void SubCounters(T& into, const T& other) {
  json::forEachField(into, [&](std::string_view name, uint64_t& m, const auto&) {
    json::forEachField(other, [&](std::string_view n2, const uint64_t& o, const auto&) {
      if (n2 == name) m -= o;
    });
  });
}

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
