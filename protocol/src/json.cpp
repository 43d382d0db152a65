#include "norvik/protocol/json.hpp"

#include "norvik/protocol/hex.hpp"
#include "norvik/text/escape.hpp"
#include "norvik/text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace norvik::protocol::json {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string Error::to_string() const {
    if (!positioned)
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string float_text(double value) {
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf";
    // The shortest digits that read back as `value`, as d.ddde±x.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, ec == std::errc{} ? end : buf);
    std::string out;
    if (sci.starts_with('-')) {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.')
            digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (exp_text.starts_with('+'))
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // value = digits x 10^k; the decimal point sits after `point` digits.
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;
    const int k = point - length;
    if (k >= 0 && point <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1)
            out += "." + digits.substr(1);
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

std::string describe_float(double value) {
    return fmt::format("floating point `{}`", float_text(value));
}

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    norvik::text::append_escaped(out, text, norvik::text::Escapes::shown);
    out.push_back('"');
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string Number::describe() const {
    switch (kind) {
        case Kind::unsigned_int:
            return fmt::format("integer `{}`", u);
        case Kind::negative_int:
            return fmt::format("integer `{}`", i);
        case Kind::floating:
            break;
    }
    return describe_float(f);
}

std::string Value::describe() const {
    switch (kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return boolean() ? "boolean `true`" : "boolean `false`";
        case Kind::number:
            return number().describe();
        case Kind::text:
            return describe_string(text());
        case Kind::list:
            return "sequence";
        case Kind::map:
            return "map";
    }
    return "null";
}

// ---- Reader ----

std::optional<char> Reader::peek() {
    while (pos_ < text_.size() && is_space(text_[pos_]))
        ++pos_;
    if (pos_ >= text_.size())
        return std::nullopt;
    return text_[pos_];
}

Error Reader::error_at(std::size_t index, std::string message) const {
    index = std::min(index, text_.size());
    std::string_view before = text_.substr(0, index);
    std::size_t line_start = 0;
    std::size_t line = 1;
    if (auto nl = before.rfind('\n'); nl != std::string_view::npos) {
        line_start = nl + 1;
        line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    }
    return Error{std::move(message), true, line, index - line_start};
}

Error Reader::error_here(std::string message) const {
    return error_at(pos_, std::move(message));
}

Error Reader::error_next(std::string message) const {
    return error_at(pos_ + 1, std::move(message));
}

Error Reader::place(Error error) const {
    if (error.positioned)
        return error;
    return error_here(std::move(error.message));
}

Result<void> Reader::enter() {
    if (nesting_ <= 1)
        return std::unexpected(error_next("recursion limit exceeded"));
    --nesting_;
    return {};
}

Result<void> Reader::parse_string_into(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
        std::size_t run = pos_;
        while (run < text_.size()) {
            auto u = static_cast<unsigned char>(text_[run]);
            if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80)
                break;
            ++run;
        }
        if (out)
            out->append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= text_.size()) {
            return std::unexpected(error_here("EOF while parsing a string"));
        }
        auto u = static_cast<unsigned char>(text_[pos_]);
        if (u == '"') {
            ++pos_;
            return {};
        }
        if (u < 0x20) {
            ++pos_;
            return std::unexpected(
                error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (u >= 0x80) {
            const norvik::text::Sequence sequence = norvik::text::next_sequence(text_, pos_);
            const std::size_t n = sequence.valid ? sequence.length : 0;
            if (n == 0) {
                ++pos_;
                return std::unexpected(error_here("invalid unicode code point"));
            }
            if (out)
                out->append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        // backslash
        ++pos_;
        if (pos_ >= text_.size())
            return std::unexpected(error_here("EOF while parsing a string"));
        char e = text_[pos_++];
        char simple = 0;
        switch (e) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                break;
            default:
                return std::unexpected(error_here("invalid escape"));
        }
        if (simple != 0) {
            if (out)
                out->push_back(simple);
            continue;
        }
        auto read_hex4 = [&]() -> Result<std::uint32_t> {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                if (pos_ >= text_.size()) {
                    return std::unexpected(error_here("EOF while parsing a string"));
                }
                int h = hex_digit_value(text_[pos_++]);
                if (h < 0)
                    return std::unexpected(error_here("invalid escape"));
                v = v * 16 + static_cast<std::uint32_t>(h);
            }
            return v;
        };
        auto cp = read_hex4();
        if (!cp)
            return std::unexpected(cp.error());
        std::uint32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::unexpected(error_here("lone trailing surrogate in hex escape"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return std::unexpected(error_here("lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            auto low = read_hex4();
            if (!low)
                return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
                return std::unexpected(error_here("invalid unicode code point"));
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) norvik::text::append_utf8(*out, code);
    }
}

Result<std::string> Reader::read_string_token() {
    std::string out;
    if (auto r = parse_string_into(&out); !r)
        return std::unexpected(r.error());
    return out;
}

Result<Number> Reader::read_number_token() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative)
        ++pos_;
    auto at = [&]() -> std::optional<char> {
        if (pos_ < text_.size())
            return text_[pos_];
        return std::nullopt;
    };
    auto digits_required = [&]() -> Result<void> {
        auto c = at();
        if (!c)
            return std::unexpected(error_next("EOF while parsing a value"));
        if (!is_digit(*c))
            return std::unexpected(error_next("invalid number"));
        while (at() && is_digit(*at()))
            ++pos_;
        return {};
    };
    auto first = at();
    if (!first || !is_digit(*first)) {
        if (first)
            ++pos_;
        return std::unexpected(error_here("invalid number"));
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*first == '0') {
        ++pos_;
        if (at() && is_digit(*at()))
            return std::unexpected(error_next("invalid number"));
    } else {
        while (at() && is_digit(*at())) {
            auto d = static_cast<std::uint64_t>(*at() - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                overflow = true;
            if (!overflow)
                magnitude = magnitude * 10 + d;
            ++pos_;
        }
    }
    bool floating = overflow;
    if (at() == '.') {
        ++pos_;
        floating = true;
        if (auto r = digits_required(); !r)
            return std::unexpected(r.error());
    }
    if (at() == 'e' || at() == 'E') {
        ++pos_;
        floating = true;
        if (at() == '+' || at() == '-')
            ++pos_;
        if (auto r = digits_required(); !r)
            return std::unexpected(r.error());
    }
    Number n;
    if (!floating) {
        if (!negative) {
            n.kind = Number::Kind::unsigned_int;
            n.u = magnitude;
            return n;
        }
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        if (magnitude != 0 && magnitude <= min_magnitude) {
            n.kind = Number::Kind::negative_int;
            n.i = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
            return n;
        }
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    double value = 0;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        bool tiny = literal.find("e-") != std::string_view::npos ||
                    literal.find("E-") != std::string_view::npos;
        if (!tiny)
            return std::unexpected(error_here("number out of range"));
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{}) {
        return std::unexpected(error_here("invalid number"));
    }
    n.kind = Number::Kind::floating;
    n.f = value;
    return n;
}

Result<void> Reader::read_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size())
            return std::unexpected(error_here("EOF while parsing a value"));
        if (text_[pos_++] != expected)
            return std::unexpected(error_here("expected ident"));
    }
    return {};
}

