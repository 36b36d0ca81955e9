#include "kivo/mox_api/MoxMetadata"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/JsonSyntax"
#include "mox_api/src/lib/internal/JsonView"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/Files"

namespace kivo::mox_api {

namespace {

using json = nlohmann::json;
using json_internal::JsonView;
using json_internal::quoted_name;
using log_internal::double_quoted;

const std::vector<uint32_t> CURRENT_METADATA_SUPPORTED_VERSIONS = {2, 3, 4, 5, 6};

// Whether a JSON number lies in [lowest, highest]. The library would narrow an out-of-range integer silently, and an
// out-of-range floating-point number has no defined conversion at all.
bool metadata_number_fits(const json& v, double lowest, double highest) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>()) <= highest;
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>()) >= lowest;
  const double d = v.get<double>();
  return d > lowest - 1 && d < highest + 1;
}

// An unsigned 64-bit field: the library's conversion, except for
// floating-point numbers it cannot convert.
uint64_t metadata_u64(const json& v, const std::string& where) {
  if (v.is_number_float() && !metadata_number_fits(v, 0, 18446744073709549568.0)) {
    log_internal::throw_error("Number " + v.dump() + " in " + where + " is not an unsigned 64-bit integer!");
  }
  return v.get<uint64_t>();
}

std::vector<uint64_t> metadata_u64_list(JsonView v, const std::string& where) {
  std::vector<uint64_t> out;
  for (const JsonView element : v.elements()) out.push_back(metadata_u64(element.shallow(), where));
  return out;
}

// get<std::unordered_map<std::string, std::string>>(), with its exceptions.
std::unordered_map<std::string, std::string> metadata_string_map(JsonView v) {
  if (!v.is_object()) (void)v.shallow().get<std::unordered_map<std::string, std::string>>();
  std::unordered_map<std::string, std::string> out;
  for (const json_internal::JsonMembers::Member member : v.members()) {
    out.emplace(member.name(), member.value().get_string());
  }
  return out;
}

// The constructor's steps, in file order; each throws on what it refuses.
class MoxMetadataReader {
 public:
  MoxMetadataReader(MoxMetadata& m, const std::string& dbn_path)
      : m_(m), dbn_path_(dbn_path), stem_(dbn_path.size() < 4 ? dbn_path : dbn_path.substr(0, dbn_path.size() - 4)) {}

  void read() {
    const std::string meta_path = stem_ + "_mox_meta.json";
    text_ = read_text(meta_path);
    (void)json_internal::check_json_syntax(text_);
    const JsonView j = JsonView::document(text_);
    read_version(j.at("mox_metadata_version").shallow(), meta_path);
    read_graphs(j.at("graphs"));
    for (const JsonView name : j.at("inputs").elements()) aux_candidates_.insert(name.get_string());
    read_parameters(j.at("parameters"));
    find_tied_weights();
    read_weight_maps(j);
    read_aux_tensors();
    read_user_tensors(j);
    read_training_lists(j);
    read_signature_and_buffers(j);
  }

 private:
  // The whole file, which must be one JSON value (no comments, nothing after
  // the value): checked before any step reads it, and read in place, so that
  // nothing a step does not keep is ever built. Only a regular file is read:
  // a FIFO without a writer would hold the construction for ever, and
  // nothing else holds a model's metadata.
  static std::string read_text(const std::string& meta_path) {
    const qv::RegularFile file = qv::open_regular_file(meta_path.c_str());
    std::string text;
    if (!file.fd || qv::read_to_end(file.fd.get(), text) != 0) {
      log_internal::throw_error("Unable to open " + double_quoted(meta_path) + "!");
    }
    return text;
  }

