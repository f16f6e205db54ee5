// Arbitrary bytes as one request to the loopback service: parsing, the
// announced length, report bodies and the whole answer with its registry work.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "httphost/httphost.hpp"
#include "httphost/request.hpp"

namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// Lets some inputs pass the token check so the routes are reached too.
std::string with_token(std::string_view data) {
    const size_t head_end = data.find("\r\n\r\n");
    if (data.empty() || (data[0] & 1) == 0 || head_end == std::string_view::npos) {
        return std::string(data);
    }
    std::string out(data.substr(0, head_end));
    out.append("\r\nX-Launcher-Token: ").append(TOKEN).append(data.substr(head_end));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);

    // Lossy decoding always yields text a JSON writer accepts.
    (void)nlohmann::json(launcher::decode_utf8_lossy(data)).dump();

    const size_t head_end = data.find("\r\n\r\n");
    (void)launcher::announced_content_length(data.substr(0, head_end));

    static const auto registry = std::make_shared<launcher::RunningPlatformRegistry>();
    launcher::RequestContext context;
    context.token = TOKEN;
    context.registry = registry;
    context.clock = [] { return uint64_t{1'700'000'000}; };

    const launcher::LoopbackRequest request = launcher::parse_http_request(with_token(data));
    if (request.path.empty()) std::abort();
    const std::string answer = launcher::answer_http_request(request, context);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    (void)launcher::read_report_body(data);

    // Keep the shared registry small between inputs.
    std::lock_guard lock(registry->mutex);
    if (registry->entries.size() > 1000) registry->entries.clear();
    return 0;
}
