// Errors as values: a failed step carries one message that says what was
// expected and what was found. Nothing inside the library throws across a call.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

struct Error {
    std::string message;
};

inline Error Fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : mValue(std::move(value)) {}
    Result(Error error) : mValue(std::move(error)) {}

    bool Ok() const { return mValue.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T &Value() & { return std::get<0>(mValue); }
    const T &Value() const & { return std::get<0>(mValue); }
    T &&Value() && { return std::get<0>(std::move(mValue)); }
    T *operator->() { return &std::get<0>(mValue); }
    const T *operator->() const { return &std::get<0>(mValue); }
    T &operator*() { return std::get<0>(mValue); }
    const T &operator*() const { return std::get<0>(mValue); }

    const Error &Err() const { return std::get<1>(mValue); }
    const std::string &Message() const { return std::get<1>(mValue).message; }

private:
    std::variant<T, Error> mValue;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : mError(std::move(error)) {}

    bool Ok() const { return !mError.has_value(); }
    explicit operator bool() const { return Ok(); }
    const Error &Err() const { return *mError; }
    const std::string &Message() const { return mError->message; }

private:
    std::optional<Error> mError;
};

using Status = Result<void>;

}  // namespace corvane
