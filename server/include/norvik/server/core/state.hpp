// Process-wide state: values the serve path fills once before any listener starts and that the
// control channel, the data plane, the ingress and the dashboard read from any task afterwards.
// Each value is a one-time slot (a second set is discarded without error). Reading an empty
// required slot throws std::logic_error with the slot's "... not initialized" message, which ends
// the calling task. Also here: the connection and run id counters, the peer-to-peer service
// directory, the outgoing control queues of the connected agents, and unix_now.
//
// The configuration slot lives in config.hpp, the metrics slot in metrics.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/server/core/policy.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/sharded_map.hpp"

namespace norvik::server {

class DbPool;  // the account store's connection pool (store/db.hpp)

using ServerId = std::array<std::uint8_t, 32>;
using EndpointId = std::array<std::uint8_t, 32>;

// ---- one-time slots, in the order the serve path fills them ----

void set_start_instant(std::chrono::steady_clock::time_point instant);
void set_start_time(std::uint64_t unix_seconds);
void set_registry(std::shared_ptr<Registry> registry);
void init_p2p_directory();
void init_control_queues();
void set_server_id(const ServerId& id);
void set_db(std::shared_ptr<DbPool> db);  // a null pool leaves the slot empty
void set_relay_url(std::optional<std::string> url);
void set_data_address(std::optional<std::string> address);
// Installs a policy in place of the built-in one; only before the first global_tunnel_policy.
void set_tunnel_policy(std::shared_ptr<TunnelPolicy> policy);

// None before the serve path has set them (readers then use 0).
std::optional<std::chrono::steady_clock::time_point> global_start_instant();
std::optional<std::uint64_t> global_start_time();
// Throw std::logic_error: "server db not initialized", "server id not initialized",
// "server state not initialized".
const std::shared_ptr<DbPool>& global_db();
const ServerId& global_server_id();
Registry& global_registry();
// Copies; none when the slot is empty or holds none.
std::optional<std::string> global_relay_url();
std::optional<std::string> global_data_address();
// The built-in policy unless another was installed first; created on first use.
TunnelPolicy& global_tunnel_policy();

// ---- counters ----

// conn_id of a new control session: 1, 2, 3, ... for the life of the process.
std::uint64_t next_conn_id();
// run id (seq) of a new data connection: 1, 2, 3, ... for the life of the process.
std::uint64_t next_run_id();

// Wall clock in whole seconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
std::uint64_t unix_now();

// ---- peer-to-peer service directory ----

// What the control channel stores for one announced service. The directory itself reads only
// owner_account, conn_id and endpoint_id.
struct P2PAnnouncement {
    std::string owner_account;
    std::uint64_t conn_id = 0;
    EndpointId endpoint_id{};
    std::string name;
    std::string display_name;
    std::shared_ptr<const void> details;  // the control channel's own (peer address, ...)
};

enum class AnnounceOutcome { accepted, taken };

// Keys are account + "/" + service name, compared as exact text.
std::string p2p_service_key(std::string_view account, std::string_view name);

class P2PDirectory {
  public:
    // A free key, or one held by the same endpoint id (compared in constant time), takes the
    // record; a key held by another endpoint keeps its record.
    AnnounceOutcome announce(std::string_view key, P2PAnnouncement record);
    // Removes account/name when it still carries conn_id.
    void withdraw(std::string_view account, std::string_view name, std::uint64_t conn_id);
    // Removes every service of the account that carries conn_id.
    void withdraw_all_of(std::string_view account, std::uint64_t conn_id);
    // The account's service names, ascending by byte order, without duplicates.
    std::vector<std::string> list(std::string_view account) const;
    std::optional<P2PAnnouncement> lookup(std::string_view key) const;

  private:
    // Removes the key when its record carries conn_id (and the account, when given).
    void remove_if_owned(std::string_view key, const std::string_view* account,
                         std::uint64_t conn_id);

    ShardedMap<P2PAnnouncement> services_;
};

// Operations on the directory of the process-wide state ("server state not initialized"
// before init_p2p_directory).
AnnounceOutcome announce_p2p_service(std::string_view key, P2PAnnouncement record);
void withdraw_p2p_service(std::string_view account, std::string_view name, std::uint64_t conn_id);
void withdraw_p2p_services_of(std::string_view account, std::uint64_t conn_id);
std::vector<std::string> list_p2p_services(std::string_view account);
std::optional<P2PAnnouncement> lookup_p2p_service(std::string_view key);

// ---- outgoing control queues ----

// The sending end of one control session's outgoing queue (the control channel implements it).
// Both calls must be safe from any thread and must not block.
class ControlQueue {
  public:
    virtual ~ControlQueue() = default;
    virtual bool is_closed() const = 0;
    // False when the queue is closed and the frame was dropped.
    virtual bool try_send(std::string frame_text) = 0;
};
using ControlQueueHandle = std::shared_ptr<ControlQueue>;

// Key: two texts joined by "/"; value: the handles in the order they were added.
class ControlQueues {
  public:
    void add(std::string_view key, ControlQueueHandle handle);
    // Drops the key's closed handles, then offers the frame to each remaining one (outside the
    // lock). Returns how many accepted it.
    std::size_t send(std::string_view key, const std::string& frame_text);
    // Drops closed handles under every key, and keys left without handles.
    void prune();
    std::size_t handle_count(std::string_view key) const;

  private:
    ShardedMap<std::vector<ControlQueueHandle>> queues_;
};

// Operations on the queues of the process-wide state ("server state not initialized" before
// init_control_queues).
void add_control_queue(std::string_view key, ControlQueueHandle handle);
std::size_t send_to_control_queues(std::string_view key, const std::string& frame_text);
void prune_watch_lists();

}  // namespace norvik::server
