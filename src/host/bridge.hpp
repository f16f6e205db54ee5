// The page bridge's wire rules, apart from any browser engine: what a page
// message must look like, which page may send one, and the records that
// carry answers and events back.
//
// Both ways are requests on the page's own scheme, so the program never needs
// a script engine of its own: the page posts each call to BRIDGE_CALL_PATH,
// and keeps one request to BRIDGE_NEXT_PATH open, which the host answers with
// the settled calls and the events, in the order they happened, as one JSON
// array of records. Every text in a record is JSON string data; nothing from
// the page or a command ever becomes script.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::host {

// The local scheme the page is served under, and its start page.
inline constexpr std::string_view PAGE_SCHEME = "launcher";
inline constexpr std::string_view PAGE_START_URI = "launcher://localhost/index.html";
inline constexpr std::string_view PAGE_ORIGIN = "launcher://localhost";

// The page's requests to the host, under PAGE_ORIGIN; both are POSTs.
inline constexpr std::string_view BRIDGE_CALL_PATH = "/__bridge/call";
inline constexpr std::string_view BRIDGE_NEXT_PATH = "/__bridge/next";

// Page calls whose name starts with this reach the host's own operations,
// never the command handler.
inline constexpr std::string_view HOST_OPERATION_PREFIX = "host:";

// The marker attribute of the page's drag region.
inline constexpr std::string_view DRAG_REGION_ATTRIBUTE = "data-launcher-drag-region";

// Length of a call id: 16 random bytes in lower-case hex.
inline constexpr std::size_t BRIDGE_ID_LENGTH = 32;

struct BridgeMessage {
    std::string id;
    std::string name;
    std::string args_json;  // a JSON object, compact
};

// Reads one message posted by the page: a JSON text of an object with a
// well-formed `id`, a non-empty string `name` and an object `args`.
// Anything else is nothing, and the message is dropped.
std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

// True when the address lies on the page's own origin, PAGE_ORIGIN exactly.
// Every host of the scheme serves the page, so the scheme alone proves
// nothing: another host, a port, a user name or another spelling of the host
// is another origin.
bool is_page_uri(std::string_view uri);

// Whether a bridge request's Origin header (nothing when it has none) lets
// it through. The engine sends none for a request of the page's own origin,
// and names any other, also an opaque one ("null"), which is refused.
bool bridge_origin_allowed(std::optional<std::string_view> origin);

// The record that settles the call `id`: ["settle", id, true, value] with
// the JSON value text as the command wrote it, or ["settle", id, false,
// error text]. Nothing when `id` is not well-formed or a resolution's value
// is not JSON.
std::optional<std::string> settle_record(std::string_view id, bool ok, std::string_view text);

// The record that hands an event to the page's listeners, ["emit", event,
// payload JSON text]; nothing when the payload is not JSON.
std::optional<std::string> emit_record(std::string_view event, std::string_view payload_json);

// The answer to one BRIDGE_NEXT_PATH request: the records as one JSON array.
std::string record_batch(const std::vector<std::string>& records);

// The bridge script injected into the page at document start.
std::string_view bridge_script();

}  // namespace launcher::host
