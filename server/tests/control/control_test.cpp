#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control_internal.hpp"
#include "norvik/server/core/metrics.hpp"

namespace norvik::server {
namespace {

using namespace protocol;

TEST(ControlTunnelHostname, PublicHostElseIngressPort) {
    struct Case {
        std::string_view sub_domain, public_host;
        std::uint16_t port;
        std::string_view want;
    } cases[] = {
        {"demo", "tunnels.test", 8080, "demo.tunnels.test"},
        {"demo", "", 8080, "demo:8080"},
        {"a-1", "", 0, "a-1:0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunnel_hostname(c.sub_domain, c.public_host, c.port), c.want) << c.sub_domain;
}

TEST(ControlTokenCheck, OnlyTheSessionsOwnAccount) {
    AgentSession session{"000000042", 42, 7, {}};
    struct Case {
        std::string_view account;
        bool allowed;
    } cases[] = {
        {"000000042", true},  {"42", true},          {"+42", true},  {"0042", true},
        {"000000043", false}, {"-42", false},        {"42a", false}, {"", false},
        {"+", false},         {"4294967338", false},  // 42 + 2^32 does not wrap to 42
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_check_tokens_of(session, c.account), c.allowed) << c.account;
}

// Runs frames through handle_agent_frame of one session and collects the answers.
class AgentFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        init_metrics();
        init_p2p_directory();
        init_control_queues();
        session_.out = queue_.sender();
    }

    std::vector<Frame> handle(std::vector<Frame> frames) {
        std::vector<Frame> answers;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                for (auto& f : frames)
                    co_await handle_agent_frame(session_, std::move(f));
                // Pong is never an answer: it marks the end of this batch.
                queue_frame(session_.out, Frame{Pong{}});
                while (auto item = co_await queue_.next()) {
                    auto frame = *protocol::decode_frame(*item);
                    if (std::holds_alternative<Pong>(frame)) break;
                    answers.push_back(std::move(frame));
                }
            },
            asio::detached);
        io_.run();
        io_.restart();
        return answers;
    }

    asio::io_context io_;
    ControlOutbound queue_{io_.get_executor()};
    AgentSession session_{"000000042", 42, 1001, {}};
};

TEST_F(AgentFrames, FramesWithoutAnAnswerAddNothingToTheQueue) {
    auto answers = handle({Frame{Ping{}}, Frame{Pong{}}, Frame{ClientHello{}},
                           Frame{TunnelResp{1, TunnelResult{TunnelResult::Invalid{}}}},
                           Frame{P2PAddrResp{P2PAddrResp::NotFound{}}}, Frame{P2PListResp{1, {}}},
                           Frame{TokenCheckResp{1, true, 5}}});
    EXPECT_TRUE(answers.empty());
}

TEST_F(AgentFrames, TrafficReportsCountOnlyTheAgentsOwnServices) {
    // "agent-frames-web" is announced by this agent, "agent-frames-theirs" by another account,
    // "agent-frames-none" by nobody.
    for (auto [account, name] : {std::pair{"000000042", "agent-frames-web"},
                                 std::pair{"000000043", "agent-frames-theirs"}}) {
        P2PAnnouncement record;
        record.owner_account = account;
        record.conn_id = session_.conn_id;
        record.name = name;
        announce_p2p_service(p2p_service_key(account, name), std::move(record));
    }
    handle({Frame{TrafficReport{"agent-frames-web", 10, 20}},
            Frame{TrafficReport{"agent-frames-web", 5, 7}},
            Frame{TrafficReport{"agent-frames-theirs", 1, 1}},
            Frame{TrafficReport{"agent-frames-none", 1, 1}}});
    EXPECT_EQ(tunnel_traffic("p2p:agent-frames-web"), (TunnelTraffic{15, 27}));
    EXPECT_FALSE(tunnel_traffic("p2p:agent-frames-theirs"));  // no counter is made
    EXPECT_FALSE(tunnel_traffic("p2p:agent-frames-none"));
    withdraw_p2p_service("000000042", "agent-frames-web", session_.conn_id);
    withdraw_p2p_service("000000043", "agent-frames-theirs", session_.conn_id);
}

TEST_F(AgentFrames, P2PPublishIsRefusedWithItsId) {
    auto answers =
        handle({Frame{TunnelPublish{9, TunnelKind::p2p, "x", std::nullopt, std::nullopt}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(
        answers[0],
        (Frame{TunnelResp{9, TunnelResult{TunnelResult::Error{"p2p tunnels use p2p_announce"}}}}));
}

TEST_F(AgentFrames, ServiceCloseRemovesOnlyThisConnectionsEntry) {
    const std::string account = "000000042";
    for (std::string name : {"mine", "other"}) {
        P2PAnnouncement record;
        record.owner_account = account;
        record.conn_id = name == "mine" ? session_.conn_id : session_.conn_id + 1;
        record.name = name;
        announce_p2p_service(p2p_service_key(account, name), std::move(record));
    }
    auto answers =
        handle({Frame{TunnelClose{TunnelKind::p2p, "mine"}},
                Frame{TunnelClose{TunnelKind::p2p, "other"}}, Frame{P2PList{5, account}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Frame{P2PListResp{5, {"other"}}}));
}

}  // namespace
}  // namespace norvik::server
