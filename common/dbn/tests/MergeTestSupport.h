// Builds input messages from fixture programs and runs merges over them.
#pragma once

#include <capnp/message.h>
#include <kj/string.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbn/dbn_merging"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace dbn_merge::testing {

namespace fx = qv::testing::dbn;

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

  dbn2_0_0::DbnMain::Reader root() { return output->getRoot<dbn2_0_0::DbnMain>().asReader(); }
  std::string text() { return kj::str(root()).cStr(); }
};

inline MergeRun RunMerge(Inputs& inputs, const dbn_merging_options* options = nullptr) {
  MergeRun run;
  char err[1024];
  std::memset(err, 'x', sizeof(err));
  run.ok = merge_dbns(inputs.readers(), run.output->initRoot<dbn2_0_0::DbnMain>(), err, options);
  if (!run.ok) run.error = err;
  return run;
}

}  // namespace dbn_merge::testing
