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

/// A view that owns its document. The `false` form is the immutable copy a task keeps of the
/// parameters it was submitted with; it is held through a shared pointer and never copied or
/// moved, since its view points into itself.
template <typename Access, bool Writable>
class ModelParams;

template <>
class ModelParams<ModelParamsReadAccess, false> : public ModelParamsReadAccess {
  public:
    /// Copies the document behind `source` (a null view gives a null document).
    explicit ModelParams(const ModelParamsReadAccess& source)
        : ModelParamsReadAccess(nullptr),
          ownDocument(source.document != nullptr ? *source.document : nlohmann::json()) {
        document = &ownDocument;
    }
    ModelParams(const ModelParams&) = delete;
    ModelParams& operator=(const ModelParams&) = delete;

    /// The copy `document` points at.
    nlohmann::json ownDocument;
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

/// Whether T is read from unsigned 64-bit numbers (alone or in nested vectors).
template <typename T>
struct ReadsUnsigned : std::is_same<T, uint64_t> {};
template <typename U>
struct ReadsUnsigned<std::vector<U>> : ReadsUnsigned<U> {};

/// Whether T is read from 32-bit floats (alone or in nested vectors).
template <typename T>
struct ReadsFloat : std::is_same<T, float> {};
template <typename U>
struct ReadsFloat<std::vector<U>> : ReadsFloat<U> {};

/// Refuses floating-point numbers in `value` that the conversion to T cannot represent: the JSON
/// library converts them with a plain cast, whose result is undefined out of range (a negative
/// or huge "DeviceMask", a padding of -1.5, a scale of 1e300). Raises the JSON library's
/// out_of_range error; every representable value converts as the library converts it.
template <typename T>
void requireRepresentable(const nlohmann::json& value) {
    if constexpr (ReadsUnsigned<T>::value || ReadsFloat<T>::value) {
        if (value.is_array()) {
            for (const nlohmann::json& element : value) {
                requireRepresentable<T>(element);
            }
            return;
        }
        if (!value.is_number_float()) {
            return;
        }
        const double number = value.get<double>();
        bool fits = true;
        if constexpr (ReadsUnsigned<T>::value) {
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
                    (ReadsUnsigned<T>::value ? "an unsigned 64-bit integer" : "a 32-bit float"),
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
    /// at the caller's `file`, `line` and `function` (raises `QVException`).
    static nlohmann::json parse(const std::string& text, const char* file, const char* line,
                                const char* function);
};

}  // namespace QV

/// Parses `text` strictly, reporting failures at the calling site.
#define QV_JSON_PARSE(text) \
    ::QV::JsonHelper::parse((text), __FILE__, QV_ERROR_STRINGIFY(__LINE__), __PRETTY_FUNCTION__)
