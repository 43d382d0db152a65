/*
 * Checks the table of embedded front-end files, the lookup in it, the media types and the HTTP
 * replies built from it. The first test compares the table entry by entry with the files in the
 * test data folder. The later ones can then trust find_asset and serve_web_request on that table
 * and compare reply bodies with bytes read fresh from disk. Most tests walk a list of cases
 * holding a request and the expected status, headers and body. The last one uses an empty table
 * and one lacking index.html to reach the text shown when there is no front end.
 */
#include "norvik/server/admin/assets.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvik::server {

// Built from tests/data/web by the same tool that embeds the front end.
AssetTable test_web_assets();

namespace {

// The table must have been built from this same folder; if the two drift apart, the first test
// shows a different size, data, digest or time.
const std::filesystem::path web_dir = std::filesystem::path(NORVIK_TEST_DATA) / "web";

// Binary mode and raw buffer iterators keep every byte, including whitespace and bytes that are
// not UTF-8. A file that cannot be opened gives an empty string rather than an error, so a wrong
// path shows up as a mismatch.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebAssets, TableHoldsEveryFileSortedWithDigestAndTime) {
    auto table = test_web_assets();
    std::vector<std::string> on_disk;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(web_dir)) {
        if (entry.is_regular_file()) {
            on_disk.push_back(std::filesystem::relative(entry.path(), web_dir).generic_string());
        }
    }
    // The directory iterator has no fixed order, so the names are sorted by byte to line up with
    // the table. In that order "assets-manifest.json" comes before "assets/...", because '-'
    // (0x2D) is below '/' (0x2F).
    std::sort(on_disk.begin(), on_disk.end());
    // This has to stop the test, since the loop uses the table's index on on_disk too.
    ASSERT_EQ(table.size(), on_disk.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& asset = table[i];
        EXPECT_EQ(asset.path, on_disk[i]);
        EXPECT_EQ(asset.data, read_file(web_dir / on_disk[i])) << asset.path;

        // A SHA-256 digest is 32 bytes, so EVP_Digest fills the array exactly.
        std::array<std::uint8_t, 32> digest{};
        unsigned size = 0;
        EVP_Digest(asset.data.data(), asset.data.size(), digest.data(), &size, EVP_sha256(),
                   nullptr);
        EXPECT_EQ(asset.sha256, digest) << asset.path;

        struct stat info {};
        // st_mtime is in whole seconds. A file touched after the table was generated can fail here
        // even though its bytes are the same.
        ASSERT_EQ(::stat((web_dir / on_disk[i]).c_str(), &info), 0);
        EXPECT_EQ(asset.modified_unix, info.st_mtime) << asset.path;
        // Compares addresses: the lookup has to return the table's own element, not a copy.
        EXPECT_EQ(find_asset(table, asset.path), &asset) << asset.path;
    }
}

