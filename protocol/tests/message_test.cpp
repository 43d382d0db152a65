#include "norvik/protocol/message.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace norvik::protocol {
namespace {

// The public key of the first Ed25519 test vector of RFC 8032.
const std::string KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string decode_error(std::string_view text) {
    auto frame = decode_frame(text);
    if (frame)
        return "decoded: " + describe(*frame);
    return frame.error().to_string();
}

PeerAddress peer(std::vector<std::string> addrs) {
    auto addr = peer_address_from_repr(KEY, addrs);
    EXPECT_TRUE(addr) << addr.error();
    return *addr;
}

std::string upper(std::string text) {
    for (auto& ch : text)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

Bytes32 counting_bytes(std::uint8_t start) {
    Bytes32 out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}

std::string byte_array_json(std::uint8_t start) {
    std::string out = "[";
    for (std::size_t i = 0; i < 32; ++i) {
        if (i)
            out += ",";
        out += std::to_string(start + i);
    }
    return out + "]";
}

// ---- refused frames: exact texts with positions, both key orders ----

struct ErrorCase {
    std::string input;
    std::string error;
};

TEST(DecodeFrame, RefusesWithExactTextAndPosition) {
    const std::string hello_head = R"({"type":"hello","data":)";
    const std::string no_session =
        R"({"client_kind":"agent","method":"keypair","public_key":null})";
    const std::string all_types =
        "one of `hello`, `server_hello`, `ping`, `pong`, `p2_p_announce`, `p2_p_announce_resp`, "
        "`p2_p_lookup`, `p2_p_addr`, `p2_p_list`, `p2_p_list_resp`, `traffic`, `tcp_mapped`, "
        "`auth_challenge`, `auth_response`, `auth_ok`, `auth_error`, `token_check`, "
        "`token_check_resp`, `tunnel_publish`, `tunnel_resp`, `tunnel_close`";
    const std::string addr = R"({"id":")" + KEY + R"(","addrs":[)";
    const std::vector<ErrorCase> cases = {
        // envelope
        {R"({"type":"pong","data":{}})",
         "json: invalid type: map, expected unit at line 1 column 22"},
        {R"({"type":"hello"})", "json: missing field `data` at line 1 column 16"},
        {R"({"data":null})", "json: missing field `type` at line 1 column 13"},
        {R"({"type":"p2p_announce","data":{}})",
         "json: unknown variant `p2p_announce`, expected " + all_types + " at line 1 column 22"},
        {R"({"type":"ping","type":"pong"})", "json: duplicate field `type` at line 1 column 21"},
        {R"({"data":{},"type":"hello","type":"ping"})",
         "json: duplicate field `type` at line 1 column 32"},
        {R"({"data":null,"data":null,"type":"ping"})",
         "json: duplicate field `data` at line 1 column 19"},
        {R"(["ping"])",
         "json: invalid length 1, expected adjacently tagged enum Frame at line 1 column 8"},
        {"[]", "json: invalid length 0, expected adjacently tagged enum Frame at line 1 column 2"},
        {R"(["ping",null,1])", "json: trailing characters at line 1 column 14"},
        {R"({"type":"ping"}x)", "json: trailing characters at line 1 column 16"},
        {R"("ping")",
         "json: invalid type: string \"ping\", expected adjacently tagged enum Frame at line 1 "
         "column 6"},
        {"", "json: EOF while parsing a value at line 1 column 0"},
        {"{\"type\":\n\"ping\"", "json: EOF while parsing an object at line 2 column 6"},
        // JSON syntax, in skipped values too
        {R"({"type":"ping",})", "json: trailing comma at line 1 column 16"},
        {R"({"type" "ping"})", "json: expected `:` at line 1 column 9"},
        {R"({"type":"ping" "x":1})", "json: expected `,` or `}` at line 1 column 16"},
        {R"({"type":"ping",1:2})", "json: key must be a string at line 1 column 16"},
        {R"({"type":"ping","x":[1 2]})", "json: expected `,` or `]` at line 1 column 23"},
        {R"({"type":"ping","x":[1,]})", "json: trailing comma at line 1 column 23"},
        {R"({"type":"ping","x":tru})", "json: expected ident at line 1 column 23"},
        {R"({"type":"ping","x":01})", "json: invalid number at line 1 column 21"},
        {R"({"type":"ping","x":"\q"})", "json: invalid escape at line 1 column 22"},
        {R"({"type":"ping","x":1e999})", "json: number out of range at line 1 column 24"},
        {R"({"type":"ping","x":nul)", "json: EOF while parsing a value at line 1 column 22"},
        // records, type first and data first
        {hello_head + no_session + "}", "json: missing field `session` at line 1 column 83"},
        {R"({"data":)" + no_session + R"(,"type":"hello"})",
         "json: missing field `session` at line 1 column 84"},
        {hello_head +
             R"({"client_kind":"bot","method":"keypair","public_key":null,"session":null}})",
         "json: unknown variant `bot`, expected `agent` or `lookup` at line 1 column 43"},
        {R"({"data":{"client_kind":"bot","method":"keypair","public_key":null,"session":null},"type":"hello"})",
         "json: unknown variant `bot`, expected `agent` or `lookup` at line 1 column 97"},
        {hello_head +
             R"({"client_kind":"agent","method":"other","public_key":null,"session":null}})",
         "json: unknown variant `other`, expected `keypair` at line 1 column 62"},
        {hello_head + R"({"client_kind":"agent","method":"keypair","public_key":")" +
             KEY.substr(1) + R"(","session":null}})",
         "json: expected 64 hex chars, got 63 at line 1 column 143"},
        {hello_head + R"({"client_kind":"agent","method":"keypair","public_key":")" +
             std::string(62, '0') + R"(x0","session":null}})",
         "json: invalid digit found in string at line 1 column 144"},
        {hello_head +
             R"({"client_kind":"agent","method":"keypair","public_key":1,"session":null}})",
         "json: invalid type: integer `1`, expected a string at line 1 column 79"},
        {hello_head +
             R"({"client_kind":"agent","method":"keypair","public_key":null,"session":"AQI"}})",
         "json: invalid base64 length at line 1 column 98"},
        {hello_head + R"(["agent","keypair",null,null]})",
         "json: invalid length 4, expected struct ClientHello with 5 elements at line 1 column 52"},
        {hello_head +
             R"({"Client_kind":"agent","method":"keypair","public_key":null,"session":null}})",
         "json: missing field `client_kind` at line 1 column 98"},
        {hello_head + R"({"client_kind":{"agent":null,"lookup":null},"method":"keypair"}})",
         "json: expected value at line 1 column 51"},
        {R"({"data":{"client_kind":{"agent":null,"lookup":null}},"type":"hello"})",
         "json: invalid value: map, expected map with a single key at line 1 column 68"},
        {hello_head + R"({"client_kind":{},"method":"keypair"}})",
         "json: expected value at line 1 column 40"},
        {hello_head + R"({"client_kind":{"agent":0},"method":"keypair"}})",
         "json: invalid type: integer `0`, expected unit at line 1 column 48"},
        {R"({"type":"auth_challenge","data":{"nonce":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],"server_id":[],"ts":1}})",
         "json: invalid length 31, expected an array of length 32 at line 1 column 126"},
        {R"({"type":"auth_challenge","data":{"nonce":[256],"server_id":[],"ts":1}})",
         "json: invalid value: integer `256`, expected u8 at line 1 column 45"},
        {R"({"type":"auth_challenge","data":{"nonce":"AAAA","server_id":[],"ts":1}})",
         "json: invalid type: string \"AAAA\", expected an array of length 32 at line 1 column "
         "47"},
        {R"({"data":{"nonce":"AAAA","server_id":[],"ts":1},"type":"auth_challenge"})",
         "json: invalid type: string \"AAAA\", expected an array of length 32 at line 1 column "
         "71"},
        {R"({"type":"auth_challenge","data":{"nonce":)" +
             byte_array_json(0).substr(0, byte_array_json(0).size() - 1) + ",32]}}",
         "json: trailing characters at line 1 column 129"},
        {R"({"type":"auth_ok","data":{"account":"a","session":"AAAA","expires_at":-1,"display_name":"d"}})",
         "json: invalid value: integer `-1`, expected u64 at line 1 column 72"},
        {R"({"type":"auth_response","data":{"signature":"AAAA","signature":"AAAA"}})",
         "json: duplicate field `signature` at line 1 column 62"},
        {R"({"data":{"signature":"AAAA","signature":"AAAA"},"type":"auth_response"})",
         "json: duplicate field `signature` at line 1 column 71"},
        {R"({"type":"auth_response","data":{"signature":"AAB="}})",
         "json: invalid last base64 symbol at offset 2 at line 1 column 50"},
        {R"({"type":"auth_error","data":"error"})",
         "json: invalid type: unit variant, expected newtype variant at line 1 column 35"},
        {R"({"type":"auth_error","data":{"error":1}})",
         "json: invalid type: integer `1`, expected a string at line 1 column 38"},
        {R"({"type":"server_hello","data":"success"})",
         "json: invalid type: unit variant, expected struct variant at line 1 column 39"},
        {R"({"type":"server_hello","data":{"success":{}}})",
         "json: missing field `agent_id` at line 1 column 43"},
        {R"({"type":"server_hello","data":{"success":{"agent_id":"a1"},"x":1}})",
         "json: expected value at line 1 column 58"},
        {R"({"data":{"success":{"agent_id":"a1"},"x":1},"type":"server_hello"})",
         "json: invalid value: map, expected map with a single key at line 1 column 66"},
        {R"({"data":{"success":"a1"},"type":"server_hello"})",
         "json: invalid type: string \"a1\", expected struct variant at line 1 column 47"},
        {R"({"type":"server_hello","data":{"hi":null}})",
         "json: unknown variant `hi`, expected `success` or `error` at line 1 column 35"},
        // tunnel records
        {R"({"type":"tunnel_publish","data":[1,"tcp","x"]})",
         "json: invalid length 3, expected struct TunnelPublish with 5 elements at line 1 column "
         "45"},
        {R"({"type":"tunnel_publish","data":[1,"tcp","x",null,null,null]})",
         "json: trailing characters at line 1 column 56"},
        {R"({"data":[1,"tcp","x",null,null,null],"type":"tunnel_publish"})",
         "json: invalid length 6, expected 5 elements in sequence at line 1 column 61"},
        {R"({"type":"tunnel_publish","data":{"kind":"tcp"}})",
         "json: missing field `id` at line 1 column 46"},
        {R"({"type":"tunnel_publish","data":{"id":1,"target":"x"}})",
         "json: missing field `kind` at line 1 column 53"},
        {R"({"type":"tunnel_publish","data":{"id":1,"kind":"udp","target":"x"}})",
         "json: unknown variant `udp`, expected one of `http`, `tcp`, `p2p` at line 1 column 52"},
        {R"({"type":"tunnel_publish","data":{"id":1,"kind":1,"target":"x"}})",
         "json: expected value at line 1 column 47"},
        {R"({"data":{"id":1,"kind":1,"target":"x"},"type":"tunnel_publish"})",
         "json: invalid type: integer `1`, expected string or map at line 1 column 63"},
        {R"({"data":{"id":1,"kind":null,"target":"x"},"type":"tunnel_publish"})",
         "json: invalid type: null, expected string or map at line 1 column 66"},
        {R"({"type":"tunnel_publish","data":{"id":1,"kind":"tcp","target":"x","remote_port":65536}})",
         "json: invalid value: integer `65536`, expected u16 at line 1 column 85"},
        {R"({"type":"tunnel_publish","data":{"id":1,"kind":"tcp","target":"x","remote_port":-1}})",
         "json: invalid value: integer `-1`, expected u16 at line 1 column 82"},
        {R"({"type":"tunnel_publish","data":{"id":1,"kind":"tcp","target":"x","remote_port":22.0}})",
         "json: invalid type: floating point `22.0`, expected u16 at line 1 column 84"},
        {R"({"type":"tunnel_publish","data":{"id":"1","kind":"tcp","target":"x"}})",
         "json: invalid type: string \"1\", expected u64 at line 1 column 41"},
        {R"({"type":"tunnel_resp","data":[1,"tcp",1]})",
         "json: invalid type: sequence, expected struct TunnelResp at line 1 column 29"},
        {R"({"data":[1,"tcp",1],"type":"tunnel_resp"})",
         "json: invalid type: sequence, expected struct TunnelResp at line 1 column 41"},
        {R"({"type":"tunnel_resp","data":{"id":1,"sub_domain":"a","hostname":"h"}})",
         "json: missing field `kind` at line 1 column 69"},
        {R"({"data":{"id":1,"sub_domain":"a","hostname":"h"},"type":"tunnel_resp"})",
         "json: missing field `kind` at line 1 column 70"},
        {R"({"type":"tunnel_resp","data":{"kind":"tcp","port":1}})",
         "json: missing field `id` at line 1 column 52"},
        {R"({"type":"tunnel_resp","data":{"id":1,"kind":"tcp","port":2,"id":3}})",
         "json: duplicate field `id` at line 1 column 63"},
        {R"({"type":"tunnel_resp","data":{"id":1,"kind":"tcp","kind":"http","port":1}})",
         "json: duplicate field `kind` at line 1 column 73"},
        {R"({"type":"tunnel_resp","data":{"id":1,"kind":"ftp"}})",
         "json: unknown variant `ftp`, expected one of `http`, `tcp`, `name_taken`, `invalid`, "
         "`error` at line 1 column 50"},
        {R"({"type":"tunnel_resp","data":{"id":1,"kind":"tcp"}})",
         "json: missing field `port` at line 1 column 50"},
        {R"({"type":"tunnel_resp","data":{"id":1,"kind":"tcp","port":1,"x":)" + nested(200) + "}}",
         "json: recursion limit exceeded at line 1 column 189"},
        {R"({"data":{"kind":"tcp","key":"1","x":)" + nested(200) + R"(},"type":"tunnel_close"})",
         "json: recursion limit exceeded at line 1 column 162"},
        {R"({"type":"tcp_mapped","data":{"name":"a","addr":"localhost:80","local_port":1}})",
         "json: invalid socket address syntax at line 1 column 61"},
        {R"({"type":"tcp_mapped","data":{"name":"a","addr":"10.0.0.1","local_port":1}})",
         "json: invalid socket address syntax at line 1 column 57"},
        {R"({"type":"tcp_mapped","data":{"name":"a","addr":"10.0.0.1:65536","local_port":1}})",
         "json: invalid socket address syntax at line 1 column 63"},
        {R"({"type":"tcp_mapped","data":{"name":"a","addr":5,"local_port":1}})",
         "json: invalid type: integer `5`, expected socket address at line 1 column 48"},
        {R"({"type":"token_check_resp","data":{"id":1,"ok":"true","expires_at":1}})",
         "json: invalid type: string \"true\", expected a boolean at line 1 column 53"},
        {R"({"type":"token_check_resp","data":{"id":1,"ok":1,"expires_at":1}})",
         "json: invalid type: integer `1`, expected a boolean at line 1 column 48"},
        {R"({"type":"token_check","data":[1,"a","b"]})",
         "json: invalid length 3, expected struct TokenCheck with 4 elements at line 1 column 40"},
        {R"({"data":[1,"a","b"],"type":"token_check"})",
         "json: invalid length 3, expected struct TokenCheck with 4 elements at line 1 column 41"},
        {R"({"type":"token_check","data":{"id":1,"account":"a","name":"n","token":"AA"}})",
         "json: invalid base64 length at line 1 column 74"},
        {R"({"type":"traffic","data":{"name":"a","up":1,"down":18446744073709551616}})",
         "json: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
         "column 71"},
        {R"({"type":"traffic","data":{"name":"a","up":1.0,"down":1}})",
         "json: invalid type: floating point `1.0`, expected u64 at line 1 column 45"},
        // peer-to-peer records
        {R"({"type":"p2_p_announce","data":["svc",)" + addr + R"(]}]})",
         "json: invalid length 2, expected struct P2PAnnounce with 3 elements at line 1 column "
         "123"},
        {R"({"data":["svc",)" + addr + R"(]}],"type":"p2_p_announce"})",
         "json: invalid length 2, expected struct P2PAnnounce with 3 elements at line 1 column "
         "124"},
        {R"({"type":"p2_p_announce","data":{"name":"svc","addr":)" + addr +
             R"(]},"local_port":80.5}})",
         "json: invalid type: floating point `80.5`, expected u16 at line 1 column 154"},
        {R"({"type":"p2_p_announce","data":{"name":"svc","addr":)" + addr +
             R"("10.0.0.1:80"]},"local_port":1}})",
         "json: unknown address kind 10.0.0.1 at line 1 column 149"},
        {R"({"data":{"name":"svc","addr":)" + addr +
             R"("udp:x"]},"local_port":1},"type":"p2_p_announce"})",
         "json: unknown address kind udp at line 1 column 160"},
        {R"({"type":"p2_p_announce","data":{"name":"svc","addr":{"id":")" + KEY +
             R"("},"local_port":1}})",
         "json: missing field `addrs` at line 1 column 125"},
        {R"({"type":"p2_p_announce","data":{"name":"svc","addr":{"id":"AB","addrs":["x"]},"local_port":1}})",
         "json: invalid length at line 1 column 77"},
        {R"({"type":"p2_p_announce","data":{"name":"svc","addr":{"id":")" + upper(KEY) +
             R"(","addrs":["udp:x"]},"local_port":1}})",
         "json: failed to decode hex string at line 1 column 143"},
        {R"({"type":"p2_p_announce","data":{"name":"svc","addr":)" + addr +
             R"("localhost"]},"local_port":1}})",
         "json: address is missing a kind prefix: localhost at line 1 column 147"},
        {R"({"type":"p2_p_announce","data":{"name":"svc","addr":{"id":")" + KEY +
             R"(","addrs":"ip:10.0.0.1:80"},"local_port":1}})",
         "json: invalid type: string \"ip:10.0.0.1:80\", expected a sequence at line 1 column "
         "149"},
        {R"({"type":"p2_p_addr","data":"found"})",
         "json: invalid type: unit variant, expected struct variant at line 1 column 34"},
        {R"({"type":"p2_p_addr","data":{"found":{"account":"a","name":"n","owner_name":"o","addr":)" +
             addr + "]}}}}",
         "json: missing field `token` at line 1 column 171"},
        {R"({"data":{"found":{"account":"a","name":"n","owner_name":"o","addr":)" + addr +
             R"(]},"token":"AAA"}},"type":"p2_p_addr","x":1})",
         "json: invalid base64 length at line 1 column 193"},
        {R"({"type":"p2_p_list_resp","data":{"id":1,"names":"a"}})",
         "json: invalid type: string \"a\", expected a sequence at line 1 column 51"},
        {R"({"type":"p2_p_list_resp","data":{"id":1,"names":[1]}})",
         "json: invalid type: integer `1`, expected a string at line 1 column 50"},
        {R"({"data":{"id":1,"names":[1]},"type":"p2_p_list_resp"})",
         "json: invalid type: integer `1`, expected a string at line 1 column 53"},
        {R"({"type":"p2_p_announce_resp","data":{"ok":[]}})",
         "json: invalid length 0, expected struct variant P2PAnnounceResp::Ok with 1 element at "
         "line 1 column 44"},
        {R"({"type":"p2_p_list","data":{"id":-1,"account":"a"}})",
         "json: invalid value: integer `-1`, expected u64 at line 1 column 35"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error(c.input), c.error) << c.input;
    }
}

