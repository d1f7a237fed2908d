/// Fuzz target: strict parsing of a whole JSON text with the system's error reporting
/// (`JsonHelper::parse`). A `QVException` with `ErrParse` is an expected outcome; anything else
/// that leaves, a crash, a leak or a disagreement with the JSON library's own verdict (or with the
/// nesting limit, counted on the text) is a fault.

#include "qv_fuzz_entries.h"
#include "qv_fuzz_support.h"
#include "qv_json_helpers.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace QVFuzz {

namespace {

// The caller location handed to `parse`; only the error report uses it.
constexpr const char* callerFile = "/src/fuzz_caller.cpp";
constexpr const char* callerLine = "42";
constexpr const char* callerFunction = "void Fuzz::caller(const std::string&)";

// What the JSON library itself says about `text` when parsing it strictly: empty when it
// parses, its error text otherwise.
std::string libraryVerdict(const std::string& text) {
    try {
        const nlohmann::json document = nlohmann::json::parse(text, nullptr, true, false);
        return {};
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    }
}

}  // namespace

int jsonParseEntry(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string verdict = libraryVerdict(text);
    // Beyond the nesting limit a text the library accepts is refused all the same.
    if (verdict.empty() && textNesting(text) > QV::kMaxJsonNesting) {
        verdict = "JSON document too deeply nested: arrays and objects in the text go more than " +
                  std::to_string(QV::kMaxJsonNesting) + " levels deep; at most " +
                  std::to_string(QV::kMaxJsonNesting) + " are accepted";
    }
    try {
        const nlohmann::json document =
            QV::JsonHelper::parse(text, callerFile, callerLine, callerFunction);
        check(verdict.empty(), "parse accepted a text the JSON library or the limit rejects",
              verdict);
        check(!document.is_discarded(), "parse returned a discarded document", text);
        // Documents the parser accepts hold valid UTF-8 only, so they serialise; the compact form
        // must read back as the same document.
        const std::string compact = document.dump();
        check(nlohmann::json::parse(compact) == document, "compact form does not read back",
              compact);
    } catch (const QV::QVException& error) {
        check(!verdict.empty(), "parse rejected a text the JSON library accepts", text);
        check(error.id == QV::QVErrorID::ErrParse, "rejection is not ErrParse", error.message);
        check(error.type == QV::ErrorType::Error, "rejection is not of type Error", error.message);
        check(error.message.find("\n" + verdict + "\n") != std::string::npos,
              "report does not carry the parser's message", error.message);
        check(error.message.find("fuzz_caller.cpp: 42 [Fuzz::caller]") != std::string::npos,
              "report does not name the caller's location", error.message);
    }
    return 0;
}

}  // namespace QVFuzz
