// A test peer for the signalling codec, driven by the end-to-end tests in another language.
//   norvik-signal-tool decode   framed bytes on stdin -> one line per frame on stdout
//   norvik-signal-tool encode   one frame per line on stdin -> framed bytes on stdout
// Frame lines: "auth <session hex> <agent_max_streams>", "auth_resp <status>", "ping", "pong";
// decode also prints "unknown", "error <message>" and, at the end, "end".
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "norvik/protocol/stream.hpp"

namespace {

using namespace norvik::protocol;

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const auto b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string line_of(const Decoded& decoded) {
    if (!decoded.frame) {
        return "unknown";
    }
    struct Visitor {
        std::string operator()(const signalling::Auth& a) const {
            return fmt::format("auth {} {}", hex(a.data.session), a.data.agent_max_streams);
        }
        std::string operator()(const signalling::AuthResp& a) const {
            return fmt::format("auth_resp {}", signalling::wire_name(a.data.status));
        }
        std::string operator()(const signalling::Ping&) const { return "ping"; }
        std::string operator()(const signalling::Pong&) const { return "pong"; }
    };
    return std::visit(Visitor{}, *decoded.frame);
}

int decode_stdin() {
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(std::cin),
                                          std::istreambuf_iterator<char>()};
    SignalCodec codec;
    codec.feed(input);
    while (true) {
        auto next = codec.decode_eof();
        if (!next) {
            std::cout << "error " << next.error().message() << "\n";
            if (next.error().kind() == SignalError::Kind::framing) {
                return 0;
            }
            continue;
        }
        if (!next->has_value()) {
            std::cout << "end\n";
            return 0;
        }
        std::cout << line_of(**next) << "\n";
    }
}

std::optional<SignalFrame> frame_of(const std::string& line) {
    std::istringstream in(line);
    std::string kind, a;
    in >> kind;
    if (kind == "ping") {
        return signalling::Ping{};
    }
    if (kind == "pong") {
        return signalling::Pong{};
    }
    if (kind == "auth") {
        std::uint32_t streams = 0;
        in >> a >> streams;
        return signalling::Auth{{unhex(a == "-" ? "" : a), streams}};
    }
    if (kind == "auth_resp") {
        in >> a;
        for (const auto s :
             {signalling::AuthStatus::ok, signalling::AuthStatus::bad_session,
              signalling::AuthStatus::too_many_connections, signalling::AuthStatus::internal}) {
            if (signalling::wire_name(s) == a) {
                return signalling::AuthResp{{s}};
            }
        }
    }
    return std::nullopt;
}

int encode_stdin() {
    std::vector<std::uint8_t> out;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) {
            continue;
        }
        const auto frame = frame_of(line);
        if (!frame) {
            std::cerr << "bad frame line: " << line << "\n";
            return 2;
        }
        if (auto ok = SignalCodec::encode(*frame, out); !ok) {
            std::cerr << ok.error().message() << "\n";
            return 1;
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "decode") {
        return decode_stdin();
    }
    if (mode == "encode") {
        return encode_stdin();
    }
    std::cerr << "usage: norvik-signal-tool decode|encode\n";
    return 2;
}
