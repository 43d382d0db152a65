#pragma once
// Our JSON reader and writer. The control frame codec (message.hpp) reads record fields straight
// from the frame text with `Reader`, falls back to a buffered `Value` when a frame puts its
// "data" before its "type", and writes frames with the compact `Writer`. Other modules may use
// them for their own JSON records.
//
// Errors carry the reader's position ("... at line L column C"); semantic errors raised by a
// record decoder start without a position and get the reader's position when they surface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvik::protocol::json {

// Every array or object entered takes one level; entering one when a single level is left fails
// with "recursion limit exceeded", so at most 127 can be open at once.
inline constexpr std::size_t MAX_NESTING = 128;

struct Error {
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;

    // "message at line L column C", or the bare message while it has no position.
    std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An error without a position yet.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

// A parsed number: non-negative integers as unsigned, negative ones as signed, everything else
// (fraction, exponent, beyond 64 bits, "-0") as floating point.
struct Number {
    enum class Kind : std::uint8_t { unsigned_int, negative_int, floating };
    Kind kind = Kind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // "integer `5`", "integer `-1`", "floating point `1.5`"
    std::string describe() const;
    friend bool operator==(const Number&, const Number&) = default;
};

// The shortest text that reads back as the same double: "22.0", "0.5", "1e20",
// "1.8446744073709552e19".
std::string float_text(double value);
// "floating point `22.0`"
std::string describe_float(double value);
// `string "a\"b"`: how a text value is named in an invalid-type message.
std::string describe_string(std::string_view text);
// "invalid type: {found}, expected {expected}" / "invalid value: ..." / "invalid length ...".
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// A whole JSON value held in memory, one small variant per value so that a buffered frame stays
// within a small multiple of its text. Objects keep their pairs in input order, repeated keys
// included.
struct Value {
    enum class Kind : std::uint8_t { null, boolean, number, text, list, map };
    using Pair = std::pair<std::string, Value>;
    using List = std::vector<Value>;
    using Map = std::vector<Pair>;

    std::variant<std::nullptr_t, bool, Number, std::string, List, Map> data;

    static Value make_null() { return {}; }
    static Value make_bool(bool b) { return {b}; }
    static Value make_number(Number n) { return {n}; }
    static Value make_text(std::string s) { return {std::move(s)}; }
    static Value make_list(List items) { return {std::move(items)}; }
    static Value make_map(Map pairs) { return {std::move(pairs)}; }

    Kind kind() const { return static_cast<Kind>(data.index()); }
    bool is_null() const { return kind() == Kind::null; }
    // The accessors require the matching kind.
    bool boolean() const { return std::get<bool>(data); }
    const Number& number() const { return std::get<Number>(data); }
    std::string& text() { return std::get<std::string>(data); }
    const std::string& text() const { return std::get<std::string>(data); }
    List& items() { return std::get<List>(data); }
    const List& items() const { return std::get<List>(data); }
    Map& pairs() { return std::get<Map>(data); }
    const Map& pairs() const { return std::get<Map>(data); }

    // The {found} part of an invalid-type message: "null", "boolean `true`", "integer `1`",
    // "string \"x\"", "sequence", "map".
    std::string describe() const;
    friend bool operator==(const Value&, const Value&) = default;
};

// A pull reader over one JSON text. It never recurses on skipped values, validates UTF-8 inside
// strings and keeps a nesting budget for the containers its callers enter.
class Reader {
  public:
    explicit Reader(std::string_view text, std::size_t nesting = MAX_NESTING)
        : text_(text), nesting_(nesting) {}

    // A reader over `length` bytes from `offset` of this reader's text (a value this reader has
    // already checked), with the nesting budget left here.
    Reader sub_reader(std::size_t offset, std::size_t length) const {
        return Reader(text_.substr(offset, length), nesting_);
    }
    // Levels still free.
    std::size_t nesting_left() const { return nesting_; }

    // Set for a value read after the rest of its envelope (a frame's "data" before its "type"):
    // its decoders report a few failures in the words of a decoder of a held value.
    bool buffered() const { return buffered_; }
    void set_buffered(bool on) { buffered_ = on; }

    // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte
    // without consuming it; nullopt at the end of the text.
    std::optional<char> peek();
    void bump() { ++pos_; }
    std::size_t offset() const { return pos_; }

    // An error positioned at the last byte consumed.
    Error error_here(std::string message) const;
    // An error positioned at the next byte (the one just peeked).
    Error error_next(std::string message) const;
    // Gives a position-less error the reader's current position.
    Error place(Error error) const;

    // Takes one nesting level for the container at the next byte (not consumed).
    Result<void> enter();
    void leave() { ++nesting_; }

    // At a '"': the decoded string, closing quote consumed.
    Result<std::string> read_string_token();
    // At '-' or a digit: the number.
    Result<Number> read_number_token();
    // The rest of a literal whose first byte was consumed ("ull" after 'n').
    Result<void> read_ident(std::string_view rest);

    // The value at the reader: decoded, or "invalid type: {found}, expected {expected}" as the
    // value's kind demands (scalars are consumed first, containers are not).
    Error invalid_type_here(std::string_view expected);

    Result<std::string> read_text();
    Result<bool> read_bool();
    Result<void> read_null(std::string_view expected);
    // Any JSON value into memory; containers take nesting levels.
    Result<Value> read_value();
    // Any JSON value, fully checked and thrown away; nesting is tracked on a heap stack, not by
    // recursion. `counted`: its containers take levels of the budget like read ones (a value
    // set aside to be read later must fit the budget it is read with); else the budget is not
    // consulted.
    Result<void> skip_value(bool counted = false);

    // Object iteration after the '{' was consumed: true with the key read, false at '}' (not
    // consumed). Requires "," between members.
    Result<bool> next_key(bool& first, std::string& key);
    Result<void> expect_colon();
    // Array iteration after the '[' was consumed: true before an element, false at ']'.
    Result<bool> next_element(bool& first);
    // The closing brace or bracket, with "trailing comma" and "trailing characters" checks.
    Result<void> end_object();
    Result<void> end_array();
    // Only whitespace may follow the top-level value.
    Result<void> end_of_input();

  private:
    Error error_at(std::size_t index, std::string message) const;
    Result<void> parse_string_into(std::string* out);
    Result<void> skip_scalar_or_fail(char c);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t nesting_;
    bool buffered_ = false;
};

// A compact writer: no spaces or line breaks; commas are placed automatically.
class Writer {
  public:
    explicit Writer(std::size_t capacity = 128) { out_.reserve(capacity); }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Writes the key and a colon; the next call writes its value.
    void key(std::string_view name);
    void null();
    void boolean(bool value);
    void number(std::uint64_t value);
    void number(const Number& value);
    void string(std::string_view text);
    void value(const Value& value);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void separate();

    std::string out_;
    bool need_comma_ = false;
};

// Escapes per JSON: \" \\ \b \f \n \r \t, other control bytes as \u00xx; UTF-8 unchanged.
void append_escaped(std::string& out, std::string_view text);

}  // namespace norvik::protocol::json
