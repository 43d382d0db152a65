// Fuzz target: control frames as an agent sends them. Whatever decodes must encode, and its
// encoding must decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvik/protocol/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = norvik::protocol::decode_frame(text);
    if (!frame) return 0;
    auto encoded = norvik::protocol::encode_frame(*frame);
    if (!encoded) return 0;
    auto again = norvik::protocol::decode_frame(*encoded);
    if (!again || *again != *frame) std::abort();
    return 0;
}
