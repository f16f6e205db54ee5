#include "catalog/json_strict.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace launcher::json_strict {

namespace {

// Builds the value tree from the parser's events.
//
// A DOM parse (nlohmann::json::parse) keeps one value per member name, so a
// repeated key would vanish before the record rules could refuse it, and it
// would also hide whether the repeated value was null. The SAX events report
// every member as it stands in the text, and keep integer and non-integer
// number tokens apart, which is what the record rules need.
class TreeBuilder {
public:
    using json = nlohmann::json;

    explicit TreeBuilder(const Shape& root_shape) : root_shape_(&root_shape) {}

    bool null() { return add_scalar(Value{}); }

    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::boolean;
        v.boolean = b;
        return add_scalar(std::move(v));
    }

    bool number_integer(json::number_integer_t n) {
        Value v;
        v.kind = Value::Kind::integer;
        v.integer = n;
        return add_scalar(std::move(v));
    }

    bool number_unsigned(json::number_unsigned_t n) {
        Value v;
        v.kind = Value::Kind::unsigned_integer;
        v.unsigned_integer = n;
        return add_scalar(std::move(v));
    }

    // Fractions, exponents and integers too large for 64 bits all land here;
    // no record field takes them, so only the kind is kept.
    bool number_float(json::number_float_t, const json::string_t&) {
        Value v;
        v.kind = Value::Kind::floating;
        return add_scalar(std::move(v));
    }

    bool string(json::string_t& s) {
        if (dropping()) return true;
        Value v;
        v.kind = Value::Kind::string;
        v.text = std::move(s);
        return add_scalar(std::move(v));
    }

    bool binary(json::binary_t&) { return false; }  // never produced by the JSON syntax

