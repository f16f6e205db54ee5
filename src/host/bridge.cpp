#include "host/bridge.hpp"

#include <nlohmann/json.hpp>

namespace launcher::host {

namespace {

using nlohmann::json;

bool well_formed_id(std::string_view id) {
    if (id.size() != BRIDGE_ID_LENGTH) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A JSON string of the text, all of it ASCII: ill-formed UTF-8 becomes
// U+FFFD instead of making the whole answer unreadable.
std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// The text itself when it is one JSON value. It is checked, never rewritten:
// a rewrite would sort object keys, and the page receives answers and
// payloads exactly as their writers made them.
std::optional<std::string> checked_json(std::string_view text) {
    if (!json::accept(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    auto id = message.find("id");
    auto name = message.find("name");
    auto args = message.find("args");
    if (id == message.end() || !id->is_string()) return std::nullopt;
    if (name == message.end() || !name->is_string()) return std::nullopt;
    if (args == message.end() || !args->is_object()) return std::nullopt;
    std::string id_text = id->get<std::string>();
    std::string name_text = name->get<std::string>();
    if (!well_formed_id(id_text) || name_text.empty()) return std::nullopt;
    return BridgeMessage{std::move(id_text), std::move(name_text),
                         args->dump(-1, ' ', false, json::error_handler_t::replace)};
}

bool is_page_uri(std::string_view uri) {
    if (!uri.starts_with(PAGE_ORIGIN)) return false;
    const std::string_view rest = uri.substr(PAGE_ORIGIN.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool bridge_origin_allowed(std::optional<std::string_view> origin) { return !origin || *origin == PAGE_ORIGIN; }

std::optional<std::string> settle_record(std::string_view id, bool ok, std::string_view text) {
    if (!well_formed_id(id)) return std::nullopt;
    std::string data;
    if (ok) {
        auto value = checked_json(text);
        if (!value) return std::nullopt;
        data = *value;
    } else {
        data = std::string(text);
    }
    return "[\"settle\"," + json_string(id) + "," + (ok ? "true" : "false") + "," + json_string(data) + "]";
}

std::optional<std::string> emit_record(std::string_view event, std::string_view payload_json) {
    auto payload = checked_json(payload_json);
    if (!payload) return std::nullopt;
    return "[\"emit\"," + json_string(event) + "," + json_string(*payload) + "]";
}

std::string record_batch(const std::vector<std::string>& records) {
    std::string batch = "[";
    for (const std::string& record : records) {
        if (batch.size() > 1) batch += ',';
        batch += record;
    }
    batch += ']';
    return batch;
}

}  // namespace launcher::host
