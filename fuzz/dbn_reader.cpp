// The DBN reader on arbitrary files: opened and validated (every query once)
// as the runtime's start-up does, then the per-record helpers on whatever the
// file gives (symbol ids of groups, tensor properties of symbols); a file the
// validation refuses is then opened and queried without it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/MemInput.h"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/dbn_api/TypeUtils"
#include "qvbase/sys/FuzzEscape"

namespace {

const qv::fuzzing::MemInput& input() {
  static const qv::fuzzing::MemInput in("dbn_fuzz_input");
  return in;
}

void use_tensor(const kivo::dbn_api::TensorProperty& p) {
  (void)p.to_string();
  (void)p.padded_num_bytes();
}

// The per-record helpers on what the queries give; validate() has asked
// every query once already.
void use_records(const kivo::dbn_api::KivoDbnApi& dbn) {
  using namespace kivo::dbn_api;
  if (dbn.has_known_target()) (void)dbn.get_arch();
  for (const Segment& s : dbn.get_segments()) (void)s.pool.to_string();
  for (const auto& [name, property] : dbn.get_host_symbol_properties()) use_tensor(property);
  for (const auto& [name, symbol] : dbn.get_device_symbol_properties()) {
    use_tensor(symbol.tensor_property);
    (void)symbol.is_dynamic();
  }
  const std::vector<GroupProperty> groups = dbn.get_symbol_groups();
  for (const GroupProperty& g : groups) {
    for (const GroupProperty::SubSymbol& sub : g.sub_symbols) {
      (void)g.sub_symbol_index(sub.symbol_id);
      use_tensor(sub.tensor_property);
    }
    for (const GroupProperty& other : groups) (void)g.is_compatible_with(other);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!input().write(data, size)) return 0;
  const std::string path = input().path();
  qv::fuzz::run_escapable([&] {
    using kivo::dbn_api::KivoDbnApi;
    auto checked = KivoDbnApi::open_checked(path);
    if (checked.is_ok()) return use_records(**checked);
    (void)checked.error()->messages();
    // The reader without the check still ends the process on what it refused.
    const KivoDbnApi dbn(path);
    (void)dbn.validate().is_ok();
    (void)dbn.get_arch();
    use_records(dbn);
  });
  return 0;
}
