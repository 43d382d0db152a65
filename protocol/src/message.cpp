#include "norvik/protocol/message.hpp"

#include "norvik/protocol/hex.hpp"

#include <bitset>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace norvik::protocol {

namespace {

using json::fail;
using json::Number;
using json::Reader;
using json::Result;
using json::Writer;

// Early return of a failed std::expected, keeping its error.
// clang-format off
#define NORVIK_TRY(var, expr)                                     \
    auto var = (expr);                                            \
    if (!var) return std::unexpected(std::move(var.error()))

#define NORVIK_CHECK(expr)                                        \
    do {                                                          \
        if (auto check_ = (expr); !check_)                        \
            return std::unexpected(std::move(check_.error()));    \
    } while (0)
// clang-format on

// ---------------------------------------------------------------------------------------------
// Small text helpers

std::string redacted(std::size_t size) {
    return fmt::format("<redacted {} bytes>", size);
}

// A text as it appears in a diagnostic form: quoted, with quotes and control bytes escaped.
void debug_text(std::string& out, std::string_view text) {
    out += json::describe_string(text).substr(std::string_view("string ").size());
}

std::string elements_text(std::size_t n) {
    return n == 1 ? std::string("1 element") : fmt::format("{} elements", n);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(std::span<const std::string_view> names) {
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

// ---------------------------------------------------------------------------------------------
// base64 (standard alphabet, padding required, canonical)

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t chunk = static_cast<std::uint32_t>(bytes[i]) << 16;
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        if (n > 1)
            chunk |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2)
            chunk |= bytes[i + 2];
        for (std::size_t k = 0; k < 4; ++k) {
            out.push_back(k <= n ? BASE64_ALPHABET[(chunk >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    auto symbol = [](char c) -> int {
        auto at = BASE64_ALPHABET.find(c);
        return at == std::string_view::npos ? -1 : static_cast<int>(at);
    };
    if (text.size() % 4 != 0)
        return std::unexpected(std::string("invalid base64 length"));
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last && text[i + 3] == '=')
            pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t chunk = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (k >= 4 - pad)
                continue;
            int v = symbol(c);
            if (v < 0) {
                return std::unexpected(c == '=' ? std::string("invalid base64 padding")
                                                : fmt::format("invalid base64 symbol {:?} at "
                                                              "offset {}",
                                                              c, i + k));
            }
            chunk |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
        }
        const std::uint32_t stray = pad == 2 ? 0xFFFF : pad == 1 ? 0xFF : 0;
        if (chunk & stray) {
            return std::unexpected(
                fmt::format("invalid last base64 symbol at offset {}", i + 3 - pad));
        }
        out.push_back(static_cast<std::uint8_t>(chunk >> 16));
        if (pad < 2)
            out.push_back(static_cast<std::uint8_t>(chunk >> 8));
        if (pad < 1)
            out.push_back(static_cast<std::uint8_t>(chunk));
    }
    return out;
}

// 64 hexadecimal digits (either case) to 32 bytes. Each pair is read as one base-16 number, so
// a pair may also start with "+".
std::expected<Bytes32, std::string> hex_key_decode(std::string_view text) {
    if (text.size() != 64)
        return std::unexpected(fmt::format("expected 64 hex chars, got {}", text.size()));
    Bytes32 out{};
    for (std::size_t i = 0; i < 32; ++i) {
        char hi = text[2 * i];
        char lo = text[2 * i + 1];
        int l = hex_digit_value(lo);
        int h = hi == '+' ? 0 : hex_digit_value(hi);
        if (h < 0 || l < 0)
            return std::unexpected(std::string("invalid digit found in string"));
        out[i] = static_cast<std::uint8_t>(h * 16 + l);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Shared steps of the record readers

// A record's reader stopped with `result`. A position-less (semantic) error surfaces after the
// reader has tried to close the container, as does success.
template <class T, class End>
Result<T> finish(Reader& r, Result<T> result, End end) {
    if (result) {
        NORVIK_CHECK(end());
        return result;
    }
    if (result.error().positioned)
        return result;
    (void)end();
    return std::unexpected(r.place(std::move(result.error())));
}

Result<void> read_null_literal(Reader& r) {
    r.bump();
    return r.read_ident("ull");
}

// Where a value set aside during a first pass lies in its reader's text.
struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Skips the value at the reader (counting its nesting, as reading it would) and says where it
// was, so that it can be read once what it means is known.
Result<Span> set_aside(Reader& r) {
    (void)r.peek();
    const auto start = r.offset();
    NORVIK_CHECK(r.skip_value(true));
    return Span{start, r.offset() - start};
}

// Reads a value set aside by `set_aside` with `read(reader)`, in the words of a decoder of a
// held value. Its failures carry no position of their own: they surface where the reader of
// the enclosing value is.
template <class F>
auto read_set_aside(const Reader& r, Span span, F&& read)
    -> decltype(read(std::declval<Reader&>())) {
    Reader sub = r.sub_reader(span.offset, span.length);
    sub.set_buffered(true);
    auto result = read(sub);
    if (!result) return fail(std::move(result.error().message));
    return result;
}

// Inside an array, the number of elements still to come (all skipped).
Result<std::size_t> count_rest(Reader& r, bool& first) {
    std::size_t n = 0;
    for (;;) {
        NORVIK_TRY(more, r.next_element(first));
        if (!*more) return n;
        NORVIK_CHECK(r.skip_value());
        ++n;
    }
}

// A held array of `expected` elements may not have more: "invalid length {total}, expected
// {expected} elements in sequence". A direct read leaves the extra elements to the closing
// bracket check ("trailing characters").
Result<void> check_held_length(Reader& r, bool& first, std::size_t expected) {
    if (!r.buffered()) return {};
    NORVIK_TRY(extra, count_rest(r, first));
    if (*extra == 0) return {};
    return fail(json::invalid_length(expected + *extra,
                                     fmt::format("{} in sequence", elements_text(expected))));
}

// ---------------------------------------------------------------------------------------------
// Value codecs: read, write and debug. `read` serves both a value read in place and one set
// aside (Reader::buffered), whose few failure texts of its own it gives where they differ.

struct Text {
    using type = std::string;
    static Result<type> read(Reader& r) { return r.read_text(); }
    static void write(Writer& w, const type& v) { w.string(v); }
    static void debug(std::string& out, const type& v) { debug_text(out, v); }
};

template <class T>
struct Unsigned {
    using type = T;
    static constexpr std::string_view expected = sizeof(T) == 1   ? "u8"
                                                 : sizeof(T) == 2 ? "u16"
                                                 : sizeof(T) == 4 ? "u32"
                                                                  : "u64";
    static std::expected<T, std::string> check(const Number& n) {
        switch (n.kind) {
            case Number::Kind::unsigned_int:
                if (n.u <= std::numeric_limits<T>::max())
                    return static_cast<T>(n.u);
                return std::unexpected(json::invalid_value(n.describe(), expected));
            case Number::Kind::negative_int:
                return std::unexpected(json::invalid_value(n.describe(), expected));
            case Number::Kind::floating:
                break;
        }
        return std::unexpected(json::invalid_type(n.describe(), expected));
    }
    static Result<type> read(Reader& r) {
        auto c = r.peek();
        if (!c)
            return std::unexpected(r.error_next("EOF while parsing a value"));
        if (*c != '-' && (*c < '0' || *c > '9')) {
            return std::unexpected(r.invalid_type_here(expected));
        }
        NORVIK_TRY(n, r.read_number_token());
        auto v = check(*n);
        if (!v)
            return std::unexpected(r.error_here(std::move(v.error())));
        return *v;
    }
    static void write(Writer& w, const type& v) { w.number(static_cast<std::uint64_t>(v)); }
    static void debug(std::string& out, const type& v) { out += fmt::format("{}", v); }
};

struct Bool {
    using type = bool;
    static Result<type> read(Reader& r) { return r.read_bool(); }
    static void write(Writer& w, const type& v) { w.boolean(v); }
    static void debug(std::string& out, const type& v) { out += v ? "true" : "false"; }
};

// 32 bytes as an array of 32 numbers.
struct Byte32Array {
    using type = Bytes32;
    static constexpr std::string_view expected = "an array of length 32";
    static Result<type> read_elements(Reader& r) {
        type out{};
        bool first = true;
        for (std::size_t i = 0; i < out.size(); ++i) {
            NORVIK_TRY(more, r.next_element(first));
            if (!*more)
                return fail(json::invalid_length(i, expected));
            NORVIK_TRY(b, Unsigned<std::uint8_t>::read(r));
            out[i] = *b;
        }
        NORVIK_CHECK(check_held_length(r, first, out.size()));
        return out;
    }
    static Result<type> read(Reader& r) {
        auto c = r.peek();
        if (!c)
            return std::unexpected(r.error_next("EOF while parsing a value"));
        if (*c != '[')
            return std::unexpected(r.invalid_type_here(expected));
        NORVIK_CHECK(r.enter());
        r.bump();
        auto result = finish(r, read_elements(r), [&] { return r.end_array(); });
        r.leave();
        return result;
    }
    static void write(Writer& w, const type& v) {
        w.begin_array();
        for (auto b : v)
            w.number(std::uint64_t{b});
        w.end_array();
    }
    static void debug(std::string& out, const type& v) { out += hex_lower(v); }
};

// Padded standard base64. Every base64 field of the protocol is a secret (sessions, tokens,
// signatures), so its diagnostic form shows only the length.
struct Base64 {
    using type = Bytes;
    static Result<type> read(Reader& r) {
        NORVIK_TRY(text, r.read_text());
        auto bytes = base64_decode(*text);
        if (!bytes)
            return std::unexpected(r.error_here(std::move(bytes.error())));
        return std::move(*bytes);
    }
    static void write(Writer& w, const type& v) { w.string(base64_encode(v)); }
    static void debug(std::string& out, const type& v) { out += redacted(v.size()); }
};

// A public key as 64 hexadecimal digits, written in lower case.
struct HexKey {
    using type = Bytes32;
    static Result<type> read(Reader& r) {
        NORVIK_TRY(text, r.read_text());
        auto key = hex_key_decode(*text);
        if (!key)
            return std::unexpected(r.error_here(std::move(key.error())));
        return *key;
    }
    static void write(Writer& w, const type& v) { w.string(hex_lower(v)); }
    static void debug(std::string& out, const type& v) { out += hex_lower(v); }
};

std::expected<SocketAddress, std::string> parse_socket_addr(std::string_view text) {
    auto parsed = parse_transport_address(std::string("ip:").append(text));
    if (!parsed || !std::holds_alternative<SocketAddress>(*parsed)) {
        return std::unexpected(std::string("invalid socket address syntax"));
    }
    return std::get<SocketAddress>(*parsed);
}

struct SocketAddr {
    using type = SocketAddress;
    static constexpr std::string_view expected = "socket address";
    static Result<type> read(Reader& r) {
        auto c = r.peek();
        if (!c)
            return std::unexpected(r.error_next("EOF while parsing a value"));
        if (*c != '"')
            return std::unexpected(r.invalid_type_here(expected));
        NORVIK_TRY(text, r.read_string_token());
        auto addr = parse_socket_addr(*text);
        if (!addr)
            return std::unexpected(r.error_here(std::move(addr.error())));
        return *addr;
    }
    static void write(Writer& w, const type& v) { w.string(v.to_string()); }
    static void debug(std::string& out, const type& v) { out += v.to_string(); }
};

struct TextList {
    using type = std::vector<std::string>;
    static constexpr std::string_view expected = "a sequence";
    static Result<type> read_elements(Reader& r) {
        type out;
        bool first = true;
        for (;;) {
            NORVIK_TRY(more, r.next_element(first));
            if (!*more)
                return out;
            NORVIK_TRY(text, r.read_text());
            out.push_back(std::move(*text));
        }
    }
    static Result<type> read(Reader& r) {
        auto c = r.peek();
        if (!c)
            return std::unexpected(r.error_next("EOF while parsing a value"));
        if (*c != '[')
            return std::unexpected(r.invalid_type_here(expected));
        NORVIK_CHECK(r.enter());
        r.bump();
        auto result = finish(r, read_elements(r), [&] { return r.end_array(); });
        r.leave();
        return result;
    }
    static void write(Writer& w, const type& v) {
        w.begin_array();
        for (const auto& s : v)
            w.string(s);
        w.end_array();
    }
    static void debug(std::string& out, const type& v) {
        out += "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i)
                out += ", ";
            debug_text(out, v[i]);
        }
        out += "]";
    }
};

// ---------------------------------------------------------------------------------------------
// Records: a table of fields per type, read in object or array form on both paths.

enum class Presence : std::uint8_t { required, nullable, optional };

template <auto Member, class Codec, Presence P = Presence::required>
struct Field {
    std::string_view key;
    static constexpr auto member = Member;
    using codec = Codec;
    static constexpr Presence presence = P;
};

template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
    Record<T>::fields;
};

template <class T>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cv_t<decltype(Record<T>::fields)>>;

template <class T>
std::string seq_expected() {
    return fmt::format("{} with {}", Record<T>::expecting, elements_text(field_count<T>));
}

// Calls `f(field)` for the field at runtime index `i`.
template <class T, class F>
Result<void> with_field(std::size_t i, F&& f) {
    Result<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((I == i ? (result = f(std::get<I>(Record<T>::fields)), true) : false) || ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    return result;
}

template <class T>
std::optional<std::size_t> field_index(std::string_view key) {
    std::optional<std::size_t> found;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(Record<T>::fields).key == key ? (found = I, true) : false) || ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    return found;
}

template <class Fd, class T>
Result<void> read_field(Reader& r, T& out) {
    auto& slot = out.*Fd::member;
    if constexpr (Fd::presence == Presence::required) {
        NORVIK_TRY(v, Fd::codec::read(r));
        slot = std::move(*v);
    } else {
        if (r.peek() == 'n') {
            NORVIK_CHECK(read_null_literal(r));
            slot.reset();
        } else {
            NORVIK_TRY(v, Fd::codec::read(r));
            slot = std::move(*v);
        }
    }
    return {};
}

template <class T>
Result<void> check_missing(const std::bitset<field_count<T>>& seen) {
    Result<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((!seen[I] && std::get<I>(Record<T>::fields).presence != Presence::optional
                    ? (result = fail(json::missing_field(std::get<I>(Record<T>::fields).key)), true)
                    : false) ||
               ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    return result;
}

template <class T>
Result<T> read_record_map(Reader& r) {
    T out{};
    std::bitset<field_count<T>> seen;
    bool first = true;
    std::string key;
    for (;;) {
        NORVIK_TRY(more, r.next_key(first, key));
        if (!*more)
            break;
        auto index = field_index<T>(key);
        if (!index) {
            NORVIK_CHECK(r.expect_colon());
            NORVIK_CHECK(r.skip_value());
            continue;
        }
        if (seen[*index])
            return fail(json::duplicate_field(key));
        NORVIK_CHECK(r.expect_colon());
        NORVIK_CHECK(with_field<T>(*index, [&](const auto& fd) {
            return read_field<std::remove_cvref_t<decltype(fd)>>(r, out);
        }));
        seen[*index] = true;
    }
    NORVIK_CHECK(check_missing<T>(seen));
    return out;
}

template <class T>
Result<T> read_record_seq(Reader& r) {
    T out{};
    bool first = true;
    for (std::size_t i = 0; i < field_count<T>; ++i) {
        NORVIK_TRY(more, r.next_element(first));
        if (!*more)
            return fail(json::invalid_length(i, seq_expected<T>()));
        NORVIK_CHECK(with_field<T>(i, [&](const auto& fd) {
            return read_field<std::remove_cvref_t<decltype(fd)>>(r, out);
        }));
    }
    NORVIK_CHECK(check_held_length(r, first, field_count<T>));
    return out;
}

// The object form over members set aside by key (TunnelResp's flattened result). The values are
// read in the words of held values.
using HeldMembers = std::vector<std::pair<std::string, Span>>;

template <class T>
Result<T> read_record_members(const Reader& r, const HeldMembers& members) {
    T out{};
    std::bitset<field_count<T>> seen;
    for (const auto& [key, span] : members) {
        auto index = field_index<T>(key);
        if (!index)
            continue;
        if (seen[*index])
            return fail(json::duplicate_field(key));
        NORVIK_CHECK(read_set_aside(r, span, [&](Reader& sub) {
            return with_field<T>(*index, [&](const auto& fd) {
                return read_field<std::remove_cvref_t<decltype(fd)>>(sub, out);
            });
        }));
        seen[*index] = true;
    }
    NORVIK_CHECK(check_missing<T>(seen));
    return out;
}

template <class T>
Result<T> read_record(Reader& r) {
    auto c = r.peek();
    if (!c)
        return std::unexpected(r.error_next("EOF while parsing a value"));
    if (*c != '[' && *c != '{')
        return std::unexpected(r.invalid_type_here(Record<T>::expecting));
    NORVIK_CHECK(r.enter());
    r.bump();
    Result<T> result = *c == '[' ? finish(r, read_record_seq<T>(r), [&] { return r.end_array(); })
                                 : finish(r, read_record_map<T>(r), [&] { return r.end_object(); });
    r.leave();
    return result;
}

template <class T>
void write_record_fields(Writer& w, const T& v) {
    std::apply(
        [&](const auto&... fd) {
            auto one = [&](const auto& f) {
                using Fd = std::remove_cvref_t<decltype(f)>;
                w.key(f.key);
                const auto& slot = v.*Fd::member;
                if constexpr (Fd::presence == Presence::required) {
                    Fd::codec::write(w, slot);
                } else if (slot) {
                    Fd::codec::write(w, *slot);
                } else {
                    w.null();
                }
            };
            (one(fd), ...);
        },
        Record<T>::fields);
}

template <class T>
void write_record(Writer& w, const T& v) {
    w.begin_object();
    write_record_fields(w, v);
    w.end_object();
}

template <class T>
void debug_record(std::string& out, const T& v) {
    out += Record<T>::debug_name;
    if constexpr (field_count<T> == 0)
        return;
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... fd) {
            auto one = [&](const auto& f) {
                using Fd = std::remove_cvref_t<decltype(f)>;
                if (!first)
                    out += ", ";
                first = false;
                out += f.key;
                out += ": ";
                const auto& slot = v.*Fd::member;
                if constexpr (Fd::presence == Presence::required) {
                    Fd::codec::debug(out, slot);
                } else if (slot) {
                    out += "Some(";
                    Fd::codec::debug(out, *slot);
                    out += ")";
                } else {
                    out += "None";
                }
            };
            (one(fd), ...);
        },
        Record<T>::fields);
    out += " }";
}

// A record used as a field value.
template <class T>
struct Nested {
    using type = T;
    static Result<type> read(Reader& r) { return read_record<T>(r); }
    static void write(Writer& w, const type& v) { write_record(w, v); }
    static void debug(std::string& out, const type& v) { debug_record(out, v); }
};

// A peer address travels as its Repr and is converted once read.
struct PeerAddr {
    using type = PeerAddress;
    static Result<type> read(Reader& r) {
        NORVIK_TRY(repr, read_record<Repr>(r));
        auto addr = peer_address_from_repr(*repr);
        if (!addr)
            return std::unexpected(r.error_here(std::move(addr.error())));
        return std::move(*addr);
    }
    static void write(Writer& w, const type& v) { write_record(w, peer_address_to_repr(v)); }
    static void debug(std::string& out, const type& v) {
        out += "PeerAddress { id: ";
        out += v.id.to_hex();
        out += ", addrs: ";
        std::vector<std::string> texts;
        for (const auto& a : v.addrs)
            texts.push_back(transport_address_to_string(a));
        TextList::debug(out, texts);
        out += " }";
    }
};

// ---------------------------------------------------------------------------------------------
// Enumerations

enum class BodyKind : std::uint8_t { unit, text, record };

struct VariantInfo {
    std::string_view wire;
    std::string_view name;
    BodyKind body = BodyKind::unit;
};

template <std::size_t N>
constexpr std::array<std::string_view, N> wire_names(const std::array<VariantInfo, N>& info) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = info[i].wire;
    return out;
}

