/*
 * Edits TOML text in place by byte offsets, without building a tree to write back. Document::parse
 * lets toml++ judge the text, then Scanner walks it and records headers and entries as offsets
 * into text_. kind and find_entry answer from those two lists; set and unset use them to pick a
 * span and splice text_. A splice makes the stored offsets stale, so reindex has to run before the
 * next lookup, and set and unset put the former text back when it fails.
 */
#include "norvik/tomledit/document.hpp"

#include <algorithm>
#include <utility>

#include <toml++/toml.h>

#include "norvik/text/escape.hpp"
#include "norvik/text/utf8.hpp"

namespace norvik::tomledit {

namespace {

// These three bytes stay in text_ but belong to no line: the scanner starts after them, so text
// inserted or removed at the top leaves them in front.
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// Compares ASCII ranges, so the bytes of a non-ASCII letter fail and render_key puts such a name
// in quotes.
bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// -1 marks a character that is no hexadecimal digit, which makes escape() give up; 'f' gives 'f' -
// 'a' + 10 = 15.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Finds the layout of text that the TOML reader has already accepted: where each header and
// each entry starts and ends, and where each value is. It checks only what it needs to find its
// way; a false return means the text has a form that it does not know.
class Scanner {
  public:
    // Keeps a view, so the text must outlive the scanner. The results hold offsets and decoded
    // keys, and stay usable afterwards.
    explicit Scanner(std::string_view text) : s_(text) {}

    // Appends to both lists without clearing them, in the order of the text; insert_entry and
    // remove rely on that order to find the last entry of a table. After a false return the lists
    // may hold part of the layout.
    bool run(std::vector<Document::Entry>& entries, std::vector<Document::Header>& headers) {
        if (s_.starts_with(utf8_bom)) pos_ = utf8_bom.size();
        while (!at_end()) {
            // Taken before the blanks are skipped, so that removing the line takes its indentation
            // too, and indentation() can read it from here.
            const std::size_t line_begin = pos_;
            skip_blanks();
            if (at_end()) break;
            if (newline()) continue;
            if (peek() == '#') {
                skip_comment();
                if (!end_of_line()) return false;
                continue;
            }
            if (peek() == '[') {
                Document::Header header{
                    .key = {}, .array = peek(1) == '[', .line_begin = line_begin, .line_end = 0};
                pos_ += header.array ? 2 : 1;
                if (!key(header.key) || !expect(']') || (header.array && !expect(']')))
                    return false;
                skip_blanks();
                skip_comment();
                if (!end_of_line()) return false;
                header.line_end = pos_;
                headers.push_back(std::move(header));
                continue;
            }
            // The header read last owns the entry. An index is stored rather than a pointer, since
            // the vector may move its elements as it grows.
            Document::Entry entry{.key = {},
                                  .header = headers.empty() ? Document::npos : headers.size() - 1,
                                  .line_begin = line_begin,
                                  .value_begin = 0,
                                  .value_end = 0,
                                  .line_end = 0,
                                  .kind = NodeKind::value};
            if (!key(entry.key) || !expect('=')) return false;
            skip_blanks();
            entry.value_begin = pos_;
            if (!value(entry.kind)) return false;
            // Ends the value before the blanks and the comment, which is how set() leaves them
            // alone. For "a = 1   # note\n" value_begin is 4, value_end 5 and line_end 15.
            entry.value_end = pos_;
            skip_blanks();
            skip_comment();
            if (!end_of_line()) return false;
            entry.line_end = pos_;
            entries.push_back(std::move(entry));
        }
        return true;
    }

