// The walk and the generic rules. Each slot's context carries callbacks that
// write into the slot; the builders they refer to are locals of the function
// that made the context, reached through one small record per slot so that
// the callbacks fit std::function's inline storage (a walk makes one context
// per field and list element).
#include "dbn/MergeCore"

#include <capnp/any.h>
#include <capnp/schema.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/OverridePaths"
#include "dbn/MergeUtils"

namespace dbn_merge {

using capnp::DynamicList;
using capnp::DynamicStruct;
using capnp::DynamicValue;
using detail::fail;

namespace {

std::string name(DynamicValue::Type type) { return type_to_string(type); }

bool equal_bytes(kj::ArrayPtr<const kj::byte> a, kj::ArrayPtr<const kj::byte> b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.begin(), b.begin(), a.size()) == 0);
}

// Checks that every input agrees with the first one (all of type `type`).
// Returns the index k (from 1) of the first that differs, or 0.
size_t first_scalar_mismatch(const std::vector<DynamicValue::Reader>& inputs, DynamicValue::Type type) {
  const DynamicValue::Reader& a = inputs[0];
  for (size_t k = 1; k < inputs.size(); ++k) {
    const DynamicValue::Reader& b = inputs[k];
    bool same = true;
    switch (type) {
      case DynamicValue::BOOL:
        same = a.as<bool>() == b.as<bool>();
        break;
      case DynamicValue::INT:
        same = a.as<int64_t>() == b.as<int64_t>();
        break;
      case DynamicValue::UINT:
        same = a.as<uint64_t>() == b.as<uint64_t>();
        break;
      case DynamicValue::FLOAT:
        same = a.as<double>() == b.as<double>();
        break;  // NaN differs
      case DynamicValue::ENUM:
        same = a.as<capnp::DynamicEnum>().getRaw() == b.as<capnp::DynamicEnum>().getRaw();
        break;
      case DynamicValue::TEXT:
        same = equal_bytes(a.as<capnp::Text>().asBytes(), b.as<capnp::Text>().asBytes());
        break;
      case DynamicValue::DATA:
        same = equal_bytes(a.as<capnp::Data>(), b.as<capnp::Data>());
        break;
      default:
        break;
    }
    if (!same) return k + 1;
  }
  return 0;
}

bool scalar_mismatch(const std::vector<DynamicValue::Reader>& inputs, size_t k, DynamicValue::Type type,
                     const std::string& path, char* err) {
  const DynamicValue::Reader& a = inputs[0];
  const DynamicValue::Reader& b = inputs[k - 1];
  const char* head = "merge_value: At ";
  switch (type) {
    case DynamicValue::BOOL:
      return fail(err, head, path, ", boolean inputs differ: Input 1: ", int{a.as<bool>()}, " Input ", k, ": ",
                  int{b.as<bool>()});
    case DynamicValue::INT:
      return fail(err, head, path, ", signed integer inputs differ: Input 1: ", a.as<int64_t>(), " Input ", k, ": ",
                  b.as<int64_t>());
    case DynamicValue::UINT:
      return fail(err, head, path, ", unsigned integer inputs differ: Input 1: ", a.as<uint64_t>(), " Input ", k, ": ",
                  b.as<uint64_t>());
    case DynamicValue::FLOAT:
      return fail(err, head, path, ", float inputs differ: Input 1: ", a.as<double>(), " Input ", k, ": ",
                  b.as<double>());
    case DynamicValue::TEXT:
      return fail(err, head, path, ", string inputs differ: Input 1: \"", a.as<capnp::Text>().cStr(), "\" Input ", k,
                  ": \"", b.as<capnp::Text>().cStr(), "\"");
    case DynamicValue::DATA:
      return fail(err, head, path, ", string inputs differ: Input 1: \"", data_to_string(a.as<capnp::Data>()),
                  "\" Input ", k, ": \"", data_to_string(b.as<capnp::Data>()), "\"");
    case DynamicValue::ENUM:
      return fail(err, head, path, ", enum inputs differ: Input 1: ", enum_to_string(a.as<capnp::DynamicEnum>()),
                  " Input ", k, ": ", enum_to_string(b.as<capnp::DynamicEnum>()));
    default:
      return false;
  }
}