template <std::size_t N>
std::optional<std::size_t> variant_index(const std::array<VariantInfo, N>& info,
                                         std::string_view wire) {
    for (std::size_t i = 0; i < N; ++i) {
        if (info[i].wire == wire)
            return i;
    }
    return std::nullopt;
}

std::string_view unit_mismatch(BodyKind body) {
    return body == BodyKind::record ? "invalid type: unit variant, expected struct variant"
                                    : "invalid type: unit variant, expected newtype variant";
}

// Direct path. `body(index)` reads the variant's body at the reader (after the ':'), or builds a
// unit variant when called with `in_object` false.
template <class Out, std::size_t N, class Body>
Result<Out> read_enum(Reader& r, const std::array<VariantInfo, N>& info, Body&& body) {
    const auto names = wire_names(info);
    auto c = r.peek();
    if (!c)
        return std::unexpected(r.error_next("EOF while parsing a value"));
    if (*c == '"') {
        NORVIK_TRY(name, r.read_string_token());
        auto index = variant_index(info, *name);
        if (!index)
            return std::unexpected(r.error_here(unknown_variant(*name, names)));
        if (info[*index].body != BodyKind::unit) {
            return std::unexpected(r.error_here(std::string(unit_mismatch(info[*index].body))));
        }
        return body(*index, false);
    }
    if (r.buffered()) {
        // A held enumeration is a string or a map of exactly one pair.
        if (*c != '{') return std::unexpected(r.invalid_type_here("string or map"));
        Reader probe = r;
        probe.bump();
        bool first = true;
        std::string key;
        std::size_t pairs = 0;
        for (;;) {
            NORVIK_TRY(more, probe.next_key(first, key));
            if (!*more) break;
            NORVIK_CHECK(probe.expect_colon());
            NORVIK_CHECK(probe.skip_value());
            ++pairs;
        }
        if (pairs != 1) return fail(json::invalid_value("map", "map with a single key"));
    }
    if (*c != '{')
        return std::unexpected(r.error_here("expected value"));
    NORVIK_CHECK(r.enter());
    r.bump();
    c = r.peek();
    if (!c)
        return std::unexpected(r.error_next("EOF while parsing an object"));
    if (*c == '}')
        return std::unexpected(r.error_next("expected value"));
    if (*c != '"')
        return std::unexpected(r.error_next("key must be a string"));
    NORVIK_TRY(name, r.read_string_token());
    auto index = variant_index(info, *name);
    if (!index)
        return std::unexpected(r.error_here(unknown_variant(*name, names)));
    NORVIK_CHECK(r.expect_colon());
    if (r.buffered() && info[*index].body == BodyKind::record) {
        auto v = r.peek();
        if (v != '[' && v != '{') return std::unexpected(r.invalid_type_here("struct variant"));
    }
    NORVIK_TRY(value, body(*index, true));
    c = r.peek();
    if (!c)
        return std::unexpected(r.error_here("EOF while parsing an object"));
    if (*c != '}')
        return std::unexpected(r.error_here("expected value"));
    r.bump();
    r.leave();
    return value;
}

