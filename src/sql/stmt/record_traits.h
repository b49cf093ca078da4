// The building blocks of the engine's statement and expression records.
//
// Records are plain aggregates that list their fields once, with
// `ROZ_RECORD` (a record with a name of its own, rendered `Name { f: v }`),
// `ROZ_KIND` / `ROZ_KIND_TUPLE` / `ROZ_KIND_UNIT` (one kind of a closed set,
// rendered under the name the set gives it) or `ROZ_PAIR` (rendered `(a, b)`).
// A closed set of kinds ("sum") is a struct holding `std::variant node` of its
// kinds, with `ROZ_SUM` naming them in order; the position is the kind
// number. Deep copy, rendering and the expression walkers work on every
// record through this one field list, so that a field cannot be missed by one
// of them and not by the others.
//
// Ownership: `Box<T>` owns one heap node and is present except in a
// moved-from or default-made record; `OptBox<T>` is the same for an optional
// child. Both are move-only, so every record holding an expression is
// move-only and copies are made explicitly (`deep_copy`). Destroying a box
// never recurses: boxes freed while another box is being freed are queued and
// freed one after the other, so chains of any length (a + b + ... + z, long
// UNION chains, nested EXPLAIN) are destroyed in constant stack depth.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fatal.h"

namespace roz::sql {

namespace detail {

using NodeDeleter = void (*)(void*) noexcept;

// Frees `node` with `deleter`; a node freed while another is being freed on
// this thread is queued instead, and the outermost call drains the queue.
void release_node(void* node, NodeDeleter deleter) noexcept;

consteval std::size_t count_fields(std::string_view list) {
  if (list.empty()) return 0;
  std::size_t n = 1;
  for (char c : list) n += c == ',' ? 1 : 0;
  return n;
}

template <std::size_t N>
consteval std::array<std::string_view, N> split_fields(std::string_view list) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos <= list.size(); ++pos) {
    if (pos == list.size() || list[pos] == ',') {
      std::string_view part = list.substr(start, pos - start);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (i < N) out[i++] = part;
      start = pos + 1;
    }
  }
  return out;
}

}  // namespace detail

template <class T>
class Box {
 public:
  Box() noexcept = default;
  Box(T value) : ptr_(new T(std::move(value))) {}  // NOLINT: a value boxes implicitly
  explicit Box(T* owned) noexcept : ptr_(owned) {}
  Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Box& operator=(Box&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ptr_, nullptr));
    return *this;
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box() { reset(nullptr); }

  template <class... Args>
  static Box make(Args&&... args) {
    return Box(new T{std::forward<Args>(args)...});
  }

  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  T& operator*() noexcept { return *ptr_; }
  const T& operator*() const noexcept { return *ptr_; }
  T* operator->() noexcept { return ptr_; }
  const T* operator->() const noexcept { return ptr_; }
  T* get() noexcept { return ptr_; }
  const T* get() const noexcept { return ptr_; }

  void reset(T* replacement = nullptr) noexcept {
    static_assert(sizeof(T) > 0, "a boxed record must be complete where it is freed");
    T* old = std::exchange(ptr_, replacement);
    if (old != nullptr) {
      detail::release_node(old, [](void* p) noexcept { delete static_cast<T*>(p); });
    }
  }

 private:
  T* ptr_ = nullptr;
};

// An optional owned child: empty means absent.
template <class T>
class OptBox : public Box<T> {
 public:
  using Box<T>::Box;
  OptBox() noexcept = default;
  OptBox(Box<T>&& box) noexcept : Box<T>(std::move(box)) {}  // NOLINT: a box is a present child
  OptBox(std::nullopt_t) noexcept {}                          // NOLINT: absent
};

// How a record renders: `Name { a: x, b: y }`, `Name(x, y)`, `Name` or `(x, y)`.
enum class RecordShape : std::uint8_t { Named, Tuple, Unit, Pair };