// ---- accepted frames ----

struct AcceptCase {
    std::string input;
    Frame frame;
};

TEST(DecodeFrame, AcceptsEquivalentForms) {
    const ClientHello bare_hello{ClientKind::agent, AuthMethod::keypair, {}, {}, {}};
    const TunnelClose close{TunnelKind::tcp, "20001"};
    const TunnelPublish publish{1, TunnelKind::tcp, "x", {}, {}};
    const std::string upper_key = upper(KEY);
    ClientHello keyed = bare_hello;
    keyed.public_key = Bytes32{};
    std::copy_n(std::vector<std::uint8_t>{0xd7, 0x5a}.begin(), 2, keyed.public_key->begin());
    const std::vector<AcceptCase> cases = {
        {R"({"type":"ping"})", Ping{}},
        {" {\"type\":\"ping\"}\n\t\r ", Ping{}},
        {R"({"data":null,"type":"pong"})", Pong{}},
        {R"({"type":{"ping":null},"data":null})", Ping{}},
        {R"(["ping",null])", Ping{}},
        {R"({"type":"ping","extra":1,"extra":{"a":[true,false,null,"\u00e9"]}})", Ping{}},
        {R"({"data":{"kind":"tcp","key":"20001"},"type":"tunnel_close"})", close},
        {R"(["tunnel_close",["tcp","20001"]])", close},
        {R"({"type":"tunnel_close","data":{"kind":{"tcp":null},"key":"20001","x":)" + nested(200) +
             "}}",
         close},
        {R"({"type":"hello","data":{"client_kind":"agent","method":"keypair","public_key":null,"session":null}})",
         bare_hello},
        {R"({"data":["agent","keypair",null,null,null],"type":"hello"})", bare_hello},
        {R"({"type":"hello","data":{"\u0063lient_kind":"agent","method":"keypair","public_key":null,"session":null,"display_name":null}})",
         bare_hello},
        {R"({"type":"tunnel_publish","data":{"id":1,"kind":"tcp","target":"x"}})", publish},
        {R"({"type":"tunnel_publish","data":{"id":1,"kind":"tcp","target":"x","name":null,"remote_port":null}})",
         publish},
        {R"({"type":"tunnel_publish","data":[1,"tcp","x",null,null]})", publish},
        {R"({"type":"tunnel_publish","data":{"id":1,"kind":"tcp","target":"x","remote_port":65535}})",
         TunnelPublish{1, TunnelKind::tcp, "x", {}, 65535}},
        {R"({"type":"traffic","data":{"name":"a","up":18446744073709551615,"down":0}})",
         TrafficReport{"a", 18446744073709551615u, 0}},
        {R"({"type":"token_check","data":{"id":1,"account":"a","name":"n","token":""}})",
         TokenCheck{1, "a", "n", {}}},
        {R"({"type":"token_check_resp","data":{"ok":false,"expires_at":99,"id":2}})",
         TokenCheckResp{2, false, 99}},
        {R"({"type":"tunnel_resp","data":{"id":1,"kind":"http","sub_domain":"a","hostname":"h","x":[1]}})",
         TunnelResp{1, {TunnelResult::Http{"a", "h"}}}},
        {R"({"data":{"kind":"name_taken","id":8,"port":"ignored"},"type":"tunnel_resp"})",
         TunnelResp{8, {TunnelResult::NameTaken{}}}},
        {R"({"type":"tcp_mapped","data":{"name":"a","addr":"[2001:db8::1]:4433","local_port":1}})",
         TcpMapped{
             "a",
             SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4433),
             1}},
        {R"({"type":"auth_error","data":{"bad_session":null}})",
         AuthError{AuthError::BadSession{}}},
        {R"({"data":"bad_session","type":"auth_error"})", AuthError{AuthError::BadSession{}}},
        {R"({"data":{"error":"x"},"type":"auth_error"})", AuthError{AuthError::Error{"x"}}},
        {R"({"type":"server_hello","data":{"success":{"agent_id":"a1"}}})",
         ServerHello{ServerHello::Success{"a1", {}, {}}}},
        {R"({"type":"server_hello","data":{"success":["a1",null,"d"]}})",
         ServerHello{ServerHello::Success{"a1", {}, "d"}}},
        {R"({"type":"p2_p_addr","data":{"not_found":null}})", P2PAddrResp{P2PAddrResp::NotFound{}}},
        {R"({"data":"not_found","type":"p2_p_addr"})", P2PAddrResp{P2PAddrResp::NotFound{}}},
        {R"({"type":"p2_p_announce","data":["svc",[")" + KEY +
             R"(",["ip:10.0.0.1:80","relay:https://Relay.example.com","ip:10.0.0.1:80"]],8080]})",
         P2PAnnounce{"svc", peer({"relay:https://relay.example.com/", "ip:10.0.0.1:80"}), 8080}},
        {R"({"data":{"name":"svc","addr":{"addrs":["ip:[::1]:80"],"id":"25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena"},"local_port":65535},"type":"p2_p_announce"})",
         P2PAnnounce{"svc", peer({"ip:[::1]:80"}), 65535}},
        {R"({"type":"p2_p_list_resp","data":{"id":1,"names":[]}})", P2PListResp{1, {}}},
    };
    for (const auto& c : cases) {
        auto frame = decode_frame(c.input);
        ASSERT_TRUE(frame) << c.input << "\n" << frame.error().to_string();
        EXPECT_EQ(*frame, c.frame) << c.input << "\n" << describe(*frame);
    }
    // Hex digits of a public key are taken in either case.
    auto upper = decode_frame(
        R"({"type":"hello","data":{"client_kind":"agent","method":"keypair","public_key":")" +
        upper_key + R"(","session":null}})");
    ASSERT_TRUE(upper) << upper.error().to_string();
    EXPECT_EQ(std::get<ClientHello>(*upper).public_key->at(0), 0xd7);
}

