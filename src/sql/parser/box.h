// Owning pointers for the syntax tree.
//
// `Box<T>` owns one heap node, may be empty (an absent optional child), and
// compares by the value it points to, so that tree nodes can default their
// equality. `OperandBox<T>` is a `Box` that marks the one child of a node
// through which long chains grow (the left operand of a binary operator,
// the operand of a postfix form): it compares equal unconditionally,
// because the owning node type compares such chains itself, iteratively,
// and a plain recursive comparison down a chain of thousands of operators
// would exhaust the stack.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace roz::sql::parser {

template <class T>
class Box {
 public:
  Box() = default;
  // The value moved straight into its heap node (no temporary on the stack).
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && std::is_constructible_v<T, U &&>)
  Box(U&& value) : ptr_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: implicit by design
  explicit Box(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  std::unique_ptr<T> release() { return std::move(ptr_); }
  void reset() { ptr_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

template <class T>
class OperandBox : public Box<T> {
 public:
  using Box<T>::Box;
  OperandBox() = default;
  OperandBox(Box<T>&& box) : Box<T>(std::move(box)) {}  // NOLINT: implicit by design
  friend bool operator==(const OperandBox&, const OperandBox&) { return true; }
};

// What the node types of such chains (expressions, set expressions) do
// with them. `release_chain` frees the chain below `slot` node by node,
// each node released with its operand already detached, so that no
// destructor recurses down the chain; `slot_of(node)` gives a node's
// operand box or null.
template <class T, class SlotOf>
void release_chain(OperandBox<T>* slot, SlotOf slot_of) {
  if (!slot || !*slot) return;
  std::unique_ptr<T> next = slot->release();
  while (next) {
    OperandBox<T>* below = slot_of(*next);
    std::unique_ptr<T> after = below ? below->release() : nullptr;
    next.reset();
    next = std::move(after);
  }
}

// Two chains are equal when their nodes are, pair by pair down the chain
// (`T::operand()`); the operand boxes themselves compare equal.
template <class T>
bool chains_equal(const T& a, const T& b) {
  const T* x = &a;
  const T* y = &b;
  while (true) {
    if (!(x->node == y->node)) return false;
    const T* below_x = x->operand();
    const T* below_y = y->operand();
    if (!below_x || !below_y) return below_x == below_y;
    x = below_x;
    y = below_y;
  }
}

}  // namespace roz::sql::parser
