// Internal search hits and the bounded heaps that collect them.
//
// A hit is (internal point ID, distance). Every answer of the search side is
// sorted by `hit_order`: distance in IEEE total order (-0.0 before +0.0),
// then ascending point ID. A TopHeap keeps the best `capacity` offers: below
// capacity every offer enters; once full, an offer enters only when strictly
// better than the worst kept one (plain comparison), which it replaces. Since
// scans offer points in ascending ID order, refusing equal offers keeps the
// lower IDs, as a full sort would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tavex-ann/distance/order_key.h"

namespace roz::tavex {

struct PointDistance {
  std::uint32_t point = 0;
  float distance = 0.0f;

  bool operator==(const PointDistance&) const = default;
};

inline bool hit_order(const PointDistance& a, const PointDistance& b) {
  const auto ka = order_key(a.distance), kb = order_key(b.distance);
  return ka != kb ? ka < kb : a.point < b.point;
}

struct HitOrder {
  bool operator()(const PointDistance& a, const PointDistance& b) const { return hit_order(a, b); }
};

inline void sort_hits(std::vector<PointDistance>& hits) { std::sort(hits.begin(), hits.end(), HitOrder{}); }

// Max-heap over (key, point) with unsigned keys; `strictly_better` decides
// admission once the heap is full.
template <typename Key>
class TopHeap {
 public:
  struct Item {
    Key key;
    std::uint32_t point;
  };

  explicit TopHeap(std::uint64_t capacity) : capacity_(capacity) {}

  bool full() const { return items_.size() >= capacity_; }
  std::size_t size() const { return items_.size(); }
  const Item& top() const { return items_.front(); }

  // Returns whether the offer was kept.
  bool offer(Key key, std::uint32_t point) {
    if (capacity_ == 0) return false;
    if (items_.size() < capacity_) {
      items_.push_back({key, point});
      std::push_heap(items_.begin(), items_.end(), Less{});
      return true;
    }
    if (!(key < items_.front().key)) return false;
    std::pop_heap(items_.begin(), items_.end(), Less{});
    items_.back() = {key, point};
    std::push_heap(items_.begin(), items_.end(), Less{});
    return true;
  }

  const std::vector<Item>& items() const { return items_; }

 private:
  struct Less {
    bool operator()(const Item& a, const Item& b) const { return a.key != b.key ? a.key < b.key : a.point < b.point; }
  };

  std::uint64_t capacity_;
  std::vector<Item> items_;
};

// The float-distance heap of the exact scan: admission compares distances as
// floats, the heap order is hit_order.
class DistanceHeap {
 public:
  explicit DistanceHeap(std::uint64_t capacity) : capacity_(capacity) {}

  void offer(float distance, std::uint32_t point) {
    if (capacity_ == 0) return;
    if (hits_.size() < capacity_) {
      hits_.push_back({point, distance});
      std::push_heap(hits_.begin(), hits_.end(), HitOrder{});
    } else if (distance < hits_.front().distance) {
      std::pop_heap(hits_.begin(), hits_.end(), HitOrder{});
      hits_.back() = {point, distance};
      std::push_heap(hits_.begin(), hits_.end(), HitOrder{});
    }
  }

  std::vector<PointDistance> sorted() && {
    sort_hits(hits_);
    return std::move(hits_);
  }

 private:
  std::uint64_t capacity_;
  std::vector<PointDistance> hits_;
};

}  // namespace roz::tavex