// Plain choices: unit variants only, written as their wire name.
template <class E>
struct Choices;

template <>
struct Choices<ClientKind> {
    static constexpr std::array<VariantInfo, 2> info{{{"agent", "Agent"}, {"lookup", "Lookup"}}};
};
template <>
struct Choices<AuthMethod> {
    static constexpr std::array<VariantInfo, 1> info{{{"keypair", "Keypair"}}};
};
template <>
struct Choices<TunnelKind> {
    static constexpr std::array<VariantInfo, 3> info{
        {{"http", "Http"}, {"tcp", "Tcp"}, {"p2p", "P2p"}}};
};

template <class E>
struct Choice {
    using type = E;
    static constexpr const auto& info = Choices<E>::info;
    static Result<type> read(Reader& r) {
        return read_enum<E>(r, info, [&](std::size_t index, bool in_object) -> Result<E> {
            if (in_object)
                NORVIK_CHECK(r.read_null("unit"));
            return static_cast<E>(index);
        });
    }
    static void write(Writer& w, const type& v) {
        w.string(info[static_cast<std::size_t>(v)].wire);
    }
    static void debug(std::string& out, const type& v) {
        out += info[static_cast<std::size_t>(v)].name;
    }
};

// Payload enumerations: a struct holding `std::variant value`, one VariantInfo per alternative.
template <class T>
struct Variants;

