// Fuzz target: the stream target header at the start of a stream, read in pieces whose sizes
// the input chooses. What the reader takes is exactly the header that encodes its service name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "norvik/protocol/stream.hpp"

using namespace norvik::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 8 + 1;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    StreamTargetHeaderReader reader;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < input.size() && !reader.done(); at += piece) {
        auto chunk = input.subspan(at, std::min(piece, input.size() - at));
        auto n = reader.feed(chunk);
        if (!n) {
            // Only a declared length above the bound is refused.
            if (taken + chunk.size() < STREAM_TARGET_LENGTH_BYTES) std::abort();
            const std::size_t declared = std::size_t{input[0]} << 8 | input[1];
            if (declared <= MAX_SERVICE_NAME_BYTES) std::abort();
            return 0;
        }
        if (*n > chunk.size()) std::abort();
        taken += *n;
        if (*n < chunk.size() && !reader.done()) std::abort();
    }
    if (!reader.done()) return 0;
    auto header = encode_stream_target_header(reader.service());
    if (!header || header->size() != taken) std::abort();
    for (std::size_t i = 0; i < taken; ++i)
        if ((*header)[i] != input[i]) std::abort();
    return 0;
}
