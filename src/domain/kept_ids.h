// A set of IDs kept by a loop from one pass to the next, for what matches
// the records of a pass against each other.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace compute::domain {

// A set of IDs that a loop keeps from one pass to the next: each pass hands
// in its IDs in order (Begin, Add for each, Finish), and the set is built
// again only when they differ from the last pass's, which in a steady state
// they never do. It holds copies of the IDs, so the records may change or go
// after Finish.
class KeptIDs {
 public:
  KeptIDs() = default;
  // The set views the texts it holds: a copy would view the original's.
  KeptIDs(const KeptIDs&) = delete;
  KeptIDs& operator=(const KeptIDs&) = delete;

  void Begin() { n_ = 0; }
  void Add(std::string_view id) {
    if (n_ < ids_.size() && ids_[n_] == id) {
      ++n_;
      return;
    }
    // The set may view the text about to change, or one a growing list moves.
    stale_ = true;
    set_.clear();
    if (n_ < ids_.size()) {
      ids_[n_].assign(id);
    } else {
      ids_.emplace_back(id);
    }
    ++n_;
  }
  void Finish() {
    if (n_ != ids_.size()) {
      stale_ = true;
      set_.clear();
      ids_.resize(n_);
    }
    if (!stale_) return;
    set_.clear();
    set_.reserve(ids_.size());
    for (const std::string& id : ids_) set_.insert(id);
    stale_ = false;
  }

  // Valid after Finish.
  bool Contains(std::string_view id) const { return set_.contains(id); }
  bool Empty() const { return set_.empty(); }
  // Fewer than were added when some were added twice.
  size_t Distinct() const { return set_.size(); }

 private:
  std::vector<std::string> ids_;  // in the order added
  size_t n_ = 0;                  // how many this pass has added
  bool stale_ = true;             // set_ does not hold ids_ (an exception may leave it so)
  std::unordered_set<std::string_view> set_;
};

}  // namespace compute::domain
