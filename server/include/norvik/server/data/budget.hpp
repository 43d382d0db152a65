// Descriptors for public connections. The ingress and the TCP tunnel listeners take their
// connections from the whole internet, while the control and data ports must stay reachable
// for agents and the operator: public connections get the process's open-file limit less a
// reserve, and one past that is closed as soon as it is accepted.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace norvik::server {

// Raises the soft open-file limit to the hard one (where the hard one is unlimited, to the
// kernel's own bound). Returns the limit in force.
std::size_t raise_descriptor_limit();

// Sets the public budget for a process that may open `limit` descriptors: the limit less the
// reserve and less the descriptors open now (the runtime's event loops, the store, listeners),
// so call it once those are set up.
void set_public_budget(std::size_t limit);

// What is kept back for the control and data ports, the store and the listeners when the
// process may open `limit` descriptors: a quarter, at least 32 and at most 1024.
std::size_t descriptor_reserve(std::size_t limit);

// Public connections open at most at once. Before any call to set_public_connection_limit the
// budget comes from the current soft limit.
std::size_t public_connection_limit();
void set_public_connection_limit(std::size_t limit);
std::size_t public_connections_open();

// One public connection's share of the budget (or the extra descriptors it opens for
// itself), handed back when it is dropped.
class PublicSlot {
  public:
    PublicSlot(PublicSlot&& other) noexcept : count_(other.count_) { other.count_ = 0; }
    PublicSlot& operator=(PublicSlot&&) = delete;
    ~PublicSlot();

  private:
    friend std::optional<PublicSlot> take_public_slot();
    friend std::optional<PublicSlot> take_extra_descriptors(std::size_t n);

    explicit PublicSlot(std::size_t count) : count_(count) {}
    std::size_t count_;
};

// A slot, or none when the budget is spent. The first refusal of a burst is logged (warn,
// "public connections over the descriptor budget; refusing new ones" with `count` = the
// budget); once the open connections fall back under nine tenths of it, the next refusal
// starts a new burst.
std::optional<PublicSlot> take_public_slot();

// `n` descriptors that a public connection opens beside its socket, such as a relay's pipe,
// from the same budget; none, quietly, once these and the public connections would fill more
// than half of it, so that they never crowd connections out. The caller then does without.
std::optional<PublicSlot> take_extra_descriptors(std::size_t n);

// Closes a connection refused for want of a slot at once, with a reset: nothing is read or
// written, and the descriptor is free again without a wait.
template <class Socket>
void shed_public_connection(Socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace norvik::server
