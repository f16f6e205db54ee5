/*
 * Builds the panic text and raises panics: panic writes it at level "panic", then throws
 * PanicError.
 */
#include "base/panic.hpp"

#include "base/log.hpp"

namespace launcher {

std::string panic_text(std::string_view message, const source_location& where) {
    std::string text = "panicked at ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ':';
    text += std::to_string(where.column());
    text += ":\n";
    text += message;
    return text;
}

void panic(std::string_view message, source_location where) {
    write_log("panic", panic_text(message, where));
    throw PanicError(std::string(message), where);
}

}  // namespace launcher
