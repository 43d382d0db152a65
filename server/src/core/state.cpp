#include "norvik/server/core/state.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "norvik/server/core/once_slot.hpp"

namespace norvik::server {
namespace {

constexpr const char* state_missing = "server state not initialized";

constinit OnceSlot<std::chrono::steady_clock::time_point> start_instant_slot;
constinit OnceSlot<std::uint64_t> start_time_slot;
constinit OnceSlot<std::shared_ptr<Registry>> registry_slot;
constinit OnceSlot<std::unique_ptr<P2PDirectory>> p2p_directory_slot;
constinit OnceSlot<std::unique_ptr<ControlQueues>> control_queues_slot;
constinit OnceSlot<ServerId> server_id_slot;
constinit OnceSlot<std::shared_ptr<DbPool>> db_slot;
constinit OnceSlot<std::optional<std::string>> relay_url_slot;
constinit OnceSlot<std::optional<std::string>> data_address_slot;
constinit OnceSlot<std::shared_ptr<TunnelPolicy>> tunnel_policy_slot;

constinit std::atomic<std::uint64_t> conn_id_counter{1};
constinit std::atomic<std::uint64_t> run_id_counter{1};

std::optional<std::string> copy_of(const OnceSlot<std::optional<std::string>>& slot) {
    if (const auto* value = slot.get())
        return *value;
    return std::nullopt;
}

bool same_endpoint(const EndpointId& a, const EndpointId& b) {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

P2PDirectory& directory() {
    return *p2p_directory_slot.require(state_missing);
}
ControlQueues& control_queues() {
    return *control_queues_slot.require(state_missing);
}

}  // namespace

void set_start_instant(std::chrono::steady_clock::time_point instant) {
    start_instant_slot.set(instant);
}
void set_start_time(std::uint64_t unix_seconds) {
    start_time_slot.set(unix_seconds);
}
void set_registry(std::shared_ptr<Registry> registry) {
    if (registry)
        registry_slot.set(std::move(registry));
}
void init_p2p_directory() {
    p2p_directory_slot.set(std::make_unique<P2PDirectory>());
}
void init_control_queues() {
    control_queues_slot.set(std::make_unique<ControlQueues>());
}
void set_server_id(const ServerId& id) {
    server_id_slot.set(id);
}
void set_db(std::shared_ptr<DbPool> db) {
    if (db)
        db_slot.set(std::move(db));
}
void set_relay_url(std::optional<std::string> url) {
    relay_url_slot.set(std::move(url));
}
void set_data_address(std::optional<std::string> address) {
    data_address_slot.set(std::move(address));
}
void set_tunnel_policy(std::shared_ptr<TunnelPolicy> policy) {
    if (policy)
        tunnel_policy_slot.set(std::move(policy));
}

std::optional<std::chrono::steady_clock::time_point> global_start_instant() {
    if (const auto* value = start_instant_slot.get())
        return *value;
    return std::nullopt;
}
std::optional<std::uint64_t> global_start_time() {
    if (const auto* value = start_time_slot.get())
        return *value;
    return std::nullopt;
}
const std::shared_ptr<DbPool>& global_db() {
    return db_slot.require("server db not initialized");
}
const ServerId& global_server_id() {
    return server_id_slot.require("server id not initialized");
}
Registry& global_registry() {
    return *registry_slot.require(state_missing);
}
std::optional<std::string> global_relay_url() {
    return copy_of(relay_url_slot);
}
std::optional<std::string> global_data_address() {
    return copy_of(data_address_slot);
}

TunnelPolicy& global_tunnel_policy() {
    if (const auto* policy = tunnel_policy_slot.get())
        return **policy;
    // Concurrent first readers race here; the slot keeps exactly one policy.
    tunnel_policy_slot.set(std::make_shared<BuiltinTunnelPolicy>());
    return **tunnel_policy_slot.get();
}

std::uint64_t next_conn_id() {
    return conn_id_counter.fetch_add(1);
}
std::uint64_t next_run_id() {
    return run_id_counter.fetch_add(1);
}

std::uint64_t unix_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// ---- peer-to-peer service directory ----

std::string p2p_service_key(std::string_view account, std::string_view name) {
    std::string key;
    key.reserve(account.size() + 1 + name.size());
    key.append(account).append("/").append(name);
    return key;
}

AnnounceOutcome P2PDirectory::announce(std::string_view key, P2PAnnouncement record) {
    // The replaced record is released after the lock.
    P2PAnnouncement previous;
    return services_.write(key, [&](auto& map) {
        auto it = map.find(key);
        if (it == map.end()) {
            map.emplace(std::string(key), std::move(record));
            return AnnounceOutcome::accepted;
        }
        if (!same_endpoint(it->second.endpoint_id, record.endpoint_id)) {
            return AnnounceOutcome::taken;
        }
        previous = std::exchange(it->second, std::move(record));
        return AnnounceOutcome::accepted;
    });
}

void P2PDirectory::withdraw(std::string_view account, std::string_view name,
                            std::uint64_t conn_id) {
    remove_if_owned(p2p_service_key(account, name), nullptr, conn_id);
}

void P2PDirectory::withdraw_all_of(std::string_view account, std::uint64_t conn_id) {
    std::vector<std::string> keys;
    services_.read_each_shard([&](const auto& map) {
        for (const auto& [key, record] : map) {
            if (record.owner_account == account && record.conn_id == conn_id)
                keys.push_back(key);
        }
    });
    // Each removal checks again: a newer session may have re-announced the name meanwhile.
    for (const std::string& key : keys)
        remove_if_owned(key, &account, conn_id);
}

void P2PDirectory::remove_if_owned(std::string_view key, const std::string_view* account,
                                   std::uint64_t conn_id) {
    P2PAnnouncement removed;  // released after the lock
    services_.write(key, [&](auto& map) {
        auto it = map.find(key);
        if (it == map.end() || it->second.conn_id != conn_id)
            return;
        if (account && it->second.owner_account != *account)
            return;
        removed = std::move(it->second);
        map.erase(it);
    });
}

std::vector<std::string> P2PDirectory::list(std::string_view account) const {
    std::vector<std::string> names;
    const std::string prefix = p2p_service_key(account, "");
    services_.read_each_shard([&](const auto& map) {
        for (const auto& [key, record] : map) {
            if (key.starts_with(prefix))
                names.push_back(key.substr(prefix.size()));
        }
    });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::optional<P2PAnnouncement> P2PDirectory::lookup(std::string_view key) const {
    return services_.read(key, [&](const auto& map) -> std::optional<P2PAnnouncement> {
        auto it = map.find(key);
        if (it == map.end())
            return std::nullopt;
        return it->second;
    });
}

AnnounceOutcome announce_p2p_service(std::string_view key, P2PAnnouncement record) {
    return directory().announce(key, std::move(record));
}
void withdraw_p2p_service(std::string_view account, std::string_view name, std::uint64_t conn_id) {
    directory().withdraw(account, name, conn_id);
}
void withdraw_p2p_services_of(std::string_view account, std::uint64_t conn_id) {
    directory().withdraw_all_of(account, conn_id);
}
std::vector<std::string> list_p2p_services(std::string_view account) {
    return directory().list(account);
}
std::optional<P2PAnnouncement> lookup_p2p_service(std::string_view key) {
    return directory().lookup(key);
}

// ---- outgoing control queues ----

namespace {

// Moves the closed handles out of the list, so that they are released after the lock.
void take_closed(std::vector<ControlQueueHandle>& list, std::vector<ControlQueueHandle>& closed) {
    auto open_end = std::stable_partition(list.begin(), list.end(),
                                          [](const auto& handle) { return !handle->is_closed(); });
    std::move(open_end, list.end(), std::back_inserter(closed));
    list.erase(open_end, list.end());
}

}  // namespace

void ControlQueues::add(std::string_view key, ControlQueueHandle handle) {
    if (!handle)
        return;
    queues_.write(key, [&](auto& map) {
        auto it = map.find(key);
        if (it == map.end())
            it = map.try_emplace(std::string(key)).first;
        it->second.push_back(std::move(handle));
    });
}

std::size_t ControlQueues::send(std::string_view key, const std::string& frame_text) {
    std::vector<ControlQueueHandle> open;
    std::vector<ControlQueueHandle> closed;
    queues_.write(key, [&](auto& map) {
        auto it = map.find(key);
        if (it == map.end())
            return;
        take_closed(it->second, closed);
        if (it->second.empty()) {
            map.erase(it);
        } else {
            open = it->second;
        }
    });
    std::size_t delivered = 0;
    for (const auto& handle : open) {
        if (handle->try_send(frame_text))
            ++delivered;
    }
    return delivered;
}

void ControlQueues::prune() {
    std::vector<ControlQueueHandle> closed;
    queues_.write_each_shard([&](auto& map) {
        for (auto it = map.begin(); it != map.end();) {
            take_closed(it->second, closed);
            it = it->second.empty() ? map.erase(it) : std::next(it);
        }
        return false;
    });
}

std::size_t ControlQueues::handle_count(std::string_view key) const {
    return queues_.read(key, [&](const auto& map) -> std::size_t {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second.size();
    });
}

void add_control_queue(std::string_view key, ControlQueueHandle handle) {
    control_queues().add(key, std::move(handle));
}
std::size_t send_to_control_queues(std::string_view key, const std::string& frame_text) {
    return control_queues().send(key, frame_text);
}
void prune_watch_lists() {
    control_queues().prune();
}

}  // namespace norvik::server
