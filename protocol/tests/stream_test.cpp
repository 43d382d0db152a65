/*
 * Checks the two wire formats of a stream: signalling frames, which are CBOR payloads behind a
 * four-byte length, and the short header that names a target service. The tests go from the bare
 * payload, through the codec that adds and strips the length, to input that arrives in pieces.
 * Fixed byte strings pin the encoding, and payloads made with the CBOR writer cover odd or broken
 * input. Results are mostly compared as text, so display forms and error messages are pinned too.
 * A codec is used by feeding it bytes and then decoding until it reports that it has no complete
 * frame.
 */
#include "norvik/protocol/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvik/protocol/cbor.hpp"

namespace norvik::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given. The parts are copied, so temporaries such as the result of
// framed() can be passed directly.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The expected payloads are written out as bytes and not built with the writer, because a mistake
// shared by encoder and decoder would pass a plain round trip.
const Bytes PING_PAYLOAD = {0xa1, 0x64, 0x74, 0x79, 0x70, 0x65, 0x64, 0x70, 0x69, 0x6e, 0x67};
const Bytes AUTH_RESP_OK_PAYLOAD = {
    0xa2, 0x64, 0x74, 0x79, 0x70, 0x65, 0x69, 0x61, 0x75, 0x74, 0x68, 0x5f, 0x72, 0x65, 0x73, 0x70,
    0x64, 0x64, 0x61, 0x74, 0x61, 0xa1, 0x66, 0x73, 0x74, 0x61, 0x74, 0x75, 0x73, 0x62, 0x6f, 0x6b};
// Parentheses select the count-and-value constructor, giving 32 bytes of 0x5a; braces would make a
// vector of two bytes. It has to stay above the constants that use it, since globals in one source
// file are initialised in order of definition.
const Bytes SESSION(32, 0x5a);
const Bytes AUTH_64_PAYLOAD = cat({
    {0xa2, 0x64, 0x74, 0x79, 0x70, 0x65, 0x64, 0x61, 0x75, 0x74, 0x68, 0x64, 0x64,
     0x61, 0x74, 0x61, 0xa2, 0x67, 0x73, 0x65, 0x73, 0x73, 0x69, 0x6f, 0x6e},
    {0x58, 0x20},  // byte string of 32 bytes
    SESSION,
    {0x71, 0x61, 0x67, 0x65, 0x6e, 0x74, 0x5f, 0x6d, 0x61, 0x78,
     0x5f, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6d, 0x73, 0x18, 0x40},
});

// The frame value that has to encode to AUTH_64_PAYLOAD exactly, so the session and the number 64
// must be changed in both places together.
const SignalFrame AUTH_64 = signalling::Auth{{SESSION, 64}};
const SignalFrame AUTH_RESP_OK = signalling::AuthResp{{signalling::AuthStatus::ok}};

