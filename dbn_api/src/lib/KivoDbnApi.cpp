// The reader object, the framing of a DBN file and the file-level queries.
#include "kivo/dbn_api/KivoDbnApi"

#include <capnp/dynamic.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include "dbn_api/src/lib/AnswerBytes"
#include "dbn_api/src/lib/DbnArchMapping"
#include "dbn_api/src/lib/KivoDbnApiImpl"
#include "dbn_api/src/lib/MessageBounds"
#include "qvbase/sys/Files"

namespace kivo::dbn_api {

// --- Implementation object -------------------------------------------------

namespace {

// The regular file at `path` as a stream, or null with `opened` saying why
// not. It is opened without blocking (a FIFO without a writer would wait for
// one for ever) and must be a regular file (nothing else holds a whole
// message that can be read again).
std::FILE* open_regular_stream(std::string const& path, qv::RegularFile& opened) {
  opened = qv::open_regular_file(path.c_str());
  if (!opened.fd) return nullptr;
  std::FILE* const file = ::fdopen(opened.fd.get(), "rb");
  if (file == nullptr) {
    opened.error = errno;
    opened.fd.reset();
    return nullptr;
  }
  (void)opened.fd.release();  // the stream closes it
  return file;
}

}  // namespace

KivoDbnApiImpl::KivoDbnApiImpl(std::string const& path) : path_(path) {
  qv::RegularFile opened;
  dbn_file_hdl_.reset(open_regular_stream(path, opened));
  if (opened.not_regular) KIVO_DBN_REFUSE("Unable to open combined dbn at {} for reading: not a regular file", path);
  KIVO_DBN_REQUIRE(dbn_file_hdl_, "Unable to open combined dbn at {} for reading: {}", path,
                   std::string_view(std::strerror(opened.error)));

  // The message reader gets a descriptor of its own, which it closes; the
  // stream closes the original. Each is closed exactly once.
  int const fd = ::dup(::fileno(dbn_file_hdl_.get()));
  if (fd < 0) {
    int const dup_error = errno;
    KIVO_DBN_REFUSE("Unable to open combined dbn at {} for reading: {}", path,
                   std::string_view(std::strerror(dup_error)));
  }
  // The message library allocates what the segment table asks for before it
  // finds the file short.
  if (std::optional<std::string> problem = reader_internal::segment_table_problem(fd)) {
    ::close(fd);
    KIVO_DBN_REFUSE("Failed to read DBN file {}: {}", path_, *problem);
  }
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 18446744073709551615ull;
    options.nestingLimit = 2147483647;
    message_ = std::make_unique<capnp::StreamFdMessageReader>(kj::AutoCloseFd(fd), options);
    // The message library reads segments after the first one on demand; read
    // them all now, so that queries never touch the file (and may run on
    // several threads) and a short file is reported when it is opened.
    for (unsigned id = 0;; ++id) {
      kj::ArrayPtr<capnp::word const> segment = message_->getSegment(id);
      if (segment.begin() == nullptr) break;
      segments_.push_back(segment);
      message_bytes_ += segment.size() * sizeof(capnp::word);
    }
    root_ = message_->getRoot<dbn2_0_0::DbnMain>();
    auto topologies = root_.getTopoInfo();
    if (topologies.size() > 0) topo_ = topologies[0];
  } catch (kj::Exception const& e) {
    unreadable(e);
  } catch (std::bad_alloc const&) {
    KIVO_DBN_REFUSE("Failed to read DBN file {}: the segment table asks for more memory than there is", path_);
  }
}

void KivoDbnApiImpl::check_bounded() const {
  // Queries walk the message without a limit, each as often as it is asked;
  // one bounded walk keeps what any of them can read proportional to the file
  // (shared or zero-size parts cannot multiply it). It waits for the first
  // query, so that opening costs no more than reading the file.
  // Nor may what they build: records name others by index, and the walk
  // cannot see what a query copies for each index it meets.
  std::call_once(walked_, [this] {
    unbounded_ = reader_internal::walk_whole_message(
        kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const>(segments_.data(), segments_.size()));
    if (unbounded_) return;
    unbounded_ = reader_internal::answers_problem(topo_, message_bytes_);
  });
  if (unbounded_) KIVO_DBN_REFUSE("Failed to read DBN file {}: {}", path_, *unbounded_);
}

KivoDbnApiImpl::~KivoDbnApiImpl() noexcept(false) {
  message_.reset();
}

void KivoDbnApiImpl::unreadable(kj::Exception const& e) const {
  kj::StringPtr description = e.getDescription();
  KIVO_DBN_REFUSE("Failed to read DBN file {}: {}", path_,
                 std::string_view(description.cStr(), description.size()));
}