// ---- one example of every body: golden text, and the text decodes back to the frame ----

struct GoldenCase {
    Frame frame;
    std::string text;
};

TEST(EncodeFrame, WritesGoldenTextsThatDecodeBack) {
    const std::string addr_json =
        R"({"id":")" + KEY +
        R"(","addrs":["relay:https://relay.example.com/","ip:192.0.2.10:7842"]})";
    const PeerAddress addr = peer({"ip:192.0.2.10:7842", "relay:https://relay.example.com/"});
    const std::vector<GoldenCase> cases = {
        {ClientHello{ClientKind::lookup, AuthMethod::keypair, counting_bytes(0), Bytes{1, 2, 3},
                     "Bob \"the\" agent\n"},
         R"({"type":"hello","data":{"client_kind":"lookup","method":"keypair","public_key":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","session":"AQID","display_name":"Bob \"the\" agent\n"}})"},
        {ClientHello{ClientKind::agent, AuthMethod::keypair, {}, {}, {}},
         R"({"type":"hello","data":{"client_kind":"agent","method":"keypair","public_key":null,"session":null,"display_name":null}})"},
        {ServerHello{ServerHello::Success{"a1", "https://relay", {}}},
         R"({"type":"server_hello","data":{"success":{"agent_id":"a1","relay_url":"https://relay","data_addr":null}}})"},
        {ServerHello{ServerHello::Error{"no"}}, R"({"type":"server_hello","data":{"error":"no"}})"},
        {Ping{}, R"({"type":"ping"})"},
        {Pong{}, R"({"type":"pong"})"},
        {P2PAnnounce{"svc", addr, 8080}, R"({"type":"p2_p_announce","data":{"name":"svc","addr":)" +
                                             addr_json + R"(,"local_port":8080}})"},
        {P2PAnnounceResp{P2PAnnounceResp::Ok{"svc"}},
         R"({"type":"p2_p_announce_resp","data":{"ok":{"name":"svc"}}})"},
        {P2PAnnounceResp{P2PAnnounceResp::NameTaken{"svc"}},
         R"({"type":"p2_p_announce_resp","data":{"name_taken":{"name":"svc"}}})"},
        {P2PAnnounceResp{P2PAnnounceResp::InvalidName{"-x"}},
         R"({"type":"p2_p_announce_resp","data":{"invalid_name":{"name":"-x"}}})"},
        {P2PLookup{"acct", "svc"},
         R"({"type":"p2_p_lookup","data":{"account":"acct","name":"svc"}})"},
        {P2PAddrResp{P2PAddrResp::Found{"acct", "svc", "Owner", addr, Bytes{0xff, 0xfe}}},
         R"({"type":"p2_p_addr","data":{"found":{"account":"acct","name":"svc","owner_name":"Owner","addr":)" +
             addr_json + R"(,"token":"//4="}}})"},
        {P2PAddrResp{P2PAddrResp::Found{"acct", "svc", "Owner", peer({}), {}}},
         R"({"type":"p2_p_addr","data":{"found":{"account":"acct","name":"svc","owner_name":"Owner","addr":{"id":")" +
             KEY + R"(","addrs":[]},"token":null}}})"},
        {P2PAddrResp{P2PAddrResp::NotFound{}}, R"({"type":"p2_p_addr","data":"not_found"})"},
        {P2PList{5, "acct"}, R"({"type":"p2_p_list","data":{"id":5,"account":"acct"}})"},
        {P2PListResp{5, {"a", "b"}},
         R"({"type":"p2_p_list_resp","data":{"id":5,"names":["a","b"]}})"},
        {TrafficReport{"svc", 18446744073709551615u, 0},
         R"({"type":"traffic","data":{"name":"svc","up":18446744073709551615,"down":0}})"},
        {TcpMapped{"svc", SocketAddress::v4({203, 0, 113, 5}, 4433), 22},
         R"({"type":"tcp_mapped","data":{"name":"svc","addr":"203.0.113.5:4433","local_port":22}})"},
        {AuthChallenge{counting_bytes(0), counting_bytes(224), 1700000000},
         R"({"type":"auth_challenge","data":{"nonce":)" + byte_array_json(0) + R"(,"server_id":)" +
             byte_array_json(224) + R"(,"ts":1700000000}})"},
        {AuthResponse{Bytes(64, 0x5a)},
         R"({"type":"auth_response","data":{"signature":")" + repeat("Wlpa", 21) + R"(Wg=="}})"},
        {AuthOk{"acct", Bytes{0, 1, 2, 3, 4}, 42, "Name"},
         R"({"type":"auth_ok","data":{"account":"acct","session":"AAECAwQ=","expires_at":42,"display_name":"Name"}})"},
        {AuthError{AuthError::BadSignature{}}, R"({"type":"auth_error","data":"bad_signature"})"},
        {AuthError{AuthError::BadSession{}}, R"({"type":"auth_error","data":"bad_session"})"},
        {AuthError{AuthError::SessionExpired{}},
         R"({"type":"auth_error","data":"session_expired"})"},
        {AuthError{AuthError::UnsupportedMethod{}},
         R"({"type":"auth_error","data":"unsupported_method"})"},
        {AuthError{AuthError::Error{"text"}}, R"({"type":"auth_error","data":{"error":"text"}})"},
        {TokenCheck{9, "acct", "svc", Bytes{'t', 'o', 'k'}},
         R"({"type":"token_check","data":{"id":9,"account":"acct","name":"svc","token":"dG9r"}})"},
        {TokenCheckResp{9, true, 1800000000},
         R"({"type":"token_check_resp","data":{"id":9,"ok":true,"expires_at":1800000000}})"},
        {TunnelPublish{3, TunnelKind::http, "127.0.0.1:3000", {}, {}},
         R"({"type":"tunnel_publish","data":{"id":3,"kind":"http","target":"127.0.0.1:3000","name":null,"remote_port":null}})"},
        {TunnelPublish{4, TunnelKind::p2p, "t", "web", 8443},
         R"({"type":"tunnel_publish","data":{"id":4,"kind":"p2p","target":"t","name":"web","remote_port":8443}})"},
        {TunnelResp{6, {TunnelResult::Http{"web", "web.example.com"}}},
         R"({"type":"tunnel_resp","data":{"id":6,"kind":"http","sub_domain":"web","hostname":"web.example.com"}})"},
        {TunnelResp{7, {TunnelResult::Tcp{20001}}},
         R"({"type":"tunnel_resp","data":{"id":7,"kind":"tcp","port":20001}})"},
        {TunnelResp{8, {TunnelResult::NameTaken{}}},
         R"({"type":"tunnel_resp","data":{"id":8,"kind":"name_taken"}})"},
        {TunnelResp{9, {TunnelResult::Invalid{}}},
         R"({"type":"tunnel_resp","data":{"id":9,"kind":"invalid"}})"},
        {TunnelResp{10, {TunnelResult::Error{"p2p tunnels use p2p_announce"}}},
         R"({"type":"tunnel_resp","data":{"id":10,"kind":"error","message":"p2p tunnels use p2p_announce"}})"},
        {TunnelClose{TunnelKind::tcp, "20001"},
         R"({"type":"tunnel_close","data":{"kind":"tcp","key":"20001"}})"},
    };
    std::vector<bool> covered(FRAME_TYPE_COUNT);
    for (const auto& c : cases) {
        covered[c.frame.index()] = true;
        auto text = encode_frame(c.frame);
        ASSERT_TRUE(text) << describe(c.frame);
        EXPECT_EQ(*text, c.text);
        auto back = decode_frame(*text);
        ASSERT_TRUE(back) << *text << "\n" << back.error().to_string();
        EXPECT_EQ(*back, c.frame) << *text;
    }
    for (std::size_t i = 0; i < covered.size(); ++i)
        EXPECT_TRUE(covered[i]) << "frame type " << i;
}

