#include "norvik/server/core/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace norvik::server {
namespace {

// Appends `text` without its trailing line feeds, indenting every non-empty line after the
// first by `indent` spaces: an empty line stays empty, so the report has no trailing blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    while (text.ends_with('\n'))
        text.remove_suffix(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != '\n') out.append(indent, ' ');
    }
}

}  // namespace

std::string Error::report() const {
    // The message stands as written, so that it reads the same here as wherever else it is
    // printed; only the causes are indented under their heading.
    std::string out = "Error: ";
    append_indented(out, message(), 0);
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
