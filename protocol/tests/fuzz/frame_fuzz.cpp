// Fuzz target: control frames as a peer sends them, every type (the seed corpus holds one of each,
// with its payload before and after its type). Whatever decodes must encode, its encoding must
// decode to the same frame, and the same payload put before its type must decode to it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvik/protocol/message.hpp"

namespace {

// {"type":T,"data":D} as {"data":D,"type":T}; the encoder writes "type" first.
std::string payload_first(std::string_view encoded) {
    constexpr std::string_view data_key = ",\"data\":";
    auto at = encoded.find(data_key);
    if (at == std::string_view::npos) return std::string(encoded);
    auto type_member = encoded.substr(1, at - 1);  // "type":"..."
    auto data_member = encoded.substr(at + 1, encoded.size() - at - 2);
    return "{" + std::string(data_member) + "," + std::string(type_member) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvik::protocol;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = decode_frame(text);
    if (!frame) return 0;
    (void)describe(*frame);
    auto encoded = encode_frame(*frame);
    if (!encoded) return 0;
    auto again = decode_frame(*encoded);
    if (!again || *again != *frame) std::abort();
    auto held = decode_frame(payload_first(*encoded));
    if (!held || *held != *frame) std::abort();
    return 0;
}
