// A broken internal invariant. The message and where it happened go to the
// log first; then the error unwinds to the nearest task boundary (which
// rejects the page's call) or, during start-up, ends the process with 101.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace launcher {

// Deliberately not a std::exception: generic handlers must not swallow it.
class PanicError {
public:
    PanicError(std::string message, std::source_location where)
        : message_(std::move(message)), where_(where) {}
    const std::string& message() const { return message_; }
    const std::source_location& where() const { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// The standard text of a panic: source file, line and column, then the message
// on the next line.
std::string panic_text(std::string_view message, const std::source_location& where);

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Exit code of a process that ends on a panic during start-up.
inline constexpr int PANIC_EXIT_CODE = 101;

}  // namespace launcher
