// Small type helpers shared by the numerical kernels.
#pragma once

namespace kavrin_numeric {

// Keeps a template parameter out of deduction, so that a scalar argument of
// another precision (an option value held in float, say) converts to the
// matrix's element type instead of making the call ambiguous.
template <typename T>
struct nondeduced {
    using type = T;
};
template <typename T>
using nondeduced_t = typename nondeduced<T>::type;

}  // namespace kavrin_numeric
