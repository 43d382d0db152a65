// The outbound queue of one control connection: any number of producers on any thread, one
// consumer (the connection's frame writer) on the connection's strand. Putting an element in
// never waits. The queue ends for the consumer once every producer handle is gone, and closes
// for the producers once the consumer closes it (elements still queued are dropped).
//
// A queue may have a byte limit (elements with a size() count their size): an element that would
// take the queued bytes over it, into a queue that is not empty, overflows the queue instead of
// waiting. The queue then closes as if its consumer had closed it, the consumer learns why, and
// the overflow action runs on the consumer's executor (a consumer blocked in a send of its own
// is not woken by the queue).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvik::server {

template <class T>
class OutboundQueue {
    struct Core {
        explicit Core(const boost::asio::any_io_executor& executor)
            : wake(executor, std::chrono::steady_clock::time_point::max()) {}
        std::mutex mutex;
        std::list<T> items;  // not a deque, which holds half a KiB even when empty
        std::size_t producers = 0;
        std::size_t bytes = 0;
        std::size_t byte_limit = 0;  // 0: none
        bool closed = false;
        bool overflowed = false;
        std::function<void()> on_overflow;
        bool consumer_waiting = false;
        boost::asio::steady_timer wake;  // touched only on the consumer's executor

        // Called with the mutex held.
        void wake_consumer(const std::shared_ptr<Core>& self) {
            if (!consumer_waiting) return;
            consumer_waiting = false;
            boost::asio::post(wake.get_executor(), [self] { self->wake.cancel(); });
        }
    };

  public:
    // A producer handle; copies count as further handles.
    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& other) : core_(other.core_) { acquire(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(core_, other.core_);
            return *this;
        }
        ~Sender() { release(); }

        // False when the queue is closed; the element is dropped then.
        bool push(T item) const {
            if (!core_) return false;
            std::list<T> dropped;
            std::lock_guard lock(core_->mutex);
            if (core_->closed) return false;
            const std::size_t weight = weight_of(item);
            if (core_->byte_limit && !core_->items.empty() &&
                weight > core_->byte_limit - std::min(core_->bytes, core_->byte_limit)) {
                core_->overflowed = true;
                core_->closed = true;
                dropped.swap(core_->items);
                core_->bytes = 0;
                core_->wake_consumer(core_);
                if (core_->on_overflow)
                    boost::asio::post(core_->wake.get_executor(), std::move(core_->on_overflow));
                return false;
            }
            core_->bytes += weight;
            core_->items.push_back(std::move(item));
            core_->wake_consumer(core_);
            return true;
        }
        bool is_closed() const {
            if (!core_) return true;
            std::lock_guard lock(core_->mutex);
            return core_->closed;
        }

      private:
        friend class OutboundQueue;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { acquire(); }
        void acquire() {
            if (!core_) return;
            std::lock_guard lock(core_->mutex);
            ++core_->producers;
        }
        void release() {
            if (!core_) return;
            auto core = std::move(core_);
            std::lock_guard lock(core->mutex);
            if (--core->producers == 0) core->wake_consumer(core);
        }
        std::shared_ptr<Core> core_;
    };

    // `executor` is the consumer's (the connection's strand); `byte_limit` 0 sets none.
    explicit OutboundQueue(const boost::asio::any_io_executor& executor, std::size_t byte_limit = 0)
        : core_(std::make_shared<Core>(executor)) {
        core_->byte_limit = byte_limit;
    }
    ~OutboundQueue() { close(); }
    OutboundQueue(const OutboundQueue&) = delete;
    OutboundQueue& operator=(const OutboundQueue&) = delete;

    Sender sender() const { return Sender(core_); }

    // The next element, or nullopt once every producer is gone and the queue is drained, or
    // once the queue is closed.
    boost::asio::awaitable<std::optional<T>> next() {
        return next_until(std::chrono::steady_clock::time_point::max(), nullptr);
    }

    // next(), but waiting no later than `until`: nullopt with `*timed_out` set then (the queue
    // goes on; an element that comes later is there for the next call).
    boost::asio::awaitable<std::optional<T>> next_until(std::chrono::steady_clock::time_point until,
                                                        bool* timed_out) {
        bool late = false;
        std::optional<T> item;
        while (!look(*core_, until, item, late)) {
            core_->wake.expires_at(until);
            co_await core_->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        if (timed_out) *timed_out = late;
        co_return item;
    }

    // next_until() for a consumer that is a chain of handlers: `handler(item, timed_out)` runs on
    // the consumer's executor, at once when the answer is already there. The queue's state stays
    // alive while the wait does.
    template <class Handler>
    void async_next_until(std::chrono::steady_clock::time_point until, Handler handler) {
        wait_next(core_, until, std::move(handler));
    }

    // Closes the queue for every producer and drops what is still queued; a waiting consumer
    // gets nullopt.
    void close() {
        std::list<T> dropped;
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
        dropped.swap(core_->items);
        core_->wake_consumer(core_);
    }

    // What to do once, when the queue overflows.
    void on_overflow(std::function<void()> action) {
        std::lock_guard lock(core_->mutex);
        core_->on_overflow = std::move(action);
    }

    // Whether the queue was closed because an element would have taken it over its limit.
    bool overflowed() const {
        std::lock_guard lock(core_->mutex);
        return core_->overflowed;
    }

  private:
    // One look for the consumer: true with the answer (an element; or nullopt for the end, or
    // with `timed_out` set for `until` having passed), false when it has to wait for a wake-up.
    static bool look(Core& core, std::chrono::steady_clock::time_point until,
                     std::optional<T>& item, bool& timed_out) {
        std::lock_guard lock(core.mutex);
        if (core.closed) return true;
        if (!core.items.empty()) {
            item.emplace(std::move(core.items.front()));
            core.items.pop_front();
            core.bytes -= std::min(core.bytes, weight_of(*item));
            return true;
        }
        if (core.producers == 0) return true;
        if (std::chrono::steady_clock::now() >= until) {
            core.consumer_waiting = false;
            timed_out = true;
            return true;
        }
        core.consumer_waiting = true;
        return false;
    }

    template <class Handler>
    static void wait_next(std::shared_ptr<Core> core, std::chrono::steady_clock::time_point until,
                          Handler handler) {
        bool timed_out = false;
        std::optional<T> item;
        if (look(*core, until, item, timed_out)) {
            handler(std::move(item), timed_out);
            return;
        }
        auto& wake = core->wake;
        wake.expires_at(until);
        wake.async_wait([core = std::move(core), until,
                         handler = std::move(handler)](const boost::system::error_code&) mutable {
            wait_next(std::move(core), until, std::move(handler));
        });
    }

    static std::size_t weight_of(const T& item) {
        if constexpr (requires { item.size(); })
            return item.size();
        else
            return 0;
    }

    std::shared_ptr<Core> core_;
};

}  // namespace norvik::server
