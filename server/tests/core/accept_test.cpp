// Accepting while the process has no descriptor left.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "norvik/server/core/loops.hpp"
#include "norvik/server/core/net.hpp"

namespace norvik::server {
namespace {

// Takes every descriptor the process has left (under a soft limit lowered for the purpose) until
// give_back(), which also restores the limit.
class NoDescriptorsLeft {
  public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held_.push_back(fd);
    }
    ~NoDescriptorsLeft() { give_back(); }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

    void give_back() {
        for (int fd : held_)
            ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> held_;
};

// Connections that arrive while no descriptor is free cannot be accepted: the accept loop waits,
// tries again, and takes them once descriptors are back. Nothing throws meanwhile, also not for a
// loop that has had no connection yet (whose reactor Asio would otherwise make only then, with
// descriptors it cannot have).
TEST(AcceptLoop, WaitsOutDescriptorExhaustion) {
    EventLoops loops(3);
    set_event_loops(&loops);
    struct Uninstall {
        ~Uninstall() { set_event_loops(nullptr); }
    } uninstall;
    auto listener =
        bind_listener(loops.loop(0).get_executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(listener);
    const auto endpoint = listener->local_endpoint();

    std::atomic<int> accepted{0};
    std::promise<bool> ended;  // true: by an exception
    asio::co_spawn(loops.loop(0), accept_loop(*listener, "test", [&](tcp::socket) { ++accepted; }),
                   [&](std::exception_ptr e, Result<>) { ended.set_value(e != nullptr); });
    auto end = ended.get_future();

    // UBSan checks an object of a type it has not met there before with the help of a pipe, which
    // it cannot make while descriptors are out: what the accept loop meets then (an error's
    // category), it meets once now.
    (void)accept_failure(boost::system::error_code(EMFILE, boost::system::system_category()));
    // The clients' sockets are made first; connecting needs no further descriptor.
    asio::io_context client_io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back(client_io).open(tcp::v4());
    NoDescriptorsLeft none;
    for (auto& client : clients)
        client.connect(endpoint);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(accepted.load(), 0);
    ASSERT_EQ(end.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the accept loop ended while descriptors were out";

    none.give_back();
    for (int i = 0; i < 100 && accepted.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(accepted.load(), 3);

    asio::post(loops.loop(0), [&] { listener->close(); });
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(end.get()) << "the accept loop ended by an exception";
}

}  // namespace
}  // namespace norvik::server
