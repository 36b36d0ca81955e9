/*
 * Collects a metadata document as JSON through chained calls and writes it beside a DBN file,
 * together with a small safetensors file. The calls all edit the shared `doc`, which is turned
 * into text only when the file is written, so direct edits made before then count too. The version
 * held in `doc` is read again by each parameter() call, so changing it affects only the targets
 * added later.
 */
#include "testing/mox_fixtures/MetadataBuilder.h"

#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace kivo::mox_fixtures {

using Json = nlohmann::json;

namespace {

// Drops the last four characters without looking at them: "dir/m.dbn" gives "dir/m", and "m.onnx"
// gives "m.". A shorter path is kept whole.
std::string stem_of(const std::string& dbn_path) {
  return dbn_path.size() < 4 ? dbn_path : dbn_path.substr(0, dbn_path.size() - 4);
}

}  // namespace

std::string metadata_path(const std::string& dbn_path) { return stem_of(dbn_path) + "_mox_meta.json"; }

std::string aux_tensors_path(const std::string& dbn_path) {
  return stem_of(dbn_path) + "_mox_tensors.safetensors";
}

MetadataBuilder::MetadataBuilder(Json version)
    : doc({{"mox_metadata_version", std::move(version)},
            {"graphs", Json::object()},
            {"inputs", Json::array()},
            {"parameters", Json::object()}}) {}

bool MetadataBuilder::v2() const {
  // The version may be any JSON value, so its type is tested before get(), which would throw on a
  // string. The number 2.0 is not an integer here and selects the newer form.
  const auto& v = doc.at("mox_metadata_version");
  return v.is_number_integer() && v.get<int64_t>() == 2;
}

MetadataBuilder& MetadataBuilder::graph(const std::string& name, std::vector<std::string> inputs,
                                        std::vector<std::string> outputs, std::optional<nlohmann::json> argins) {
  auto& g = doc["graphs"][name];
  g["inputs"] = std::move(inputs);
  g["outputs"] = std::move(outputs);
  // A second call for the same graph replaces its inputs and outputs, but without argins it leaves
  // those of the earlier call in place.
  if (argins) g["argins"] = std::move(*argins);
  return *this;
}

MetadataBuilder& MetadataBuilder::input(const std::string& name) {
  doc["inputs"].push_back(name);
  return *this;
}

MetadataBuilder& MetadataBuilder::parameter(const std::string& tensor, const std::vector<TargetSpec>& targets) {
  auto list = Json::array();
  for (const TargetSpec& t : targets) {
    if (v2()) {
      list.push_back(t.name);
    } else {
      list.push_back({{"name", t.name}, {"type", t.type}});
    }
  }
  doc["parameters"][tensor] = std::move(list);
  return *this;
}

MetadataBuilder& MetadataBuilder::user_tensor(const std::string& name, std::vector<uint64_t> shape,
                                              std::vector<std::string> dimension_names,
                                              std::vector<std::optional<uint64_t>> dimension_map,
                                              const std::vector<ComponentSpec>& components) {
  auto map = Json::array();
  // A null entry must stay in the array to keep the positions: {nullopt, 0} becomes [null, 0].
  for (const auto& entry : dimension_map) map.push_back(entry ? Json(*entry) : Json(nullptr));
  auto list = Json::array();
  for (const ComponentSpec& c : components) list.push_back({{"name", c.name}, {"index", c.index}});
  doc["user_tensors"][name] = {{"shape", std::move(shape)},
                                {"dimension_names", std::move(dimension_names)},
                                {"dimension_map", std::move(map)},
                                {"components", std::move(list)}};
  return *this;
}

MetadataBuilder& MetadataBuilder::set(const std::string& key, nlohmann::json value) {
  doc[key] = std::move(value);
  return *this;
}

// Compact: an indented dump grows with the square of the nesting depth, and
// the nesting tests write documents 50,000 levels deep.
std::string MetadataBuilder::text() const { return raw_text ? *raw_text : doc.dump(); }

bool MetadataBuilder::write(const std::string& dbn_path, bool aux_file) const {
  if (!write_bytes(metadata_path(dbn_path), text())) return false;
  if (!aux_file) return true;
  SafetensorsFileSpec spec;
  for (const std::string& name : aux_tensors) {
    const auto given = aux_entries.find(name);
    // Only names in `aux_tensors` are looked up, so an entry in `aux_entries` alone is not
    // written. A name without an entry gets one U8 byte of value 7.
    spec.entries.push_back(given != aux_entries.end() ? given->second
                                                      : SafetensorsEntrySpec{name, "U8", {1}, {7}, std::nullopt});
  }
  return write_safetensors(aux_tensors_path(dbn_path), spec);
}

MetadataBuilder full_metadata(uint32_t version) {
  MetadataBuilder b(version);
  // Version 2 targets are bare names that cannot say "argin", so the argins and the "step"
  // parameter bound to one are left out there.
  const bool v2 = version == 2;
  std::optional<Json> argins;
  if (!v2) argins = Json{{"lr", 7}, {"mask", 4294967295u}};
  b.graph("fwd", {"x", "aux_run"}, {"y"}, argins);
  b.doc["graphs"]["fwd"]["types"] = {"adam"};
  b.input("aux_file").input("aux_run");
  // "aux_run" is declared as an input but gets no tensor in the file, unlike "aux_file".
  b.aux_tensors = {"aux_file"};
  b.parameter("w", {{"dbn_w"}, {"dbn_w_copy"}});
  if (!v2) b.parameter("step", {{"lr", "argin"}});
  b.parameter("unused", {});
  b.user_tensor("experts", {2, 4}, {"expert", "d"}, {std::nullopt, 0}, {{{0}, "w"}, {{1}, "w2"}});
  // The JSON library reads a list of pairs that start with a string as an object and a flat list
  // of strings as an array: this value is {"w": "w_master"}, while "optim_dict" becomes ["w_m",
  // "w_v"].
  b.set("fp32_mw_map", {{"w", "w_master"}});
  b.set("category_weights_map", {{"default_category", {"w"}}, {"extra", {"w2"}}});
  b.set("output_grads", {{"y", "y_grad"}});
  b.set("grads", {"w_grad"});
  b.set("optim_dict", {"w_m", "w_v"});
  b.set("model_signature", {{"inputs", {"x"}}});
  b.set("buffer_dict", {"w", "step"});
  return b;
}

}  // namespace kivo::mox_fixtures
