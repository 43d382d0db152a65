#include "norvik/protocol/cbor.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace norvik::protocol::cbor {
namespace {

constexpr std::uint8_t AI_ONE_BYTE = 24;
constexpr std::uint8_t AI_EIGHT_BYTES = 27;
constexpr std::uint8_t AI_INDEFINITE = 31;
constexpr std::uint8_t BREAK = 0xff;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t extra = 0;
        std::uint32_t min = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1, min = 0x80, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, min = 0x800, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double value;
    if (exponent == 0) {
        value = std::ldexp(mantissa, -24);
    } else if (exponent != 31) {
        value = std::ldexp(mantissa + 1024, exponent - 25);
    } else {
        value = mantissa == 0 ? INFINITY : NAN;
    }
    return (h & 0x8000) ? -value : value;
}

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

    std::expected<Value, std::string> item(std::size_t depth) {
        auto initial = byte();
        if (!initial) {
            return std::unexpected(initial.error());
        }
        if (*initial == BREAK) {
            return std::unexpected("unexpected break stop code");
        }
        return item_after(*initial, depth);
    }

    std::size_t position() const { return pos_; }

  private:
    std::expected<std::uint8_t, std::string> byte() {
        if (pos_ >= input_.size()) {
            return std::unexpected("unexpected end of input");
        }
        return input_[pos_++];
    }

    std::expected<std::uint64_t, std::string> argument(std::uint8_t ai) {
        if (ai < AI_ONE_BYTE) {
            return ai;
        }
        if (ai > AI_EIGHT_BYTES) {
            return std::unexpected(fmt::format("reserved additional information {}", ai));
        }
        const std::size_t width = std::size_t{1} << (ai - AI_ONE_BYTE);
        if (input_.size() - pos_ < width) {
            return std::unexpected("unexpected end of input");
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            v = v << 8 | input_[pos_++];
        }
        return v;
    }

    // A definite-length string: the declared length is checked against the bytes left before
    // anything is copied.
    std::expected<std::span<const std::uint8_t>, std::string> chunk(std::uint8_t ai) {
        auto length = argument(ai);
        if (!length) {
            return std::unexpected(length.error());
        }
        if (*length > input_.size() - pos_) {
            return std::unexpected("unexpected end of input");
        }
        auto out = input_.subspan(pos_, static_cast<std::size_t>(*length));
        pos_ += out.size();
        return out;
    }

    std::expected<Value, std::string> string_item(Major major, std::uint8_t ai) {
        Value v;
        v.kind = major == Major::bytes ? Value::Kind::bytes : Value::Kind::text;
        std::vector<std::uint8_t> data;
        const auto append = [&](std::uint8_t chunk_ai) -> std::expected<void, std::string> {
            auto part = chunk(chunk_ai);
            if (!part) {
                return std::unexpected(part.error());
            }
            if (major == Major::text && !is_utf8(*part)) {
                return std::unexpected("invalid UTF-8 in text string");
            }
            data.insert(data.end(), part->begin(), part->end());
            return {};
        };
        if (ai != AI_INDEFINITE) {
            if (auto ok = append(ai); !ok) {
                return std::unexpected(ok.error());
            }
        } else {
            while (true) {
                auto next = byte();
                if (!next) {
                    return std::unexpected(next.error());
                }
                if (*next == BREAK) {
                    break;
                }
                if (static_cast<Major>(*next >> 5) != major || (*next & 0x1f) == AI_INDEFINITE) {
                    return std::unexpected("invalid chunk in indefinite-length string");
                }
                if (auto ok = append(*next & 0x1f); !ok) {
                    return std::unexpected(ok.error());
                }
            }
        }
        if (major == Major::bytes) {
            v.bytes = std::move(data);
        } else {
            v.text.assign(data.begin(), data.end());
        }
        return v;
    }

    // Items of an array (`per_entry` 1) or a map (`per_entry` 2), definite or indefinite.
    std::expected<void, std::string> container_items(Value& v, std::uint8_t ai, int per_entry,
                                                     std::size_t depth) {
        if (depth >= MAX_NESTING) {
            return std::unexpected(fmt::format("nesting deeper than {} levels", MAX_NESTING));
        }
        if (ai == AI_INDEFINITE) {
            for (std::size_t n = 0;; ++n) {
                if (pos_ < input_.size() && input_[pos_] == BREAK) {
                    if (n % static_cast<std::size_t>(per_entry) != 0) {
                        return std::unexpected("map ends between a key and its value");
                    }
                    ++pos_;
                    return {};
                }
                auto child = item(depth + 1);
                if (!child) {
                    return std::unexpected(child.error());
                }
                v.items.push_back(std::move(*child));
            }
        }
        auto count = argument(ai);
        if (!count) {
            return std::unexpected(count.error());
        }
        // No reservation by the declared count: every item takes at least one input byte, so
        // the loop ends at the end of the input at the latest.
        for (std::uint64_t entry = 0; entry < *count; ++entry) {
            for (int k = 0; k < per_entry; ++k) {
                auto child = item(depth + 1);
                if (!child) {
                    return std::unexpected(child.error());
                }
                v.items.push_back(std::move(*child));
            }
        }
        return {};
    }

    std::expected<Value, std::string> simple_item(std::uint8_t ai) {
        Value v;
        if (ai < AI_ONE_BYTE) {
            v.number = ai;
            return v;
        }
        if (ai == AI_ONE_BYTE) {
            auto b = byte();
            if (!b) {
                return std::unexpected(b.error());
            }
            if (*b < 32) {
                return std::unexpected("invalid two-byte simple value");
            }
            v.number = *b;
            return v;
        }
        auto bits = argument(ai);
        if (!bits) {
            return std::unexpected(bits.error());
        }
        v.kind = Value::Kind::floating;
        if (ai == 25) {
            v.floating = half_to_double(static_cast<std::uint16_t>(*bits));
        } else if (ai == 26) {
            const auto b32 = static_cast<std::uint32_t>(*bits);
            float f;
            std::memcpy(&f, &b32, sizeof f);
            v.floating = f;
        } else {
            std::memcpy(&v.floating, &*bits, sizeof v.floating);
        }
        return v;
    }

    std::expected<Value, std::string> item_after(std::uint8_t initial, std::size_t depth) {
        const auto major = static_cast<Major>(initial >> 5);
        const std::uint8_t ai = initial & 0x1f;
        if (ai == AI_INDEFINITE &&
            (major == Major::unsigned_int || major == Major::negative_int || major == Major::tag)) {
            return std::unexpected("invalid indefinite-length item");
        }
        switch (major) {
            case Major::unsigned_int:
            case Major::negative_int: {
                auto n = argument(ai);
                if (!n) {
                    return std::unexpected(n.error());
                }
                Value v;
                v.kind = major == Major::unsigned_int ? Value::Kind::unsigned_int
                                                      : Value::Kind::negative_int;
                v.number = *n;
                return v;
            }
            case Major::bytes:
            case Major::text:
                return string_item(major, ai);
            case Major::array:
            case Major::map: {
                Value v;
                v.kind = major == Major::array ? Value::Kind::array : Value::Kind::map;
                if (auto ok = container_items(v, ai, major == Major::array ? 1 : 2, depth); !ok) {
                    return std::unexpected(ok.error());
                }
                return v;
            }
            case Major::tag: {
                if (depth >= MAX_NESTING) {
                    return std::unexpected(
                        fmt::format("nesting deeper than {} levels", MAX_NESTING));
                }
                auto tag = argument(ai);
                if (!tag) {
                    return std::unexpected(tag.error());
                }
                auto inner = item(depth + 1);
                if (!inner) {
                    return std::unexpected(inner.error());
                }
                Value v;
                v.kind = Value::Kind::tag;
                v.number = *tag;
                v.items.push_back(std::move(*inner));
                return v;
            }
            case Major::simple:
                return simple_item(ai);
        }
        return std::unexpected("unreachable major type");
    }

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string_view Value::kind_name() const {
    switch (kind) {
        case Kind::unsigned_int:
            return "unsigned integer";
        case Kind::negative_int:
            return "negative integer";
        case Kind::bytes:
            return "byte string";
        case Kind::text:
            return "text string";
        case Kind::array:
            return "array";
        case Kind::map:
            return "map";
        case Kind::tag:
            return "tag";
        case Kind::simple:
            switch (number) {
                case SIMPLE_FALSE:
                case SIMPLE_TRUE:
                    return "boolean";
                case SIMPLE_NULL:
                    return "null";
                case SIMPLE_UNDEFINED:
                    return "undefined";
                default:
                    return "simple value";
            }
        case Kind::floating:
            return "float";
    }
    return "value";
}

std::expected<ReadResult, std::string> read(std::span<const std::uint8_t> input) {
    Reader reader(input);
    auto value = reader.item(0);
    if (!value) {
        return std::unexpected(value.error());
    }
    return ReadResult{std::move(*value), reader.position()};
}

void Writer::head(Major major, std::uint64_t argument) {
    const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    if (argument < AI_ONE_BYTE) {
        out_.push_back(static_cast<std::uint8_t>(m | argument));
        return;
    }
    int width = 8;
    std::uint8_t ai = AI_EIGHT_BYTES;
    if (argument <= 0xff) {
        width = 1, ai = 24;
    } else if (argument <= 0xffff) {
        width = 2, ai = 25;
    } else if (argument <= 0xffffffff) {
        width = 4, ai = 26;
    }
    out_.push_back(static_cast<std::uint8_t>(m | ai));
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
        out_.push_back(static_cast<std::uint8_t>(argument >> shift));
    }
}

void Writer::text(std::string_view t) {
    head(Major::text, t.size());
    out_.insert(out_.end(), t.begin(), t.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
    head(Major::bytes, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
}

}  // namespace norvik::protocol::cbor
