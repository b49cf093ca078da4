#include "sql/stmt/deep_copy.h"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "sql/stmt/record_types.h"

namespace roz::sql {

namespace {

// Copies from an explicit stack of (source, destination) pairs. Each
// destination is default-made in place before its pair is pushed and never
// moves afterwards (box contents are on the heap, list elements are made at
// their final size), so the recorded addresses stay valid.
class Copier {
 public:
  template <class T>
  T run(const T& source) {
    T target{};
    copy_into(source, target);
    while (!stack_.empty()) {
      const Item item = stack_.back();
      stack_.pop_back();
      item.copy(*this, item.source, item.target);
    }
    return target;
  }

 private:
  using CopyFn = void (*)(Copier&, const void*, void*);
  struct Item {
    CopyFn copy;
    const void* source;
    void* target;
  };

  template <class T>
  void copy_into(const T& source, T& target) {
    if constexpr (kIsLeaf<T>) {
      target = source;
    } else {
      stack_.push_back({[](Copier& c, const void* s, void* t) {
                          c.expand(*static_cast<const T*>(s), *static_cast<T*>(t));
                        },
                        &source, &target});
    }
  }

  template <class T>
  void expand(const T& source, T& target) {
    if constexpr (IsBox<T>::value || IsOptBox<T>::value) {
      if (!source) return;
      using U = std::remove_cvref_t<decltype(*source)>;
      target.reset(new U());
      copy_into(*source, *target);
    } else if constexpr (IsOptional<T>::value) {
      if (!source) return;
      target.emplace();
      copy_into(*source, *target);
    } else if constexpr (IsVector<T>::value) {
      target.resize(source.size());
      for (std::size_t i = 0; i < source.size(); ++i) copy_into(source[i], target[i]);
    } else if constexpr (IsStdArray<T>::value) {
      for (std::size_t i = 0; i < source.size(); ++i) copy_into(source[i], target[i]);
    } else if constexpr (Sum<T>) {
      copy_sum(source, target, std::make_index_sequence<std::variant_size_v<decltype(source.node)>>());
    } else {
      static_assert(Record<T>);
      copy_fields(source.fields(), target.fields(), std::make_index_sequence<T::kFieldNames.size()>());
    }
  }

  template <class T, std::size_t... I>
  void copy_sum(const T& source, T& target, std::index_sequence<I...>) {
    const std::size_t index = source.node.index();
    ((index == I ? (target.node.template emplace<I>(), copy_into(std::get<I>(source.node), std::get<I>(target.node)))
                 : void()),
     ...);
  }

  template <class S, class D, std::size_t... I>
  void copy_fields(const S& source, const D& target, std::index_sequence<I...>) {
    (copy_into(std::get<I>(source), std::get<I>(target)), ...);
  }

  std::vector<Item> stack_;
};

}  // namespace

template <class T>
T deep_copy(const T& record) {
  return Copier().run(record);
}

#define ROZ_INSTANTIATE_DEEP_COPY(T) template T deep_copy<T>(const T&);
ROZ_FOR_EACH_STMT_RECORD(ROZ_INSTANTIATE_DEEP_COPY)
#undef ROZ_INSTANTIATE_DEEP_COPY

}  // namespace roz::sql
