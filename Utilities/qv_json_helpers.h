#pragma once
/// Read access to JSON documents organised in sections (model parameters, manifests) and strict
/// parsing of JSON texts with the system's error reporting.

#include "qv_error_handling.h"
#include "qv_export.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

namespace QV {

/// A read-only view of a host's model-parameter document; does not own it.
class QV_EXPORT ModelParamsReadAccess {
  public:
    /// A view of `view` (which may be null); the document must outlive the view.
    explicit ModelParamsReadAccess(const nlohmann::json* view = nullptr) : document(view) {}

    /// Always false, whatever the index and the document.
    bool None_exist(size_t index) const;
    /// Always a value-initialised T (empty string, 0); provided for std::string and uint64_t.
    template <typename T>
    T None_get(size_t index) const;

    /// The document viewed; not owned.
    const nlohmann::json* document;
};

static_assert(sizeof(ModelParamsReadAccess) == sizeof(void*));

/// Deepest nesting of arrays and objects accepted in a document that comes from outside the
/// plug-in (model parameters, manifests, device-control requests): `[]` is one level, `[[1]]`
/// two. Copying, comparing and serialising a document recurse once per level, so documents past
/// the limit are refused before any of that happens.
inline constexpr size_t kMaxJsonNesting = 256;

namespace detail {

/// Whether `value` nests arrays and objects at most `levels` deep. Recurses at most `levels` + 1
/// calls deep, whatever the document.
inline bool nestsWithin(const nlohmann::json& value, size_t levels) {
    if (!value.is_structured()) {
        return true;
    }
    if (levels == 0) {
        return false;
    }
    for (const nlohmann::json& element : value) {
        if (!nestsWithin(element, levels - 1)) {
            return false;
        }
    }
    return true;
}

/// The text that refuses `what` (for example "the model parameters") for nesting too deep.
inline std::string nestingLimitMessage(const std::string& what) {
    return "JSON document too deeply nested: arrays and objects in " + what + " go more than " +
           std::to_string(kMaxJsonNesting) + " levels deep; at most " +
           std::to_string(kMaxJsonNesting) + " are accepted";
}

}  // namespace detail

/// Reports `ErrBadParameter` (raises `QVException`) when `document` nests arrays and objects
/// deeper than `kMaxJsonNesting`; `what` names the document in the message.
inline void requireJsonNesting(const nlohmann::json& document, const std::string& what) {
    if (!detail::nestsWithin(document, kMaxJsonNesting)) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrBadParameter,
                     detail::nestingLimitMessage(what));
    }
}

/// Empties `value` leaves first, through at most `levels` levels of arrays and objects, so that
/// destroying it needs no heap memory: the JSON library's destructor first moves the members of
/// a non-empty array or object onto a stack of its own on the heap (which makes any depth safe),
/// one allocation per destroyed document. Levels beyond `levels` are left to that destructor.
/// `value` stays an array or object, now empty. Never throws.
inline void clearLeavesFirst(nlohmann::json& value, size_t levels = kMaxJsonNesting) noexcept {
    if (levels == 0) {
        return;
    }
    if (auto* members = value.get_ptr<nlohmann::json::object_t*>()) {
        for (auto& member : *members) {
            clearLeavesFirst(member.second, levels - 1);
        }
        members->clear();
    } else if (auto* elements = value.get_ptr<nlohmann::json::array_t*>()) {
        for (auto& element : *elements) {
            clearLeavesFirst(element, levels - 1);
        }
        elements->clear();
    }
}

/// Empties a document leaves first (`clearLeavesFirst`) when the scope ends, also when an
/// exception leaves it: for a document freed while `std::bad_alloc` unwinds, whose destruction
/// would otherwise ask for memory inside a destructor and end the process.
class ClearLeavesFirstOnExit {
  public:
    /// Empties `cleared`, which must outlive this object, at the end of the scope.
    explicit ClearLeavesFirstOnExit(nlohmann::json& cleared) noexcept : document(cleared) {}
    ~ClearLeavesFirstOnExit() { clearLeavesFirst(document); }
    ClearLeavesFirstOnExit(const ClearLeavesFirstOnExit&) = delete;
    ClearLeavesFirstOnExit& operator=(const ClearLeavesFirstOnExit&) = delete;

  private:
    nlohmann::json& document;
};

/// A view that owns its document. The `false` form is the immutable copy a task keeps of the
/// parameters it was submitted with; it is held through a shared pointer and never copied or
/// moved, since its view points into itself.
template <typename Access, bool Writable>
class ModelParams;

template <>
class ModelParams<ModelParamsReadAccess, false> : public ModelParamsReadAccess {
  public:
    /// Copies the document behind `source` (a null view gives a null document). A document
    /// nested deeper than `kMaxJsonNesting` is reported as `ErrBadParameter` (raises
    /// `QVException`) before anything is copied.
    explicit ModelParams(const ModelParamsReadAccess& source)
        : ModelParamsReadAccess(nullptr), ownDocument(copyOf(source)) {
        document = &ownDocument;
    }
    /// Frees the copy without the heap memory its destruction would otherwise ask for (one
    /// block per task); its depth was checked when it was made.
    ~ModelParams() { clearLeavesFirst(ownDocument); }
    ModelParams(const ModelParams&) = delete;
    ModelParams& operator=(const ModelParams&) = delete;

    /// The copy `document` points at.
    nlohmann::json ownDocument;