template <>
struct Variants<ServerHello> {
    static constexpr std::array<VariantInfo, 2> info{
        {{"success", "Success", BodyKind::record}, {"error", "Error", BodyKind::text}}};
};
template <>
struct Variants<AuthError> {
    static constexpr std::array<VariantInfo, 5> info{{{"bad_signature", "BadSignature"},
                                                      {"bad_session", "BadSession"},
                                                      {"session_expired", "SessionExpired"},
                                                      {"unsupported_method", "UnsupportedMethod"},
                                                      {"error", "Error", BodyKind::text}}};
};
template <>
struct Variants<P2PAnnounceResp> {
    static constexpr std::array<VariantInfo, 3> info{
        {{"ok", "Ok", BodyKind::record},
         {"name_taken", "NameTaken", BodyKind::record},
         {"invalid_name", "InvalidName", BodyKind::record}}};
};
template <>
struct Variants<P2PAddrResp> {
    static constexpr std::array<VariantInfo, 2> info{
        {{"found", "Found", BodyKind::record}, {"not_found", "NotFound"}}};
};
template <>
struct Variants<TunnelResult> {
    static constexpr std::array<VariantInfo, 5> info{{{"http", "Http", BodyKind::record},
                                                      {"tcp", "Tcp", BodyKind::record},
                                                      {"name_taken", "NameTaken"},
                                                      {"invalid", "Invalid"},
                                                      {"error", "Error", BodyKind::record}}};
};

