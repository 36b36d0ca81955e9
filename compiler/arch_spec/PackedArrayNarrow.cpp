// Packed-array operations for element widths of up to 8 bits.
#include "compiler/arch_spec/internal/PackedArrayImpl"

namespace qv::spec {

template class PackedArrayBase<1>;
template class PackedArrayBase<2>;
template class PackedArrayBase<3>;
template class PackedArrayBase<4>;
template class PackedArrayBase<5>;
template class PackedArrayBase<6>;
template class PackedArrayBase<7>;
template class PackedArrayBase<8>;

}  // namespace qv::spec