Error Reader::invalid_type_here(std::string_view expected) {
    auto c = peek();
    if (!c)
        return error_next("EOF while parsing a value");
    switch (*c) {
        case 'n':
            ++pos_;
            if (auto r = read_ident("ull"); !r)
                return r.error();
            return error_here(invalid_type("null", expected));
        case 't':
            ++pos_;
            if (auto r = read_ident("rue"); !r)
                return r.error();
            return error_here(invalid_type("boolean `true`", expected));
        case 'f':
            ++pos_;
            if (auto r = read_ident("alse"); !r)
                return r.error();
            return error_here(invalid_type("boolean `false`", expected));
        case '"': {
            auto s = read_string_token();
            if (!s)
                return s.error();
            return error_here(invalid_type(describe_string(*s), expected));
        }
        case '[':
            return error_here(invalid_type("sequence", expected));
        case '{':
            return error_here(invalid_type("map", expected));
        default:
            break;
    }
    if (*c == '-' || is_digit(*c)) {
        auto n = read_number_token();
        if (!n)
            return n.error();
        return error_here(invalid_type(n->describe(), expected));
    }
    return error_next("expected value");
}

Result<std::string> Reader::read_text() {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing a value"));
    if (*c != '"')
        return std::unexpected(invalid_type_here("a string"));
    return read_string_token();
}

Result<bool> Reader::read_bool() {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing a value"));
    if (*c == 't' || *c == 'f') {
        ++pos_;
        if (auto r = read_ident(*c == 't' ? "rue" : "alse"); !r)
            return std::unexpected(r.error());
        return *c == 't';
    }
    return std::unexpected(invalid_type_here("a boolean"));
}