template <class T, std::size_t I>
using alternative_t = std::variant_alternative_t<I, decltype(T::value)>;

template <class T>
constexpr std::size_t alternative_count = std::variant_size_v<decltype(T::value)>;

// Calls `f(std::integral_constant<std::size_t, I>)` for the alternative at runtime index `i`.
template <class T, class R, class F>
R with_alternative(std::size_t i, F&& f) {
    R result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((I == i ? (result = f(std::integral_constant<std::size_t, I>{}), true) : false) ||
               ...);
    }
    (std::make_index_sequence<alternative_count<T>>{});
    return result;
}

template <class T>
struct Enum {
    using type = T;
    static constexpr const auto& info = Variants<T>::info;

    static Result<type> read(Reader& r) {
        return read_enum<T>(r, info, [&](std::size_t index, bool in_object) {
            return with_alternative<T, Result<T>>(index, [&](auto I) -> Result<T> {
                using A = alternative_t<T, I>;
                if constexpr (IsRecord<A>) {
                    NORVIK_TRY(body, read_record<A>(r));
                    return T{std::move(*body)};
                } else if constexpr (std::is_empty_v<A>) {
                    if (in_object)
                        NORVIK_CHECK(r.read_null("unit"));
                    return T{A{}};
                } else {
                    NORVIK_TRY(text, r.read_text());
                    return T{A{std::move(*text)}};
                }
            });
        });
    }
    static void write(Writer& w, const type& v) {
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                const auto& wire = info[v.value.index()].wire;
                if constexpr (std::is_empty_v<A>) {
                    w.string(wire);
                } else {
                    w.begin_object();
                    w.key(wire);
                    if constexpr (IsRecord<A>) {
                        write_record(w, alt);
                    } else {
                        w.string(alt.message);
                    }
                    w.end_object();
                }
            },
            v.value);
    }
    static void debug(std::string& out, const type& v) {
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                if constexpr (IsRecord<A>) {
                    debug_record(out, alt);
                } else if constexpr (std::is_empty_v<A>) {
                    out += info[v.value.index()].name;
                } else {
                    out += info[v.value.index()].name;
                    out += "(";
                    debug_text(out, alt.message);
                    out += ")";
                }
            },
            v.value);
    }
};

// ---------------------------------------------------------------------------------------------
// Record tables. Field order is the order of the array form, of the missing-field checks and of
// the encoder's output.

template <>
struct Record<ClientHello> {
    static constexpr std::string_view debug_name = "ClientHello";
    static constexpr std::string_view expecting = "struct ClientHello";
    static constexpr std::tuple fields{
        Field<&ClientHello::client_kind, Choice<ClientKind>>{"client_kind"},
        Field<&ClientHello::method, Choice<AuthMethod>>{"method"},
        Field<&ClientHello::public_key, HexKey, Presence::nullable>{"public_key"},
        Field<&ClientHello::session, Base64, Presence::nullable>{"session"},
        Field<&ClientHello::display_name, Text, Presence::optional>{"display_name"},
    };
};

template <>
struct Record<ServerHello::Success> {
    static constexpr std::string_view debug_name = "Success";
    static constexpr std::string_view expecting = "struct variant ServerHello::Success";
    static constexpr std::tuple fields{
        Field<&ServerHello::Success::agent_id, Text>{"agent_id"},
        Field<&ServerHello::Success::relay_url, Text, Presence::optional>{"relay_url"},
        Field<&ServerHello::Success::data_addr, Text, Presence::optional>{"data_addr"},
    };
};

template <>
struct Record<AuthChallenge> {
    static constexpr std::string_view debug_name = "AuthChallenge";
    static constexpr std::string_view expecting = "struct AuthChallenge";
    static constexpr std::tuple fields{
        Field<&AuthChallenge::nonce, Byte32Array>{"nonce"},
        Field<&AuthChallenge::server_id, Byte32Array>{"server_id"},
        Field<&AuthChallenge::ts, Unsigned<std::uint64_t>>{"ts"},
    };
};

template <>
struct Record<AuthResponse> {
    static constexpr std::string_view debug_name = "AuthResponse";
    static constexpr std::string_view expecting = "struct AuthResponse";
    static constexpr std::tuple fields{
        Field<&AuthResponse::signature, Base64>{"signature"},
    };
};

template <>
struct Record<AuthOk> {
    static constexpr std::string_view debug_name = "AuthOk";
    static constexpr std::string_view expecting = "struct AuthOk";
    static constexpr std::tuple fields{
        Field<&AuthOk::account, Text>{"account"},
        Field<&AuthOk::session, Base64>{"session"},
        Field<&AuthOk::expires_at, Unsigned<std::uint64_t>>{"expires_at"},
        Field<&AuthOk::display_name, Text>{"display_name"},
    };
};

template <>
struct Record<TunnelPublish> {
    static constexpr std::string_view debug_name = "TunnelPublish";
    static constexpr std::string_view expecting = "struct TunnelPublish";
    static constexpr std::tuple fields{
        Field<&TunnelPublish::id, Unsigned<std::uint64_t>>{"id"},
        Field<&TunnelPublish::kind, Choice<TunnelKind>>{"kind"},
        Field<&TunnelPublish::target, Text>{"target"},
        Field<&TunnelPublish::name, Text, Presence::optional>{"name"},
        Field<&TunnelPublish::remote_port, Unsigned<std::uint16_t>, Presence::optional>{
            "remote_port"},
    };
};

