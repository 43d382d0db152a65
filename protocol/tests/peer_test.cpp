/*
 * Checks how endpoint ids, transport addresses and whole peer addresses are read from text and
 * written back, and what random identifiers are made of. The address tests are tables of input and
 * expected text: a row is parsed, then either its normalised form or its exact error string is
 * compared, so error texts are part of the tested contract. Single ids and addresses come first,
 * then the peer address that combines them, where order, duplicates and the choice of error matter
 * as well. The curve check is held against libsodium, which has to be initialised before its keys
 * and random bytes are used.
 */
#include "norvik/protocol/peer.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace norvik::protocol {
namespace {

// The public key of the first Ed25519 test vector of RFC 8032, in both text forms.
constexpr std::string_view KEY_HEX =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The same 32 bytes in base32 without padding: 256 bits at 5 bits a character need 52 characters,
// against 64 in hex. The two lengths differ, so a length is enough to tell the forms apart.
constexpr std::string_view KEY_BASE32 = "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena";

// Upper-cases ASCII test input. The inner cast matters because std::toupper is undefined for
// negative values, which a plain char can hold.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Pads two hex digits to 64, the length of a full id. Ed25519 stores y with its lowest byte first,
// so "02" followed by zeros means y = 2 and not a huge number.
std::string hex_id_with_first_byte(std::string_view first) {
    return std::string(first) + std::string(62, '0');
}

TEST(EndpointId, ParsesBothFormsAndReportsEachFailure) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted as KEY_HEX (or as the text itself)
    };
    // Upper case is accepted in base32 but refused in hex. Length is judged before content: 63
    // good digits plus "g" make 64 characters and fail to decode, while 63 plus "ZZ" make 65 and
    // are reported as a wrong length although the characters are bad too.
    const std::vector<Case> cases = {
        {std::string(KEY_HEX), ""},
        {std::string(KEY_BASE32), ""},
        {upper(KEY_BASE32), ""},
        {upper(KEY_HEX), "failed to decode hex string"},
        {std::string(KEY_HEX.substr(0, 63)) + "g", "failed to decode hex string"},
        {std::string(KEY_HEX.substr(0, 63)), "invalid length"},
        {std::string(KEY_HEX.substr(0, 63)) + "ZZ", "invalid length"},
        {"", "invalid length"},
        {std::string(KEY_BASE32.substr(0, 51)) + "1", "failed to decode base32 string"},
        // 52 characters give 260 bits; the 4 unused low bits of the last one must be zero.
        {std::string(KEY_BASE32.substr(0, 51)) + "b", "failed to decode base32 string"},
        {std::string(KEY_BASE32.substr(0, 51)) + "=", "failed to decode base32 string"},
        // y = 2 has no x on the curve; y = 0 and y = 1 do (points of small order).
        {hex_id_with_first_byte("02"), "data is not a valid public key"},
        {hex_id_with_first_byte("00"), ""},
        {hex_id_with_first_byte("01"), ""},
    };
    for (const auto& c : cases) {
        // Adds the input to a failure message, since the assertions below share their source lines
        // across the rows.
        SCOPED_TRACE(c.text);
        const auto id = parse_endpoint_id(c.text);
        if (c.error.empty()) {
            // The assertion ends the test before id is dereferenced without a value. The streamed
            // error is evaluated only on failure, when there is one to read.
            ASSERT_TRUE(id.has_value()) << id.error();
            // 52 characters mean the base32 form, in either case, and those rows must come out as
            // the hex key. Accepted hex rows must come back unchanged.
            if (c.text.size() == 52) {
                EXPECT_EQ(id->to_hex(), KEY_HEX);
            } else {
                EXPECT_EQ(id->to_hex(), c.text);
            }
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error(), c.error);
        }
    }
}

TEST(EndpointId, CurveCheckAgreesWithLibsodium) {
    // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
    // so a repeated call must pass too.
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 20; ++i) {
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
        crypto_sign_keypair(pk.data(), sk.data());
        // A public key is a multiple of the base point and so lies on the curve; refusing a
        // generated one would be an error in the check.
        EXPECT_TRUE(is_ed25519_point(pk));
    }
    // Random bytes: about half are curve points; every point libsodium accepts (it also refuses
    // small-order and torsion points) must be one.
    int on_curve = 0;
    for (int i = 0; i < 2000; ++i) {
        std::array<std::uint8_t, ENDPOINT_ID_BYTES> bytes{};
        randombytes_buf(bytes.data(), bytes.size());
        const bool ours = is_ed25519_point(bytes);
        on_curve += ours ? 1 : 0;
        // The comparison runs one way. The reverse would fail for points such as y = 1, which the
        // table above accepts and libsodium refuses for their small order.
        if (crypto_core_ed25519_is_valid_point(bytes.data()) == 1) {
            EXPECT_TRUE(ours);
        }
    }
    // With a chance of one half, 2000 draws give about 1000 hits with a standard deviation near
    // 22. The bounds are 150 away, more than six deviations, so a chance failure is very unlikely,
    // while a check that accepts or refuses everything is caught.
    EXPECT_GT(on_curve, 850);
    EXPECT_LT(on_curve, 1150);
}

