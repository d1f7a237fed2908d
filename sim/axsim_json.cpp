// Typed reading of the simulator's JSON files.
#include "axsim_json.h"

#include "axsim_error.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace axsim {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Empties `value` leaves first through `levels` levels; see `JsonDocument`. Never allocates.
void emptyLeavesFirst(nlohmann::json& value, int levels) noexcept {
    if (levels == 0) {
        return;
    }
    if (auto* members = value.get_ptr<nlohmann::json::object_t*>()) {
        for (auto& member : *members) {
            emptyLeavesFirst(member.second, levels - 1);
        }
        members->clear();
    } else if (auto* elements = value.get_ptr<nlohmann::json::array_t*>()) {
        for (auto& element : *elements) {
            emptyLeavesFirst(element, levels - 1);
        }
        elements->clear();
    }
}

std::string errnoText(int error) {
    char buffer[256];
    // The GNU variant returns the text, which may or may not live in the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

JsonDocument::~JsonDocument() {
    emptyLeavesFirst(value, 256);
}

JsonDocument readJsonFile(const std::string& path, const std::string& what) {
    const std::string document = what + " '" + path + "'";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw SimError(document + " cannot be read: " + errnoText(errno));
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const std::size_t count = std::fread(chunk, 1, sizeof chunk, file.get());
        text.append(chunk, count);
        if (count < sizeof chunk) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        throw SimError(document + " cannot be read: " + errnoText(errno));
    }
    // Built into a document of this function's, not the library's own local one: whatever
    // stops the parsing (a syntax error, memory running out), what was built so far is freed by
    // `JsonDocument`.
    JsonDocument parsed;
    try {
        nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(parsed.value, true);
        nlohmann::json::sax_parse(text, &builder);
    } catch (const nlohmann::json::parse_error& error) {
        throw SimError(document + " is not valid JSON: " + error.what());
    }
    return parsed;
}

JsonField::JsonField(const nlohmann::json& value, std::string document, std::string where)
    : value_(value), document_(std::move(document)), where_(std::move(where)) {}

void JsonField::fail(const std::string& problem) const {
    throw SimError(document_ + ": " + (where_.empty() ? "" : where_ + ": ") + problem);
}

void JsonField::expectObject(std::initializer_list<const char*> allowed) const {
    if (!value_.is_object()) {
        fail("expected an object");
    }
    for (const auto& item : value_.items()) {
        bool known = false;
        for (const char* key : allowed) {
            known = known || item.key() == key;
        }
        if (!known) {
            fail("unknown member \"" + item.key() + "\"");
        }
    }
}

bool JsonField::has(const char* key) const {
    return value_.is_object() && value_.contains(key);
}

JsonField JsonField::member(const char* key) const {
    if (!has(key)) {
        fail(std::string("missing member \"") + key + "\"");
    }
    return JsonField(value_.at(key), document_, where_.empty() ? key : where_ + "." + key);
}

std::size_t JsonField::arraySize() const {
    if (!value_.is_array()) {
        fail("expected an array");
    }
    return value_.size();
}

JsonField JsonField::element(std::size_t index) const {
    return JsonField(value_.at(index), document_, where_ + "[" + std::to_string(index) + "]");
}

std::uint64_t JsonField::asUnsigned(std::uint64_t maximum) const {
    if (!value_.is_number_unsigned() || value_.get<std::uint64_t>() > maximum) {
        fail(maximum == UINT64_MAX
                 ? std::string("expected an unsigned integer")
                 : "expected an unsigned integer of at most " + std::to_string(maximum));
    }
    return value_.get<std::uint64_t>();
}

std::int64_t JsonField::asInteger(std::int64_t minimum, std::int64_t maximum) const {
    bool inRange = false;
    if (value_.is_number_unsigned()) {
        const auto number = value_.get<std::uint64_t>();
        inRange = maximum >= 0 && number <= static_cast<std::uint64_t>(maximum) &&
                  (minimum <= 0 || number >= static_cast<std::uint64_t>(minimum));
    } else if (value_.is_number_integer()) {
        const auto number = value_.get<std::int64_t>();
        inRange = number >= minimum && number <= maximum;
    }
    if (!inRange) {
        fail("expected an integer from " + std::to_string(minimum) + " to " +
             std::to_string(maximum));
    }
    return value_.get<std::int64_t>();
}

double JsonField::asNonNegativeNumber() const {
    if (!value_.is_number() || !std::isfinite(value_.get<double>()) || value_.get<double>() < 0.0) {
        fail("expected a non-negative number");
    }
    return value_.get<double>();
}

std::string JsonField::asString(std::size_t maxLength) const {
    if (!value_.is_string()) {
        fail("expected a string");
    }
    const auto& text = value_.get_ref<const std::string&>();
    if (text.size() > maxLength || text.find('\0') != std::string::npos) {
        fail("expected a string of at most " + std::to_string(maxLength) +
             " bytes without NUL characters");
    }
    return text;
}

}  // namespace axsim