template <>
struct Record<TunnelResult::Http> {
    static constexpr std::string_view debug_name = "Http";
    static constexpr std::string_view expecting = "struct variant TunnelResult::Http";
    static constexpr std::tuple fields{
        Field<&TunnelResult::Http::sub_domain, Text>{"sub_domain"},
        Field<&TunnelResult::Http::hostname, Text>{"hostname"},
    };
};

template <>
struct Record<TunnelResult::Tcp> {
    static constexpr std::string_view debug_name = "Tcp";
    static constexpr std::string_view expecting = "struct variant TunnelResult::Tcp";
    static constexpr std::tuple fields{
        Field<&TunnelResult::Tcp::port, Unsigned<std::uint16_t>>{"port"},
    };
};

template <>
struct Record<TunnelResult::Error> {
    static constexpr std::string_view debug_name = "Error";
    static constexpr std::string_view expecting = "struct variant TunnelResult::Error";
    static constexpr std::tuple fields{
        Field<&TunnelResult::Error::message, Text>{"message"},
    };
};

template <>
struct Record<TunnelClose> {
    static constexpr std::string_view debug_name = "TunnelClose";
    static constexpr std::string_view expecting = "struct TunnelClose";
    static constexpr std::tuple fields{
        Field<&TunnelClose::kind, Choice<TunnelKind>>{"kind"},
        Field<&TunnelClose::key, Text>{"key"},
    };
};

template <>
struct Record<TokenCheck> {
    static constexpr std::string_view debug_name = "TokenCheck";
    static constexpr std::string_view expecting = "struct TokenCheck";
    static constexpr std::tuple fields{
        Field<&TokenCheck::id, Unsigned<std::uint64_t>>{"id"},
        Field<&TokenCheck::account, Text>{"account"},
        Field<&TokenCheck::name, Text>{"name"},
        Field<&TokenCheck::token, Base64>{"token"},
    };
};

template <>
struct Record<TokenCheckResp> {
    static constexpr std::string_view debug_name = "TokenCheckResp";
    static constexpr std::string_view expecting = "struct TokenCheckResp";
    static constexpr std::tuple fields{
        Field<&TokenCheckResp::id, Unsigned<std::uint64_t>>{"id"},
        Field<&TokenCheckResp::ok, Bool>{"ok"},
        Field<&TokenCheckResp::expires_at, Unsigned<std::uint64_t>>{"expires_at"},
    };
};

template <>
struct Record<TrafficReport> {
    static constexpr std::string_view debug_name = "TrafficReport";
    static constexpr std::string_view expecting = "struct TrafficReport";
    static constexpr std::tuple fields{
        Field<&TrafficReport::name, Text>{"name"},
        Field<&TrafficReport::up, Unsigned<std::uint64_t>>{"up"},
        Field<&TrafficReport::down, Unsigned<std::uint64_t>>{"down"},
    };
};

template <>
struct Record<TcpMapped> {
    static constexpr std::string_view debug_name = "TcpMapped";
    static constexpr std::string_view expecting = "struct TcpMapped";
    static constexpr std::tuple fields{
        Field<&TcpMapped::name, Text>{"name"},
        Field<&TcpMapped::addr, SocketAddr>{"addr"},
        Field<&TcpMapped::local_port, Unsigned<std::uint16_t>>{"local_port"},
    };
};

template <>
struct Record<Repr> {
    static constexpr std::string_view debug_name = "Repr";
    static constexpr std::string_view expecting = "struct Repr";
    static constexpr std::tuple fields{
        Field<&Repr::id, Text>{"id"},
        Field<&Repr::addrs, TextList>{"addrs"},
    };
};

template <>
struct Record<P2PAnnounce> {
    static constexpr std::string_view debug_name = "P2PAnnounce";
    static constexpr std::string_view expecting = "struct P2PAnnounce";
    static constexpr std::tuple fields{
        Field<&P2PAnnounce::name, Text>{"name"},
        Field<&P2PAnnounce::addr, PeerAddr>{"addr"},
        Field<&P2PAnnounce::local_port, Unsigned<std::uint16_t>>{"local_port"},
    };
};

template <>
struct Record<P2PAnnounceResp::Ok> {
    static constexpr std::string_view debug_name = "Ok";
    static constexpr std::string_view expecting = "struct variant P2PAnnounceResp::Ok";
    static constexpr std::tuple fields{Field<&P2PAnnounceResp::Ok::name, Text>{"name"}};
};

template <>
struct Record<P2PAnnounceResp::NameTaken> {
    static constexpr std::string_view debug_name = "NameTaken";
    static constexpr std::string_view expecting = "struct variant P2PAnnounceResp::NameTaken";
    static constexpr std::tuple fields{Field<&P2PAnnounceResp::NameTaken::name, Text>{"name"}};
};

template <>
struct Record<P2PAnnounceResp::InvalidName> {
    static constexpr std::string_view debug_name = "InvalidName";
    static constexpr std::string_view expecting = "struct variant P2PAnnounceResp::InvalidName";
    static constexpr std::tuple fields{Field<&P2PAnnounceResp::InvalidName::name, Text>{"name"}};
};

template <>
struct Record<P2PLookup> {
    static constexpr std::string_view debug_name = "P2PLookup";
    static constexpr std::string_view expecting = "struct P2PLookup";
    static constexpr std::tuple fields{
        Field<&P2PLookup::account, Text>{"account"},
        Field<&P2PLookup::name, Text>{"name"},
    };
};

template <>
struct Record<P2PAddrResp::Found> {
    static constexpr std::string_view debug_name = "Found";
    static constexpr std::string_view expecting = "struct variant P2PAddrResp::Found";
    static constexpr std::tuple fields{
        Field<&P2PAddrResp::Found::account, Text>{"account"},
        Field<&P2PAddrResp::Found::name, Text>{"name"},
        Field<&P2PAddrResp::Found::owner_name, Text>{"owner_name"},
        Field<&P2PAddrResp::Found::addr, PeerAddr>{"addr"},
        Field<&P2PAddrResp::Found::token, Base64, Presence::nullable>{"token"},
    };
};

