// Packed-array operations for element widths above 8 bits.
#include "compiler/arch_spec/internal/PackedArrayImpl"

namespace qv::spec {

// Explicit instantiation emits the member definitions here, so code using these widths can link
// without compiling the implementation header. The list is kept by hand: a width such as 9 gets
// nothing from it.
template class PackedArrayBase<10>;
template class PackedArrayBase<11>;
template class PackedArrayBase<12>;
template class PackedArrayBase<14>;
template class PackedArrayBase<16>;
template class PackedArrayBase<20>;
template class PackedArrayBase<24>;
template class PackedArrayBase<32>;
template class PackedArrayBase<36>;
template class PackedArrayBase<40>;
template class PackedArrayBase<44>;
template class PackedArrayBase<48>;
template class PackedArrayBase<58>;

}  // namespace qv::spec
