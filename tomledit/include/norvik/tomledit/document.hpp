// A TOML document that keeps its bytes: reading it and writing it back gives the same text, and
// an edit changes only the bytes of the one key that it names. The `config set` and `config
// unset` commands of norvik-server edit server.toml through it; the parsing itself (and every
// check of TOML validity) is toml++'s, this module only finds where things are in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvik::tomledit {

// A value that an edit writes: a string, a boolean, an integer or an array of strings.
using Value = std::variant<std::string, bool, std::int64_t, std::vector<std::string>>;

// The value in TOML syntax on one line: strings as basic strings ("...") with escapes, or as
// literal strings ('...') when the text holds a quote or a backslash and nothing that needs an
// escape; arrays as ["a", "b"].
std::string render_value(const Value& value);

// A key as written in a table header or before "=": bare when it can be, else a basic string.
std::string render_key(std::string_view segment);

// `key` split at every "."; nothing is trimmed and empty segments are kept ("a..b" gives three).
std::vector<std::string> split_key(std::string_view key);

// Why a text is not a document: the TOML reader's complaint and where it is (1-based).
struct ParseError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "TOML parse error at line L, column C: message"
    std::string to_string() const;
};

// Why an edit cannot be made: `segment` names an entry on the way to the key that holds a
// plain value, an inline table or an array of tables instead of an ordinary table.
struct EditError {
    std::string segment;
};

// What a key path names in a document.
enum class NodeKind {
    missing,          // nothing of that name
    value,            // key = value, the value neither a table nor an inline table
    inline_table,     // key = { ... }
    array_of_tables,  // [[key]]
    section,          // [key]
    dotted_table,     // made by dotted keys: key.sub = ...
    implicit_table,   // only named by the headers of its sub-tables: [key.sub]
};

class Document {
  public:
    // An empty document.
    Document() = default;

    // Checks `text` with the TOML reader and indexes it. A UTF-8 byte-order mark at the start
    // is kept.
    static std::expected<Document, ParseError> parse(std::string text);

    // The document's text: the text it was parsed from, with the edits made since.
    const std::string& text() const { return text_; }

    // What `path` names; an empty path names the root table.
    NodeKind kind(std::span<const std::string> path) const;

    // Sets the entry named by `key` (at least one segment). Every segment but the last must
    // name an ordinary table (section, dotted or implicit) or nothing; missing tables are made as
    // one new section appended at the end of the document. An existing value keeps its key, its
    // place and the blanks and comment around it; a new entry goes after the last entry of its
    // table, indented like it, with the file's line ends.
    std::expected<void, EditError> set(std::span<const std::string> key, const Value& value);

    // Removes the entry or table named by `key`: the line or lines of the entry (the lines of
    // a section's header and its entries, for a table) and nothing else. Returns false, and
    // changes nothing, when the key is not there.
    std::expected<bool, EditError> unset(std::span<const std::string> key);

    // Where an entry is; public for the tests and the fuzz target.
    struct Entry {
        std::vector<std::string> key;  // segments after the table header's, decoded
        std::size_t header;            // index into headers(), or npos for the root table
        std::size_t line_begin;        // start of its first line (indentation included)
        std::size_t value_begin;
        std::size_t value_end;
        std::size_t line_end;  // after the line end that follows it, or the end of the text
        NodeKind kind;         // value or inline_table
    };
    struct Header {
        std::vector<std::string> key;
        bool array;  // [[key]]
        std::size_t line_begin;
        std::size_t line_end;
    };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<Header>& headers() const { return headers_; }

  private:
    // Re-indexes after the text changed; the edits only make valid TOML, so this cannot fail
    // short of a fault of our own, which it reports.
    bool reindex();
    std::vector<std::string> absolute_key(const Entry& entry) const;
    const Entry* find_entry(std::span<const std::string> path) const;
    std::string_view line_end_text() const;

    void insert_entry(std::span<const std::string> table, NodeKind table_kind,
                      std::string_view leaf, const Value& value);
    void append_section(std::span<const std::string> table, std::string_view leaf,
                        const Value& value);
    void remove(std::span<const std::string> path, NodeKind node);
    void erase_spans(std::vector<std::pair<std::size_t, std::size_t>> spans);

    std::string text_;
    std::vector<Entry> entries_;
    std::vector<Header> headers_;
};

}  // namespace norvik::tomledit
