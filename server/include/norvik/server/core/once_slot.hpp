// A process-wide one-time cell: empty at start, filled at most once (a later value is discarded
// without error), then read from any thread without locks. A reader sees either the empty slot
// or the complete value. Constant-initialised, so a slot at namespace scope is usable from the
// first instruction of main.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace norvik::server {

template <class T>
class OnceSlot {
  public:
    constexpr OnceSlot() = default;
    OnceSlot(const OnceSlot&) = delete;
    OnceSlot& operator=(const OnceSlot&) = delete;

    // True when this call filled the slot.
    bool set(T value) {
        bool stored = false;
        std::call_once(once_, [&] {
            value_.emplace(std::move(value));
            ready_.store(true, std::memory_order_release);
            stored = true;
        });
        return stored;
    }

    // nullptr while empty.
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

    // The value; reading an empty slot is a fatal failure of the calling task, reported as
    // std::logic_error with `message`.
    const T& require(const char* message) const {
        if (const T* value = get())
            return *value;
        throw std::logic_error(message);
    }

  private:
    std::once_flag once_;
    std::optional<T> value_;
    std::atomic<bool> ready_{false};
};

}  // namespace norvik::server
