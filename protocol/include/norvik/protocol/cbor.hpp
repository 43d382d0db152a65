#pragma once
// A small CBOR (RFC 8949) reader and writer for the signalling frames of the data connection
// (stream.hpp). The reader turns untrusted bytes into a generic `Value` with a nesting limit and
// never reserves memory by a length that the input declares; the writer emits definite lengths
// and the shortest head for every length and integer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::protocol::cbor {

inline constexpr std::size_t MAX_NESTING = 256;

enum class Major : std::uint8_t {
    unsigned_int = 0,
    negative_int = 1,
    bytes = 2,
    text = 3,
    array = 4,
    map = 5,
    tag = 6,
    simple = 7,
};

inline constexpr std::uint8_t SIMPLE_FALSE = 20;
inline constexpr std::uint8_t SIMPLE_TRUE = 21;
inline constexpr std::uint8_t SIMPLE_NULL = 22;
inline constexpr std::uint8_t SIMPLE_UNDEFINED = 23;

// One data item. Which members are in use depends on `kind`:
// unsigned_int: `number` is the value; negative_int: the value is -1 - `number`;
// bytes: `bytes`; text: `text` (valid UTF-8); array: `items`; map: `items` as key, value,
// key, value... in input order; tag: `number` is the tag and `items` holds the one tagged item;
// simple: `number` is the simple value; floating: `floating`.
struct Value {
    enum class Kind : std::uint8_t {
        unsigned_int,
        negative_int,
        bytes,
        text,
        array,
        map,
        tag,
        simple,
        floating,
    };
    Kind kind = Kind::simple;
    std::uint64_t number = SIMPLE_NULL;
    double floating = 0;
    std::vector<std::uint8_t> bytes;
    std::string text;
    std::vector<Value> items;

    bool is_text(std::string_view t) const { return kind == Kind::text && text == t; }
    bool is_null() const { return kind == Kind::simple && number == SIMPLE_NULL; }
    std::size_t map_size() const { return items.size() / 2; }
    const Value& map_key(std::size_t i) const { return items[2 * i]; }
    const Value& map_value(std::size_t i) const { return items[2 * i + 1]; }

    // A short description for error texts: "map", "text string", "unsigned integer"...
    std::string_view kind_name() const;
};

struct ReadResult {
    Value value;
    std::size_t consumed = 0;  // bytes of the first item; later bytes are not looked at
};

// Reads the first data item of `input`. Definite and indefinite lengths are accepted; text must
// be UTF-8; nesting of arrays, maps and tags deeper than MAX_NESTING is refused.
std::expected<ReadResult, std::string> read(std::span<const std::uint8_t> input);

// Appends items to a byte buffer: definite lengths, shortest heads.
class Writer {
  public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void head(Major major, std::uint64_t argument);
    void unsigned_int(std::uint64_t v) { head(Major::unsigned_int, v); }
    void text(std::string_view t);
    void bytes(std::span<const std::uint8_t> b);
    void array(std::uint64_t count) { head(Major::array, count); }
    void map(std::uint64_t pairs) { head(Major::map, pairs); }
    void null() { out_.push_back(0xf6); }

  private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace norvik::protocol::cbor
