// The packed arrays and arrays of packed arrays of the configuration records.
#include "compiler/arch_spec/ArrayLE"
#include "compiler/arch_spec/PackedArray"

namespace qv::spec {

#define QV_SPEC_INSTANTIATE_PACKED_ARRAY(n, m) template class PackedArray<n, m>;
QV_SPEC_PACKED_SHAPES(QV_SPEC_INSTANTIATE_PACKED_ARRAY)
#undef QV_SPEC_INSTANTIATE_PACKED_ARRAY

#define QV_SPEC_INSTANTIATE_ARRAY_LE(n, k, m) template class ArrayLE<n, PackedArray<k, m>>;
QV_SPEC_ARRAY_LE_SHAPES(QV_SPEC_INSTANTIATE_ARRAY_LE)
#undef QV_SPEC_INSTANTIATE_ARRAY_LE

}  // namespace qv::spec
