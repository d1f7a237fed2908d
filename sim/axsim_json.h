#pragma once
// Typed reading of the simulator's JSON files (configuration and model files), naming the
// offending member in every failure.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace axsim {

/// A parsed document that is freed without asking for heap memory: the JSON library's destructor
/// first moves a non-empty array's or object's members onto a stack it allocates, which fails
/// when memory has run out, and a destructor that throws (a document freed while `bad_alloc`
/// unwinds the reading) ends the process. Emptied leaves first instead, through 256 levels
/// (deeper ones are left to the library's destructor).
class JsonDocument {
  public:
    JsonDocument() = default;
    ~JsonDocument();
    JsonDocument(JsonDocument&& other) noexcept : value(std::move(other.value)) {}
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;
    JsonDocument& operator=(JsonDocument&&) = delete;

    nlohmann::json value;
};

/// Reads and parses a whole JSON file; throws SimError naming `what` (for example "model file")
/// and the path when the file cannot be read or is not valid JSON, and `std::bad_alloc` when
/// memory runs out (what was parsed so far is freed without allocating).
JsonDocument readJsonFile(const std::string& path, const std::string& what);

/// One JSON value being read, with the text that names it in messages ("outputs[1].shape").
class JsonField {
  public:
    /// Wraps `value`, named `where` inside the document described by `document`.
    JsonField(const nlohmann::json& value, std::string document, std::string where);

    /// Throws SimError unless the value is an object whose keys are all in `allowed`.
    void expectObject(std::initializer_list<const char*> allowed) const;
    /// Whether the object has member `key`.
    bool has(const char* key) const;
    /// Member `key` of the object; throws SimError when it is missing.
    JsonField member(const char* key) const;
    /// Throws SimError unless the value is an array; returns its length.
    std::size_t arraySize() const;
    /// Element `index` of the array.
    JsonField element(std::size_t index) const;

    /// The value as an unsigned integer at most `maximum`; throws SimError otherwise.
    std::uint64_t asUnsigned(std::uint64_t maximum = UINT64_MAX) const;
    /// The value as an integer within [minimum, maximum]; throws SimError otherwise.
    std::int64_t asInteger(std::int64_t minimum, std::int64_t maximum) const;
    /// The value as a finite non-negative number; throws SimError otherwise.
    double asNonNegativeNumber() const;
    /// The value as a string of at most `maxLength` bytes without NUL; throws SimError otherwise.
    std::string asString(std::size_t maxLength = SIZE_MAX) const;
    /// The underlying value.
    const nlohmann::json& value() const { return value_; }

    /// Throws SimError: "<document>: <where>: <problem>".
    [[noreturn]] void fail(const std::string& problem) const;

  private:
    const nlohmann::json& value_;
    std::string document_;
    std::string where_;
};

}  // namespace axsim