void kivo_dbn_api_impl_destructor(void* impl) {
  if (impl == nullptr) return;
  try {
    delete static_cast<KivoDbnApiImpl*>(impl);
  } catch (kj::Exception const&) {
    // Closing a message whose file went bad: nothing left to report to.
  }
}

namespace reader_internal {
namespace {

// Whether the reader's refusals on this thread throw; see RefusalScope.
thread_local bool refusals_throw = false;

}  // namespace

RefusalScope::RefusalScope() : outer_(refusals_throw) { refusals_throw = true; }

RefusalScope::~RefusalScope() { refusals_throw = outer_; }

void refuse(std::string message) {
  if (refusals_throw) throw Refusal{std::move(message)};
  kivo::logging::fatal(message);
}

void refuse_assertion(char const* file, unsigned line, char const* condition, std::string message) {
  if (refusals_throw) throw Refusal{std::move(message)};
  kivo::logging::assert_failed(file, line, condition, message);
}

void index_out_of_range(std::string_view what, uint64_t index, uint64_t size) {
  KIVO_DBN_REFUSE("Malformed DBN: {} {} is out of range (the list has {} entries)", what, index, size);
}

}  // namespace reader_internal

// --- File-level queries ----------------------------------------------------

KivoDbnApi::KivoDbnApi(std::string const& path)
    : impl_(new KivoDbnApiImpl(path), kivo_dbn_api_impl_destructor) {}

namespace {

// Runs every query once, in a fixed order (a file damaged in several places
// is refused for the first): each check of the file that a query makes, it
// makes here. The answers that cost most to build are held for the queries'
// next callers; the rest are dropped.
void ask_everything(KivoDbnApi const& dbn, KivoDbnApiImpl const& impl) {
  using Held = KivoDbnApiImpl::HeldAnswers;
  (void)dbn.get_target_name();
  if (dbn.has_known_target()) (void)dbn.get_arch();
  (void)dbn.get_dbn_schedules_count();
  (void)dbn.get_nvsnodes();
  (void)dbn.get_num_bitfiles();
  (void)dbn.get_total_num_tiles();
  (void)dbn.get_device_program_control();
  (void)dbn.get_hbm_interleave_mode();
  // The instruction count is a sum over the schedules: building them is
  // every check it makes, and every check get_dbn_schedules() makes.
  impl.hold(&Held::schedules, impl.guard([&] { return impl.get_dbn_schedules(); }));
  (void)dbn.get_dbn_c_functions();
  (void)dbn.get_dbn_wasm_functions();
  (void)dbn.get_dbn_dimension_names();
  (void)dbn.get_metadata();
  (void)dbn.get_dbn_replica_table();
  (void)dbn.get_segments();
  impl.hold(&Held::host_symbols, impl.get_host_symbol_properties());
  impl.hold(&Held::device_symbols, impl.get_device_symbol_properties());
  (void)dbn.get_user_dbn_symbols();
  (void)dbn.get_sharded_symbols();
  (void)dbn.get_dbn_schedule_name_to_preface_id();
  (void)dbn.get_dbn_argins();
  (void)dbn.get_section_rng_argins();
  (void)dbn.get_symbol_groups();
  (void)dbn.get_fifo_base_ptr_symbols().is_ok();
  (void)dbn.get_runtime_counters();
  (void)dbn.get_preface_metadatas();
}

}  // namespace

qv::Result<void> KivoDbnApi::validate() const {
  try {
    reader_internal::RefusalScope const scope;
    ask_everything(*this, *impl_);
  } catch (reader_internal::Refusal& refusal) {
    return qv::Error(std::string_view(refusal.message));
  }
  return {};
}

qv::Result<std::unique_ptr<KivoDbnApi>> KivoDbnApi::open_checked(std::string const& path) {
  std::unique_ptr<KivoDbnApi> dbn;
  try {
    reader_internal::RefusalScope const scope;
    dbn = std::make_unique<KivoDbnApi>(path);
  } catch (reader_internal::Refusal& refusal) {
    return qv::Error(std::string_view(refusal.message));
  }
  QV_TRY(dbn->validate());
  return dbn;
}

uint64_t KivoDbnApi::message_bytes() const { return impl_->message_bytes(); }

std::string KivoDbnApi::get_arch() const {
  return impl_->guard([&] {
    return dbn_utils::dbn_target_to_arch_version(impl_->root().getTopologies().getTarget())
        .to_product_name_string();
  });
}

