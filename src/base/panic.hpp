// A broken internal invariant. The message and where it happened go to the
// log first; then the error unwinds to the nearest task boundary (which
// rejects the page's call) or, during start-up, ends the process with 101.
#pragma once

#include <string>
#include <string_view>
#include <version>

#ifdef __cpp_lib_source_location
#include <source_location>
#endif

namespace launcher {

#ifdef __cpp_lib_source_location
using source_location = std::source_location;
#else
// clang 14 with libstdc++ 12 (the fuzzing toolchain) has no
// std::source_location; the compiler built-ins give the same facts.
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             unsigned line = __builtin_LINE(),
                                             unsigned column = __builtin_COLUMN()) noexcept {
        source_location where;
        where.file_ = file;
        where.line_ = line;
        where.column_ = column;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};
#endif

// Deliberately not a std::exception: generic handlers must not swallow it.
class PanicError {
public:
    PanicError(std::string message, source_location where)
        : message_(std::move(message)), where_(where) {}
    const std::string& message() const { return message_; }
    const source_location& where() const { return where_; }

private:
    std::string message_;
    source_location where_;
};

// The standard text of a panic: source file, line and column, then the message
// on the next line.
std::string panic_text(std::string_view message, const source_location& where);

[[noreturn]] void panic(std::string_view message,
                        source_location where = source_location::current());

// Exit code of a process that ends on a panic during start-up.
inline constexpr int PANIC_EXIT_CODE = 101;

}  // namespace launcher