  private:
    bool at_end() const { return pos_ >= s_.size(); }
    // Gives '\0' past the end, so that callers can look ahead without checking the length and
    // loops such as skip_blanks stop there.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }
    bool looking_at(std::string_view word) const { return s_.substr(pos_).starts_with(word); }

    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t')
            ++pos_;
    }
    bool newline() {
        if (peek() == '\n') {
            ++pos_;
            return true;
        }
        if (peek() == '\r' && peek(1) == '\n') {
            pos_ += 2;
            return true;
        }
        return false;
    }
    bool end_of_line() { return newline() || at_end(); }
    // Stops in front of the line end, "\r\n" included, and leaves it for newline() or
    // end_of_line() to consume. Does nothing when no comment starts here.
    void skip_comment() {
        if (peek() != '#') return;
        while (!at_end() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n'))
            ++pos_;
    }
    // Blanks, comments and line ends, as between the elements of an array.
    void skip_trivia() {
        while (true) {
            skip_blanks();
            skip_comment();
            if (!newline()) return;
        }
    }
    bool expect(char c) {
        skip_blanks();
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    // A dotted key; each segment decoded.
    bool key(std::vector<std::string>& out) {
        // Blanks around the dots are allowed and a quoted segment may hold a dot: a . "b.c" gives
        // the two segments a and b.c. On success pos_ is at the first character after the key and
        // its blanks.
        while (true) {
            skip_blanks();
            std::string segment;
            if (!key_segment(segment)) return false;
            out.push_back(std::move(segment));
            skip_blanks();
            if (peek() != '.') return true;
            ++pos_;
        }
    }

    bool key_segment(std::string& out) {
        // A key cannot be a multi-line string, so three quotes are refused here before they could
        // be read as an empty string followed by another quote.
        if (peek() == '"') return !looking_at("\"\"\"") && basic_string(&out);
        if (peek() == '\'') return !looking_at("'''") && literal_string(&out);
        const std::size_t start = pos_;
        while (!at_end() && is_bare_key_char(peek()))
            ++pos_;
        out.assign(s_.substr(start, pos_ - start));
        // A bare segment needs at least one character; an empty name can be written only with
        // quotes.
        return pos_ > start;
    }

    // "...": decoded into `out` when given.
    bool basic_string(std::string* out) {
        ++pos_;
        while (!at_end()) {
            const char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\n' || c == '\r') return false;
            // An escape is consumed whole, so the quote of \" never reaches the test for the
            // closing quote above.
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (out) out->push_back(c);
            ++pos_;
        }
        return false;
    }

    // Called with pos_ on the backslash and leaves it after the whole escape. The single-letter
    // forms set `simple`, the numeric ones set `digits`; as no simple form stands for NUL, zero
    // can mean that none was found.
    bool escape(std::string* out) {
        ++pos_;
        const char e = peek();
        ++pos_;
        char simple = 0;
        int digits = 0;
        switch (e) {
            case 'b':
                simple = '\b';
                break;
            case 't':
                simple = '\t';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'r':
                simple = '\r';
                break;
            case 'e':
                simple = '\x1B';
                break;
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case 'x':
                digits = 2;
                break;
            case 'u':
                digits = 4;
                break;
            case 'U':
                digits = 8;
                break;
            default:
                return false;
        }
        if (simple) {
            if (out) out->push_back(simple);
            return true;
        }
        char32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
            const int d = hex_digit(peek());
            if (d < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(d);
            ++pos_;
        }
        // Surrogates and numbers above 0x10FFFF are not Unicode scalar values and have no UTF-8
        // form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (out) norvik::text::append_utf8(*out, cp);
        return true;
    }

    // '...': taken as it is into `out` when given.
    bool literal_string(std::string* out) {
        ++pos_;
        const std::size_t start = pos_;
        while (!at_end() && peek() != '\'' && peek() != '\n' && peek() != '\r')
            ++pos_;
        if (peek() != '\'') return false;
        if (out) out->assign(s_.substr(start, pos_ - start));
        ++pos_;
        return true;
    }

    // """...""" or '''...''': the closing quotes may follow up to two quotes of the content.
    bool multi_line_string(char quote) {
        const char delimiter[] = {quote, quote, quote};
        const std::string_view close(delimiter, 3);
        pos_ += 3;
        while (!at_end()) {
            if (looking_at(close)) {
                pos_ += 3;
                // Content that ends in quotes runs into the delimiter: five quotes in a row are
                // two of content and three that close. The first three match, and this loop takes
                // up to two more so that the value ends after the last one.
                for (int extra = 0; extra < 2 && peek() == quote; ++extra)
                    ++pos_;
                return true;
            }
            // In a basic string the character after a backslash is skipped with it, so an escaped
            // quote cannot begin the closing delimiter. Literal strings have no escapes and
            // advance by one.
            pos_ += (quote == '"' && peek() == '\\') ? 2 : 1;
        }
        return false;
    }

    // Leaves pos_ right after the value. Strings are read with a null `out`, since only their
    // extent matters; an inline table is the one form that changes `kind`.
    bool value(NodeKind& kind) {
        kind = NodeKind::value;
        switch (peek()) {
            case '"':
                return looking_at("\"\"\"") ? multi_line_string('"') : basic_string(nullptr);
            case '\'':
                return looking_at("'''") ? multi_line_string('\'') : literal_string(nullptr);
            case '[':
                return array();
            case '{':
                kind = NodeKind::inline_table;
                return inline_table();
            default:
                return bare_value();
        }
    }

    // The elements of an array or an inline table up to `close`, separated by commas, each read
    // by `element`.
    template <class Element>
    bool separated(char close, Element element) {
        ++pos_;
        skip_trivia();
        // The test comes again after each comma, so a trailing comma as in [1, 2,] is accepted,
        // and an empty list never calls `element`. Two elements without a comma between them are
        // refused.
        while (peek() != close) {
            if (!element()) return false;
            skip_trivia();
            if (peek() == ',') {
                ++pos_;
                skip_trivia();
            } else if (peek() != close) {
                return false;
            }
        }
        ++pos_;
        return true;
    }

    // Elements may be arrays or inline tables themselves, so this recurses through value(); their
    // kinds are dropped, because the entry as a whole counts as one value.
    bool array() {
        return separated(']', [this] {
            NodeKind element;
            return value(element);
        });
    }

    // The keys inside are read only to get past them and are not indexed. That is why kind()
    // reports a path into an inline table as missing.
    bool inline_table() {
        return separated('}', [this] {
            std::vector<std::string> ignored;
            if (!key(ignored) || !expect('=')) return false;
            skip_blanks();
            NodeKind element;
            return value(element);
        });
    }

    static bool ends_bare_value(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == ',' ||
               c == ']' || c == '}';
    }

    // Numbers, booleans, dates and times; a local date may be followed by a blank and a time.
    bool bare_value() {
        const std::size_t start = pos_;
        while (!at_end() && !ends_bare_value(peek()))
            ++pos_;
        if (pos_ == start) return false;
        const std::string_view token = s_.substr(start, pos_ - start);
        const bool date = token.size() == 10 && token[4] == '-' && token[7] == '-' &&
                          std::all_of(token.begin(), token.begin() + 4, is_digit);
        // "1979-05-27 07:32:00" is one value despite the blank. After a ten-character date the
        // blank joins it only if two digits and a colon follow; otherwise the blank ends the
        // value, as before a comment.
        if (date && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':') {
            ++pos_;
            while (!at_end() && !ends_bare_value(peek()))
                ++pos_;
        }
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Equal keys count as a prefix too; callers that want something strictly below a table compare the
// sizes as well.
bool starts_with(std::span<const std::string> whole, std::span<const std::string> prefix) {
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

bool equal_keys(std::span<const std::string> a, std::span<const std::string> b) {
    return std::ranges::equal(a, b);
}

// The kinds that set() and unset() may pass through on the way to a key. Inline tables and arrays
// of tables are left out, so a path through them ends in an EditError.
bool is_table(NodeKind kind) {
    return kind == NodeKind::section || kind == NodeKind::dotted_table ||
           kind == NodeKind::implicit_table;
}

std::string quote_basic(std::string_view text) {
    return norvik::text::quote(text, norvik::text::Escapes::toml);
}

std::string quote_string(std::string_view text) {
    return norvik::text::toml_quote(text);
}

// The test for an empty `out` works as a test for the first segment because a rendered key is
// never empty: an empty name becomes a pair of quotes.
std::string join_keys(std::span<const std::string> segments) {
    std::string out;
    for (const auto& segment : segments) {
        if (!out.empty()) out.push_back('.');
        out += render_key(segment);
    }
    return out;
}

// Start of the line that holds `pos`.
std::size_t line_start(std::string_view text, std::size_t pos) {
    const std::size_t newline = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    if (pos == 0 || newline == std::string_view::npos) return 0;
    return newline + 1;
}

// The result points into `text` and is stale once that text changes, so it has to be copied before
// an insertion.
std::string_view indentation(std::string_view text, std::size_t line_begin) {
    std::size_t end = line_begin;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t'))
        ++end;
    return text.substr(line_begin, end - line_begin);
}

}  // namespace

std::string render_value(const Value& value) {
    struct Renderer {
        std::string operator()(const std::string& text) const { return quote_string(text); }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
        std::string operator()(std::int64_t number) const { return std::to_string(number); }
        std::string operator()(const std::vector<std::string>& list) const {
            std::string out = "[";
            for (const auto& item : list) {
                // A size of 1 means that only the opening bracket is there, so the first item gets
                // no comma and an empty list becomes [].
                if (out.size() > 1) out += ", ";
                out += quote_string(item);
            }
            return out + "]";
        }
    };
    return std::visit(Renderer{}, value);
}

std::string render_key(std::string_view segment) {
    // all_of is true for an empty range, so the empty name needs its own test to end up in quotes.
    if (!segment.empty() && std::ranges::all_of(segment, is_bare_key_char))
        return std::string(segment);
    return quote_basic(segment);
}

std::vector<std::string> split_key(std::string_view key) {
    std::vector<std::string> segments;
    while (true) {
        const std::size_t dot = key.find('.');
        // At the last segment `dot` is npos and substr takes the rest, so the result has at least
        // one segment, even for an empty key.
        segments.emplace_back(key.substr(0, dot));
        if (dot == std::string_view::npos) return segments;
        key.remove_prefix(dot + 1);
    }
}

std::string ParseError::to_string() const {
    return "TOML parse error at line " + std::to_string(line) + ", column " +
           std::to_string(column) + ": " + message;
}

// toml++ reads the text first because Scanner relies on valid input and does not look for faults
// such as duplicate keys. The parsed table is dropped; only the text is moved into the document.
std::expected<Document, ParseError> Document::parse(std::string text) {
    try {
        (void)toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(ParseError{.message = std::string(e.description()),
                                          .line = e.source().begin.line,
                                          .column = e.source().begin.column});
    }
    Document document;
    document.text_ = std::move(text);
    if (!document.reindex()) {
        return std::unexpected(
            ParseError{.message = "this layout of TOML cannot be edited", .line = 1, .column = 1});
    }
    return document;
}

// Clears the lists first, since the scanner only appends. This invalidates Entry pointers from
// find_entry and references into entries() and headers().
bool Document::reindex() {
    entries_.clear();
    headers_.clear();
    return Scanner(text_).run(entries_, headers_);
}

// For t.a = 1 under [s] the result is s, t, a, so callers can compare full paths however the key
// is divided between header and line.
std::vector<std::string> Document::absolute_key(const Entry& entry) const {
    std::vector<std::string> key;
    if (entry.header != npos) key = headers_[entry.header].key;
    key.insert(key.end(), entry.key.begin(), entry.key.end());
    return key;
}

// Returns the first match, or null; the pointer lasts until the next reindex. Entries in repeated
// [[key]] blocks share one absolute key, but set() and unset() stop at the array before they get
// that far.
const Document::Entry* Document::find_entry(std::span<const std::string> path) const {
    for (const auto& entry : entries_) {
        if (equal_keys(absolute_key(entry), path)) return &entry;
    }
    return nullptr;
}

// The order of the tests decides: an entry or a header of exactly this name wins, then a dotted
// table, then an implicit one. With a.x = 1 and [a.b], a is a dotted table, and TOML would not
// allow a header [a] for it.
NodeKind Document::kind(std::span<const std::string> path) const {
    if (path.empty()) return NodeKind::section;
    if (const Entry* entry = find_entry(path)) return entry->kind;
    bool implicit = false;
    for (const auto& header : headers_) {
        if (equal_keys(header.key, path))
            return header.array ? NodeKind::array_of_tables : NodeKind::section;
        if (header.key.size() > path.size() && starts_with(header.key, path)) implicit = true;
    }
    for (const auto& entry : entries_) {
        const std::size_t table_depth =
            entry.header == npos ? 0 : headers_[entry.header].key.size();
        const auto key = absolute_key(entry);
        // The path must reach beyond the entry's header, so that the entry's own dotted key makes
        // the table. For [imp.sub] with w = 1, path imp has size 1 and the header depth is 2, so
        // imp stays implicit.
        if (path.size() > table_depth && key.size() > path.size() && starts_with(key, path))
            return NodeKind::dotted_table;
    }
    return implicit ? NodeKind::implicit_table : NodeKind::missing;
}

// The first line end speaks for the whole file; text without one gets "\n".
std::string_view Document::line_end_text() const {
    const std::size_t newline = text_.find('\n');
    if (newline != std::string::npos && newline > 0 && text_[newline - 1] == '\r') return "\r\n";
    return "\n";
}

// Works in three ways: replaces the bytes of a value, inserts a line into a table that is written
// out, or appends a new section. An empty key gives an error with an empty segment.
std::expected<void, EditError> Document::set(std::span<const std::string> key, const Value& value) {
    if (key.empty()) return std::unexpected(EditError{});
    const std::string before = text_;
    const auto table = key.first(key.size() - 1);
    // Counts the leading tables that exist. For t.u.b with only [t] present it stops at 1 of 2,
    // and a section [t.u] is appended.
    std::size_t existing = 0;
    for (; existing < table.size(); ++existing) {
        const NodeKind node = kind(key.first(existing + 1));
        if (node == NodeKind::missing) break;
        if (!is_table(node)) return std::unexpected(EditError{key[existing]});
    }
    if (existing < table.size()) {
        append_section(table, key.back(), value);
    } else {
        NodeKind leaf = kind(key);
        if (leaf == NodeKind::value || leaf == NodeKind::inline_table) {
            // Cannot be null: kind() reports these two kinds only from an entry that find_entry
            // found.
            const Entry* entry = find_entry(key);
            text_.replace(entry->value_begin, entry->value_end - entry->value_begin,
                          render_value(value));
        } else {
            if (leaf != NodeKind::missing) {
                // A table where a value is wanted: the table goes, the value takes its name.
                remove(key, leaf);
                // The removal has moved the text, and insert_entry works from the stored offsets,
                // so they are renewed here and not only at the end.
                if (!reindex()) {
                    text_ = before;
                    reindex();
                    return std::unexpected(EditError{});
                }
            }
            // Asked after the removal, which may have taken the parent with it: replacing t.u in a
            // document of just t.u.x = 1 leaves no t, so a section [t] is made. An implicit table
            // has no header of its own yet and gets one the same way.
            const NodeKind table_kind = table.empty() ? NodeKind::section : kind(table);
            if (table_kind == NodeKind::missing || table_kind == NodeKind::implicit_table)
                append_section(table, key.back(), value);
            else
                insert_entry(table, table_kind, key.back(), value);
        }
    }
    if (!reindex()) {
        text_ = before;
        reindex();
        return std::unexpected(EditError{});
    }
    return {};
}

// Expects current offsets and a table that is the root, a section or a dotted table. It changes
// text_ only; set() reindexes afterwards.
void Document::insert_entry(std::span<const std::string> table, NodeKind table_kind,
                            std::string_view leaf, const Value& value) {
    std::size_t header = npos;
    std::size_t table_depth = 0;
    if (!table.empty() && table_kind == NodeKind::section) {
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            if (!headers_[i].array && equal_keys(headers_[i].key, table)) header = i;
        }
        table_depth = table.size();
    }
    // The last entry of the table: its own entries for the root and a section, every entry
    // under the table's name for a dotted table.
    const Entry* last = nullptr;
    for (const auto& entry : entries_) {
        if (table_kind == NodeKind::dotted_table) {
            const std::size_t depth = entry.header == npos ? 0 : headers_[entry.header].key.size();
            const auto key = absolute_key(entry);
            // Entries under a deeper header are passed over. With a.x = 1 and [a.b], a new a.z
            // belongs after a.x; after the entries of [a.b] it would become a part of that
            // section.
            if (depth < table.size() && key.size() > table.size() && starts_with(key, table)) {
                last = &entry;
                table_depth = depth;
            }
        } else if (entry.header == header) {
            last = &entry;
        }
    }
    // Drops the segments that the header in force already gives. For s.t.b beside t.a under [s]
    // the depth is 1, so the line is written as t.b; for a section only the leaf remains.
    std::vector<std::string> written(table.begin() + static_cast<std::ptrdiff_t>(table_depth),
                                     table.end());
    written.emplace_back(leaf);

    std::size_t at;
    std::string_view indent;
    if (last) {
        at = last->line_end;
        indent = indentation(text_, last->line_begin);
    } else if (header != npos) {
        at = headers_[header].line_end;
        indent = indentation(text_, headers_[header].line_begin);
    } else if (!headers_.empty()) {
        // Root entries go before the first header and the comment lines right above it.
        const std::size_t floor = std::string_view(text_).starts_with(utf8_bom) ? 3 : 0;
        at = headers_.front().line_begin;
        while (at > floor) {
            // `at` is the start of a line, so at - 1 is the line end before it and line_start
            // finds the line above. `floor` keeps the walk behind the byte-order mark. In "#
            // top\n\n# about t\n[t]\n" it goes from 17 to 7 and stops at the empty line.
            const std::size_t previous = std::max(line_start(text_, at - 1), floor);
            const std::string_view line(text_.data() + previous, at - previous);
            const std::size_t first = line.find_first_not_of(" \t");
            if (first == std::string_view::npos || line[first] != '#') break;
            at = previous;
        }
    } else {
        at = text_.size();
    }
    const std::string_view nl = line_end_text();
    // Built in full before the insertion, because `indent` is a view into text_.
    const std::string line = std::string(indent) + join_keys(written) + " = " + render_value(value);
    // After an unfinished last line the line end goes in front of the new line, not behind it, so
    // the file still has no final line end: "a = 1" becomes "a = 1\nb = ...".
    if (at == text_.size() && !text_.empty() && text_.back() != '\n' && text_ != utf8_bom)
        text_.insert(at, std::string(nl) + line);
    else
        text_.insert(at, line + std::string(nl));
}

void Document::append_section(std::span<const std::string> table, std::string_view leaf,
                              const Value& value) {
    const std::string nl(line_end_text());
    std::string added;
    const std::string_view text(text_);
    // Sets the section off with one empty line. "a = 1" gets two line ends, "a = 1\n" one and "a =
    // 1\n\n" none; text that is empty or just a byte-order mark gets none either.
    if (!text.empty() && text != utf8_bom) {
        if (!text.ends_with('\n')) added += nl;
        if (!text.ends_with(nl + nl) && text.size() > nl.size()) added += nl;
    }
    added +=
        "[" + join_keys(table) + "]" + nl + render_key(leaf) + " = " + render_value(value) + nl;
    text_ += added;
}

// A missing table on the way means that the key is not there, which is false and no error; a value
// or an inline table on the way is an error, as in set(). The last segment may be of any kind.
std::expected<bool, EditError> Document::unset(std::span<const std::string> key) {
    if (key.empty()) return false;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
        const NodeKind node = kind(key.first(i + 1));
        if (node == NodeKind::missing) return false;
        if (!is_table(node)) return std::unexpected(EditError{key[i]});
    }
    const NodeKind leaf = kind(key);
    if (leaf == NodeKind::missing) return false;
    const std::string before = text_;
    remove(key, leaf);
    if (!reindex()) {
        text_ = before;
        reindex();
        return std::unexpected(EditError{});
    }
    return true;
}

// `node` must be what kind() gives for `path` with current offsets; for a value or inline table
// the entry is used without a null test.
void Document::remove(std::span<const std::string> path, NodeKind node) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (node == NodeKind::value || node == NodeKind::inline_table) {
        const Entry* entry = find_entry(path);
        spans.emplace_back(entry->line_begin, entry->line_end);
    } else {
        // Every section under the name, with its entries, and every dotted entry under it.
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            // Takes [t] itself as well as [t.s] and [[t.a]], wherever they stand. Sections of
            // other tables between them are kept.
            if (!starts_with(headers_[i].key, path)) continue;
            std::size_t end = headers_[i].line_end;
            for (const auto& entry : entries_) {
                // Entries are in text order, so the last match gives the end. Comments between the
                // header and that entry go with the section; those after it stay.
                if (entry.header == i) end = entry.line_end;
            }
            spans.emplace_back(headers_[i].line_begin, end);
        }
        for (const auto& entry : entries_) {
            const std::size_t depth = entry.header == npos ? 0 : headers_[entry.header].key.size();
            const auto key = absolute_key(entry);
            // Picks dotted entries under a shallower header, such as t.a = 1 at the root for path
            // t. Entries under a matching header are already within the spans above.
            if (path.size() > depth && key.size() > path.size() && starts_with(key, path))
                spans.emplace_back(entry.line_begin, entry.line_end);
        }
    }
    erase_spans(std::move(spans));
}

void Document::erase_spans(std::vector<std::pair<std::size_t, std::size_t>> spans) {
    if (spans.empty()) return;
    std::ranges::sort(spans);
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto& span : spans) {
        // Sorted spans that overlap or touch become one, so no byte is erased twice and the last
        // element is the whole run that may reach the end of the text.
        if (!merged.empty() && span.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, span.second);
        else
            merged.push_back(span);
    }
    // A file without a final line end keeps none: the line end before the last removed line
    // goes with it.
    auto& last = merged.back();
    if (last.second == text_.size() && !text_.ends_with('\n') && last.first > 0 &&
        text_[last.first - 1] == '\n') {
        // For "a = 1\r\nb = 2" the span of b starts at 7 and moves back to 5, which leaves "a =
        // 1". The check after this keeps it from reaching into the span before it.
        last.first -= (last.first >= 2 && text_[last.first - 2] == '\r') ? 2 : 1;
        if (merged.size() > 1 && merged[merged.size() - 2].second > last.first)
            last.first = merged[merged.size() - 2].second;
    }
    // Erases from the back, so that the offsets of the spans still to come remain valid.
    for (auto it = merged.rbegin(); it != merged.rend(); ++it)
        text_.erase(it->first, it->second - it->first);
}

}  // namespace norvik::tomledit