TEST(TransportAddress, ParsesAndWritesBackNormalised) {
    struct Case {
        std::string text;
        std::string written;  // the normalised text form, or the expected error text
        // Tells how to read the field above, which holds the expected output for true and the
        // expected error for false.
        bool ok;
    };
    // IPv6 shortens the longest run of zeros: 2001:0:0:1:0:0:0:1 has runs of two and three, so the
    // second becomes "::", while a single zero stays. In relay URLs the scheme's default port goes
    // (443 for https and wss) but 8080 stays, and a short IPv4 host lets its last part fill the
    // remaining bytes, so 1.2.3 becomes 1.2.0.3. A quic host keeps its capitals. Custom ids are
    // hex and fit 64 bits: sixteen f digits pass, seventeen digits fail.
    const std::vector<Case> cases = {
        {"ip:192.0.2.10:7842", "ip:192.0.2.10:7842", true},
        {"ip:[::1]:7842", "ip:[::1]:7842", true},
        {"ip:[2001:DB8:0:0:0:0:0:1]:80", "ip:[2001:db8::1]:80", true},
        {"ip:[2001:db8:0:1:1:1:1:1]:80", "ip:[2001:db8:0:1:1:1:1:1]:80", true},
        {"ip:[2001:0:0:1:0:0:0:1]:80", "ip:[2001:0:0:1::1]:80", true},
        {"ip:[::ffff:192.0.2.1]:80", "ip:[::ffff:192.0.2.1]:80", true},
        {"ip:[fe80::1%3]:80", "ip:[fe80::1%3]:80", true},
        {"ip:0.0.0.0:65535", "ip:0.0.0.0:65535", true},
        {"ip:192.0.2.10", "invalid socket address syntax", false},
        {"ip:192.0.2.10:65536", "invalid socket address syntax", false},
        {"ip:192.0.2.10:", "invalid socket address syntax", false},
        {"ip:192.0.2:80", "invalid socket address syntax", false},
        {"ip:256.0.0.1:80", "invalid socket address syntax", false},
        {"ip:[::1]", "invalid socket address syntax", false},
        {"ip:::1:80", "invalid socket address syntax", false},
        {"ip:[fe80::1%x]:80", "invalid socket address syntax", false},
        {"ip:example.com:80", "invalid socket address syntax", false},
        {"IP:192.0.2.10:80", "unknown address kind IP", false},
        {"192.0.2.10:80", "unknown address kind 192.0.2.10", false},
        {"localhost", "address is missing a kind prefix: localhost", false},
        {":x", "unknown address kind ", false},
        {"relay:", "Failed to parse relay URL", false},
        {"relay:relay.example.com", "Failed to parse relay URL", false},
        {"relay:https://", "Failed to parse relay URL", false},
        {"relay:https://exa mple.com/", "Failed to parse relay URL", false},
        {"relay:https://example.com:99999/", "Failed to parse relay URL", false},
        {"relay:https://Relay.Example.COM", "relay:https://relay.example.com/", true},
        {"relay:HTTPS://relay.example.com:443/a/./b/../c?x=1#f",
         "relay:https://relay.example.com/a/c?x=1#f", true},
        {"relay:http://relay.example.com:8080", "relay:http://relay.example.com:8080/", true},
        {"relay:http://[0:0::1]:3340/", "relay:http://[::1]:3340/", true},
        {"relay:http://0x7f.1/", "relay:http://127.0.0.1/", true},
        {"relay:https://user:pw@example.com/a b", "relay:https://user:pw@example.com/a%20b", true},
        {"relay:quic://Node.example:7842", "relay:quic://Node.example:7842", true},
        {"relay:wss://r.example:443", "relay:wss://r.example/", true},
        {"relay:https://r.example:0443?q", "relay:https://r.example/?q", true},
        {"relay:http:\\\\r.example\\a\\..\\b", "relay:http://r.example/b", true},
        {"relay:https://r%2Eexample/%7e/", "relay:https://r.example/%7e/", true},
        {"relay:https://@r.example/#x y", "relay:https://r.example/#x%20y", true},
        {"relay:http://1.2.3/", "relay:http://1.2.0.3/", true},
        {"relay:http://example.123/", "Failed to parse relay URL", false},
        {"relay:http://[::1/", "Failed to parse relay URL", false},
        {"relay:https://b\xc3\xbc"
         "cher.example/",
         "Failed to parse relay URL", false},
        {"relay:1http://r.example/", "Failed to parse relay URL", false},
        {"custom:1f_00ff", "custom:1f_00ff", true},
        {"custom:+001F_", "custom:1f_", true},
        {"custom:ffffffffffffffff_01", "custom:ffffffffffffffff_01", true},
        {"custom:10000000000000000_01", "invalid custom transport id", false},
        {"custom:_01", "invalid custom transport id", false},
        {"custom:+_01", "invalid custom transport id", false},
        {"custom:1f", "custom address is missing the `_` separator", false},
        {"custom:1f_0", "invalid custom address bytes", false},
        {"custom:1f_AB", "invalid custom address bytes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = parse_transport_address(c.text);
        if (c.ok) {
            ASSERT_TRUE(address.has_value()) << address.error();
            EXPECT_EQ(transport_address_to_string(*address), c.written);
        } else {
            // Should a bad row be accepted, the message shows what it was parsed into; the
            // dereference is evaluated only in that case, when a value exists.
            ASSERT_FALSE(address.has_value()) << transport_address_to_string(*address);
            EXPECT_EQ(address.error(), c.written);
        }
    }
}

// Eleven inputs become nine. Duplicates are dropped and the rest is grouped as relay, ip, custom
// whatever the input order. Within a group, IPv4 comes before IPv6, equal IPs are ordered by port,
// and custom addresses by id and then bytes.
TEST(PeerAddress, ReadingSortsDeduplicatesAndNormalises) {
    const std::vector<std::string> addrs = {
        "custom:2_01",   "ip:[::1]:1",
        "ip:10.0.0.2:1", "ip:10.0.0.1:9",
        "ip:10.0.0.1:2", "relay:https://b.example",
        "ip:10.0.0.1:2", "relay:https://A.example/",
        "custom:1_ff",   "custom:1_0a",
        "ip:[::1]:1",
    };
    const auto peer = peer_address_from_repr(KEY_BASE32, addrs);
    ASSERT_TRUE(peer.has_value()) << peer.error();
    // The id went in as base32 and is expected as hex, because the written form does not remember
    // which form was read.
    const Repr expected{
        std::string(KEY_HEX),
        {"relay:https://a.example/", "relay:https://b.example/", "ip:10.0.0.1:2", "ip:10.0.0.1:9",
         "ip:10.0.0.2:1", "ip:[::1]:1", "custom:1_0a", "custom:1_ff", "custom:2_01"}};
    EXPECT_EQ(peer_address_to_repr(*peer), expected);
    // Written back and read again it is the same address.
    const auto again = peer_address_from_repr(peer_address_to_repr(*peer));
    ASSERT_TRUE(again.has_value());
    // Compares the parsed addresses themselves, so a detail lost in writing would show here even
    // if both texts agreed.
    EXPECT_EQ(*again, *peer);
}

TEST(PeerAddress, EmptyListAndFirstFailureWins) {
    // A peer without addresses is valid; the id alone is enough.
    const auto empty = peer_address_from_repr(KEY_HEX, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(peer_address_to_repr(*empty).addrs.empty());

    struct Case {
        std::string id;
        std::vector<std::string> addrs;
        std::string error;
    };
    // The id is checked before the addresses, so the first two rows report the id although their
    // address is bad as well. Addresses are then taken in the order given: in the last row
    // "nokind" is reported and the equally bad "relay:" after it is not.
    const std::vector<Case> cases = {
        {"short", {"localhost"}, "invalid length"},
        {upper(KEY_HEX), {"bad"}, "failed to decode hex string"},
        {std::string(KEY_HEX),
         {"ip:1.2.3.4:5", "nokind", "relay:"},
         "address is missing a kind prefix: nokind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto peer = peer_address_from_repr(c.id, c.addrs);
        ASSERT_FALSE(peer.has_value());
        EXPECT_EQ(peer.error(), c.error);
    }
}

TEST(RandomIdentifier, DrawsFromTheAlphabet) {
    // Length zero is allowed and gives an empty string.
    EXPECT_EQ(random_identifier(0), "");
    std::string all;
    for (int i = 0; i < 200; ++i) {
        const auto id = random_identifier(8);
        ASSERT_EQ(id.size(), 8u);
        all += id;
    }
    // Looks for a character outside the alphabet; npos means there is none among the collected
    // identifiers.
    EXPECT_EQ(all.find_first_not_of(IDENTIFIER_ALPHABET), std::string::npos);
    // 1600 draws over 36 characters: every character shows up (odds of a miss ~ 1e-17).
    for (const char c : IDENTIFIER_ALPHABET) {
        EXPECT_NE(all.find(c), std::string::npos) << c;
    }
}

}  // namespace
}  // namespace norvik::protocol