  // Versions beyond 32 bits are refused as written, not narrowed.
  void read_version(const json& v, const std::string& meta_path) {
    std::string written;
    if (v.is_number() && !metadata_number_fits(v, 0, std::numeric_limits<uint32_t>::max())) {
      written = v.dump();
    } else {
      m_.version = v.get<uint32_t>();
      const auto& supported = CURRENT_METADATA_SUPPORTED_VERSIONS;
      if (std::find(supported.begin(), supported.end(), m_.version) != supported.end()) return;
      written = std::to_string(m_.version);
    }
    log_internal::throw_error("Got metadata version " + written + " in file " + double_quoted(meta_path) +
                              ", but we only support versions: " +
                              qv::format_compact(CURRENT_METADATA_SUPPORTED_VERSIONS));
  }

  // Graphs in name order; the last graph with "types" sets the optimizer types.
  void read_graphs(JsonView graphs) {
    for (const json_internal::JsonMembers::Member member : graphs.members()) {
      const std::string name = member.name();
      const JsonView g = member.value();
      GraphMetadata& graph = m_.graphs[name];
      graph.inputs = g.at("inputs").get_strings();
      graph.outputs = g.at("outputs").get_strings();
      if (m_.version >= 3) {
        if (!g.contains("argins")) {
          log_internal::throw_error("Got metadata version " + std::to_string(m_.version) + "with no argins in " +
                                    json_internal::cut_text(name) + " graph");
        }
        for (const json_internal::JsonMembers::Member argin : g.at("argins").members()) {
          const std::string argin_name = argin.name();
          graph.argins[argin_name] = argin_value(argin.value().shallow(), name, argin_name);
        }
      }
      if (m_.version >= 5 && g.contains("types")) m_.optimizer_types = g.at("types").get_strings();
      graph_inputs_.insert(graph.inputs.begin(), graph.inputs.end());
    }
  }

  // An argin is 32 bits: unsigned up to 2^32 - 1, or negative down to -2^31
  // (kept as its two's complement, which writers use for all-ones).
  static runtime::KivoArgin argin_value(const json& v, const std::string& graph, const std::string& argin) {
    if (!v.is_number()) return v.get<uint32_t>();  // the library's own conversion or type error
    if (!metadata_number_fits(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max())) {
      log_internal::throw_error("Argin " + quoted_name(argin) + " of graph " + quoted_name(graph) +
                                " has the value " + v.dump() + ", which does not fit in 32 bits!");
    }
    if (v.is_number_unsigned()) return v.get<uint32_t>();
    return static_cast<uint32_t>(static_cast<int32_t>(v.get<int64_t>()));
  }

  // Each checkpoint tensor's targets, in file order.
  void read_parameters(JsonView parameters) {
    for (const json_internal::JsonMembers::Member member : parameters.members()) {
      std::vector<MoxDbnTarget>& targets = m_.checkpoint_targets[member.name()];
      const JsonView value = member.value();
      if (m_.version == 2) {
        for (std::string& name : value.get_strings()) {
          targets.push_back({std::move(name), MoxDbnTarget::Type::kSymbol});
          m_.checkpoint_symbols.insert(targets.back().name);
        }
        continue;
      }
      for (const JsonView element : value.elements()) {
        targets.push_back(target_of(element));
        m_.checkpoint_symbols.insert(targets.back().name);
      }
    }
  }

  // The copies of one weight must be written together: each of its symbols
  // names it. A tensor that fills a schedule input is not a weight: the
  // caller writes each input of a run by its own name.
  void find_tied_weights() {
    for (const auto& [tensor, targets] : m_.checkpoint_targets) {
      const auto symbols = std::count_if(targets.begin(), targets.end(), [](const MoxDbnTarget& target) {
        return target.type == MoxDbnTarget::Type::kSymbol;
      });
      const bool fills_an_input = std::any_of(targets.begin(), targets.end(), [&](const MoxDbnTarget& target) {
        return target.type == MoxDbnTarget::Type::kSymbol && graph_inputs_.contains(target.name);
      });
      if (symbols < 2 || fills_an_input) continue;
      for (const MoxDbnTarget& target : targets) {
        if (target.type != MoxDbnTarget::Type::kSymbol) continue;
        auto [found, added] = m_.tied_weights.try_emplace(target.name, tensor);
        if (!added && tensor < found->second) found->second = tensor;
      }
    }
  }

