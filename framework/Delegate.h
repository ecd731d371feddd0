#pragma once
// The framework's delegates: a callable that knows what it calls, so two
// delegates of the same method of the same target compare equal (needed to
// cancel pending calls by the handler they would make).

#include <functional>
#include <memory>
#include <typeinfo>
#include <utility>

template <typename Signature>
class Delegate;

template <typename R, typename... Args>
class Delegate<R(Args...)> {
 public:
  Delegate() = default;

  // A method of an object held by shared_ptr; the delegate keeps the object alive.
  template <class T>
  static Delegate Bind(std::shared_ptr<T> target, R (T::*method)(Args...)) {
    T* raw = target.get();
    return Delegate(
        [target = std::move(target), method](Args... args) -> R {
          return ((*target).*method)(std::forward<Args>(args)...);
        },
        raw, MethodKey(method));
  }

  // A method of an object held weakly: calling it when the object is gone
  // does nothing (and answers R{}).
  template <class T>
  static Delegate BindWeak(const std::shared_ptr<T>& target, R (T::*method)(Args...)) {
    std::weak_ptr<T> weak = target;
    return Delegate(
        [weak, method](Args... args) -> R {
          if (auto strong = weak.lock()) return ((*strong).*method)(std::forward<Args>(args)...);
          return R();
        },
        target.get(), MethodKey(method));
  }

  // A method of an object whose lifetime the caller guarantees.
  template <class T>
  static Delegate Bind(T* target, R (T::*method)(Args...)) {
    return Delegate([target, method](Args... args) -> R { return (target->*method)(std::forward<Args>(args)...); },
                    target, MethodKey(method));
  }

  // A plain function.
  static Delegate Bind(R (*fn)(Args...)) {
    return Delegate([fn](Args... args) -> R { return fn(std::forward<Args>(args)...); }, nullptr,
                    MethodKey(fn));
  }

  // Any callable. Copies of the delegate compare equal to each other; other
  // delegates never do.
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<R, F&, Args...> &&
                                              !std::is_same_v<std::decay_t<F>, Delegate>>>
  Delegate(F fn)  // NOLINT: implicit on purpose, like the framework's AddressOf
      : mCall(std::move(fn)), mKey(std::make_shared<Key>()) {
    mKey->token = mKey.get();
  }

  R operator()(Args... args) const { return mCall(std::forward<Args>(args)...); }
  explicit operator bool() const { return static_cast<bool>(mCall); }

  // The same method of the same target (or a copy of the same callable).
  bool operator==(const Delegate& other) const {
    if (!mKey || !other.mKey) return !mKey && !other.mKey;
    if (mKey == other.mKey) return true;
    return mKey->target == other.mKey->target && mKey->token == nullptr && other.mKey->token == nullptr &&
           mKey->type && other.mKey->type && *mKey->type == *other.mKey->type &&
           mKey->equal(mKey->method.get(), other.mKey->method.get());
  }
  bool operator!=(const Delegate& other) const { return !(*this == other); }

 private:
  struct Key {
    const void* target = nullptr;
    const void* token = nullptr;  // set for anonymous callables: identity by key object
    const std::type_info* type = nullptr;
    std::shared_ptr<const void> method;
    bool (*equal)(const void*, const void*) = nullptr;
  };

  template <class M>
  static std::shared_ptr<Key> MethodKey(M method) {
    auto key = std::make_shared<Key>();
    key->type = &typeid(M);
    key->method = std::make_shared<M>(method);
    key->equal = [](const void* a, const void* b) { return *static_cast<const M*>(a) == *static_cast<const M*>(b); };
    return key;
  }

  Delegate(std::function<R(Args...)> call, const void* target, std::shared_ptr<Key> key)
      : mCall(std::move(call)), mKey(std::move(key)) {
    mKey->target = target;
  }

  std::function<R(Args...)> mCall;
  std::shared_ptr<Key> mKey;
};