bool is_plain_scalar(capnp::schema::Type::Which which) {
  using W = capnp::schema::Type;
  switch (which) {
    case W::VOID:
    case W::BOOL:
    case W::INT8:
    case W::INT16:
    case W::INT32:
    case W::INT64:
    case W::UINT8:
    case W::UINT16:
    case W::UINT32:
    case W::UINT64:
    case W::FLOAT32:
    case W::FLOAT64:
    case W::ENUM:
      return true;
    default:
      return false;
  }
}

// Slot records that the callbacks of a context point at.
struct FieldSlot {
  DynamicStruct::Builder* parent;
  DynamicValue::Builder* slot;
  capnp::StructSchema::Field field;
};

struct ElementSlot {
  DynamicList::Builder* parent;
  DynamicValue::Builder* slot;
  uint32_t* index;
};

struct ListSlot {
  const LocalState* enclosing;
  DynamicValue::Builder* slot;
  DynamicList::Builder* list;
};

// The message for element c, as the element-by-element walk words it.
bool element_mismatch(const std::vector<DynamicList::Reader>& inputs, uint32_t c, char* err,
                      const LocalState& context) {
  std::vector<DynamicValue::Reader> values;
  for (const auto& input : inputs) values.push_back(input[c]);
  const DynamicValue::Type type = values[0].getType();
  return scalar_mismatch(values, first_scalar_mismatch(values, type), type,
                         context.path + "[" + std::to_string(c) + "]", err);
}

// Numbers and booleans through the typed lists: every list has the same
// element type and length, so the element reads stay in bounds.
template <typename T>
bool merge_typed_elements(const std::vector<DynamicList::Reader>& inputs, DynamicList::Builder& output, uint32_t& c,
                          char* err, const LocalState& context) {
  std::vector<typename capnp::List<T>::Reader> lists;
  lists.reserve(inputs.size());
  for (const auto& input : inputs) lists.push_back(input.as<capnp::List<T>>());
  auto out = output.as<capnp::List<T>>();
  const uint32_t n = lists[0].size();
  for (c = 0; c < n; ++c) {
    const T value = lists[0][c];
    for (size_t k = 1; k < lists.size(); ++k) {
      // Floats compare as numbers, so two NaNs differ.
      if (!(lists[k][c] == value)) return element_mismatch(inputs, c, err, context);
    }
    out.set(c, value);
  }
  return true;
}

// Elements that are plain scalars of one type, with no merger registered for
// any element: compared and copied without a context per element. Gives the
// same results and messages as the element-by-element walk.
bool merge_scalar_elements(const std::vector<DynamicList::Reader>& inputs, DynamicList::Builder& output, uint32_t& c,
                           char* err, const LocalState& context) {
  using W = capnp::schema::Type;
  switch (inputs[0].getSchema().whichElementType()) {
    case W::BOOL:
      return merge_typed_elements<bool>(inputs, output, c, err, context);
    case W::INT8:
      return merge_typed_elements<int8_t>(inputs, output, c, err, context);
    case W::INT16:
      return merge_typed_elements<int16_t>(inputs, output, c, err, context);
    case W::INT32:
      return merge_typed_elements<int32_t>(inputs, output, c, err, context);
    case W::INT64:
      return merge_typed_elements<int64_t>(inputs, output, c, err, context);
    case W::UINT8:
      return merge_typed_elements<uint8_t>(inputs, output, c, err, context);
    case W::UINT16:
      return merge_typed_elements<uint16_t>(inputs, output, c, err, context);
    case W::UINT32:
      return merge_typed_elements<uint32_t>(inputs, output, c, err, context);
    case W::UINT64:
      return merge_typed_elements<uint64_t>(inputs, output, c, err, context);
    case W::FLOAT32:
      return merge_typed_elements<float>(inputs, output, c, err, context);
    case W::FLOAT64:
      return merge_typed_elements<double>(inputs, output, c, err, context);
    default:
      break;  // void and enums: through dynamic values
  }
  const uint32_t n = inputs[0].size();
  std::vector<DynamicValue::Reader> values(inputs.size());
  for (c = 0; c < n; ++c) {
    for (size_t k = 0; k < inputs.size(); ++k) values[k] = inputs[k][c];
    const DynamicValue::Type type = values[0].getType();
    if (type != DynamicValue::VOID) {
      if (size_t k = first_scalar_mismatch(values, type); k != 0) {
        return scalar_mismatch(values, k, type, context.path + "[" + std::to_string(c) + "]", err);
      }
    }
    output.set(c, values[0]);
  }
  return true;
}

