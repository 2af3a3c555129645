// WordSet: a fixed list of lower-case words with exact membership, the form
// in which every word list of the retrieval support analysis is kept.
//
// Immutable after construction; safe to read from any number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_set>

namespace vemo::retrieval {

class WordSet {
 public:
  // The views must outlive the set (the lists are constants of the program).
  explicit WordSet(std::span<const std::string_view> words) : words_(words.begin(), words.end()) {}
  WordSet(std::initializer_list<std::span<const std::string_view>> lists) {
    for (auto list : lists) words_.insert(list.begin(), list.end());
  }

  // Exact, byte-for-byte membership.
  bool contains(std::string_view word) const { return words_.find(word) != words_.end(); }
  size_t size() const { return words_.size(); }

 private:
  std::unordered_set<std::string_view> words_;
};

}  // namespace vemo::retrieval
