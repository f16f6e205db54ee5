// The page bridge's wire rules, apart from any browser engine: what a page
// message must look like, which page may send one, and the script texts that
// carry answers and events back. Everything that goes back is JSON-escaped
// data inside a fixed script; no text from the page or a command ever
// becomes script of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher::host {

// The local scheme the page is served under, and its start page.
inline constexpr std::string_view PAGE_SCHEME = "launcher";
inline constexpr std::string_view PAGE_START_URI = "launcher://localhost/index.html";

// The name of the engine's message channel the bridge script posts to.
inline constexpr std::string_view BRIDGE_CHANNEL = "launcher";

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

// True when the document at this address is our own page.
bool is_page_uri(std::string_view uri);

// The script that settles the call `id`: a resolution with a JSON value text,
// or a rejection with an error text. Nothing when `id` is not well-formed or
// a resolution's value is not JSON.
std::optional<std::string> settle_script(std::string_view id, bool ok, std::string_view text);

// The script that hands an event to the page's listeners; nothing when the
// payload is not JSON.
std::optional<std::string> emit_script(std::string_view event, std::string_view payload_json);

// The bridge script injected into the page at document start.
std::string_view bridge_script();

}  // namespace launcher::host