  static MoxDbnTarget target_of(JsonView element) {
    if (!element.is_object() || !element.contains("name") || !element.contains("type")) {
      log_internal::throw_error("Mox Metadata V3 expects each dbn tensor parameter to have a name and a type");
    }
    const std::string type = element.at("type").get_string();
    MoxDbnTarget::Type kind = MoxDbnTarget::Type::kSymbol;
    if (type == "argin") {
      kind = MoxDbnTarget::Type::kArgin;
    } else if (type != "symbol") {
      log_internal::throw_error("Found dbn target of type " + quoted_name(type) + ", but only values of " +
                                double_quoted("symbol") + " and " + double_quoted("argin") + " are supported!");
    }
    return {element.at("name").get_string(), kind};
  }

  void read_weight_maps(JsonView j) {
    if (m_.version >= 5 && j.contains("fp32_mw_map")) m_.fp32_mw_map = metadata_string_map(j.at("fp32_mw_map"));
    if (m_.version == 6 && j.contains("category_weights_map")) {
      for (const json_internal::JsonMembers::Member category : j.at("category_weights_map").members()) {
        m_.category_weights_map[category.name()] = category.value().get_strings();
      }
    }
  }

  // The top-level inputs that the auxiliary tensors file holds; the others
  // must be inputs of some graph, supplied at run time.
  void read_aux_tensors() {
    const std::string aux_path = stem_ + "_mox_tensors.safetensors";
    {
      const SafetensorsFile file = load_safetensors_file(aux_path, false);
      for (const auto& entry : file.tensors) {
        if (aux_candidates_.erase(entry.first) == 1) {
          m_.aux_tensor_names.insert(entry.first);
        } else {
          log_internal::warn("Unknown auxilary tensor: " + json_internal::cut_text(entry.first));
        }
      }
    }
    std::vector<std::string> missing;
    for (const std::string& name : aux_candidates_) {
      if (graph_inputs_.count(name) == 0) missing.push_back(name);
    }
    if (missing.empty()) return;
    log_internal::warn("Missing auxiliary tensors: ");
    for (const std::string& name : missing) log_internal::warn(json_internal::cut_text(name));
    log_internal::throw_error("MLApp metadata of " + double_quoted(dbn_path_) +
                              " listed auxiliary input tensors not provided by checkpoint at " +
                              double_quoted(aux_path) + "!");
  }

  // User tensors in name order, each listed under its components' names.
  void read_user_tensors(JsonView j) {
    if (m_.version < 4 || !j.contains("user_tensors")) return;
    for (const json_internal::JsonMembers::Member member : j.at("user_tensors").members()) {
      const std::string name = member.name();
      MoxTensorMetadata tensor = user_tensor_of(name, member.value());
      // Every component shares the one copy of the name: a long name with
      // many components would otherwise be kept once per component.
      const auto shared = std::make_shared<const std::string>(name);
      for (const auto& component : tensor.components) m_.parent_tensors[component.second].push_back(shared);
      m_.user_tensors.insert_or_assign(name, std::move(tensor));
    }
    if (log_internal::trace_enabled()) {
      auto entry = [](auto& f, const auto& named) {
        f.print("{}: {}", qv::QuoteFormat::Adapter(named.first), qv::CompactFormat::Adapter(named.second));
      };
      log_internal::trace(qv::format_compact(qv::format_container(m_.user_tensors, entry)));
    }
  }