// Apart from turning backslashes into slashes, the lookup is an exact, case-sensitive match. It
// strips no leading slash and resolves no dot segments, so "assets/../icon.svg" finds nothing
// although icon.svg exists.
TEST(WebAssets, FindAssetTurnsBackslashesOnly) {
    auto table = test_web_assets();
    struct Case {
        std::string_view path;
        std::string_view found;  // empty: nothing
    };
    const Case cases[] = {
        {"assets/index-BDPrSHWn.js", "assets/index-BDPrSHWn.js"},
        {"assets\\index-BDPrSHWn.js", "assets/index-BDPrSHWn.js"},
        {"/assets/index-BDPrSHWn.js", ""},
        {"./icon.svg", ""},
        {"assets/../icon.svg", ""},
        {"ICON.SVG", ""},
        {"assets", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const Asset* asset = find_asset(table, c.path);
        // A null result becomes an empty view, so one comparison covers both the found and the not
        // found cases.
        EXPECT_EQ(asset ? asset->path : std::string_view(), c.found) << c.path;
    }
}

// The extension is what follows the last dot and is matched case-sensitively: "a.js.map" is judged
// by "map" and "a.JS" by "JS", and both fall to the octet-stream default. So does "index.html";
// the page served for "/" gets its HTML type elsewhere.
TEST(WebAssets, MediaTypes) {
    struct Case {
        std::string_view path, type;
    };
    const Case cases[] = {
        {"a.js", "application/javascript"},
        {"a.mjs", "application/javascript"},
        {"a.css", "text/css"},
        {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"a.ico", "image/x-icon"},
        {"a.json", "application/json"},
        {"a.woff2", "font/woff2"},
        {"index.html", "application/octet-stream"},
        {"a.JS", "application/octet-stream"},
        {"js", "application/javascript"},  // no dot: the whole path is the extension
        {"LICENSE", "application/octet-stream"},
        {"a.js.map", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// The query is cut off, percent escapes are decoded and one leading slash is dropped before the
// lookup: "/icon.svg?v=6" becomes "icon.svg". "//index.html" still has a slash left and is not
// found. Bytes that are not UTF-8 after decoding give 400 instead of 404.
TEST(WebAssets, RepliesByRequestTarget) {
    auto table = test_web_assets();
    // Expected for paths under "assets/" once escapes are decoded but before backslashes are
    // turned, so %2F earns it and %5C does not. The age is 365 days in seconds.
    const std::string_view immutable = "public, max-age=31536000, immutable";
    struct Case {
        std::string_view target;
        unsigned status;
        std::string_view content_type;
        std::string_view cache;  // empty: no Cache-Control header
        std::string_view file;   // expected body: this file's bytes, or else `body`
        std::string_view body;
    };
    const Case cases[] = {
        {"/index.html", 200, "application/octet-stream", "no-cache", "index.html", ""},
        {"/icon.svg?v=6", 200, "image/svg+xml", "no-cache", "icon.svg", ""},
        {"/assets/index-BDPrSHWn.js", 200, "application/javascript", immutable,
         "assets/index-BDPrSHWn.js", ""},
        {"/assets/index-Cq3xT9aZ.css", 200, "text/css", immutable, "assets/index-Cq3xT9aZ.css", ""},
        {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", 200, "font/woff2", immutable,
         "assets/inter-latin-wght-normal-Dx4kXJAl.woff2", ""},
        {"/assets%2Findex-BDPrSHWn.js", 200, "application/javascript", immutable,
         "assets/index-BDPrSHWn.js", ""},
        // The cache rule looks at the path as received.
        {"/assets%5Cindex-BDPrSHWn.js", 200, "application/javascript", "no-cache",
         "assets/index-BDPrSHWn.js", ""},
        {"/assets-manifest.json", 200, "application/json", "no-cache", "assets-manifest.json", ""},
        {"/LICENSE", 200, "application/octet-stream", "no-cache", "LICENSE", ""},
        {"/assets/", 404, "text/plain; charset=utf-8", "", "", "not found"},
        {"/ASSETS/index-BDPrSHWn.js", 404, "text/plain; charset=utf-8", "", "", "not found"},
        {"/clients", 404, "text/plain; charset=utf-8", "", "", "not found"},
        {"/../server.toml", 404, "text/plain; charset=utf-8", "", "", "not found"},
        {"/%2e%2e/etc/passwd", 404, "text/plain; charset=utf-8", "", "", "not found"},
        {"//index.html", 404, "text/plain; charset=utf-8", "", "", "not found"},
        {"/%ff.js", 400, "text/plain; charset=utf-8", "", "", "request path is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto reply = serve_web_request(c.target, table);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.content_type) << c.target;
        if (c.cache.empty()) {
            EXPECT_EQ(reply.header("Cache-Control"), std::nullopt) << c.target;
        } else {
            EXPECT_EQ(reply.header("Cache-Control"), c.cache) << c.target;
            // File replies carry exactly the two headers checked above; adding a header to them
            // means changing this count.
            EXPECT_EQ(reply.headers.size(), 2u) << c.target;
        }
        if (!c.file.empty()) {
            EXPECT_EQ(reply.body_view(), read_file(web_dir / c.file)) << c.target;
            // Served from the program image, not copied.
            EXPECT_EQ(reply.body_view().data(), find_asset(table, c.file)->data.data());
        } else {
            EXPECT_EQ(reply.body_view(), c.body) << c.target;
        }
    }
}

TEST(WebAssets, IndexPageIsHtmlWithInvalidBytesReplaced) {
    // A query or an empty target gets the same page as "/". "/index.html" instead takes the plain
    // file route tested above, with other headers and the bytes unchanged.
    for (std::string_view target : {"/", "/?lang=en", ""}) {
        auto reply = serve_web_request(target, test_web_assets());
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
        auto page = read_file(web_dir / "index.html");
        auto bad = page.find('\xff');
        // The test page must hold a 0xFF byte, and replace() would throw on npos. Only the first
        // one is replaced here, so the page may hold just one invalid byte.
        ASSERT_NE(bad, std::string::npos);
        // These three bytes are U+FFFD in UTF-8, so the reply is two bytes longer than the file.
        page.replace(bad, 1, "\xEF\xBF\xBD");
        EXPECT_EQ(reply.body_view(), page);
    }
}

TEST(WebAssets, WithoutFrontEndOnlyTheIndexExplains) {
    const AssetTable empty;
    auto index = serve_web_request("/", empty);
    EXPECT_EQ(index.status, 404u);
    EXPECT_EQ(index.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(index.header("Cache-Control"), std::nullopt);
    EXPECT_EQ(index.body_view(), frontend_missing_text);
    // Compared with the literal as well, so that a change to the constant's wording is noticed. E2
    // 80 94 is an em dash in UTF-8.
    EXPECT_EQ(index.body_view(), "frontend not built \xE2\x80\x94 run `npm build` in server-ui/");

    auto other = serve_web_request("/icon.svg", empty);
    EXPECT_EQ(other.status, 404u);
    EXPECT_EQ(other.body_view(), "not found");

    // A folder without index.html is the same case for "/".
    auto table = test_web_assets();
    // copy_if keeps the order, so the reduced list is still sorted like a full table.
    std::vector<Asset> without_index;
    std::copy_if(table.begin(), table.end(), std::back_inserter(without_index),
                 [](const Asset& a) { return a.path != "index.html"; });
    EXPECT_EQ(serve_web_request("/", without_index).body_view(), frontend_missing_text);
}

}  // namespace
}  // namespace norvik::server
