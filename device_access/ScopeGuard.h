// A scope guard: a shared owner whose last release runs a stored action, once.
#ifndef DEVICE_ACCESS_SCOPEGUARD_H
#define DEVICE_ACCESS_SCOPEGUARD_H

#include <memory>
#include <utility>

namespace IOKitExtensions {
namespace {

class ScopeGuard {
  public:
    ScopeGuard() = default;

    // If the owner's record cannot be allocated, the action runs at once and the failure goes
    // on: the resource is never left without someone to give it back.
    template <typename Action>
    explicit ScopeGuard(Action action) : owner(Own(std::move(action))) {}

    ScopeGuard(ScopeGuard&&) noexcept = default;
    ScopeGuard& operator=(ScopeGuard&&) noexcept = default;
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() = default;

    void Reset() noexcept { owner.reset(); }

  private:
    template <typename Action>
    static std::shared_ptr<int> Own(Action action) {
        // One per action type; only its address is used, as the owner's non-null pointer.
        static int dummy = 0;
        return std::shared_ptr<int>(
            &dummy, [action = std::move(action)](int*) mutable noexcept { action(); });
    }

    std::shared_ptr<int> owner;
};

}  // namespace
}  // namespace IOKitExtensions

#endif