template <>
struct Record<P2PList> {
    static constexpr std::string_view debug_name = "P2PList";
    static constexpr std::string_view expecting = "struct P2PList";
    static constexpr std::tuple fields{
        Field<&P2PList::id, Unsigned<std::uint64_t>>{"id"},
        Field<&P2PList::account, Text>{"account"},
    };
};

template <>
struct Record<P2PListResp> {
    static constexpr std::string_view debug_name = "P2PListResp";
    static constexpr std::string_view expecting = "struct P2PListResp";
    static constexpr std::tuple fields{
        Field<&P2PListResp::id, Unsigned<std::uint64_t>>{"id"},
        Field<&P2PListResp::names, TextList>{"names"},
    };
};

// ---------------------------------------------------------------------------------------------
// TunnelResp: "id" and the fields of an internally tagged TunnelResult in one object.

constexpr std::string_view TUNNEL_RESP_EXPECTING = "struct TunnelResp";

// The result's members are set aside until the object has been read: "kind" may come last.
Result<TunnelResult> read_tunnel_result(const Reader& r, const HeldMembers& members) {
    static const auto names = wire_names(Variants<TunnelResult>::info);
    std::optional<std::size_t> tag;
    for (const auto& [key, span] : members) {
        if (key != "kind") continue;
        if (tag)
            return fail(json::duplicate_field("kind"));
        NORVIK_TRY(index, read_set_aside(r, span, [&](Reader& sub) -> Result<std::size_t> {
                       if (sub.peek() != '"')
                           return std::unexpected(sub.invalid_type_here("variant identifier"));
                       NORVIK_TRY(name, sub.read_string_token());
                       auto found = variant_index(Variants<TunnelResult>::info, *name);
                       if (!found) return fail(unknown_variant(*name, names));
                       return *found;
                   }));
        tag = *index;
    }
    if (!tag)
        return fail(json::missing_field("kind"));
    return with_alternative<TunnelResult, Result<TunnelResult>>(
        *tag, [&](auto I) -> Result<TunnelResult> {
            using A = alternative_t<TunnelResult, I>;
            if constexpr (IsRecord<A>) {
                NORVIK_TRY(body, read_record_members<A>(r, members));
                return TunnelResult{std::move(*body)};
            } else {
                return TunnelResult{A{}};
            }
        });
}

Result<TunnelResp> read_tunnel_resp_map(Reader& r) {
    std::optional<std::uint64_t> id;
    HeldMembers rest;
    bool first = true;
    std::string key;
    for (;;) {
        NORVIK_TRY(more, r.next_key(first, key));
        if (!*more)
            break;
        if (key == "id") {
            if (id)
                return fail(json::duplicate_field("id"));
            NORVIK_CHECK(r.expect_colon());
            NORVIK_TRY(v, Unsigned<std::uint64_t>::read(r));
            id = *v;
            continue;
        }
        NORVIK_CHECK(r.expect_colon());
        NORVIK_TRY(span, set_aside(r));
        rest.emplace_back(std::move(key), *span);
    }
    if (!id)
        return fail(json::missing_field("id"));
    NORVIK_TRY(result, read_tunnel_result(r, rest));
    return TunnelResp{*id, std::move(*result)};
}

struct TunnelRespCodec {
    using type = TunnelResp;
    static Result<type> read(Reader& r) {
        auto c = r.peek();
        if (!c)
            return std::unexpected(r.error_next("EOF while parsing a value"));
        if (*c != '{')
            return std::unexpected(r.invalid_type_here(TUNNEL_RESP_EXPECTING));
        NORVIK_CHECK(r.enter());
        r.bump();
        auto result = finish(r, read_tunnel_resp_map(r), [&] { return r.end_object(); });
        r.leave();
        return result;
    }
    static void write(Writer& w, const type& v) {
        w.begin_object();
        w.key("id");
        w.number(v.id);
        w.key("kind");
        w.string(Variants<TunnelResult>::info[v.result.value.index()].wire);
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                if constexpr (IsRecord<A>)
                    write_record_fields(w, alt);
            },
            v.result.value);
        w.end_object();
    }
    static void debug(std::string& out, const type& v) {
        out += fmt::format("TunnelResp {{ id: {}, result: ", v.id);
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                if constexpr (IsRecord<A>) {
                    debug_record(out, alt);
                } else {
                    out += Variants<TunnelResult>::info[v.result.value.index()].name;
                }
            },
            v.result.value);
        out += " }";
    }
};

// ---------------------------------------------------------------------------------------------
// The envelope

// The codec of the bodiless frames.
struct Unit {};

template <class B>
struct BodyCodec {
    using type = Nested<B>;
};
template <>
struct BodyCodec<Ping> {
    using type = Unit;
};
template <>
struct BodyCodec<Pong> {
    using type = Unit;
};
template <>
struct BodyCodec<ServerHello> {
    using type = Enum<ServerHello>;
};
template <>
struct BodyCodec<AuthError> {
    using type = Enum<AuthError>;
};
template <>
struct BodyCodec<P2PAnnounceResp> {
    using type = Enum<P2PAnnounceResp>;
};
template <>
struct BodyCodec<P2PAddrResp> {
    using type = Enum<P2PAddrResp>;
};
template <>
struct BodyCodec<TunnelResp> {
    using type = TunnelRespCodec;
};

template <class B>
using body_codec_t = typename BodyCodec<B>::type;

template <class B>
constexpr bool has_body = !std::is_same_v<body_codec_t<B>, Unit>;

constexpr std::array<VariantInfo, FRAME_TYPE_COUNT> FRAME_TYPES{{
    {"hello", "Hello"},
    {"server_hello", "ServerHello"},
    {"ping", "Ping"},
    {"pong", "Pong"},
    {"p2_p_announce", "P2PAnnounce"},
    {"p2_p_announce_resp", "P2PAnnounceResp"},
    {"p2_p_lookup", "P2PLookup"},
    {"p2_p_addr", "P2PAddr"},
    {"p2_p_list", "P2PList"},
    {"p2_p_list_resp", "P2PListResp"},
    {"traffic", "Traffic"},
    {"tcp_mapped", "TcpMapped"},
    {"auth_challenge", "AuthChallenge"},
    {"auth_response", "AuthResponse"},
    {"auth_ok", "AuthOk"},
    {"auth_error", "AuthError"},
    {"token_check", "TokenCheck"},
    {"token_check_resp", "TokenCheckResp"},
    {"tunnel_publish", "TunnelPublish"},
    {"tunnel_resp", "TunnelResp"},
    {"tunnel_close", "TunnelClose"},
}};