// ---- the size limit ----

TEST(FrameLimit, ExactLimitIsReadAndOneMoreByteIsRefusedUnparsed) {
    std::string text = R"({"type":"ping","pad":")";
    text += std::string(MAX_FRAME_BYTES - text.size() - 2, 'x');
    text += "\"}";
    ASSERT_EQ(text.size(), MAX_FRAME_BYTES);
    auto frame = decode_frame(text);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(*frame, Frame{Ping{}});

    // One byte more, and not even JSON: refused by length alone.
    std::string over(MAX_FRAME_BYTES + 1, '!');
    auto refused = decode_frame(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FrameError::too_large(MAX_FRAME_BYTES + 1));
    EXPECT_EQ(refused.error().to_string(),
              "message of 16777217 bytes exceeds the 16777216 byte limit");
}

TEST(FrameLimit, EncoderNeverReturnsMoreThanTheLimit) {
    const std::size_t overhead = encode_frame(TrafficReport{"", 0, 0})->size();
    TrafficReport report{std::string(MAX_FRAME_BYTES - overhead, 'n'), 0, 0};
    auto exact = encode_frame(report);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), MAX_FRAME_BYTES);

    report.name.push_back('n');
    auto over = encode_frame(report);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), FrameError::too_large(MAX_FRAME_BYTES + 1));
}

