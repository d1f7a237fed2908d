/*
 * Turns JSON text into a checked document: parser failures and nesting beyond `kMaxJsonNesting`
 * both end in an `ErrParse` report at the caller's location. Exported template instantiations are
 * compiled here too.
 */
#include "qv_json_helpers.h"

namespace QV {

bool ModelParamsReadAccess::None_exist(size_t /*index*/) const {
    return false;
}

template <typename T>
T ModelParamsReadAccess::None_get(size_t /*index*/) const {
    return T{};
}

// The body of `None_get` is visible only in this source, so a further T links only once it is
// instantiated here.
template QV_EXPORT std::string ModelParamsReadAccess::None_get<std::string>(size_t) const;
template QV_EXPORT uint64_t ModelParamsReadAccess::None_get<uint64_t>(size_t) const;

template QV_EXPORT std::string jsonGetMandatoryValue<std::string>(const nlohmann::json&,
                                                                  const std::string&, int,
                                                                  const std::string&);
template QV_EXPORT uint64_t jsonGetMandatoryValue<uint64_t>(const nlohmann::json&,
                                                            const std::string&, int,
                                                            const std::string&);

nlohmann::json JsonHelper::parse(const std::string& text, const char* file, const char* line,
                                 const char* function) {
    nlohmann::json document;
    try {
        // The parser itself keeps its nesting on the heap, as does the document's destructor.
        document = nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::exception& error) {
        ErrorHandling::errorAdd(file, line, function, ErrorType::Error, QVErrorID::ErrParse,
                                error.what(), std::string());
    }
    // The parser accepts any depth, so the limit is applied to its result: with 256 nested arrays
    // the innermost is checked with one level left and passes, while a 257th is reached with none
    // and is refused.
    if (!detail::nestsWithin(document, kMaxJsonNesting)) {
        ErrorHandling::errorAdd(file, line, function, ErrorType::Error, QVErrorID::ErrParse,
                                detail::nestingLimitMessage("the text"), std::string());
    }
    return document;
}

}  // namespace QV