Result<void> Reader::read_null(std::string_view expected) {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing a value"));
    if (*c == 'n') {
        ++pos_;
        return read_ident("ull");
    }
    return std::unexpected(invalid_type_here(expected));
}

Result<Value> Reader::read_value() {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing a value"));
    switch (*c) {
        case '"': {
            auto s = read_string_token();
            if (!s)
                return std::unexpected(s.error());
            return Value::make_text(std::move(*s));
        }
        case 'n':
        case 't':
        case 'f': {
            ++pos_;
            std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
            if (auto r = read_ident(rest); !r)
                return std::unexpected(r.error());
            return *c == 'n' ? Value::make_null() : Value::make_bool(*c == 't');
        }
        case '[': {
            if (auto r = enter(); !r)
                return std::unexpected(r.error());
            ++pos_;
            std::vector<Value> items;
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more)
                    return std::unexpected(more.error());
                if (!*more)
                    break;
                auto item = read_value();
                if (!item)
                    return std::unexpected(item.error());
                items.push_back(std::move(*item));
            }
            leave();
            if (auto r = end_array(); !r)
                return std::unexpected(r.error());
            return Value::make_list(std::move(items));
        }
        case '{': {
            if (auto r = enter(); !r)
                return std::unexpected(r.error());
            ++pos_;
            std::vector<Value::Pair> pairs;
            bool first = true;
            std::string key;
            for (;;) {
                auto more = next_key(first, key);
                if (!more)
                    return std::unexpected(more.error());
                if (!*more)
                    break;
                if (auto r = expect_colon(); !r)
                    return std::unexpected(r.error());
                auto item = read_value();
                if (!item)
                    return std::unexpected(item.error());
                pairs.emplace_back(std::move(key), std::move(*item));
            }
            leave();
            if (auto r = end_object(); !r)
                return std::unexpected(r.error());
            return Value::make_map(std::move(pairs));
        }
        default:
            break;
    }
    if (*c == '-' || is_digit(*c)) {
        auto n = read_number_token();
        if (!n)
            return std::unexpected(n.error());
        return Value::make_number(*n);
    }
    return std::unexpected(error_next("expected value"));
}

Result<void> Reader::skip_scalar_or_fail(char c) {
    switch (c) {
        case '"':
            return parse_string_into(nullptr);
        case 'n':
            ++pos_;
            return read_ident("ull");
        case 't':
            ++pos_;
            return read_ident("rue");
        case 'f':
            ++pos_;
            return read_ident("alse");
        default:
            break;
    }
    if (c == '-' || is_digit(c)) {
        auto n = read_number_token();
        if (!n)
            return std::unexpected(n.error());
        return {};
    }
    return std::unexpected(error_next("expected value"));
}

Result<void> Reader::skip_value(bool counted) {
    // Open containers, innermost last: '[' or '{'.
    std::vector<char> open;
    for (;;) {
        // One value starts here.
        auto c = peek();
        if (!c)
            return std::unexpected(error_next("EOF while parsing a value"));
        bool value_done = true;
        if ((*c == '[' || *c == '{') && counted && open.size() + 1 >= nesting_)
            return std::unexpected(error_next("recursion limit exceeded"));
        if (*c == '[') {
            ++pos_;
            auto n = peek();
            if (!n)
                return std::unexpected(error_next("EOF while parsing a list"));
            if (*n == ']') {
                ++pos_;
            } else {
                open.push_back('[');
                value_done = false;
            }
        } else if (*c == '{') {
            ++pos_;
            auto n = peek();
            if (!n)
                return std::unexpected(error_next("EOF while parsing an object"));
            if (*n == '}') {
                ++pos_;
            } else {
                if (*n != '"')
                    return std::unexpected(error_next("key must be a string"));
                if (auto r = parse_string_into(nullptr); !r)
                    return r;
                if (auto r = expect_colon(); !r)
                    return r;
                open.push_back('{');
                value_done = false;
            }
        } else if (auto r = skip_scalar_or_fail(*c); !r) {
            return r;
        }
        if (!value_done)
            continue;
        // Close finished containers until one wants another member.
        bool next_member = false;
        while (!open.empty() && !next_member) {
            auto n = peek();
            const bool list = open.back() == '[';
            if (!n) {
                return std::unexpected(
                    error_next(list ? "EOF while parsing a list" : "EOF while parsing an object"));
            }
            if (*n == (list ? ']' : '}')) {
                ++pos_;
                open.pop_back();
                continue;
            }
            if (*n != ',') {
                return std::unexpected(
                    error_next(list ? "expected `,` or `]`" : "expected `,` or `}`"));
            }
            ++pos_;
            auto after = peek();
            if (!after)
                return std::unexpected(error_next("EOF while parsing a value"));
            if (*after == (list ? ']' : '}'))
                return std::unexpected(error_next("trailing comma"));
            if (!list) {
                if (*after != '"')
                    return std::unexpected(error_next("key must be a string"));
                if (auto r = parse_string_into(nullptr); !r)
                    return r;
                if (auto r = expect_colon(); !r)
                    return r;
            }
            next_member = true;
        }
        if (open.empty())
            return {};
    }
}

