/*
 * Instantiates BitsInteger once for each width that the width-list macro supplies.
 */
#include "compiler/arch_spec/BitsInteger"

namespace qv::spec {

#define QV_SPEC_INSTANTIATE_BITS_INTEGER(n) template class BitsInteger<n>;
QV_SPEC_BITS_INTEGER_WIDTHS(QV_SPEC_INSTANTIATE_BITS_INTEGER)
#undef QV_SPEC_INSTANTIATE_BITS_INTEGER

}  // namespace qv::spec
