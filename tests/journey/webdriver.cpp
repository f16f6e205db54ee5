/*
 * Implements the WebDriver client and its one HTTP helper. Each element, alert, script and
 * screenshot call goes through command, which puts "/session/{id}" before its path. command hands
 * the path to request, which sends JSON through http_request (libcurl) and sorts the answer into
 * one of three outcomes: no answer ("transport"), a body that is not a JSON object ("answer"), or
 * the W3C error word found inside "value". start keeps the session id from the new-session answer,
 * every later command is built on that id, and end clears it, which makes active() false.
 */
#include "webdriver.hpp"

#include <curl/curl.h>

#include <fstream>

#include "install/checks.hpp"

namespace launcher::test {

namespace {

// The key under which the protocol names an element reference.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// libcurl write callback that appends each chunk to the std::string given as CURLOPT_WRITEDATA.
// Returning the full size*count tells libcurl that every byte was taken; a smaller return would
// abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

// Ends a session that is still open. Nothing is sent when start never succeeded or end has already
// run, because both leave the id empty.
WebDriverSession::~WebDriverSession() {
    if (active()) end();
}

HttpAnswer http_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                        const std::optional<std::string>& body, std::chrono::seconds limit) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    // If curl_easy_init fails, status stays 0 and the body holds the reason, so request reports it
    // as "transport", the same as a failed connection.
    if (!curl) {
        answer.body = "curl_easy_init failed";
        return answer;
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Sends the method word exactly as given. Without it, setting POSTFIELDS would turn every
    // request that has a body into a POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // "*" turns the proxy off for every host, so proxy variables in the environment cannot reroute
    // requests to the local driver.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The limit covers the whole transfer, connecting included, in whole seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
    // Stops libcurl from using signals for its timeouts, which matters in a test process that runs
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        // Passes the size explicitly so libcurl sends exactly the JSON text. The body reference
        // stays alive until curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        // The status is read for any HTTP answer, 4xx and 5xx included, because WebDriver errors
        // arrive as JSON with an error status.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
        // On a transport failure the status stays 0, and any partial body is replaced by libcurl's
        // error text.
        answer.body = curl_easy_strerror(rc);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
}

WebDriverReply WebDriverSession::request(const std::string& method, const std::string& path,
                                         const std::optional<nlohmann::json>& body, std::chrono::seconds limit) {
    WebDriverReply reply;
    HttpAnswer answer = http_request(method, base_url_ + path, {"Content-Type: application/json; charset=utf-8"},
                                     body ? std::optional<std::string>(body->dump()) : std::nullopt, limit);
    // "transport" is not a W3C error word, so a caller can tell a missing service apart from a
    // refused command.
    if (answer.status == 0) {
        reply.error = "transport";
        reply.message = answer.body;
        return reply;
    }
    // Parses without exceptions; bad JSON becomes a discarded value, which keeps the rule that
    // nothing here throws.
    auto doc = nlohmann::json::parse(answer.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        reply.error = "answer";
        reply.message = answer.body;
        return reply;
    }
    // A missing "value" becomes null. For example, {"value":{"error":"no such
    // element","message":"m"}} yields error "no such element" and message "m", so ok() is false.
    reply.value = doc.value("value", nlohmann::json());
    if (reply.value.is_object() && reply.value.contains("error") && reply.value["error"].is_string()) {
        reply.error = reply.value["error"].get<std::string>();
        reply.message = reply.value.value("message", std::string());
    }
    return reply;
}

bool WebDriverSession::service_ready() {
    // Uses a short limit so that a service which is not listening yet answers false quickly. A
    // missing "ready" field counts as not ready.
    auto reply = request("GET", "/status", std::nullopt, std::chrono::seconds(2));
    return reply.ok() && reply.value.value("ready", false);
}

WebDriverReply WebDriverSession::start(const std::filesystem::path& binary, const std::vector<std::string>& args) {
    nlohmann::json capabilities = {
        {"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}},
        {"unhandledPromptBehavior", "ignore"},
    };
    // A browser that never offers a session keeps this call waiting; the limit ends it.
    auto reply = request("POST", "/session", nlohmann::json{{"capabilities", {{"alwaysMatch", capabilities}}}},
                         std::chrono::seconds(60));
    // The id is kept only on success. A successful answer without "sessionId" leaves the id empty,
    // so active() stays false.
    if (reply.ok()) id_ = reply.value.value("sessionId", std::string());
    return reply;
}

WebDriverReply WebDriverSession::end() {
    // The id is cleared even when the DELETE fails, so the destructor does not try to end the
    // session again.
    auto reply = request("DELETE", "/session/" + id_, std::nullopt, std::chrono::seconds(30));
    id_.clear();
    return reply;
}

WebDriverReply WebDriverSession::command(const std::string& method, const std::string& path,
                                         const std::optional<nlohmann::json>& body, std::chrono::seconds limit) {
    return request(method, "/session/" + id_ + path, body, limit);
}

std::optional<std::string> WebDriverSession::find(const std::string& css) {
    auto reply = command("POST", "/element", nlohmann::json{{"using", "css selector"}, {"value", css}});
    // Any error, "no such element" included, becomes nullopt; a found element is named by its
    // reference string under ELEMENT_KEY.
    if (!reply.ok() || !reply.value.is_object() || !reply.value.contains(ELEMENT_KEY)) return std::nullopt;
    return reply.value[ELEMENT_KEY].get<std::string>();
}

std::vector<std::string> WebDriverSession::find_all(const std::string& css) {
    std::vector<std::string> found;
    auto reply = command("POST", "/elements", nlohmann::json{{"using", "css selector"}, {"value", css}});
    // An error or an answer that is not an array gives an empty list, and entries without a
    // reference are skipped.
    if (!reply.ok() || !reply.value.is_array()) return found;
    for (const auto& e : reply.value) {
        if (e.is_object() && e.contains(ELEMENT_KEY)) found.push_back(e[ELEMENT_KEY].get<std::string>());
    }
    return found;
}

std::optional<std::string> WebDriverSession::text(const std::string& element) {
    auto reply = command("GET", "/element/" + element + "/text");
    if (!reply.ok() || !reply.value.is_string()) return std::nullopt;
    return reply.value.get<std::string>();
}

std::optional<std::string> WebDriverSession::attribute(const std::string& element, const std::string& name) {
    auto reply = command("GET", "/element/" + element + "/attribute/" + name);
    // An absent attribute comes back as JSON null, which is not a string, so the answer is
    // nullopt.
    if (!reply.ok() || !reply.value.is_string()) return std::nullopt;
    return reply.value.get<std::string>();
}

WebDriverReply WebDriverSession::click(const std::string& element) {
    // POST commands carry an empty JSON object as their body.
    return command("POST", "/element/" + element + "/click", nlohmann::json::object());
}

std::optional<std::string> WebDriverSession::alert_text() {
    auto reply = command("GET", "/alert/text");
    // When no alert is open the service answers with an error, so this gives nullopt; the window
    // test relies on that after accepting an alert.
    if (!reply.ok() || !reply.value.is_string()) return std::nullopt;
    return reply.value.get<std::string>();
}

WebDriverReply WebDriverSession::accept_alert() {
    return command("POST", "/alert/accept", nlohmann::json::object());
}

WebDriverReply WebDriverSession::execute(const std::string& script, const nlohmann::json& args) {
    return command("POST", "/execute/sync", nlohmann::json{{"script", script}, {"args", args}});
}

WebDriverReply WebDriverSession::execute_async(const std::string& script, const nlohmann::json& args) {
    return command("POST", "/execute/async", nlohmann::json{{"script", script}, {"args", args}});
}

WebDriverReply WebDriverSession::window_rect() { return command("GET", "/window/rect"); }

bool WebDriverSession::screenshot(const std::filesystem::path& png) {
    // WebKitGTK answers the first screenshot after a quiet spell with the
    // frame painted before it; the page as it is now comes once two
    // screenshots in a row agree.
    std::optional<std::vector<unsigned char>> previous;
    // Takes at most six screenshots. For example, with frames A, B, B the loop stops at the third;
    // if no two frames in a row ever agree, the sixth is written.
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto reply = command("GET", "/screenshot");
        // Any failed or malformed frame returns false before a file is written.
        if (!reply.ok() || !reply.value.is_string()) return false;
        auto bytes = decode_base64_strict(reply.value.get<std::string>());
        if (!bytes) return false;
        bool settled = previous && *previous == *bytes;
        previous = std::move(bytes);
        if (settled) break;
    }
    // Creates the folders first, so a test's screenshot folder does not have to exist yet.
    std::filesystem::create_directories(png.parent_path());
    std::ofstream out(png, std::ios::binary | std::ios::trunc);
    // previous is set here, because the loop runs at least once and every failure has already
    // returned.
    out.write(reinterpret_cast<const char*>(previous->data()), static_cast<std::streamsize>(previous->size()));
    // The stream's state reports whether the open and the write succeeded.
    return static_cast<bool>(out);
}

}  // namespace launcher::test
