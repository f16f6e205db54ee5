// Feeds arbitrary bytes to the path every vendor API answer takes: the
// lossy UTF-8 decoding, then the manifest and update-check acceptance rules.
// Besides crashes and undefined behaviour it checks that the decoding always
// yields valid UTF-8, leaves valid input unchanged, and that an accepted
// manifest always has platforms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/json_strict.hpp"
#include "catalog/manifest_fetch.hpp"
#include "catalog/version_check.hpp"
#include "net/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string text = launcher::decode_utf8_lossy(bytes);
    if (!launcher::is_valid_utf8(text)) std::abort();
    if (launcher::is_valid_utf8(bytes) && text != bytes) std::abort();

    if (const auto manifest = launcher::accept_manifest_answer(bytes)) {
        if (!manifest->platforms || manifest->platforms->empty()) std::abort();
    }
    (void)launcher::accept_update_answer(bytes);
    return 0;
}
