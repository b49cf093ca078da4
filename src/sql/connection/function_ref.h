// FunctionRef: a non-owning reference to a callable, for the statement paths
// that hand an inner step down through a shared frame without allocating.
// The callable must outlive the reference.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace roz::sql {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F& f)  // NOLINT: binds implicitly, like a reference
      : object_(static_cast<void*>(std::addressof(f))),
        call_([](void* object, Args... args) -> R { return (*static_cast<F*>(object))(std::forward<Args>(args)...); }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace roz::sql