// ---- diagnostic forms ----

TEST(Describe, RedactsSecretsAndKeepsEverythingElse) {
    const std::string secret = "s3cr3t-session-bytes";
    const Bytes secret_bytes(secret.begin(), secret.end());
    struct Case {
        Frame frame;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Ping{}, "Ping"},
        {TunnelClose{TunnelKind::tcp, "20001"},
         R"(TunnelClose(TunnelClose { kind: Tcp, key: "20001" }))"},
        {ClientHello{ClientKind::agent, AuthMethod::keypair, {}, secret_bytes, "bob"},
         R"(Hello(ClientHello { client_kind: Agent, method: Keypair, public_key: None, session: Some(<redacted 20 bytes>), display_name: Some("bob") }))"},
        {AuthOk{"acct", secret_bytes, 5, "d"},
         R"(AuthOk(AuthOk { account: "acct", session: <redacted 20 bytes>, expires_at: 5, display_name: "d" }))"},
        {AuthResponse{secret_bytes},
         "AuthResponse(AuthResponse { signature: <redacted 20 bytes> })"},
        {TokenCheck{1, "a", "n", secret_bytes},
         R"(TokenCheck(TokenCheck { id: 1, account: "a", name: "n", token: <redacted 20 bytes> }))"},
        {P2PAddrResp{P2PAddrResp::Found{"a", "n", "o", peer({"ip:10.0.0.1:80"}), secret_bytes}},
         R"(P2PAddr(Found { account: "a", name: "n", owner_name: "o", addr: PeerAddress { id: )" +
             KEY + R"(, addrs: ["ip:10.0.0.1:80"] }, token: Some(<redacted 20 bytes>) }))"},
        {AuthError{AuthError::Error{"bad \"x\""}}, R"(AuthError(Error("bad \"x\"")))"},
        {AuthError{AuthError::SessionExpired{}}, "AuthError(SessionExpired)"},
        {ServerHello{ServerHello::Success{"a1", {}, "d:1"}},
         R"(ServerHello(Success { agent_id: "a1", relay_url: None, data_addr: Some("d:1") }))"},
        {TunnelResp{7, {TunnelResult::Tcp{20001}}},
         "TunnelResp(TunnelResp { id: 7, result: Tcp { port: 20001 } })"},
    };
    for (const auto& c : cases) {
        const std::string text = describe(c.frame);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        auto wire = encode_frame(c.frame);
        ASSERT_TRUE(wire);
    }
    // The wire form is unchanged: the secret travels in full.
    auto wire = encode_frame(AuthOk{"acct", secret_bytes, 5, "d"});
    ASSERT_TRUE(wire);
    auto back = decode_frame(*wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<AuthOk>(*back).session, secret_bytes);
}

}  // namespace
}  // namespace norvik::protocol
