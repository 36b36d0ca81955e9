#include "compiler/arch_spec/ArchSpec"

#include <atomic>
#include <mutex>
#include <set>

#include "compiler/arch_spec/gen/ArchConstants"
#include "compiler/arch_spec/gen/ArchConstraints"
#include "compiler/arch_spec/gen/ArchFeatures"
#include "compiler/arch_spec/gen/Generations"
#include "compiler/arch_spec/internal/CheckFail"
#include "qvbase/log/Log"

namespace qv::spec {

std::unique_ptr<ArchSpec> ArchSpec::arch_spec_;

namespace {

constexpr ArchVersion unset_version{0, 0, 0};

// The selected version, read without a lock by any thread; written only under
// `creation_mutex`. It points at a value that never changes, so a reference
// from `arch()` stays readable while another thread selects or resets.
std::atomic<const ArchVersion*> selected_version{&unset_version};

// Lets every caller after the first find the singleton without a lock; the
// owner stays `arch_spec_`. Creation and `reset` publish under `creation_mutex`.
std::atomic<ArchSpec*> published{nullptr};

// Destroyed at exit just before `arch_spec_` (statics die in reverse order of
// definition), so that nothing finds the singleton through the fast path once
// it is gone.
struct UnpublishAtExit {
  ~UnpublishAtExit() { published.store(nullptr, std::memory_order_release); }
} unpublish_at_exit;

// Never destroyed: a failing first `get` ends the process while holding it.
std::mutex& creation_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Every version ever selected, each stored once and never freed (there are a
// handful). Called under `creation_mutex`.
const ArchVersion* interned_version(const ArchVersion& version) {
  if (version.major == 0) return &unset_version;
  static auto* versions = new std::set<ArchVersion>;
  return &*versions->insert(version).first;
}

template <typename Constants, typename Features, typename Constraints>
std::unique_ptr<ArchSpec> make_spec(const ArchVersion& version) {
  return std::make_unique<ArchSpec>(version, std::make_unique<Constants>(),
                                    std::make_unique<Features>(),
                                    std::make_unique<Constraints>());
}

}  // namespace

ArchSpec::ArchSpec(ArchVersion, std::unique_ptr<ArchConstants> constants,
                   std::unique_ptr<ArchFeatures> features,
                   std::unique_ptr<ArchConstraints> constraints)
    : constants_(std::move(constants)),
      features_(std::move(features)),
      constraints_(std::move(constraints)) {}

// Members go in reverse order: constraints, features, constants.
ArchSpec::~ArchSpec() = default;

void ArchSpec::set_arch(ArchVersion version) {
  std::lock_guard lock(creation_mutex());
  const ArchVersion& current = *selected_version.load(std::memory_order_relaxed);
  if (current.major == 0) {
    selected_version.store(interned_version(version), std::memory_order_release);
    return;
  }
  if (version == current) return;
  const std::string requested = version.to_string();
  const std::string chosen = current.to_string();
  spec_internal::check_failed(
      qv::SourceLocation::current(),
      "Can't set architecture version to {} because it is already initialized to {}",
      qv::QuoteFormat::Adapter(requested), qv::QuoteFormat::Adapter(chosen));
}

ArchVersion ArchSpec::set_arch_if_unset(ArchVersion version) {
  std::lock_guard lock(creation_mutex());
  const ArchVersion* current = selected_version.load(std::memory_order_relaxed);
  if (current->major == 0) {
    current = interned_version(version);
    selected_version.store(current, std::memory_order_release);
  }
  return *current;
}

bool ArchSpec::is_arch_set() { return selected_version.load(std::memory_order_acquire)->major != 0; }

const ArchVersion& ArchSpec::arch() { return *selected_version.load(std::memory_order_acquire); }

ArchSpec* ArchSpec::get() {
  if (ArchSpec* spec = published.load(std::memory_order_acquire)) return spec;
  std::lock_guard lock(creation_mutex());
  if (arch_spec_ != nullptr) return arch_spec_.get();
  if (selected_version.load(std::memory_order_relaxed)->major == 0) {
    // "native" names no generation: parse ends the process.
    selected_version.store(interned_version(ArchVersion::parse("native")), std::memory_order_release);
  }
  const ArchVersion& v = *selected_version.load(std::memory_order_relaxed);
  std::unique_ptr<ArchSpec> spec;
  if (v.major == 2 && v.minor == 0) {
    spec = make_spec<QoConstants, QoFeatures, QoConstraints>(v);
  } else if (v.major == 2 && v.minor == 1) {
    spec = make_spec<QotConstants, QotFeatures, QotConstraints>(v);
  } else if (v.major == 3) {
    spec = make_spec<JyConstants, JyFeatures, JyConstraints>(v);
  } else if (v.major == 4) {
    spec = make_spec<JyeConstants, JyeFeatures, JyeConstraints>(v);
  } else {
    const std::string text = v.to_string();
    qv::log(qv::Logger::kFatal)
        .message("BUG: Invalid architecture version in {}", qv::QuoteFormat::Adapter(text));
    __builtin_trap();  // the Fatal record has ended the process
  }
  arch_spec_ = std::move(spec);
  published.store(arch_spec_.get(), std::memory_order_release);
  return arch_spec_.get();
}

void ArchSpec::reset() {
  std::lock_guard lock(creation_mutex());
  selected_version.store(&unset_version, std::memory_order_release);
  published.store(nullptr, std::memory_order_release);
  if (arch_spec_ != nullptr) {
    arch_spec_->constants_.reset();
    arch_spec_->features_.reset();
    arch_spec_->constraints_.reset();
    arch_spec_.reset();
  }
}

const ArchVersion& arch_version() {
  ArchSpec::get();
  return ArchSpec::arch();
}

ArchConstants* arch_constants() { return ArchSpec::get()->constants_.get(); }
ArchFeatures* arch_features() { return ArchSpec::get()->features_.get(); }
ArchConstraints* arch_constraints() { return ArchSpec::get()->constraints_.get(); }

}  // namespace qv::spec
