// Expected failures travel as values: a result holds either its value or one
// human-readable text, the same text the page finally shows to the user.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace launcher {

struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Index 0 holds the value and index 1 the Error, so ok() is just an index check.
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // On a failed result std::get throws std::bad_variant_access, as error() does on a successful
    // one.
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(data_).text; }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // Only the text is kept; failed_ marks the failure, so even an empty text counts as failed.
    Result(Error error) : error_(std::move(error.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

// The success value of Result<void>; functions return either ok() or fail(text), which converts
// through the Error constructor.
inline Result<void> ok() { return {}; }

}  // namespace launcher