  static MoxTensorMetadata user_tensor_of(const std::string& name, JsonView u) {
    const std::string where = "user tensor " + quoted_name(name);
    std::vector<uint64_t> shape = metadata_u64_list(u.at("shape"), where);
    auto dimension_names = u.at("dimension_names").get_strings();
    std::vector<qv::optional<uint64_t>> dimension_map;
    for (const JsonView entry : u.at("dimension_map").elements()) {
      dimension_map.push_back(entry.is_null() ? qv::optional<uint64_t>() : metadata_u64(entry.shallow(), where));
    }
    std::map<std::vector<uint64_t>, std::string> components;
    for (const JsonView component : u.at("components").elements()) {
      std::string tensor = component.at("name").get_string();
      components.insert_or_assign(metadata_u64_list(component.at("index"), where), std::move(tensor));
    }
    return MoxTensorMetadata(shape, dimension_names, dimension_map, components);
  }

  void read_training_lists(JsonView j) {
    if (m_.version < 5) return;
    if (j.contains("output_grads")) m_.output_grad_map = metadata_string_map(j.at("output_grads"));
    if (j.contains("grads")) {
      for (const JsonView name : j.at("grads").elements()) m_.grad_tensors.insert(name.get_string());
    }
    if (j.contains("optim_dict")) {
      for (const JsonView name : j.at("optim_dict").elements()) m_.optimizer_tensors.insert(name.get_string());
    }
  }

  // Buffers are the symbol targets of the listed tensors, never argins. The
  // signature is kept whole, at any depth, and so is built only now, once
  // every other step has accepted the file. It is moved, not copied: a copy
  // recurses once per nesting level, and a deeply nested file would overflow
  // the stack.
  void read_signature_and_buffers(JsonView j) {
    if (m_.version != 6) return;
    if (std::optional<JsonView> signature = j.find("model_signature")) m_.model_signature = signature->build();
    if (!j.contains("buffer_dict")) return;
    // A tensor listed again adds nothing: its targets are looked at once, in
    // place, so a long list naming a tensor of many targets costs no more
    // than the list and the targets.
    const std::vector<std::string> listed = j.at("buffer_dict").get_strings();
    std::unordered_set<std::string_view> seen;
    for (const std::string& tensor : listed) {
      if (!seen.insert(tensor).second) continue;
      const auto found = m_.checkpoint_targets.find(tensor);
      if (found == m_.checkpoint_targets.end()) continue;
      for (const MoxDbnTarget& target : found->second) {
        if (target.type == MoxDbnTarget::Type::kSymbol) m_.buffer_symbols.insert(target.name);
      }
    }
  }

  MoxMetadata& m_;
  const std::string& dbn_path_;
  const std::string stem_;
  std::string text_;
  std::set<std::string> graph_inputs_;
  std::set<std::string> aux_candidates_;
};

}  // namespace

MoxMetadata::MoxMetadata(const std::string& dbn_path) {
  // Cut at a NUL, "m.dbn\0.xyz" would name the metadata of m.dbn.
  if (path_text_internal::holds_nul(dbn_path)) {
    log_internal::throw_error("Cannot read the metadata of DBN file " + path_text_internal::shown_path(dbn_path) +
                              ": the path holds a NUL character, which no file name can hold");
  }
  MoxMetadataReader(*this, dbn_path).read();
}

MoxMetadata::~MoxMetadata() = default;

std::vector<MoxDbnTarget> MoxMetadata::safetensor_to_dbn_targets(const std::string& tensor_name) const {
  auto found = checkpoint_targets.find(tensor_name);
  return found != checkpoint_targets.end() ? found->second : std::vector<MoxDbnTarget>();
}

const std::vector<std::shared_ptr<const std::string>>& MoxMetadata::parent_tensor_names(
    const std::string& name) const {
  static const std::vector<std::shared_ptr<const std::string>> kNoParents;
  auto found = parent_tensors.find(name);
  return found != parent_tensors.end() ? found->second : kNoParents;
}

const char* target_type_name(MoxDbnTarget::Type type) {
  switch (type) {
    case MoxDbnTarget::Type::kSymbol:
      return "kSymbol";
    case MoxDbnTarget::Type::kArgin:
      return "kArgin";
  }
  return nullptr;
}

}  // namespace kivo::mox_api
