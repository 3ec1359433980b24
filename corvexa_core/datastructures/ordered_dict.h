// OrderedDict is a mapping that keeps its keys in the order of their first
// insertion, as a Python dict does, with look-up, insertion and erasure in
// expected constant time.
//
//   OrderedDict<std::string, double> marks;
//   marks["Q2"] = 2.0;
//   marks["Q1"] = 1.0;
//   marks["Q2"] = 5.0;  // an existing key keeps its place: Q2, Q1
//   marks.erase("Q2");
//   marks["Q2"] = 3.0;  // put again after erasure, it goes last: Q1, Q2
//
// The entries live in a std::list in that order and a hash index maps each
// key to its entry. Keys cannot change through an iterator (the entries are
// std::pair<const Key, T>) and every insertion and erasure goes through the
// container, so the order and the index always hold the same keys.
// Iterators and references stay valid until their own entry is erased.
#ifndef CORVEXA_CORE_DATASTRUCTURES_ORDERED_DICT_H_
#define CORVEXA_CORE_DATASTRUCTURES_ORDERED_DICT_H_

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <list>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace corvexa_core {

template <class Key, class T, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class OrderedDict {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using size_type = std::size_t;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  OrderedDict() = default;
  // A repeated key keeps its first place and takes the later value.
  OrderedDict(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) insert_or_assign(entry.first, entry.second);
  }
  OrderedDict(const OrderedDict& other) : entries_(other.entries_) { index_all(); }
  OrderedDict& operator=(const OrderedDict& other) {
    if (this != &other) {
      OrderedDict copy(other);
      swap(copy);
    }
    return *this;
  }
  // A list's nodes move with it, so the index still points at them.
  OrderedDict(OrderedDict&&) = default;
  OrderedDict& operator=(OrderedDict&&) = default;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.begin(); }
  const_iterator cend() const { return entries_.end(); }

  size_type size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The entry of `key`, or end().
  iterator find(const Key& key) {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.end() : found->second;
  }
  const_iterator find(const Key& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.end() : const_iterator(found->second);
  }
  bool contains(const Key& key) const { return index_.find(key) != index_.end(); }
  size_type count(const Key& key) const { return contains(key) ? 1 : 0; }

  // The value of `key`; std::out_of_range when there is none.
  T& at(const Key& key) {
    auto entry = find(key);
    if (entry == end()) throw_missing();
    return entry->second;
  }
  const T& at(const Key& key) const {
    auto entry = find(key);
    if (entry == end()) throw_missing();
    return entry->second;
  }

  // The value of `key`, a value-initialised one added at the end if absent.
  T& operator[](const Key& key) { return emplace(key).first->second; }

  // Adds `key` with a value built from `args` at the end, unless the key is
  // present; then nothing is built. Returns the key's entry and whether it
  // was added.
  template <class... Args>
  std::pair<iterator, bool> emplace(const Key& key, Args&&... args) {
    auto [slot, added] = index_.try_emplace(key, entries_.end());
    if (!added) return {slot->second, false};
    try {
      entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    } catch (...) {
      index_.erase(slot);
      throw;
    }
    slot->second = std::prev(entries_.end());
    return {slot->second, true};
  }

  // Stores `value` under `key`: an existing key keeps its place, a new one
  // goes last. Returns the key's entry and whether it was added.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const Key& key, V&& value) {
    auto found = index_.find(key);
    if (found == index_.end()) return emplace(key, std::forward<V>(value));
    found->second->second = std::forward<V>(value);
    return {found->second, false};
  }

  // Removes the entry of `key`; returns how many were removed (0 or 1).
  size_type erase(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return 0;
    entries_.erase(found->second);
    index_.erase(found);
    return 1;
  }
  // Removes the entry at `position` (not end()); returns the entry after it.
  iterator erase(const_iterator position) {
    index_.erase(position->first);
    return entries_.erase(position);
  }

  void clear() {
    index_.clear();
    entries_.clear();
  }

  void swap(OrderedDict& other) noexcept {
    entries_.swap(other.entries_);
    index_.swap(other.index_);
  }

  // Equal when both hold the same entries in the same order.
  friend bool operator==(const OrderedDict& a, const OrderedDict& b) {
    return a.entries_ == b.entries_;
  }

 private:
  [[noreturn]] static void throw_missing() {
    throw std::out_of_range("OrderedDict::at: key not found");
  }

  void index_all() {
    index_.reserve(entries_.size());
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      index_.emplace(entry->first, entry);
    }
  }

  std::list<value_type> entries_;
  std::unordered_map<Key, iterator, Hash, KeyEqual> index_;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_DATASTRUCTURES_ORDERED_DICT_H_
