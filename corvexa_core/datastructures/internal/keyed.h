// Lookups shared by the paper and the answersheet over an ordered map keyed
// by question identifier.
#ifndef CORVEXA_CORE_DATASTRUCTURES_INTERNAL_KEYED_H_
#define CORVEXA_CORE_DATASTRUCTURES_INTERNAL_KEYED_H_

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core::internal {

// Stores `value` under `key`; an existing key keeps its position, as in a dict.
template <class T>
void put(nlohmann::ordered_map<std::string, T>& map, const std::string& key, T value) {
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::move(value);
  } else {
    map.emplace(key, std::move(value));
  }
}

template <class T>
std::vector<std::string> keys(const nlohmann::ordered_map<std::string, T>& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

// The value under `key`; py::KeyError when there is none.
template <class Map>
auto& at(Map& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) throw py::KeyError(key);
  return it->second;
}

}  // namespace corvexa_core::internal

#endif  // CORVEXA_CORE_DATASTRUCTURES_INTERNAL_KEYED_H_