constexpr std::string_view FRAME_EXPECTING = "adjacently tagged enum Frame";

Result<std::size_t> read_frame_type(Reader& r) {
    return read_enum<std::size_t>(r, FRAME_TYPES,
                                  [&](std::size_t index, bool in_object) -> Result<std::size_t> {
                                      if (in_object)
                                          NORVIK_CHECK(r.read_null("unit"));
                                      return index;
                                  });
}

template <class F>
Result<Frame> with_frame_body(std::size_t type, F&& f) {
    Result<Frame> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((I == type
                    ? (result = f(std::type_identity<std::variant_alternative_t<I, Frame>>{}), true)
                    : false) ||
               ...);
    }
    (std::make_index_sequence<FRAME_TYPE_COUNT>{});
    return result;
}

// The body of frame type `type` at the reader.
Result<Frame> read_body(Reader& r, std::size_t type) {
    return with_frame_body(type, [&](auto tag) -> Result<Frame> {
        using B = typename decltype(tag)::type;
        if constexpr (has_body<B>) {
            NORVIK_TRY(body, body_codec_t<B>::read(r));
            return Frame{std::in_place_type<B>, std::move(*body)};
        } else {
            NORVIK_CHECK(r.read_null("unit"));
            return Frame{std::in_place_type<B>};
        }
    });
}

Result<Frame> read_frame_map(Reader& r) {
    std::optional<std::size_t> type;
    std::optional<Span> held;
    std::optional<Frame> frame;
    bool data_seen = false;
    bool first = true;
    std::string key;
    for (;;) {
        NORVIK_TRY(more, r.next_key(first, key));
        if (!*more)
            break;
        if (key == "type") {
            if (type)
                return fail(json::duplicate_field("type"));
            NORVIK_CHECK(r.expect_colon());
            NORVIK_TRY(t, read_frame_type(r));
            type = *t;
        } else if (key == "data") {
            if (data_seen)
                return fail(json::duplicate_field("data"));
            data_seen = true;
            NORVIK_CHECK(r.expect_colon());
            if (type) {
                NORVIK_TRY(f, read_body(r, *type));
                frame = std::move(*f);
            } else {
                NORVIK_TRY(span, set_aside(r));
                held = *span;
            }
        } else {
            NORVIK_CHECK(r.expect_colon());
            NORVIK_CHECK(r.skip_value());
        }
    }
    if (!type)
        return fail(json::missing_field("type"));
    if (frame)
        return std::move(*frame);
    // A payload that came before its "type" is decoded once the whole envelope has been read.
    if (held) return read_set_aside(r, *held, [&](Reader& sub) { return read_body(sub, *type); });
    return with_frame_body(*type, [](auto tag) -> Result<Frame> {
        using B = typename decltype(tag)::type;
        if constexpr (has_body<B>) {
            return fail(json::missing_field("data"));
        } else {
            return Frame{std::in_place_type<B>};
        }
    });
}

Result<Frame> read_frame_seq(Reader& r) {
    bool first = true;
    NORVIK_TRY(has_type, r.next_element(first));
    if (!*has_type)
        return fail(json::invalid_length(0, FRAME_EXPECTING));
    NORVIK_TRY(type, read_frame_type(r));
    NORVIK_TRY(has_body, r.next_element(first));
    if (!*has_body)
        return fail(json::invalid_length(1, FRAME_EXPECTING));
    return read_body(r, *type);
}

Result<Frame> decode_frame_value(Reader& r) {
    auto c = r.peek();
    if (!c)
        return std::unexpected(r.error_next("EOF while parsing a value"));
    if (*c != '{' && *c != '[')
        return std::unexpected(r.invalid_type_here(FRAME_EXPECTING));
    NORVIK_CHECK(r.enter());
    r.bump();
    Result<Frame> result = *c == '{' ? finish(r, read_frame_map(r), [&] { return r.end_object(); })
                                     : finish(r, read_frame_seq(r), [&] { return r.end_array(); });
    r.leave();
    return result;
}

}  // namespace

std::string_view frame_wire_name(const Frame& frame) {
    return FRAME_TYPES[frame.index()].wire;
}

std::string_view frame_variant_name(const Frame& frame) {
    return FRAME_TYPES[frame.index()].name;
}

std::string FrameError::to_string() const {
    if (kind == Kind::too_large) {
        return fmt::format("message of {} bytes exceeds the {} byte limit", size, MAX_FRAME_BYTES);
    }
    return "json: " + json_error.to_string();
}

std::expected<std::string, FrameError> encode_frame(const Frame& frame) {
    Writer w(128);
    w.begin_object();
    w.key("type");
    w.string(frame_wire_name(frame));
    std::visit(
        [&](const auto& body) {
            using B = std::remove_cvref_t<decltype(body)>;
            if constexpr (has_body<B>) {
                w.key("data");
                body_codec_t<B>::write(w, body);
            }
        },
        frame);
    w.end_object();
    std::string text = w.take();
    if (text.size() > MAX_FRAME_BYTES)
        return std::unexpected(FrameError::too_large(text.size()));
    return text;
}

std::expected<Frame, FrameError> decode_frame(std::string_view text) {
    if (text.size() > MAX_FRAME_BYTES)
        return std::unexpected(FrameError::too_large(text.size()));
    Reader r(text, json::MAX_NESTING);
    auto frame = decode_frame_value(r);
    if (frame) {
        if (auto end = r.end_of_input(); !end)
            frame = std::unexpected(end.error());
    }
    if (!frame)
        return std::unexpected(FrameError::from_json(r.place(std::move(frame.error()))));
    return std::move(*frame);
}

std::string describe(const Frame& frame) {
    std::string out(frame_variant_name(frame));
    std::visit(
        [&](const auto& body) {
            using B = std::remove_cvref_t<decltype(body)>;
            if constexpr (has_body<B>) {
                out += "(";
                body_codec_t<B>::debug(out, body);
                out += ")";
            }
        },
        frame);
    return out;
}

}  // namespace norvik::protocol
