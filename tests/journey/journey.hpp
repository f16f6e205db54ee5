// The user's journey, from an empty machine to a running, updated,
// rolled-back and stopped platform: the launcher's window driven through
// WebDriver, the sample vendor on 127.0.0.1:80 (the launcher's third vendor
// address, found with nothing configured), and the sample client packaged
// as each platform's executable. Everything is checked from outside: the
// page's DOM and alerts, the files in the launcher and data folders, the
// processes, and the loopback service's "/status".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher_window.hpp"
#include "vendor_folder.hpp"

namespace launcher::test {

class Journey : public LauncherWindow {
protected:
    void SetUp() override;
    void TearDown() override;

    // --- the vendor ---
    void start_vendor();
    void stop_vendor();
    // Publishes a release of a platform (a ZIP of the sample client) and puts it in the manifest.
    nlohmann::json publish(const std::string& id, const std::string& version,
                           samples::Compression compression = samples::Compression::deflate,
                           bool exits_at_once = false);
    // Changes one field of a platform's manifest entry (a wrong digest, a wrong signature).
    void tamper(const std::string& id, const std::string& field, const std::string& value);
    // Offers a launcher update whose install script runs `script`.
    nlohmann::json publish_launcher_update(const std::string& version, int update_type, const std::string& script);

    // --- the page ---
    // The text of a card's state badge ("<absent>" when the card is not there).
    std::string badge(const std::string& id);
    // Waits until the card's badge reads `want`; answers the last text seen.
    std::string wait_for_badge(const std::string& id, const std::string& want,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until the card's version item reads `want` ("版本: 1.0.0 → 1.1.0"); answers the last text seen.
    std::string wait_for_version_text(const std::string& id, const std::string& want,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Clicks the card's button for "download", "launch" or "stop".
    void click(const std::string& id, const std::string& action);
    // The platform ids of the cards, in order.
    std::vector<std::string> card_ids();
    // Waits for an alert, answers its text and accepts it.
    std::optional<std::string> take_alert(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Starts recording the page's "download-progress" events; progress_events() reads them.
    void record_progress();
    nlohmann::json progress_events();

    // --- from outside ---
    std::filesystem::path platform_dir(const std::string& id) const;
    std::filesystem::path backup_dir(const std::string& id) const;
    // The version the installed-versions record holds for the platform ("" when none).
    std::string recorded_version(const std::string& id) const;
    // The version of the sample client whose files are in the platform's folder.
    std::string version_on_disk(const std::string& id) const;
    // The processes running from the platform's folder (its client and the client's helper).
    std::vector<pid_t> platform_processes(const std::string& id) const;
    // The loopback service's "/status" list, asked with the token of the port file.
    nlohmann::json loopback_status();

    std::filesystem::path vendor_dir_;

private:
    std::unique_ptr<ChildProcess> vendor_;
};

}  // namespace launcher::test