// What the walk needs of a struct schema, worked out once per schema and
// thread: reflection on schemas is slow next to the walk itself.
struct FieldInfo {
  capnp::StructSchema::Field field;
  bool is_pointer;
  std::string suffix;  // "::" + name
  std::string tail;    // the struct's short name + suffix: the last part of the field's path
  // A plain scalar in the data section: its place and width in bits (0 for
  // any other field), and for floats the bits of the default, which the
  // stored bits are XORed with.
  uint32_t bit_offset = 0;
  uint32_t bits = 0;
  bool is_float = false;
  uint64_t default_bits = 0;
};

struct StructInfo {
  std::string short_name;
  bool has_union;
  std::vector<FieldInfo> fields;  // ordinal order
};

// Width in bits of a plain scalar type stored in the data section; 0 for
// anything else (void included: it has no bits to compare).
uint32_t scalar_bits(capnp::schema::Type::Which which) {
  using W = capnp::schema::Type;
  switch (which) {
    case W::BOOL:
      return 1;
    case W::INT8:
    case W::UINT8:
      return 8;
    case W::INT16:
    case W::UINT16:
    case W::ENUM:
      return 16;
    case W::INT32:
    case W::UINT32:
    case W::FLOAT32:
      return 32;
    case W::INT64:
    case W::UINT64:
    case W::FLOAT64:
      return 64;
    default:
      return 0;
  }
}

void plan_data_field(FieldInfo& f) {
  const auto proto = f.field.getProto();
  if (!proto.isSlot()) return;  // a group
  using W = capnp::schema::Type;
  const W::Which which = f.field.getType().which();
  f.bits = scalar_bits(which);
  f.bit_offset = proto.getSlot().getOffset() * f.bits;
  f.is_float = which == W::FLOAT32 || which == W::FLOAT64;
  const auto value = proto.getSlot().getDefaultValue();
  if (which == W::FLOAT32) {
    const float d = value.getFloat32();
    uint32_t b = 0;
    std::memcpy(&b, &d, sizeof b);
    f.default_bits = b;
  } else if (which == W::FLOAT64) {
    const double d = value.getFloat64();
    std::memcpy(&f.default_bits, &d, sizeof d);
  }
}

const StructInfo& struct_info(capnp::StructSchema schema) {
  thread_local std::unordered_map<uint64_t, StructInfo> cache;
  auto [it, inserted] = cache.try_emplace(schema.getProto().getId());
  if (inserted) {
    StructInfo& info = it->second;
    info.short_name = schema.getShortDisplayName().cStr();
    info.has_union = schema.getUnionFields().size() != 0;
    for (capnp::StructSchema::Field field : schema.getFields()) {
      using W = capnp::schema::Type;
      const W::Which which = field.getType().which();
      const bool pointer = which == W::TEXT || which == W::DATA || which == W::LIST || which == W::STRUCT ||
                           which == W::INTERFACE || which == W::ANY_POINTER;
      FieldInfo f{field, pointer, std::string("::") + field.getProto().getName().cStr(), {}};
      f.tail = info.short_name + f.suffix;
      if (!pointer) plan_data_field(f);
      info.fields.push_back(std::move(f));
    }
  }
  return it->second;
}

