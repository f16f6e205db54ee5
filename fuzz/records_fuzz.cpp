// Feeds arbitrary bytes to the vendor-record readers. Besides crashes, leaks
// and undefined behaviour it checks that whatever reads also survives a
// write-and-read-again round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/installed.hpp"
#include "catalog/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto manifest = launcher::read_platform_manifest(text)) {
        const auto again = launcher::read_platform_manifest(launcher::write_platform_manifest(*manifest));
        if (!again || !(*again == *manifest)) std::abort();
    }
    if (const auto wrapped = launcher::read_wrapped_response(text); wrapped && wrapped->data) {
        const auto again = launcher::read_platform_manifest(launcher::write_platform_manifest(*wrapped->data));
        if (!again || !(*again == *wrapped->data)) std::abort();
    }
    (void)launcher::read_update_raw(text);
    (void)launcher::read_update_wrap(text);
    if (const auto versions = launcher::parse_installed_versions(text)) {
        const auto again = launcher::parse_installed_versions(launcher::write_installed_versions(*versions));
        if (!again || *again != *versions) std::abort();
    }
    return 0;
}
