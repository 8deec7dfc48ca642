#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace quiven {

template <class Signature>
class FunctionRef;

// A non-owning reference to something callable: the ledger's readers take their visitors
// this way, so that no allocation happens on a look-up and the storage behind the ledger
// stays out of its header. The callable must outlive the call it is passed to.
template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
        FunctionRef(F&& f)
    noexcept  // NOLINT(google-explicit-constructor): passed as a plain lambda
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

}  // namespace quiven
