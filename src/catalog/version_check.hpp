// The launcher version check: asks the vendor API whether a newer launcher
// exists. The vendor alone decides; nothing is compared here. Never fails:
// without a usable answer the result is the default `UpdateInfo`, which
// offers no update.
#pragma once

#include <string>
#include <vector>

#include "catalog/records.hpp"
#include "net/http_client.hpp"

namespace launcher {

inline constexpr const char* CHECK_VERSION_PATH = "/web/platform/checkVersion?platform=launcher&version=";

// The answer's values in an `UpdateInfo`: a snake-case key that is present
// (not null; an empty text counts) wins over its camel-case twin; a value
// with neither keeps the default.
UpdateInfo merge_update_answer(const UpdateAnswer& answer);

// An answer body: a `Wrap` with `data` ends the check whatever it says; a
// bare answer counts only when its merged `hasUpdate` is true. nullopt: try
// the next address.
std::optional<UpdateInfo> accept_update_answer(std::string_view body_bytes);

UpdateInfo check_launcher_version(const std::string& current_version);
UpdateInfo check_launcher_version(const std::string& current_version,
                                  const std::vector<std::string>& base_urls,
                                  const HttpClientOptions& client);

}  // namespace launcher
