// Peer-to-peer services of the control channel: announce, lookup, list, the TCP mapping notice,
// the lookup answer shared with the lookup-only peers' sessions, the access token check and the
// services' traffic reports.
#include <memory>

#include "control_internal.hpp"
#include "norvik/protocol/login.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {

using namespace protocol;

namespace {

constexpr auto target = control_target;

// The owner's display name for an account text; empty when the text is not an account number,
// the account has none, or the query fails.
asio::awaitable<std::string> owner_name_of(std::string_view account) {
    auto number = parse_account_number(account);
    if (!number) co_return std::string();
    auto name = co_await display_name_of(*global_db(), *number);
    co_return name ? std::move(*name) : std::string();
}

// Found for account/name at addr, with a fresh access token (none when it cannot be issued).
asio::awaitable<P2PAddrResp> found_answer(std::string account, std::string name, PeerAddress addr) {
    auto token = co_await issue_access_token(*global_db(), account, name);
    auto owner_name = co_await owner_name_of(account);
    P2PAddrResp::Found found{account, name, std::move(owner_name), std::move(addr), std::nullopt};
    if (token) found.token = Bytes(token->begin(), token->end());
    co_return P2PAddrResp{std::move(found)};
}

// Tells the lookup-only peers watching the name; closed queues are dropped on the way.
void notify_watchers(std::string_view watch_name, const P2PAddrResp& answer) {
    auto text = encode_frame(Frame{answer});
    if (!text) {
        log::error(target, "frame encode failed", "e", text.error().to_string());
        return;
    }
    send_to_control_queues(watch_name, *text);
}

}  // namespace

asio::awaitable<P2PAddrResp> p2p_lookup_answer(std::string account, std::string name) {
    auto record = lookup_p2p_service(p2p_service_key(account, name));
    if (!record || !record->details) co_return P2PAddrResp{P2PAddrResp::NotFound{}};
    auto service = std::static_pointer_cast<const AnnouncedService>(record->details);
    PeerAddress addr = service->addr;
    record.reset();
    co_return co_await found_answer(std::move(account), std::move(name), std::move(addr));
}

asio::awaitable<void> announce_service(AgentSession& session, P2PAnnounce request) {
    if (!is_valid_label(request.name)) {
        log::debug(target, "rejecting invalid p2p service name", "name", request.name, "agent_id",
                   session.agent_id);
        queue_frame(session.out,
                    Frame{P2PAnnounceResp{P2PAnnounceResp::InvalidName{request.name}}});
        co_return;
    }
    auto watch_name = p2p_service_key(session.agent_id, request.name);
    P2PAnnouncement record;
    record.owner_account = session.agent_id;
    record.conn_id = session.conn_id;
    record.endpoint_id = request.addr.id.bytes;
    record.name = request.name;
    record.details = std::make_shared<const AnnouncedService>(
        AnnouncedService{request.addr, request.local_port});
    if (announce_p2p_service(watch_name, std::move(record)) == AnnounceOutcome::taken) {
        log::warn(target, "p2p service name already in use by another endpoint", "name",
                  request.name, "account", session.agent_id);
        queue_frame(session.out, Frame{P2PAnnounceResp{P2PAnnounceResp::NameTaken{request.name}}});
        co_return;
    }
    log::debug(target, "p2p service registered", "name", request.name, "account", session.agent_id);

    // Watchers hear of the service before the announcer gets its answer.
    auto answer = co_await found_answer(session.agent_id, request.name, request.addr);
    notify_watchers(watch_name, answer);
    queue_frame(session.out, Frame{P2PAnnounceResp{P2PAnnounceResp::Ok{request.name}}});
}

asio::awaitable<void> lookup_service(AgentSession& session, P2PLookup request) {
    auto answer = co_await p2p_lookup_answer(request.account, request.name);
    const bool found = std::holds_alternative<P2PAddrResp::Found>(answer.value);
    log::debug(target, "p2p lookup", "account", request.account, "name", request.name, "found",
               found);
    queue_frame(session.out, Frame{std::move(answer)});
}

void list_services(AgentSession& session, const P2PList& request) {
    auto names = list_p2p_services(request.account);
    log::debug(target, "p2p list", "account", request.account, "count", names.size());
    queue_frame(session.out, Frame{P2PListResp{request.id, std::move(names)}});
}

void log_tcp_mapped(const TcpMapped& mapped) {
    log::info(target, "p2p tcp port mapped", "service", mapped.name, "public",
              mapped.addr.to_string(), "local_port", mapped.local_port);
}

bool may_check_tokens_of(const AgentSession& session, std::string_view account) {
    auto number = parse_account_number(account);
    return number && *number == session.account;
}

asio::awaitable<void> check_token(AgentSession& session, protocol::TokenCheck request) {
    TokenCheckResp answer{request.id, false, 0};
    // An agent checks the tokens of its own services only; another account's are not its to
    // probe.
    if (may_check_tokens_of(session, request.account)) {
        auto checked =
            co_await check_access_token(*global_db(), request.account, request.name, request.token);
        answer.ok = checked.ok;
        answer.expires_at = checked.ok ? checked.expires_at : 0;
    }
    queue_frame(session.out, Frame{answer});
}

void count_traffic(AgentSession& session, const TrafficReport& report) {
    // Only the agent's own announced services have counters: a report for any other name
    // would let an agent grow the table, or count against someone else's service.
    auto record = lookup_p2p_service(p2p_service_key(session.agent_id, report.name));
    if (!record || record->owner_account != session.agent_id) {
        log::debug(target, "traffic report for a service not announced by this agent, ignored",
                   "agent_id", session.agent_id, "name", report.name);
        return;
    }
    record.reset();
    record_traffic(std::string(p2p_traffic_prefix) + report.name, report.up, report.down);
    global_tunnel_policy().note_traffic(session.agent_id, report.up, report.down);
}

}  // namespace norvik::server
