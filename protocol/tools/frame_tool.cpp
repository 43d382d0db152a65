// A test peer for the control frame codec, driven by the end-to-end tests in another language:
// each line of standard input is one frame text; each output line is "ok " and our own encoding
// of the decoded frame, or "error " and the decoding error.
#include <iostream>
#include <string>

#include "norvik/protocol/message.hpp"

int main() {
    using namespace norvik::protocol;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto frame = decode_frame(line);
        if (!frame) {
            std::cout << "error " << frame.error().to_string() << '\n';
            continue;
        }
        auto text = encode_frame(*frame);
        if (!text) {
            std::cout << "error " << text.error().to_string() << '\n';
            continue;
        }
        std::cout << "ok " << *text << '\n';
    }
    return 0;
}
