// Fuzz target: parse a TOML document, edit one key, write it back. The input is one byte that
// picks the edit (bit 0: unset, else set; bits 1-2: string, boolean or list of strings), the key
// up to a line feed, the value up to the next, then the document. Every document that the reader
// accepts must come back byte for byte, and every edit must give text that the reader accepts
// with exactly that one change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "norvik/tomledit/document.hpp"

namespace {

using norvik::tomledit::Document;
using norvik::tomledit::Value;

bool ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string_view take_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return {};
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
}

// Empty tables left out, in tables and nested tables (not inside arrays).
void prune(toml::table& table) {
    for (auto it = table.begin(); it != table.end();) {
        if (auto* sub = it->second.as_table()) {
            prune(*sub);
            if (sub->empty()) {
                it = table.erase(it);
                continue;
            }
        }
        ++it;
    }
}

toml::table parse_or_abort(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view key_text = take_line(rest);
    const std::string_view value_text = take_line(rest);
    if (key_text.empty() || !ascii(key_text) || !ascii(value_text)) return 0;

    toml::table before;
    try {
        before = toml::parse(rest);
    } catch (const toml::parse_error&) {
        return 0;
    }
    auto document = Document::parse(std::string(rest));
    if (!document || document->text() != rest) std::abort();

    const auto key = norvik::tomledit::split_key(key_text);
    const bool unset = choice & 1;
    Value value;
    if (unset) {
        auto removed = document->unset(key);
        if (!removed || !*removed) return 0;
    } else {
        switch ((choice >> 1) % 3) {
            case 0:
                value = std::string(value_text);
                break;
            case 1:
                value = value_text.size() % 2 == 0;
                break;
            default:
                value = norvik::tomledit::split_key(value_text);
                break;
        }
        if (!document->set(key, value)) return 0;
    }

    // The same edit made on the reader's tree gives the reader's tree of the edited text.
    toml::table after = parse_or_abort(document->text());
    toml::table* table = &before;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
        toml::node* next = table->get(key[i]);
        if (!next) next = &table->insert_or_assign(key[i], toml::table{}).first->second;
        table = next->as_table();
        if (!table) std::abort();
    }
    if (unset) {
        table->erase(key.back());
    } else {
        toml::table holder = parse_or_abort("v = " + norvik::tomledit::render_value(value));
        table->insert_or_assign(key.back(), *holder.get("v"));
    }
    prune(before);
    prune(after);
    if (before != after) std::abort();
    if (!Document::parse(document->text())) std::abort();
    return 0;
}
