// The simulator's own declarations of the vendor functions checked against the one list the
// plug-in and the reference host bind from (axelera_vendor_functions.h): every entry names a
// function this library declares, with exactly the listed type once the records in it resolve to
// the simulator's own. Only compiled; nothing of it is linked.
#include "axruntime.h"

#include "axelera_vendor_functions.h"

#include <type_traits>

#define AXSIM_CHECK_DECLARATION(name, returnType, parameters)                  \
    static_assert(std::is_same_v<decltype(&::name), returnType(*) parameters>, \
                  #name " is declared here as the list declares it");
AXR_FUNCTIONS(AXSIM_CHECK_DECLARATION)
#undef AXSIM_CHECK_DECLARATION