std::string KivoDbnApi::get_target_name() const {
  return impl_->guard([&] {
    const auto target = impl_->root().getTopologies().getTarget();
    const capnp::DynamicEnum value(capnp::Schema::from<dbn2_0_0::DbnTargetDev>(), static_cast<uint16_t>(target));
    KJ_IF_MAYBE (enumerant, value.getEnumerant()) {
      return std::string(enumerant->getProto().getName().cStr());
    }
    return "DbnTargetDev " + std::to_string(value.getRaw());
  });
}

bool KivoDbnApi::has_known_target() const {
  return impl_->guard([&] {
    return dbn_utils::dbn_target_arch_version(static_cast<uint16_t>(impl_->root().getTopologies().getTarget()))
        .has_value();
  });
}

uint32_t KivoDbnApi::get_dbn_schedules_count() const {
  return impl_->guard([&] { return impl_->topo().getSchedules().size(); });
}

uint32_t KivoDbnApi::get_nvsnodes() const {
  return impl_->guard([&] { return impl_->topo().getNvsnodes(); });
}

uint32_t KivoDbnApi::get_num_bitfiles() const {
  return impl_->guard([&] { return impl_->topo().getNbitfiles(); });
}

uint64_t KivoDbnApi::get_total_num_tiles() const {
  return impl_->guard([&] {
    auto vsnode_info = impl_->topo().getVsnodeInfo();
    uint32_t const count = impl_->topo().getNvsnodes();
    uint64_t tiles = 0;
    for (uint32_t i = 0; i < count; ++i) {
      tiles += reader_internal::at(vsnode_info, i, "vsnode (counted by the vsnode count)").getNtiles();
    }
    return tiles;
  });
}

bool KivoDbnApi::get_device_program_control() const {
  return impl_->guard([&] { return impl_->topo().getDeviceProgramControl(); });
}

qv::optional<uint8_t> KivoDbnApi::get_hbm_interleave_mode() const {
  return impl_->guard([&]() -> qv::optional<uint8_t> {
    switch (static_cast<uint16_t>(impl_->topo().getHbmInterleaveMode())) {
      case 1: return uint8_t{1};
      case 2: return uint8_t{4};
      case 3: return uint8_t{8};
      case 4: return uint8_t{16};
      default: return qv::nullopt;
    }
  });
}

std::string_view KivoDbnApi::get_dbn_c_functions() const {
  return impl_->guard([&] {
    capnp::Text::Reader source = impl_->topo().getCFunctions().getSource();
    std::string_view text(source.cStr(), source.size());
    return text.substr(0, text.find('\0'));
  });
}

qv::span<uint8_t const> KivoDbnApi::get_dbn_wasm_functions() const {
  return impl_->guard([&] {
    auto modules = impl_->topo().getWasmModules();
    if (modules.size() == 0) return qv::span<uint8_t const>();
    capnp::Data::Reader bytes = modules[0].getBytes();
    return qv::span<uint8_t const>(bytes.begin(), bytes.size());
  });
}

std::vector<std::string> KivoDbnApi::get_dbn_dimension_names() const {
  return impl_->guard([&] {
    std::vector<std::string> names;
    auto list = impl_->topo().getSymbolDimensionNames();
    names.reserve(list.size());
    for (auto name : list) names.push_back(reader_internal::to_string(name));
    return names;
  });
}

std::unordered_map<std::string, std::string> KivoDbnApi::get_metadata() const {
  return impl_->guard([&] {
    std::unordered_map<std::string, std::string> metadata;
    auto entries = impl_->topo().getMetadata();
    for (unsigned i = 0; i < entries.size(); ++i) {
      auto entry = entries[i];
      capnp::Data::Reader bytes = entry.getBytes();
      uint64_t const key_length = entry.getKeyLength();
      uint64_t const value_length = entry.getValueLength();
      if (key_length + value_length > bytes.size()) [[unlikely]] {
        KIVO_DBN_REFUSE("Malformed DBN: metadata entry {} has a {}-byte key and a {}-byte value but holds {} bytes",
                       i, key_length, value_length, bytes.size());
      }
      auto const* data = reinterpret_cast<char const*>(bytes.begin());
      metadata[std::string(data, key_length)] = std::string(data + key_length, value_length);
    }
    return metadata;
  });
}

std::unordered_map<uint32_t, uint32_t> KivoDbnApi::get_dbn_replica_table() const {
  return impl_->guard([&] {
    std::unordered_map<uint32_t, uint32_t> replicas;
    for (auto table : impl_->topo().getReplicaTables()) {
      uint32_t const primary = table.getPrimarySymbolId();
      for (uint32_t secondary : table.getSecondarySymbolIds()) replicas[secondary] = primary;
    }
    return replicas;
  });
}

}  // namespace kivo::dbn_api
