// One C function per linked preface group: calls every member and checks
// that members agree on the outputs they share.
#include <string>
#include <unordered_map>

#include "common/dbn/src/lib/functions/internal/LinkedPrefaceSource"
#include "common/dbn/src/lib/functions/internal/PrefaceUnions"

namespace dbn_merge::merge_internal {

namespace {

std::string digits(uint64_t v) { return std::to_string(v); }

// Writes a guard into the generated function that returns 0 with a message when the caller passes
// the wrong number of values. It has to come before the code that indexes those arrays. It appends
// at err_i without resetting it, so the generated code must have set err_i to 0 beforehand.
void count_check(std::string& s, const char* what, const char* length, std::size_t count, std::size_t fixed) {
  const std::string n = digits(count);
  s += std::string("  if (!(") + length + " == " + n + ")) {\n";
  s += std::string("    err_i = append_str((char*)error_msg, 255, err_i, (char*)\"Unexpected number of linked preface ") +
       what + ". Expect " + n + " but got \", " + digits(fixed + n.size()) + ");\n";
  s += std::string("    err_i = append_int((char*)error_msg, 255, err_i, ") + length + ");\n";
  s += "    return 0;\n  }\n";
}

}  // namespace

// Group functions are numbered after all the inputs' own preface functions: with cumulative counts
// 2 and 5, two groups become preface_5 and preface_6. This has to match the slots n + gi that
// merge_preface_func_info assigns, and that function must have filled linked_preface_groups first.
// At least one input is required, since base reads entry num_inputs - 1.
void generate_linked_preface_cfunctions(std::string& source, const LocalState& context, uint32_t num_inputs) {
  const GlobalState& g = *context.global;
  const uint32_t base = g.cumulative_dbn_preface_function_count.at(num_inputs - 1);
  for (uint32_t gi = 0; gi < g.linked_preface_groups.size(); ++gi) {
    const LinkedPrefaceGroup& group = g.linked_preface_groups[gi];
    // The same helpers build the parameter record in merge_preface_func_info, which keeps the
    // order of the generated arrays in step with the order of the record.
    const auto ins = group_inputs(group);
    const auto outs = group_outputs(group);
    // Maps a merged host attribute index to its place in the group's input array.
    std::unordered_map<uint32_t, std::size_t> position;
    for (std::size_t x = 0; x < ins.size(); ++x) position.emplace(ins[x], x);

    std::string& s = source;
    s += "int8_t preface_" + digits(uint64_t{base} + gi) +
         "(int64_t *inputs, int64_t len_inputs_dim_0, int64_t *outputs, int64_t len_outputs_dim_0, char "
         "error_msg[255]) {\n";
    s += "  int64_t err_i;\n  err_i = 0;\n  error_msg[((int32_t) err_i)] = 0;\n";
    count_check(s, "inputs", "len_inputs_dim_0", ins.size(), 57);
    count_check(s, "outputs", "len_outputs_dim_0", outs.size(), 58);
    for (std::size_t m = 0; m < group.funcs.size(); ++m) {
      const auto& f = group.funcs[m];
      const std::string mm = digits(m);
      // A member is called by its number in the merged source: its own index plus the count of all
      // earlier inputs. With cumulative counts 2 and 5, function 1 of input 1 is preface_3.
      const uint64_t id = f.func_index + (f.dbn_index == 0 ? 0 : g.cumulative_dbn_preface_function_count.at(f.dbn_index - 1));
      // Standard C has no arrays of length zero, so nothing is declared for an empty list and the
      // call below passes a null pointer with length 0.
      if (!f.outputs.empty()) s += "  int64_t outputs_" + mm + "[" + digits(f.outputs.size()) + "];\n";
      if (!f.inputs.empty()) {
        s += "  int64_t inputs_" + mm + "[" + digits(f.inputs.size()) + "];\n";
        for (std::size_t k = 0; k < f.inputs.size(); ++k) {
          // Each member gets only its own attributes, in its own order. If ins is {3, 7} and
          // member 0 takes just attribute 7, this emits inputs_0[0] = inputs[1].
          s += "  inputs_" + mm + "[" + digits(k) + "] = inputs[" + digits(position.at(f.inputs[k])) + "];\n";
        }
      }
      const std::string a = f.inputs.empty() ? "((int64_t*)0)" : "inputs_" + mm;
      const std::string b = f.outputs.empty() ? "((int64_t*)0)" : "outputs_" + mm;
      // When a member returns 0 the group function stops at once and writes nothing more, so the
      // member's own error text reaches the caller.
      s += "  if ((!preface_" + digits(id) + "(" + a + ", " + digits(f.inputs.size()) + ", " + b + ", " +
           digits(f.outputs.size()) + ", error_msg))) {\n    return 0;\n  }\n";
    }
    // Remembers, for each distinct output, the member and position that produce it first. Later
    // producers are compared with that one.
    std::unordered_map<uint64_t, std::pair<std::size_t, std::size_t>> first;
    for (std::size_t m = 0; m < group.funcs.size(); ++m) {
      const auto& f = group.funcs[m];
      for (std::size_t l = 0; l < f.outputs.size(); ++l) {
        // If member 0 yields A and B and member 1 yields B, the only check emitted compares
        // outputs_0[1] with outputs_1[0].
        auto [it, inserted] = first.try_emplace(output_identity(f.outputs[l]), m, l);
        if (inserted) continue;
        const std::string a = "outputs_" + digits(it->second.first) + "[" + digits(it->second.second) + "]";
        const std::string b = "outputs_" + digits(m) + "[" + digits(l) + "]";
        s += "  if (" + a + " != " + b + ") {\n";
        s += "    err_i = 0;\n";
        s += "    err_i = append_str((char*)error_msg, 255, err_i, (char*)\"Linked preface functions disagree on "
             "shared output: \", 52);\n";
        s += "    err_i = append_int((char*)error_msg, 255, err_i, " + a + ");\n";
        s += "    err_i = append_str((char*)error_msg, 255, err_i, (char*)\" != \", 5);\n";
        s += "    err_i = append_int((char*)error_msg, 255, err_i, " + b + ");\n";
        s += "    return 0;\n  }\n";
      }
    }
    // These copies are emitted after all the checks, so the caller's outputs are written only when
    // the members agree. Every output of the group must come from some member, or the lookup
    // throws.
    for (std::size_t q = 0; q < outs.size(); ++q) {
      const auto [j, p] = first.at(output_identity(outs[q]));
      s += "  outputs[" + digits(q) + "] = outputs_" + digits(j) + "[" + digits(p) + "];\n";
    }
    s += "  return 1;\n}\n\n";
  }
}

}  // namespace dbn_merge::merge_internal