// Puts the payload length in front as four bytes, highest first. The casts keep the low eight bits
// of each shift: 65,536 becomes 00 01 00 00. It is written apart from the codec, so it can serve
// as the expected value for SignalCodec::encode.
Bytes framed(const Bytes& payload) {
    const auto n = payload.size();
    return cat({{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                payload});
}

// Builds a payload with the writer, for the decoding cases below.
template <typename F>
Bytes payload(F build) {
    // The writer puts its output into this vector, so build has to take the writer by reference.
    // The callers state map and array counts themselves: map(2) must be followed by two keys with
    // their values.
    Bytes out;
    cbor::Writer w(out);
    build(w);
    return out;
}

TEST(SignalFrame, GoldenPayloadsEncodeAndDecodeExactly) {
    struct Case {
        const char* name;
        SignalFrame frame;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"ping", signalling::Ping{}, PING_PAYLOAD},
        {"auth_resp ok", AUTH_RESP_OK, AUTH_RESP_OK_PAYLOAD},
        {"auth 64", AUTH_64, AUTH_64_PAYLOAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Payload and framed output are checked apart, so a failure tells whether the CBOR or the
        // length prefix is wrong.
        EXPECT_EQ(encode_signal_payload(c.frame), c.payload);
        Bytes out = {0xee};  // encode appends
        ASSERT_TRUE(SignalCodec::encode(c.frame, out).has_value());
        // The earlier byte must survive in front, and the length must count the payload alone, not
        // the byte that was already there.
        EXPECT_EQ(out, cat({{0xee}, framed(c.payload)}));
        const auto decoded = decode_signal_frame(c.payload);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_EQ(decoded->frame, c.frame);
    }
    // Eleven payload bytes plus four length bytes.
    EXPECT_EQ(framed(PING_PAYLOAD).size(), 15u);
}

TEST(SignalFrame, EveryFrameRoundTrips) {
    // Covers the ends of the ranges: an empty session with zero streams, and the largest 32-bit
    // stream count. A session of 300 bytes no longer fits a one-byte CBOR length and uses the
    // two-byte form. The four statuses are listed one by one, so a new status needs a row of its
    // own here.
    const std::vector<SignalFrame> frames = {
        signalling::Auth{{{}, 0}},
        signalling::Auth{{Bytes(300, 1), UINT32_MAX}},
        signalling::AuthResp{{signalling::AuthStatus::ok}},
        signalling::AuthResp{{signalling::AuthStatus::bad_session}},
        signalling::AuthResp{{signalling::AuthStatus::too_many_connections}},
        signalling::AuthResp{{signalling::AuthStatus::internal}},
        signalling::Ping{},
        signalling::Pong{},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(to_string(f));
        const auto decoded = decode_signal_frame(encode_signal_payload(f));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->frame, f);
    }
}