// The stored bits of a data field; a data section too short to hold the
// field (a struct written by an older schema) reads as the default (0).
uint64_t stored_bits(kj::ArrayPtr<const kj::byte> data, const FieldInfo& f) {
  const std::size_t first = f.bit_offset / 8;
  if (f.bits == 1) return first < data.size() ? (data[first] >> (f.bit_offset % 8)) & 1u : 0;
  const std::size_t n = f.bits / 8;
  if (first + n > data.size()) return 0;
  uint64_t v = 0;
  std::memcpy(&v, data.begin() + first, n);  // the format is little-endian, as is this host
  return v;
}

bool store_bits(kj::ArrayPtr<kj::byte> data, const FieldInfo& f, uint64_t v) {
  const std::size_t first = f.bit_offset / 8;
  if (f.bits == 1) {
    if (first >= data.size()) return false;
    const auto mask = static_cast<kj::byte>(1u << (f.bit_offset % 8));
    data[first] = static_cast<kj::byte>(v != 0 ? data[first] | mask : data[first] & ~mask);
    return true;
  }
  const std::size_t n = f.bits / 8;
  if (first + n > data.size()) return false;
  std::memcpy(data.begin() + first, &v, n);
  return true;
}

bool is_nan_bits(uint64_t value, uint32_t bits) {
  if (bits == 32) return (value & 0x7F800000u) == 0x7F800000u && (value & 0x007FFFFFu) != 0;
  constexpr uint64_t kExponent = uint64_t{0x7FF} << 52;
  return (value & kExponent) == kExponent && (value & ((uint64_t{1} << 52) - 1)) != 0;
}

// A plain scalar field that no merger can claim: when every input stores the
// same bits (and they are no NaN, which compares unequal), the output gets
// them directly. False leaves the field to the generic rule, which also words
// the message of a mismatch.
bool copy_agreed_scalar(const std::vector<DynamicStruct::Reader>& inputs, DynamicStruct::Builder& output,
                        const FieldInfo& f) {
  const uint64_t first = stored_bits(inputs[0].as<capnp::AnyStruct>().getDataSection(), f);
  for (std::size_t k = 1; k < inputs.size(); ++k) {
    if (stored_bits(inputs[k].as<capnp::AnyStruct>().getDataSection(), f) != first) return false;
  }
  if (f.is_float && is_nan_bits(first ^ f.default_bits, f.bits)) return false;
  return store_bits(output.as<capnp::AnyStruct>().getDataSection(), f, first);
}

// The generic rule for the slot's type (the walk's step once no merger is
// registered for the slot).
bool merge_by_type(const std::vector<DynamicValue::Reader>& inputs, DynamicValue::Builder& output, char* err,
                   LocalState context) {
  const DynamicValue::Type type = inputs[0].getType();
  for (size_t k = 1; k < inputs.size(); ++k) {
    if (inputs[k].getType() != type) {
      return fail(err, "merge_value: At ", context.path, ", inputs have differring types: Input 1: ", name(type),
                  " Input ", k + 1, ": ", name(inputs[k].getType()));
    }
  }
  if (output.getType() != type) {
    return fail(err, "merge_value: At ", context.path,
                ", inputs and output have differring types: Inputs: ", name(type), " Output: ", name(output.getType()));
  }

  switch (type) {
    case DynamicValue::VOID:
      context.set_output(DynamicValue::Reader(capnp::VOID));
      return true;
    case DynamicValue::BOOL:
    case DynamicValue::INT:
    case DynamicValue::UINT:
    case DynamicValue::FLOAT:
    case DynamicValue::ENUM:
    case DynamicValue::TEXT:
    case DynamicValue::DATA:
      if (size_t k = first_scalar_mismatch(inputs, type); k != 0) {
        return scalar_mismatch(inputs, k, type, context.path, err);
      }
      context.set_output(inputs[0]);
      return true;
    case DynamicValue::LIST: {
      auto lists =
          transform<DynamicList::Reader>(inputs, [](const DynamicValue::Reader& v) { return v.as<DynamicList>(); });
      DynamicList::Builder list = output.as<DynamicList>();
      ListSlot slot{&context, &output, &list};
      LocalState list_context = context;
      list_context.set_output = [s = &slot](DynamicValue::Reader v) {
        s->enclosing->set_output(v);
        *s->list = s->slot->as<DynamicList>();
      };
      list_context.init_output = [s = &slot](uint32_t n) {
        s->enclosing->init_output(n);
        *s->list = s->slot->as<DynamicList>();
      };
      return merge_list(lists, list, err, std::move(list_context));
    }
    case DynamicValue::STRUCT: {
      auto structs =
          transform<DynamicStruct::Reader>(inputs, [](const DynamicValue::Reader& v) { return v.as<DynamicStruct>(); });
      return merge_struct(structs, output.as<DynamicStruct>(), err, context);
    }
    default:
      return fail(err, "merge_value: At ", context.path, ", unsupported type: ", name(type));
  }
}


}  // namespace