Result<bool> Reader::next_key(bool& first, std::string& key) {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing an object"));
    if (*c == '}')
        return false;
    if (first) {
        first = false;
    } else {
        if (*c != ',')
            return std::unexpected(error_next("expected `,` or `}`"));
        ++pos_;
        c = peek();
        if (!c)
            return std::unexpected(error_next("EOF while parsing a value"));
    }
    if (*c == '}')
        return std::unexpected(error_next("trailing comma"));
    if (*c != '"')
        return std::unexpected(error_next("key must be a string"));
    auto s = read_string_token();
    if (!s)
        return std::unexpected(s.error());
    key = std::move(*s);
    return true;
}

Result<void> Reader::expect_colon() {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing an object"));
    if (*c != ':')
        return std::unexpected(error_next("expected `:`"));
    ++pos_;
    return {};
}

Result<bool> Reader::next_element(bool& first) {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing a list"));
    if (*c == ']')
        return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',')
        return std::unexpected(error_next("expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing a value"));
    if (*c == ']')
        return std::unexpected(error_next("trailing comma"));
    return true;
}

Result<void> Reader::end_object() {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing an object"));
    if (*c == '}') {
        ++pos_;
        return {};
    }
    if (*c == ',')
        return std::unexpected(error_next("trailing comma"));
    return std::unexpected(error_next("trailing characters"));
}

Result<void> Reader::end_array() {
    auto c = peek();
    if (!c)
        return std::unexpected(error_next("EOF while parsing a list"));
    if (*c == ']') {
        ++pos_;
        return {};
    }
    if (*c == ',') {
        ++pos_;
        if (peek() == ']')
            return std::unexpected(error_next("trailing comma"));
    }
    return std::unexpected(error_next("trailing characters"));
}

Result<void> Reader::end_of_input() {
    if (peek())
        return std::unexpected(error_next("trailing characters"));
    return {};
}

// ---- Writer ----

void append_escaped(std::string& out, std::string_view text) {
    norvik::text::append_escaped(out, text, norvik::text::Escapes::json);
}

void Writer::separate() {
    if (need_comma_)
        out_.push_back(',');
    need_comma_ = true;
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
    need_comma_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

void Writer::key(std::string_view name) {
    separate();
    out_.push_back('"');
    append_escaped(out_, name);
    out_.append("\":");
    need_comma_ = false;
}

void Writer::null() {
    separate();
    out_.append("null");
}

void Writer::boolean(bool value) {
    separate();
    out_.append(value ? "true" : "false");
}

void Writer::number(std::uint64_t value) {
    separate();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out_.append(buf, end);
}

void Writer::number(const Number& value) {
    switch (value.kind) {
        case Number::Kind::unsigned_int:
            number(value.u);
            return;
        case Number::Kind::negative_int:
            separate();
            out_ += fmt::format("{}", value.i);
            return;
        case Number::Kind::floating:
            break;
    }
    separate();
    // JSON has no literal for these; null is what a reader can take back.
    out_.append(std::isfinite(value.f) ? float_text(value.f) : "null");
}

void Writer::string(std::string_view text) {
    separate();
    out_.push_back('"');
    append_escaped(out_, text);
    out_.push_back('"');
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null:
            null();
            break;
        case Value::Kind::boolean:
            boolean(v.boolean());
            break;
        case Value::Kind::number:
            number(v.number());
            break;
        case Value::Kind::text:
            string(v.text());
            break;
        case Value::Kind::list:
            begin_array();
            for (const auto& item : v.items())
                value(item);
            end_array();
            break;
        case Value::Kind::map:
            begin_object();
            for (const auto& [k, item] : v.pairs()) {
                key(k);
                value(item);
            }
            end_object();
            break;
    }
}

}  // namespace norvik::protocol::json
