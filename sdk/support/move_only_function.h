// orvane::MoveOnlyFunction<R(Args...)>: std::move_only_function where the C++ library
// has it, else a small stand-in with the part of its interface this tree uses
// (construct from a callable or nullptr, move, call, test, assign nullptr).
#pragma once

#include <functional>

#if !defined(__cpp_lib_move_only_function)
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#endif

namespace orvane {

#if defined(__cpp_lib_move_only_function)

template <class Sig>
using MoveOnlyFunction = std::move_only_function<Sig>;

#else

template <class Sig>
class MoveOnlyFunction;

template <class R, class... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  MoveOnlyFunction() noexcept = default;
  MoveOnlyFunction(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): as the standard one
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MoveOnlyFunction> &&
             !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  MoveOnlyFunction(F&& f)  // NOLINT(google-explicit-constructor): as the standard one
      : impl_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}

  MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;
  ~MoveOnlyFunction() = default;

  MoveOnlyFunction& operator=(std::nullptr_t) noexcept {
    impl_.reset();
    return *this;
  }

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  R operator()(Args... args) { return impl_->Call(std::forward<Args>(args)...); }

 private:
  struct Base {
    Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base() = default;
    virtual R Call(Args&&... args) = 0;
  };
  template <class F>
  struct Holder final : Base {
    template <class G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    R Call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };

  std::unique_ptr<Base> impl_;
};

#endif

}  // namespace orvane
