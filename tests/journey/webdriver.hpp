// A small client of the W3C WebDriver protocol over plain HTTP, enough to
// drive the launcher's one window through WebKit's own WebDriver service
// (WebKitWebDriver): find elements by CSS selector, read their text and
// attributes, click, read and accept alerts, run scripts, take screenshots.
//
// Every call answers a `Reply`: the JSON "value" of the answer, or the
// service's error word and message. Nothing throws; each request has a time
// limit of its own, so a hanging service fails the step instead of the run.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher::test {

struct HttpAnswer {
    long status = 0;  // 0: no answer (the text says why)
    std::string body;
};

// One plain HTTP request, never through a proxy, within the time limit.
HttpAnswer http_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                        const std::optional<std::string>& body, std::chrono::seconds limit);

struct WebDriverReply {
    nlohmann::json value;  // the answer's "value"
    std::string error;     // the W3C error word ("no such element", ...); empty on success
    std::string message;

    bool ok() const { return error.empty(); }
};

class WebDriverSession {
public:
    // The service at base_url (for example "http://127.0.0.1:4444").
    explicit WebDriverSession(std::string base_url) : base_url_(std::move(base_url)) {}
    ~WebDriverSession();
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // True once the service answers its status.
    bool service_ready();
    // Starts `binary` with `args` as the session's browser. Alerts are left
    // open for the test to read ("unhandledPromptBehavior": "ignore").
    WebDriverReply start(const std::filesystem::path& binary, const std::vector<std::string>& args);
    // Ends the session, which closes the window.
    WebDriverReply end();
    bool active() const { return !id_.empty(); }

    // Elements are named by the service's element reference.
    std::optional<std::string> find(const std::string& css);
    std::vector<std::string> find_all(const std::string& css);
    std::optional<std::string> text(const std::string& element);
    std::optional<std::string> attribute(const std::string& element, const std::string& name);
    WebDriverReply click(const std::string& element);

    // The text of the open alert, if one is open.
    std::optional<std::string> alert_text();
    WebDriverReply accept_alert();

    // Runs a script in the page; `return` gives the value.
    WebDriverReply execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Runs a script that calls arguments[arguments.length - 1] with its value.
    WebDriverReply execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

    WebDriverReply window_rect();
    // Writes a PNG of the page as the window shows it.
    bool screenshot(const std::filesystem::path& png);

    // One raw command of the session (path below /session/{id}).
    WebDriverReply command(const std::string& method, const std::string& path,
                           const std::optional<nlohmann::json>& body = std::nullopt,
                           std::chrono::seconds limit = std::chrono::seconds(30));

private:
    WebDriverReply request(const std::string& method, const std::string& path,
                           const std::optional<nlohmann::json>& body, std::chrono::seconds limit);

    std::string base_url_;
    std::string id_;
};

}  // namespace launcher::test