    bool start_object(std::size_t) { return open(Value::Kind::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::array); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (!dropping()) key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    Value take_root() { return std::move(root_); }

private:
    struct Frame {
        Value* value;
        const Shape* shape;
    };

    bool dropping() const { return drop_depth_ > 0; }

    // The shape of the value that starts now inside the innermost kept
    // container, or nullptr when nothing can use it.
    const Shape* next_shape() {
        const Frame& frame = stack_.back();
        Value& parent = *frame.value;
        const Shape& shape = *frame.shape;
        switch (shape.kind) {
            case Shape::Kind::scalar:
                return nullptr;  // the container's kind already refuses it
            case Shape::Kind::list:
                return parent.kind == Value::Kind::array ? shape.element : nullptr;
            case Shape::Kind::map:
                return parent.kind == Value::Kind::object ? shape.element : nullptr;
            case Shape::Kind::record:
                if (parent.kind == Value::Kind::array) {
                    if (parent.items.size() < shape.keys.size()) return shape.fields[parent.items.size()];
                    parent.too_many_items = true;
                    return nullptr;
                }
                for (std::size_t i = 0; i < shape.keys.size(); ++i) {
                    if (key_ != shape.keys[i]) continue;
                    // Two occurrences are enough to refuse a repeated key.
                    std::size_t seen = 0;
                    for (const Member& m : parent.members) seen += m.name == key_;
                    return seen < 2 ? shape.fields[i] : nullptr;
                }
                return nullptr;  // a member the record does not name
        }
        return nullptr;
    }

    // Places `v` where it belongs; answers where it now lives and its shape,
    // or {nullptr, nullptr} when it is dropped.
    Frame place(Value&& v) {
        if (dropping()) return {nullptr, nullptr};
        if (stack_.empty()) {
            root_ = std::move(v);
            return {&root_, root_shape_};
        }
        const Shape* shape = next_shape();
        if (shape == nullptr) return {nullptr, nullptr};
        // The parent's vectors only grow while none of its children is open,
        // so the pointers on the stack stay valid.
        Value& parent = *stack_.back().value;
        if (parent.kind == Value::Kind::array) {
            parent.items.push_back(std::move(v));
            return {&parent.items.back(), shape};
        }
        parent.members.push_back(Member{std::move(key_), std::move(v)});
        return {&parent.members.back().value, shape};
    }

    bool add_scalar(Value&& v) {
        place(std::move(v));
        return true;
    }

    bool open(Value::Kind kind) {
        Value v;
        v.kind = kind;
        const Frame where = place(std::move(v));
        if (where.value == nullptr) {
            ++drop_depth_;
        } else {
            stack_.push_back(where);
        }
        return true;
    }

    bool close() {
        if (dropping()) {
            --drop_depth_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    const Shape* root_shape_;
    Value root_;
    std::vector<Frame> stack_;    // the open containers that are kept
    std::size_t drop_depth_ = 0;  // open containers being dropped
    std::string key_;
};

template <typename Int>
bool read_optional_int(const Value* slot, std::optional<Int>& out) {
    out.reset();
    if (slot == nullptr || slot->kind == Value::Kind::null) return true;
    if (slot->kind == Value::Kind::integer) {
        if (slot->integer < std::numeric_limits<Int>::min() ||
            slot->integer > std::numeric_limits<Int>::max()) {
            return false;
        }
        out = static_cast<Int>(slot->integer);
        return true;
    }
    if (slot->kind == Value::Kind::unsigned_integer) {
        if (slot->unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            return false;
        }
        out = static_cast<Int>(slot->unsigned_integer);
        return true;
    }
    return false;
}

}  // namespace

std::optional<Value> parse_document(std::string_view text, const Shape& shape) {
    // The parser would silently skip a leading byte-order mark.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::nullopt;
    }
    // The parser's lexer takes a NUL byte for the end of the input, so
    // "{}\0anything" would pass. A NUL byte is never valid JSON outside a
    // string, and inside one it is a raw control character: refuse it here.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    TreeBuilder builder(shape);
    bool ok = false;
    try {
        // strict = true: nothing but whitespace may follow the value.
        ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                       nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return builder.take_root();
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::optional<std::vector<const Value*>> record_fields(const Value& record,
                                                       std::span<const std::string_view> keys) {
    std::vector<const Value*> slots(keys.size(), nullptr);
    if (record.kind == Value::Kind::object) {
        for (const Member& m : record.members) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (m.name != keys[i]) continue;
                if (slots[i] != nullptr) return std::nullopt;  // key given twice
                slots[i] = &m.value;
                break;
            }
        }
        return slots;
    }
    if (record.kind == Value::Kind::array) {
        if (record.too_many_items || record.items.size() != keys.size()) return std::nullopt;
        for (std::size_t i = 0; i < keys.size(); ++i) slots[i] = &record.items[i];
        return slots;
    }
    return std::nullopt;
}

bool read_optional_text(const Value* slot, std::optional<std::string>& out) {
    out.reset();
    if (slot == nullptr || slot->kind == Value::Kind::null) return true;
    if (slot->kind != Value::Kind::string) return false;
    out = slot->text;
    return true;
}

bool read_optional_bool(const Value* slot, std::optional<bool>& out) {
    out.reset();
    if (slot == nullptr || slot->kind == Value::Kind::null) return true;
    if (slot->kind != Value::Kind::boolean) return false;
    out = slot->boolean;
    return true;
}

bool read_optional_i32(const Value* slot, std::optional<std::int32_t>& out) {
    return read_optional_int(slot, out);
}

bool read_optional_i64(const Value* slot, std::optional<std::int64_t>& out) {
    return read_optional_int(slot, out);
}

bool read_text_list(const Value* slot, std::vector<std::string>& out) {
    out.clear();
    if (slot == nullptr) return true;
    if (slot->kind != Value::Kind::array) return false;
    out.reserve(slot->items.size());
    for (const Value& item : slot->items) {
        if (item.kind != Value::Kind::string) return false;
        out.push_back(item.text);
    }
    return true;
}

}  // namespace launcher::json_strict
