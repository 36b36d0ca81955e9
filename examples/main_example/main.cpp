// A tour of the base library: format a record, log at a few levels, chain an
// error with context and print it, and serialise a trace event.
#include <cstdio>
#include <map>
#include <string>

#include "qvbase/log/Log"
#include "qvbase/log/Profile"
#include "qvbase/meta/Reflect"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/strings/Strings"
#include "qvbase/sys/Process"
#include "qvbase/types/Error"
#include "qvbase/types/Result"

namespace example {

struct Pool {
  int id;
  std::string name;
  unsigned long bytes;
};
QV_REFLECT(Pool, id, name, bytes)

qv::Result<unsigned long> reserve(Pool const& pool, unsigned long bytes) {
  if (bytes > pool.bytes) return qv::Error("pool {} holds only {}", pool.name, qv::readable_bytes(pool.bytes));
  return pool.bytes - bytes;
}

qv::Result<void> load_weights(Pool const& pool) {
  qv::Result<unsigned long> left = reserve(pool, 3ul << 30);
  if (!left.is_ok()) return std::move(left).take_error().and_then("loading weights of layer {}", 7);
  return {};
}

}  // namespace example

int main() {
  example::Pool const pool{0, "hbm0", 1ul << 30};
  std::printf("record: %s\n", qv::format_compact(pool).c_str());
  std::printf("record, multi-line:\n%s\n", qv::format(pool).c_str());

  // The process logger prints Error and Fatal records on standard error; a
  // private logger shows the other levels on standard output. Loggers write
  // to the descriptor directly, so stdio's buffer is flushed first.
  std::fflush(stdout);
  qv::log(qv::Logger::kError).message("pool {} is {}", qv::QuoteFormat::Adapter(pool.name), "degraded");
  qv::log(qv::Logger::kInfo).message("not shown: the process logger is at level Error");
  qv::Logger verbose;
  verbose.add_file_output(stdout, false);
  verbose.replace_log_level(qv::Logger::kInfo);
  verbose(qv::Logger::kWarning).message("{} of {} in use", qv::readable_bytes(900ul << 20),
                                        qv::readable_bytes(pool.bytes));
  verbose(qv::Logger::kInfo).message("two lines:\nthe second is indented");

  std::fflush(stdout);
  qv::Result<void> loaded = example::load_weights(pool);
  if (!loaded.is_ok()) std::printf("%s\n", qv::format("{}", *loaded.error()).c_str());

  std::string const event = qv::profile_internal::serialize_event(
      "load_weights", qv::SoftwareComponent::qvbase(), qv::EventPhase::kBegin, 12, qv::tid(),
      {{"pool", pool.name}}, qv::nullopt);
  std::printf("trace event: %s\n", event.c_str());
  std::printf("memory sample: %s\n",
              qv::profile_internal::serialize_counter_event(13, qv::tid(), 512.0f).c_str());
  return 0;
}