// A message without a usable text type, or with an unfamiliar one, decodes to Unknown and is no
// error, so a newer peer does not break the stream. Once the type is known, a bad body is an
// error. Broken CBOR is an error in either case.
TEST(SignalFrame, DecodingTable) {
    using W = cbor::Writer;
    struct Case {
        const char* name;
        Bytes payload;
        std::string expect;  // to_string of the result, or the error's message
    };
    // Rows build their payload by hand where the encoder could not produce it: wrong types,
    // repeated keys, values out of range. Bytes after the first complete CBOR item are not looked
    // at, even if they are malformed.
    const std::vector<Case> cases = {
        {"unknown type", payload([](W& w) { w.map(1), w.text("type"), w.text("hello"); }),
         "Unknown"},
        {"no type key", payload([](W& w) { w.map(1), w.text("kind"), w.text("auth"); }), "Unknown"},
        {"array", payload([](W& w) { w.array(1), w.text("ping"); }), "Unknown"},
        {"numeric type", payload([](W& w) { w.map(1), w.text("type"), w.unsigned_int(1); }),
         "Unknown"},
        {"text", payload([](W& w) { w.text("ping"); }), "Unknown"},
        {"auth without data", payload([](W& w) { w.map(1), w.text("type"), w.text("auth"); }),
         "cbor decode: missing field `data`"},
        {"data first", payload([](W& w) {
             // The body arrives before the type that says how to read it, and must decode as it
             // would in the usual order.
             w.map(2), w.text("data"), w.map(1), w.text("status"), w.text("ok");
             w.text("type"), w.text("auth_resp");
         }),
         "Known(AuthResp(AuthResponse { status: Ok }))"},
        {"busy status", payload([](W& w) {
             // Unlike an unknown frame type, an unknown status is an error, and its message lists
             // the accepted names. Adding a status changes this text.
             w.map(2), w.text("type"), w.text("auth_resp"), w.text("data"), w.map(1);
             w.text("status"), w.text("busy");
         }),
         "cbor decode: unknown variant `busy`, expected one of `ok`, `bad_session`, "
         "`too_many_connections`, `internal`"},
        {"non-text type passed over, then ping", payload([](W& w) {
             // A type that is not text still counts as seen. The second one is therefore a
             // duplicate, and the frame is not taken as a ping.
             w.map(2), w.text("type"), w.unsigned_int(7), w.text("type"), w.text("ping");
         }),
         "cbor decode: duplicate field `type`"},
        {"duplicate data", payload([](W& w) {
             // One null body is fine for a ping, as the next row shows; here the repetition itself
             // is refused.
             w.map(3), w.text("type"), w.text("ping"), w.text("data"), w.null();
             w.text("data"), w.null();
         }),
         "cbor decode: duplicate field `data`"},
        {"ping with null data and extra keys", payload([](W& w) {
             // Unknown keys are skipped together with their values, and a null body counts as no
             // body. The next row shows that an empty map does not.
             w.map(3), w.text("x"), w.array(0), w.text("type"), w.text("ping"), w.text("data");
             w.null();
         }),
         "Known(Ping)"},
        {"ping with a body",
         payload([](W& w) { w.map(2), w.text("type"), w.text("pong"), w.text("data"), w.map(0); }),
         "cbor decode: invalid type: map, expected unit"},
        {"session as text, extra body key", payload([](W& w) {
             // A session may come as text, whose bytes are then used: "tok" gives 3. The printed
             // form shows the size and not the content, which keeps session values out of logs.
             w.map(2), w.text("type"), w.text("auth"), w.text("data"), w.map(3);
             w.text("extra"), w.unsigned_int(1), w.text("session"), w.text("tok");
             w.text("agent_max_streams"), w.unsigned_int(8);
         }),
         "Known(Auth(AuthRequest { session: <redacted 3 bytes>, agent_max_streams: 8 }))"},
        {"session as numbers", payload([](W& w) {
             // An array of numbers is accepted as bytes as well; 0 and 255 are the ends of the
             // allowed range.
             w.map(2), w.text("type"), w.text("auth"), w.text("data"), w.map(2);
             w.text("session"), w.array(2), w.unsigned_int(0), w.unsigned_int(255);
             w.text("agent_max_streams"), w.unsigned_int(1);
         }),
         "Known(Auth(AuthRequest { session: <redacted 2 bytes>, agent_max_streams: 1 }))"},
        {"session number above 255", payload([](W& w) {
             // 256 is the first number that no longer fits a byte; it has to be refused and not
             // cut down to 0.
             w.map(2), w.text("type"), w.text("auth"), w.text("data"), w.map(2);
             w.text("session"), w.array(1), w.unsigned_int(256);
             w.text("agent_max_streams"), w.unsigned_int(1);
         }),
         "cbor decode: invalid value: integer `256`, expected u8"},
        {"streams above 32 bits", payload([](W& w) {
             w.map(2), w.text("type"), w.text("auth"), w.text("data"), w.map(2);
             // The empty session is valid by itself, which leaves the stream count as the one
             // fault in this row.
             w.text("session"), w.bytes({}), w.text("agent_max_streams");
             // One above UINT32_MAX; cut to 32 bits it would read as 0. The ull suffix is needed
             // because shifting a 32-bit int by 32 is undefined.
             w.unsigned_int(1ull << 32);
         }),
         "cbor decode: invalid value: integer `4294967296`, expected u32"},
        {"negative streams", payload([](W& w) {
             w.map(2), w.text("type"), w.text("auth"), w.text("data"), w.map(2);
             w.text("session"), w.bytes({}), w.text("agent_max_streams");
             // CBOR stores a negative integer as -1 - n, so the argument 0 stands for -1.
             w.head(cbor::Major::negative_int, 0);
         }),
         "cbor decode: invalid value: integer `-1`, expected u32"},
        {"missing session", payload([](W& w) {
             w.map(2), w.text("type"), w.text("auth"), w.text("data"), w.map(1);
             w.text("agent_max_streams"), w.unsigned_int(1);
         }),
         "cbor decode: missing field `session`"},
        {"body not a map", payload([](W& w) {
             w.map(2), w.text("type"), w.text("auth_resp"), w.text("data"), w.text("ok");
         }),
         "cbor decode: invalid type: text string, expected struct AuthResponse"},
        {"not cbor", {0x1c}, "cbor decode: reserved additional information 28"},
        {"truncated", {0xa1, 0x64, 0x74, 0x79}, "cbor decode: unexpected end of input"},
        {"empty", {}, "cbor decode: unexpected end of input"},
        {"trailing bytes ignored", cat({PING_PAYLOAD, {0xff, 0x1c}}), "Known(Ping)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_signal_frame(c.payload);
        // Success and failure are reduced to one string, so a row that should fail but decodes
        // shows the decoded frame in the mismatch.
        EXPECT_EQ(decoded ? to_string(*decoded) : decoded.error().message(), c.expect);
    }
}

TEST(SignalCodec, DeliversFramesAsTheyCompleteByteByByte) {
    // An Unknown frame sits between known ones to show that it is used up completely and the next
    // length is read from the right place.
    Bytes stream =
        cat({framed(PING_PAYLOAD), framed(AUTH_64_PAYLOAD),
             framed(payload([](cbor::Writer& w) { w.array(0); })), framed(AUTH_RESP_OK_PAYLOAD)});
    SignalCodec codec;
    std::vector<std::string> seen;
    for (const std::uint8_t b : stream) {
        // The span covers a loop variable that is gone after this turn, so frames can only come
        // out whole if the codec keeps its own copy of the bytes.
        codec.feed(std::span(&b, 1));
        // Decodes until the codec asks for more. One feed can in general complete several frames,
        // and stopping after the first would leave the others waiting.
        while (true) {
            auto next = codec.decode();
            ASSERT_TRUE(next.has_value()) << next.error().message();
            // An empty optional inside a successful result means that more bytes are needed;
            // errors come through the outer result.
            if (!next->has_value()) {
                break;
            }
            // The first star opens the result, the second the optional; both were checked just
            // above.
            seen.push_back(to_string(**next));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Known(Ping)",
                        "Known(Auth(AuthRequest { session: <redacted 32 bytes>, "
                        "agent_max_streams: 64 }))",
                        "Unknown", "Known(AuthResp(AuthResponse { status: Ok }))"}));
    // With nothing left over, the end of the stream gives neither a frame nor an error.
    auto end = codec.decode_eof();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(SignalCodec, SizeLimitAndEndOfStream) {
    struct Case {
        const char* name;
        Bytes input;
        bool at_eof;
        std::string expect;  // "wait", "end", a frame, or an error's debug form
    };
    // 65,536 bytes of payload: a byte string of 65,533 bytes behind its 3-byte head.
    const Bytes largest = cat({{0x59, 0xff, 0xfd}, Bytes(65'533, 0)});
    // The limit is checked on the length alone: 00 01 00 01 is 65,537 and fails before a payload
    // byte arrives. Incomplete input means "wait" while the stream is open and an error at its
    // end. A length of zero is a complete frame, but its empty payload holds no CBOR item, so it
    // fails in decoding and not in framing.
    const std::vector<Case> cases = {
        {"limit accepted", cat({{0x00, 0x01, 0x00, 0x00}, largest}), false, "Unknown"},
        {"limit accepted, waiting", {0x00, 0x01, 0x00, 0x00, 0x59}, false, "wait"},
        {"above limit fails before the payload",
         {0x00, 0x01, 0x00, 0x01},
         false,
         "Framing(frame size too big)"},
        {"huge length", {0xff, 0xff, 0xff, 0xff}, false, "Framing(frame size too big)"},
        {"partial length", {0x00, 0x00}, false, "wait"},
        {"empty at eof", {}, true, "end"},
        {"partial length at eof", {0x00, 0x00}, true, "Framing(bytes remaining on stream)"},
        {"partial payload at eof",
         {0x00, 0x00, 0x00, 0x0b, 0xa1},
         true,
         "Framing(bytes remaining on stream)"},
        {"length only at eof",
         {0x00, 0x00, 0x00, 0x0b},
         true,
         "Framing(bytes remaining on stream)"},
        {"complete frame at eof", framed(PING_PAYLOAD), true, "Known(Ping)"},
        {"empty payload", {0x00, 0x00, 0x00, 0x00}, false, "Decode(unexpected end of input)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignalCodec codec;
        codec.feed(c.input);
        const auto next = c.at_eof ? codec.decode_eof() : codec.decode();
        std::string got;
        if (!next) {
            got = next.error().debug();
        } else if (!next->has_value()) {
            // Both calls report "no frame" in the same way; the row's mode decides whether that
            // means a finished stream or one that needs more input.
            got = c.at_eof ? "end" : "wait";
        } else {
            got = to_string(**next);
        }
        EXPECT_EQ(got, c.expect);
    }
}

TEST(SignalCodec, EncodeRefusesPayloadsAboveTheLimit) {
    // Everything but the session bytes, with the 3-byte head of sessions of these sizes.
    const std::size_t fixed =
        encode_signal_payload(signalling::Auth{{Bytes(60'000), 1}}).size() - 60'000;
    Bytes out;
    ASSERT_TRUE(
        SignalCodec::encode(signalling::Auth{{Bytes(MAX_SIGNAL_FRAME_BYTES - fixed), 1}}, out));
    // The four length bytes come on top of the limit, which applies to the payload.
    EXPECT_EQ(out.size(), SIGNAL_LENGTH_BYTES + MAX_SIGNAL_FRAME_BYTES);
    // Emptied so that the last check can show that a refused frame leaves no bytes behind, not
    // even its length.
    out.clear();
    const auto too_big =
        SignalCodec::encode(signalling::Auth{{Bytes(MAX_SIGNAL_FRAME_BYTES - fixed + 1), 1}}, out);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().message(), "framing: frame size too big");
    EXPECT_TRUE(out.empty());
}

TEST(SignalError, DisplayAndDebugForms) {
    // The message names the stage that failed, with "cbor" added for encode and decode, while the
    // debug form wraps the text in the variant's name. The tables above rely on both.
    EXPECT_EQ(SignalError::framing("x").message(), "framing: x");
    EXPECT_EQ(SignalError::encode("x").message(), "cbor encode: x");
    EXPECT_EQ(SignalError::decode("x").message(), "cbor decode: x");
    EXPECT_EQ(SignalError::encode("x").debug(), "Encode(x)");
}

// The name length takes two bytes, highest first, so 256 is written 01 00 and the header has 258
// bytes. The limit of 256 lies far below what two bytes could hold, which makes 257 an error and
// not an overflow.
TEST(StreamTargetHeader, EncodeAndLimit) {
    EXPECT_EQ(encode_stream_target_header("web"), (Bytes{0x00, 0x03, 'w', 'e', 'b'}));
    EXPECT_EQ(encode_stream_target_header(""), (Bytes{0x00, 0x00}));
    const auto longest = encode_stream_target_header(std::string(256, 'a'));
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->size(), 258u);
    EXPECT_EQ((*longest)[0], 0x01);
    EXPECT_EQ((*longest)[1], 0x00);
    const auto too_long = encode_stream_target_header(std::string(257, 'a'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), "service name too long (257 bytes)");
}

// Tries chunk sizes from one byte to the whole stream, so the header is split at different places,
// including inside the length. The reader must stop at the end of the header and leave the bytes
// behind it to the caller.
TEST(StreamTargetHeader, ReadsIncrementallyAndLeavesTheData) {
    const Bytes stream = cat({*encode_stream_target_header("svc-1"), text_bytes("GET /")});
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        StreamTargetHeaderReader reader;
        std::size_t used = 0;
        // Steps by the chunk size and not by the count returned. That works because a chunk is
        // used up completely until the header ends, and the loop stops there. With chunks of 5 the
        // reader takes 5 bytes, then 2 of the next 5.
        for (std::size_t at = 0; at < stream.size() && !reader.done(); at += chunk) {
            const auto n =
                reader.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
            ASSERT_TRUE(n.has_value());
            used += *n;
        }
        ASSERT_TRUE(reader.done());
        EXPECT_EQ(reader.service(), "svc-1");
        // Two length bytes and the five of "svc-1"; a larger number would mean that request data
        // was swallowed.
        EXPECT_EQ(used, 7u);
    }
    StreamTargetHeaderReader empty;
    // With an empty name the header is done after its length, so the third byte is not consumed.
    EXPECT_EQ(empty.feed(Bytes{0x00, 0x00, 'x'}), 2u);
    EXPECT_TRUE(empty.done());
    EXPECT_EQ(empty.service(), "");

    StreamTargetHeaderReader bad;
    // 01 01 announces 257 bytes. The refusal comes from the length alone, before a byte of the
    // name has arrived.
    const auto too_long = bad.feed(Bytes{0x01, 0x01});
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), "service name too long (257 bytes)");
}

}  // namespace
}  // namespace norvik::protocol
