// Error values of the server: a message with a chain of causes, outermost first. Every layer that
// can fail returns Result<T>; the process entry prints the chain with report().
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norvik::server {

class Error {
  public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Puts `message` on top; the current top becomes the first cause.
    Error context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

    const std::string& message() const { return chain_.front(); }
    std::span<const std::string> causes() const { return std::span(chain_).subspan(1); }

    // The report the process entry writes to standard error: "Error: ", the message, and the
    // causes under "Caused by:" (indexed when there are two or more). Ends with a line feed.
    std::string report() const;

    // The message and its causes joined by ": ", for one-line logs.
    std::string to_string() const;

  private:
    std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

// The operating system's text for an errno value: "<text> (os error N)".
std::string os_error_text(int error);
// An error caused by an errno value, with `message` as its context.
Error os_error(int error, std::string message);

// Adds context to the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::move(message)));
    return result;
}

}  // namespace norvik::server
