// The dashboard's web files, embedded into the program when it is built (see
// server/tools/embed_assets.cpp), and the replies that serve them. The dashboard router calls
// serve_web_request for "/" and for every path that no API route takes; nothing is read from
// disk at run time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvik::server {

struct Asset {
    std::string_view path;  // relative to the front end's output folder, "/"-separated
    std::string_view data;  // the file's bytes, in the program image
    std::array<std::uint8_t, 32> sha256;
    std::optional<std::int64_t> modified_unix;  // seconds since 1970 of the source file
    std::optional<std::int64_t> created_unix;
};

// Sorted by path in bytewise order.
using AssetTable = std::span<const Asset>;

// The table built from the front end's output folder; empty when it was not built.
AssetTable embedded_assets();

// The record whose path equals `path` once backslashes are turned into "/"; nothing else is
// normalised.
const Asset* find_asset(AssetTable table, std::string_view path);

// The media type for a path, by the text after its last "." (case-sensitive).
std::string_view content_type_for(std::string_view path);

// What to send back. Header names and values are static texts; the body is either a view of
// the embedded bytes or a text made for this reply. HEAD replies send the same status and
// headers without the body.
struct AssetResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::variant<std::string_view, std::string> body;

    std::string_view body_view() const {
        return std::visit([](const auto& b) { return std::string_view(b); }, body);
    }
    std::optional<std::string_view> header(std::string_view name) const;
};

// The text "/" answers with when the program was built without the front end.
extern const std::string_view frontend_missing_text;

// GET "/": the page as HTML, or 404 with the build hint.
AssetResponse serve_index(AssetTable table);
// GET "/{*path}" with the capture (no leading "/", percent-decoded, no query string).
AssetResponse serve_asset(AssetTable table, std::string_view capture);

// A whole request target ("/assets/app.js?v=2"): drops the query, percent-decodes the path,
// refuses a path that is not UTF-8 with 400, then answers like serve_index or serve_asset.
AssetResponse serve_web_request(std::string_view target, AssetTable table = embedded_assets());

}  // namespace norvik::server