bool merge_value(const std::vector<DynamicValue::Reader>& inputs, DynamicValue::Builder& output, char* err,
                 LocalState context) {
  if (!context.no_overrides_below) {
    if (auto merger = get_override(context)) return (*merger)(inputs, output, err, context);
  }
  return merge_by_type(inputs, output, err, std::move(context));
}

bool merge_struct(const std::vector<DynamicStruct::Reader>& inputs, DynamicStruct::Builder output, char* err,
                  LocalState context) {
  if (!context.path.empty()) context.path += ".";
  const capnp::StructSchema schema = inputs[0].getSchema();
  for (size_t k = 1; k < inputs.size(); ++k) {
    if (inputs[k].getSchema() != schema) {
      return fail(err, "merge_struct: Struct schemas don't match! Input 1: ", context.path,
                  schema.getShortDisplayName().cStr(), " Input ", k + 1, ": ", context.path,
                  inputs[k].getSchema().getShortDisplayName().cStr());
    }
  }
  if (output.getSchema() != schema) {
    return fail(err, "merge_struct: Input and output schemas don't match! Input: ", context.path,
                schema.getShortDisplayName().cStr(), " Output: ", context.path,
                output.getSchema().getShortDisplayName().cStr());
  }
  const StructInfo& info = struct_info(schema);
  context.path += info.short_name;
  if (info.has_union) {
    return fail(err, "merge_struct: At ", context.path, ", encountered union but we do not support unions yet!");
  }

  std::vector<DynamicValue::Reader> values(inputs.size());
  for (const FieldInfo& f : info.fields) {
    if (f.bits != 0 &&
        (context.no_overrides_below || !detail::field_may_have_override(*context.global, f.tail)) &&
        copy_agreed_scalar(inputs, output, f)) {
      continue;
    }
    const capnp::StructSchema::Field field = f.field;
    bool present = !f.is_pointer;  // data fields are always there
    for (size_t k = 0; !present && k < inputs.size(); ++k) present = inputs[k].has(field, capnp::HasMode::NON_NULL);
    if (!present) continue;

    DynamicValue::Builder slot = output.get(field);
    FieldSlot record{&output, &slot, field};
    // The parent's callbacks are replaced: only its path and state carry over.
    LocalState field_context;
    field_context.global = context.global;
    field_context.no_overrides_below = context.no_overrides_below;
    field_context.path.reserve(context.path.size() + f.suffix.size());
    field_context.path += context.path;
    field_context.path += f.suffix;
    field_context.set_output = [r = &record](DynamicValue::Reader v) {
      r->parent->set(r->field, v);
      *r->slot = r->parent->get(r->field);
    };
    field_context.init_output = [r = &record](uint32_t n) { *r->slot = r->parent->init(r->field, n); };

    for (size_t k = 0; k < inputs.size(); ++k) values[k] = inputs[k].get(field);
    if (!merge_value(values, slot, err, std::move(field_context))) return false;
  }
  return true;
}

