#include "norvik/server/core/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace norvik::server {
namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = "Error: ";
    append_indented(out, message(), 7);
    auto list = causes();
    if (!list.empty()) {
        out += "\n\nCaused by:";
        for (std::size_t i = 0; i < list.size(); ++i) {
            out += '\n';
            if (list.size() == 1) {
                out += "    ";
                append_indented(out, list[i], 4);
            } else {
                out += fmt::format("{:>5}: ", i);
                append_indented(out, list[i], 7);
            }
        }
    }
    out += '\n';
    return out;
}

std::string Error::to_string() const {
    std::string out = chain_.front();
    for (const auto& cause : causes()) {
        out += ": ";
        out += cause;
    }
    return out;
}

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

Error os_error(int error, std::string message) {
    return Error(os_error_text(error)).context(std::move(message));
}

}  // namespace norvik::server
