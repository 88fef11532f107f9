#pragma once

#include <string>
#include <utility>
#include <variant>

namespace dornek::sec::crypto {

// Either an error or an object: the result of a platform call that returns an object. The
// crypto and signed-container layers share it, each with its own error, a struct of a
// `code` whose value 0 means success and a `message` for the log.
template <typename ErrorType, typename T>
class [[nodiscard]] ErrorOr {
public:
    using Code = decltype(ErrorType::code);

    ErrorOr(T object) : content_(std::in_place_index<1>, std::move(object)) {}  // NOLINT(google-explicit-constructor)
    ErrorOr(ErrorType error)                                                    // NOLINT(google-explicit-constructor)
        : content_(std::in_place_index<0>, std::move(error)) {}

    static ErrorOr Error(Code code, std::string message) { return ErrorOr(ErrorType{code, std::move(message)}); }

    [[nodiscard]] bool isError() const { return content_.index() == 0; }
    [[nodiscard]] const ErrorType& getError() const { return std::get<0>(content_); }
    // Code of the error, or the success code (0) when an object is held.
    [[nodiscard]] Code getCode() const { return isError() ? getError().code : Code{}; }
    [[nodiscard]] T& getObject() { return std::get<1>(content_); }
    [[nodiscard]] const T& getObject() const { return std::get<1>(content_); }
    [[nodiscard]] T takeObject() { return std::move(std::get<1>(content_)); }

private:
    std::variant<ErrorType, T> content_;
};

}  // namespace dornek::sec::crypto
