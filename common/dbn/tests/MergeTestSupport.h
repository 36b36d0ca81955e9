// Builds input messages from fixture programs and runs merges over them.
#pragma once

#include <capnp/message.h>
#include <kj/string.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbn/MergeState"
#include "dbn/dbn_merging"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace dbn_merge::testing {

namespace fx = qv::testing::dbn;

// Each input program lives in its own message. The readers point into the memory of those
// messages, so both vectors grow together and an Inputs object must outlive any use of its
// readers. The builders sit behind unique_ptr, so growth of the vector moves the pointers but not
// the messages.
class Inputs {
 public:
  Inputs() = default;
  Inputs(std::initializer_list<fx::Program> programs) {
    for (const auto& p : programs) Add(p);
  }

  void Add(const fx::Program& program) {
    auto message = fx::NewMessage();
    fx::Build(program, message->initRoot<dbn2_0_0::DbnMain>());
    readers_.push_back(message->getRoot<dbn2_0_0::DbnMain>().asReader());
    messages_.push_back(std::move(message));
  }

  std::vector<dbn2_0_0::DbnMain::Reader>& readers() { return readers_; }

 private:
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages_;
  std::vector<dbn2_0_0::DbnMain::Reader> readers_;
};

// One merge into a fresh message, with its result and message.
struct MergeRun {
  bool ok = false;
  std::string error;
  std::unique_ptr<capnp::MallocMessageBuilder> output = std::make_unique<capnp::MallocMessageBuilder>();

  // Also works after a refused merge, because RunMerge creates the root before it calls the
  // merger.
  dbn2_0_0::DbnMain::Reader root() { return output->getRoot<dbn2_0_0::DbnMain>().asReader(); }
  std::string text() { return kj::str(root()).cStr(); }
};

inline MergeRun RunMerge(Inputs& inputs, const dbn_merging_options* options = nullptr) {
  MergeRun run;
  char err[1024];
  // Filled with a non-zero byte, so the error text ends where the merge wrote its terminator and
  // not at a leftover zero.
  std::memset(err, 'x', sizeof(err));
  run.ok = merge_dbns(inputs.readers(), run.output->initRoot<dbn2_0_0::DbnMain>(), err, options);
  if (!run.ok) run.error = err;
  return run;
}

// Runs one topology-record merger (argins, host attributes, symbols) over
// fixture programs, with the running totals a topology merge would have set.
class TopoMerge {
 public:
  explicit TopoMerge(std::initializer_list<fx::Program> programs) : inputs_(programs), state_(programs.size()) {
    topo_ = output_.initRoot<dbn2_0_0::DbnTopoInfo>();
    uint32_t sections = 0;
    uint32_t i = 0;
    for (const auto& p : programs) {
      // Each total includes its own input: programs of 2 and 3 sections give 2 and 5. The function
      // totals are made up as 10, 20 and 100, 200, so a shift by the wrong total shows in the
      // result.
      sections += static_cast<uint32_t>(p.sections.size());
      state_.cumulative_dbn_section_counts[i] = sections;
      state_.cumulative_dbn_argin_function_count[i] = 10 * (i + 1);
      state_.cumulative_dbn_symbol_function_count[i] = 100 * (i + 1);
      ++i;
    }
    std::memset(err_, 'x', sizeof(err_));
  }

  GlobalState& state() { return state_; }
  dbn_merging_options& options() { return state_.options; }
  dbn2_0_0::DbnTopoInfo::Reader out() { return topo_.asReader(); }
  std::string err() const { return err_; }

  // Hands the merger the first topology of each input. Output and state persist between calls, so
  // a test can run several mergers or retry with changed totals.
  bool Run(const Merger& merger) {
    std::vector<capnp::DynamicValue::Reader> topos;
    for (auto r : inputs_.readers()) topos.push_back(capnp::toDynamic(r.getTopoInfo()[0]));
    capnp::DynamicValue::Builder out = capnp::toDynamic(topo_);
    LocalState context;
    context.path = "DbnMain::topoInfo[0]";
    context.global = &state_;
    return merger(topos, out, err_, context);
  }

 private:
  Inputs inputs_;
  GlobalState state_;
  capnp::MallocMessageBuilder output_;
  // Points into output_. Cap'n Proto builders have no default constructor, so it starts as null
  // until the constructor body sets it.
  dbn2_0_0::DbnTopoInfo::Builder topo_{nullptr};
  char err_[1024];
};

}  // namespace dbn_merge::testing