  private:
    // The library's copy recurses once per level: the depth is checked first.
    static nlohmann::json copyOf(const ModelParamsReadAccess& source) {
        if (source.document == nullptr) {
            return nlohmann::json();
        }
        requireJsonNesting(*source.document, "the model parameters");
        return *source.document;
    }
};

static_assert(sizeof(ModelParams<ModelParamsReadAccess, false>) ==
              sizeof(void*) + sizeof(nlohmann::json));

namespace detail {

/// The object holding the parameters of `section` element `index` (the document itself for an
/// empty section), or null when the layout does not lead to one.
inline const nlohmann::json* parameterHolder(const nlohmann::json& document,
                                             const std::string& section, int index) {
    if (!document.is_object()) {
        return nullptr;
    }
    if (section.empty()) {
        return &document;
    }
    const auto sectionIt = document.find(section);
    if (sectionIt == document.end() || !sectionIt->is_array() || index < 0 ||
        sectionIt->size() <= static_cast<size_t>(index)) {
        return nullptr;
    }
    const nlohmann::json& element = (*sectionIt)[static_cast<size_t>(index)];
    return element.is_object() ? &element : nullptr;
}

/// Whether T is a vector (whose elements are read one level further down).
template <typename T>
struct IsVector : std::false_type {};
template <typename U>
struct IsVector<std::vector<U>> : std::true_type {};

/// Refuses floating-point numbers in `value` that the conversion to T cannot represent: the JSON
/// library converts them with a plain cast, whose result is undefined out of range (a negative
/// or huge "DeviceMask", a padding of -1.5, a scale of 1e300). Raises the JSON library's
/// out_of_range error; every representable value converts as the library converts it. Descends
/// only as deep as T nests vectors, not as deep as the document nests arrays: anything deeper is
/// the conversion's type error.
template <typename T>
void requireRepresentable(const nlohmann::json& value) {
    if constexpr (IsVector<T>::value) {
        if (value.is_array()) {
            for (const nlohmann::json& element : value) {
                requireRepresentable<typename T::value_type>(element);
            }
        }
    } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, float>) {
        if (!value.is_number_float()) {
            return;
        }
        const double number = value.get<double>();
        bool fits = true;
        if constexpr (std::is_same_v<T, uint64_t>) {
            // 2^64 is the first value that no longer fits; NaN fails both comparisons.
            fits = number > -1.0 && number < 18446744073709551616.0;
        } else {
            fits = !(std::isfinite(number) &&
                     std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()));
        }
        if (!fits) {
            throw nlohmann::json::out_of_range::create(
                406,
                "number " + value.dump() + " cannot be represented as " +
                    (std::is_same_v<T, uint64_t> ? "an unsigned 64-bit integer" : "a 32-bit float"),
                &value);
        }
    }
}

}  // namespace detail

/// The parameter `key` of `section` element `index` converted to T, or a copy of `fallback` when
/// it is not there. A present value of the wrong type raises the JSON library's type error.
template <typename T>
T jsonGetOptionalValue(const nlohmann::json& document, const std::string& section, int index,
                       const std::string& key, const T& fallback) {
    const nlohmann::json* holder = detail::parameterHolder(document, section, index);
    if (holder == nullptr) {
        return fallback;
    }
    const auto it = holder->find(key);
    if (it == holder->end()) {
        return fallback;
    }
    detail::requireRepresentable<T>(*it);
    return it->template get<T>();
}

/// The parameter `key` of `section` element `index` converted to T. A missing parameter is
/// reported as `ErrBadParameter` (raises `QVException`); a value of the wrong type raises the JSON
/// library's type error.
template <typename T>
T jsonGetMandatoryValue(const nlohmann::json& document, const std::string& section, int index,
                        const std::string& key) {
    const nlohmann::json* holder = detail::parameterHolder(document, section, index);
    if (holder != nullptr) {
        const auto it = holder->find(key);
        if (it != holder->end()) {
            detail::requireRepresentable<T>(*it);
            return it->template get<T>();
        }
    }
    const std::string location =
        section.empty() ? std::string()
                        : " in section '" + section + "[ " + std::to_string(index) + " ]'";
    QV_ERROR_ADD(
        ErrorType::Error, QVErrorID::ErrBadParameter,
        "Incorrect JSON configuration: parameter '" + key + "'" + location + " is missing");
}

extern template QV_EXPORT std::string jsonGetMandatoryValue<std::string>(const nlohmann::json&,
                                                                         const std::string&, int,
                                                                         const std::string&);
extern template QV_EXPORT uint64_t jsonGetMandatoryValue<uint64_t>(const nlohmann::json&,
                                                                   const std::string&, int,
                                                                   const std::string&);

/// Strict JSON parsing with the system's error reporting.
class QV_EXPORT JsonHelper {
  public:
    /// The document parsed from the whole of `text`: no comments, nothing but white space after
    /// the value. A parser failure is reported as `ErrParse` with the parser's message, located
    /// at the caller's `file`, `line` and `function` (raises `QVException`); so is a document
    /// nested deeper than `kMaxJsonNesting`.
    static nlohmann::json parse(const std::string& text, const char* file, const char* line,
                                const char* function);
};

}  // namespace QV

/// Parses `text` strictly, reporting failures at the calling site.
#define QV_JSON_PARSE(text) \
    ::QV::JsonHelper::parse((text), __FILE__, QV_ERROR_STRINGIFY(__LINE__), __PRETTY_FUNCTION__)
