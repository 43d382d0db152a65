// The tunnel policy: what an account may do. The control channel asks it for an account's limits
// and for the sub-domain of a new HTTP tunnel, and tells it about reported traffic; the ingress
// asks it whether a public request may be served (the monthly quota check). Callers always go
// through global_tunnel_policy (state.hpp), so another implementation can take the built-in
// one's place. Implementations must accept concurrent calls from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvik/server/core/error.hpp"

namespace norvik::server {

// Free: a requested name is used when it is a label; no name gets a random label.
enum class SubDomainRule { free };

struct AccountPolicy {
    std::optional<std::uint64_t> monthly_traffic_bytes;  // absent: no quota
    SubDomainRule sub_domain_rule = SubDomainRule::free;
    std::optional<std::uint32_t> max_http_tunnels;  // absent: no limit
    std::optional<std::uint32_t> max_tcp_tunnels;   // absent: no limit
    bool tunnels_allowed = true;

    bool operator==(const AccountPolicy&) const = default;
};

class TunnelPolicy {
  public:
    virtual ~TunnelPolicy() = default;

    virtual AccountPolicy account_policy(std::string_view account) const = 0;
    // Traffic reported for the account, as increments.
    virtual void note_traffic(std::string_view account, std::uint64_t in_bytes,
                              std::uint64_t out_bytes) = 0;
    // Whether a new public request for the account's tunnel may be served.
    virtual bool admit_request(std::string_view account) const = 0;
    // The sub-domain for a new HTTP tunnel; fails when the requested name is not acceptable.
    // Whether it is free is decided by register_http_tunnel.
    virtual Result<std::string> choose_sub_domain(
        std::string_view account, std::optional<std::string_view> requested) const = 0;
};

// No limits, admits everything, records nothing, sub-domain rule Free.
class BuiltinTunnelPolicy final : public TunnelPolicy {
  public:
    AccountPolicy account_policy(std::string_view account) const override;
    void note_traffic(std::string_view account, std::uint64_t in_bytes,
                      std::uint64_t out_bytes) override;
    bool admit_request(std::string_view account) const override;
    Result<std::string> choose_sub_domain(std::string_view account,
                                          std::optional<std::string_view> requested) const override;
};

}  // namespace norvik::server
