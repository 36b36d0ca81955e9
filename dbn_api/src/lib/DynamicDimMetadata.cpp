/*
 * Gives the enumerators of the dynamic-dimension metadata their printable names, through one
 * switch for input data types and one for preface output types.
 */
#include "kivo/dbn_api/DynamicDimMetadata"

namespace kivo::dbn_api {

std::string_view input_dtype_name(DynamicDimMetadata::HostAttributeInfo::InputDtype dtype) {
  using InputDtype = DynamicDimMetadata::HostAttributeInfo::InputDtype;
  switch (dtype) {
    case InputDtype::Int64: return "Int64";
    case InputDtype::Int32: return "Int32";
    case InputDtype::Float32: return "Float32";
    case InputDtype::Float64: return "Float64";
    case InputDtype::Bool: return "Bool";
  }
  // A number cast to the enum without a matching enumerator gets an empty view.
  return {};
}

std::string_view output_type_name(DynamicDimMetadata::PrefaceOutput::OutputType type) {
  using OutputType = DynamicDimMetadata::PrefaceOutput::OutputType;
  switch (type) {
    case OutputType::DynamicDimension: return "DynamicDimension";
    case OutputType::Argin: return "Argin";
  }
  return {};
}

}  // namespace kivo::dbn_api
