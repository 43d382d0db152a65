#include "norvik/server/admin/assets.hpp"

#include "norvik/protocol/hex.hpp"

#include <algorithm>
#include <string>

#include "norvik/server/core/utf8.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view text_plain = "text/plain; charset=utf-8";
constexpr std::string_view text_html = "text/html; charset=utf-8";
constexpr std::string_view octet_stream = "application/octet-stream";

// Names under assets/ carry a content hash, so they may be cached for good.
constexpr std::string_view immutable_prefix = "assets/";
constexpr std::string_view cache_immutable = "public, max-age=31536000, immutable";
constexpr std::string_view cache_revalidate = "no-cache";
constexpr std::string_view cache_never = "no-store";

struct MediaType {
    std::string_view extension;
    std::string_view type;
};
constexpr MediaType media_types[] = {
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"json", "application/json"},
    {"woff2", "font/woff2"},
};

AssetResponse text_reply(unsigned status, std::string_view body) {
    return {status, {{"Content-Type", text_plain}}, body};
}


// "%41" becomes "A"; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = protocol::hex_digit_value(text[i + 1]), low = protocol::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

const std::string_view frontend_missing_text =
    "frontend not built \xE2\x80\x94 run `npm build` in server-ui/";

std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

const Asset* find_asset(AssetTable table, std::string_view path) {
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const Asset& a, const std::string& k) { return a.path < k; });
    return it != table.end() && it->path == key ? &*it : nullptr;
}

std::string_view content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    for (const auto& media : media_types) {
        if (media.extension == extension)
            return media.type;
    }
    return octet_stream;
}

AssetResponse serve_index(AssetTable table) {
    const Asset* page = find_asset(table, "index.html");
    if (!page)
        return text_reply(404, frontend_missing_text);
    return {200,
            {{"Content-Type", text_html}, {"Cache-Control", cache_never}},
            utf8::lossy(page->data)};
}

AssetResponse serve_asset(AssetTable table, std::string_view capture) {
    const Asset* asset = find_asset(table, capture);
    if (!asset)
        return text_reply(404, "not found");
    auto cache = capture.starts_with(immutable_prefix) ? cache_immutable : cache_revalidate;
    return {
        200, {{"Content-Type", content_type_for(capture)}, {"Cache-Control", cache}}, asset->data};
}

AssetResponse serve_web_request(std::string_view target, AssetTable table) {
    auto path = target.substr(0, target.find('?'));
    if (path.empty() || path == "/")
        return serve_index(table);
    auto capture = percent_decode(path.starts_with('/') ? path.substr(1) : path);
    if (!utf8::valid(capture))
        return text_reply(400, "request path is not valid UTF-8");
    return serve_asset(table, capture);
}

}  // namespace norvik::server