#define ROZ_FIELDS_(...)                                                                          \
  auto fields() const noexcept { return std::tie(__VA_ARGS__); }                                  \
  auto fields() noexcept { return std::tie(__VA_ARGS__); }                                        \
  static constexpr auto kFieldNames =                                                             \
      ::roz::sql::detail::split_fields<::roz::sql::detail::count_fields(#__VA_ARGS__)>(#__VA_ARGS__)

// A record with a name of its own.
#define ROZ_RECORD(Name, ...)                                          \
  static constexpr std::string_view kName = #Name;                     \
  static constexpr ::roz::sql::RecordShape kShape = ::roz::sql::RecordShape::Named; \
  ROZ_FIELDS_(__VA_ARGS__)

// One kind of a sum, with named fields.
#define ROZ_KIND(...)                                                                  \
  static constexpr ::roz::sql::RecordShape kShape = ::roz::sql::RecordShape::Named; \
  ROZ_FIELDS_(__VA_ARGS__)

// One kind of a sum, with unnamed fields.
#define ROZ_KIND_TUPLE(...)                                                            \
  static constexpr ::roz::sql::RecordShape kShape = ::roz::sql::RecordShape::Tuple; \
  ROZ_FIELDS_(__VA_ARGS__)

// One kind of a sum without payload.
#define ROZ_KIND_UNIT()                                                               \
  static constexpr ::roz::sql::RecordShape kShape = ::roz::sql::RecordShape::Unit; \
  auto fields() const noexcept { return std::tuple<>(); }                             \
  auto fields() noexcept { return std::tuple<>(); }                                   \
  static constexpr std::array<std::string_view, 0> kFieldNames = {}

// A two-field record rendered as a pair.
#define ROZ_PAIR(a, b)                                                                \
  static constexpr ::roz::sql::RecordShape kShape = ::roz::sql::RecordShape::Pair; \
  ROZ_FIELDS_(a, b)

// The kind names of a sum, in the order of its variant's alternatives.
#define ROZ_SUM(...)                                                                                          \
  static constexpr auto kKindNames =                                                                          \
      ::roz::sql::detail::split_fields<::roz::sql::detail::count_fields(#__VA_ARGS__)>(#__VA_ARGS__); \
  static_assert(kKindNames.size() == std::variant_size_v<Node>, "one name per kind")

// A default-made sum (its first kind) and one made from any of its kinds.
#define ROZ_SUM_CONSTRUCTORS(Self)                                  \
  Self() = default;                                                 \
  template <class K>                                                \
    requires(!std::is_same_v<std::remove_cvref_t<K>, Self>)         \
  Self(K&& kind) : node(wrap<Node>(std::forward<K>(kind))) {} /* NOLINT: a kind converts */

// A one-byte enumeration whose rendering is the name of each value:
// ROZ_ENUM(UnOp, Neg, Not) declares `enum class UnOp : std::uint8_t` and
// `enum_name(UnOp)`.
#define ROZ_ENUM(Name, ...)                                                                                 \
  enum class Name : std::uint8_t { __VA_ARGS__ };                                                           \
  inline std::string_view enum_name(Name value) {                                                           \
    static constexpr auto kNames =                                                                          \
        ::roz::sql::detail::split_fields<::roz::sql::detail::count_fields(#__VA_ARGS__)>(#__VA_ARGS__);     \
    return kNames[static_cast<std::size_t>(value)];                                                         \
  }

template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};
template <class T>
struct IsOptBox : std::false_type {};
template <class T>
struct IsOptBox<OptBox<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
concept Record = requires { T::kFieldNames; T::kShape; };
template <class T>
concept NamedRecord = Record<T> && requires { T::kName; };
// One kind of a sum: rendered under the name the sum gives it.
template <class T>
concept KindRecord = Record<T> && !NamedRecord<T> && (T::kShape != RecordShape::Pair);
template <class T>
concept PairRecord = Record<T> && (T::kShape == RecordShape::Pair);
template <class T>
concept Sum = requires(T t) {
  T::kKindNames;
  t.node;
};

// A type the record engines copy and render as a whole: everything but
// records, sums, boxes, and lists or options of those.
template <class T>
struct IsLeaf : std::bool_constant<!Record<T> && !Sum<T> && !IsBox<T>::value && !IsOptBox<T>::value> {};
template <class T, class A>
struct IsLeaf<std::vector<T, A>> : IsLeaf<T> {};
template <class T>
struct IsLeaf<std::optional<T>> : IsLeaf<T> {};
template <class T, std::size_t N>
struct IsLeaf<std::array<T, N>> : IsLeaf<T> {};
template <class T>
inline constexpr bool kIsLeaf = IsLeaf<T>::value;

namespace detail {
template <class T, class Variant>
struct VariantHolds;
template <class T, class... Alts>
struct VariantHolds<T, std::variant<Alts...>> : std::bool_constant<(std::is_same_v<T, Alts> || ...)> {};
}  // namespace detail

// Typed access to the kind of a sum; a kind held in a box is reached through it.
template <class Self>
class SumAccess {
 public:
  std::size_t index() const noexcept { return self().node.index(); }

  template <class T>
  const T* get_if() const noexcept {
    using Node = std::remove_cvref_t<decltype(self().node)>;
    if constexpr (detail::VariantHolds<T, Node>::value) {
      return std::get_if<T>(&self().node);
    } else {
      static_assert(detail::VariantHolds<Box<T>, Node>::value, "not a kind of this sum");
      const Box<T>* box = std::get_if<Box<T>>(&self().node);
      return box != nullptr ? box->get() : nullptr;
    }
  }
  template <class T>
  T* get_if() noexcept {
    return const_cast<T*>(std::as_const(*this).template get_if<T>());
  }
  template <class T>
  bool is() const noexcept {
    return get_if<T>() != nullptr;
  }
  template <class T>
  const T& as() const {
    const T* p = get_if<T>();
    platform::check(p != nullptr, "record access: kind mismatch");
    return *p;
  }
  template <class T>
  T& as() {
    T* p = get_if<T>();
    platform::check(p != nullptr, "record access: kind mismatch");
    return *p;
  }

 protected:
  // Builds the variant from a kind, boxing it when the sum holds it boxed.
  template <class Node, class T>
  static Node wrap(T&& kind) {
    using K = std::remove_cvref_t<T>;
    if constexpr (detail::VariantHolds<K, Node>::value) {
      return Node(std::in_place_type<K>, std::forward<T>(kind));
    } else {
      return Node(std::in_place_type<Box<K>>, Box<K>(std::forward<T>(kind)));
    }
  }

 private:
  const Self& self() const noexcept { return static_cast<const Self&>(*this); }
};

}  // namespace roz::sql