bool merge_list(const std::vector<DynamicList::Reader>& inputs, DynamicList::Builder& output, char* err,
                LocalState context) {
  return merge_list_with_iter(inputs, output, nullptr, err, std::move(context));
}

bool merge_list_with_iter(const std::vector<DynamicList::Reader>& inputs, DynamicList::Builder& output,
                          uint32_t* counter, char* err, LocalState context) {
  const uint32_t n = inputs[0].size();
  for (size_t k = 1; k < inputs.size(); ++k) {
    if (inputs[k].size() != n) {
      return fail(err, "merge_list: At ", context.path, ", input lists have different sizes: Input 1: ", n, " Input ",
                  k + 1, ": ", inputs[k].size());
    }
  }
  if (n == 0) return true;
  context.init_output(n);

  uint32_t local_counter = 0;
  uint32_t& c = counter != nullptr ? *counter : local_counter;
  c = 0;

  // Lists of one scalar element type with no merger for any element take the
  // short way; anything else (mixed schemas included) walks element by element.
  const capnp::ListSchema schema = inputs[0].getSchema();
  bool uniform = output.getSchema() == schema && is_plain_scalar(schema.whichElementType());
  for (size_t k = 1; uniform && k < inputs.size(); ++k) uniform = inputs[k].getSchema() == schema;
  if (uniform && !detail::elements_may_have_override(context.global->overrides, context.path)) {
    return merge_scalar_elements(inputs, output, c, err, context);
  }

  // Decided once per list: most lists (and everything inside their elements)
  // have no merger registered, and the lookups per slot cost more than the
  // merge of a small element.
  const bool no_overrides_below =
      context.no_overrides_below || !detail::subtree_may_have_override(context.global->overrides, context.path);
  const bool element_lookups =
      !no_overrides_below && detail::elements_may_have_override(context.global->overrides, context.path);
  std::vector<DynamicValue::Reader> values(inputs.size());
  while (c < inputs[0].size()) {
    DynamicValue::Builder slot = output[c];
    ElementSlot record{&output, &slot, &c};
    LocalState element_context;
    element_context.global = context.global;
    element_context.no_overrides_below = no_overrides_below;
    element_context.path.reserve(context.path.size() + 12);
    element_context.path += context.path;
    element_context.path += "[";
    element_context.path += std::to_string(c);
    element_context.path += "]";
    element_context.set_output = [r = &record](DynamicValue::Reader v) {
      r->parent->set(*r->index, v);
      *r->slot = (*r->parent)[*r->index];
    };
    element_context.init_output = [r = &record](uint32_t size) { *r->slot = r->parent->init(*r->index, size); };

    for (size_t k = 0; k < inputs.size(); ++k) values[k] = inputs[k][c];
    const bool ok = element_lookups ? merge_value(values, slot, err, std::move(element_context))
                                    : merge_by_type(values, slot, err, std::move(element_context));
    if (!ok) return false;
    ++c;
  }
  return true;
}

bool concat_lists_with_extras(const std::vector<DynamicValue::Reader>& inputs, DynamicValue::Builder& output, char* err,
                              LocalState context, const std::vector<DynamicValue::Reader>& extras) {
  uint64_t total = extras.size();
  for (const auto& input : inputs) total += input.as<DynamicList>().size();
  context.init_output(static_cast<uint32_t>(total));
  DynamicList::Builder list = output.as<DynamicList>();
  uint32_t next = 0;
  for (const auto& input : inputs) {
    for (DynamicValue::Reader element : input.as<DynamicList>()) list.set(next++, element);
  }
  for (const auto& extra : extras) list.set(next++, extra);
  return true;
}

bool concat_lists(const std::vector<DynamicValue::Reader>& inputs, DynamicValue::Builder& output, char* err,
                  LocalState context) {
  return concat_lists_with_extras(inputs, output, err, std::move(context), {});
}

bool merge_nothing(const std::vector<DynamicValue::Reader>&, DynamicValue::Builder&, char*, LocalState) { return true; }

}  // namespace dbn_merge
