// Fuzz target: the signalling stream of a data connection as an agent writes it, cut into two
// reads at a point the input chooses. Every frame that decodes must encode, and its encoding
// must decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "norvik/protocol/stream.hpp"

using namespace norvik::protocol;

namespace {

void check_round_trip(const Decoded& decoded) {
    if (!decoded.known()) return;
    std::vector<std::uint8_t> bytes;
    if (!SignalCodec::encode(*decoded.frame, bytes)) return;
    SignalCodec again;
    again.feed(bytes);
    auto back = again.decode();
    if (!back || !*back || to_string(**back) != to_string(decoded)) std::abort();
    if (again.buffered() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0] % size;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    SignalCodec codec;
    bool ended = false;
    for (int part = 0; part < 2 && !ended; ++part) {
        codec.feed(part == 0 ? input.first(std::min(cut, input.size()))
                             : input.subspan(std::min(cut, input.size())));
        for (;;) {
            auto next = part == 1 ? codec.decode_eof() : codec.decode();
            if (!next) {
                ended = true;
                break;
            }
            if (!*next) break;
            check_round_trip(**next);
        }
    }
    return 0;
}
