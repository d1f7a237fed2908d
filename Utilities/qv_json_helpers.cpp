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
    // Built into a document of this function's, not the library's own local one, so that what
    // was built is emptied leaves first whatever stops the parsing (memory running out
    // included): freeing a document needs heap memory otherwise (see `clearLeavesFirst`).
    nlohmann::json document;
    try {
        // The parser itself keeps its nesting on the heap.
        nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(document, true);
        nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true,
                                  false);
    } catch (const nlohmann::json::exception& error) {
        clearLeavesFirst(document);
        ErrorHandling::errorAdd(file, line, function, ErrorType::Error, QVErrorID::ErrParse,
                                error.what(), std::string());
    } catch (...) {
        clearLeavesFirst(document);
        throw;
    }
    if (!detail::nestsWithin(document, kMaxJsonNesting)) {
        clearLeavesFirst(document);
        ErrorHandling::errorAdd(file, line, function, ErrorType::Error, QVErrorID::ErrParse,
                                detail::nestingLimitMessage("the text"), std::string());
    }
    return document;
}

}  // namespace QV
