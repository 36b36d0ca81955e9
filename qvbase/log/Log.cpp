#include "qvbase/log/Log"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <utility>
#include <unistd.h>

#include "qvbase/log/internal/LineLayout"
#include "qvbase/log/internal/Settings"
#include "qvbase/log/internal/StackTrace"
#include "qvbase/log/internal/Streams"
#include "qvbase/sys/FuzzEscape"

namespace qv {

using log_internal::Stream;

struct Logger::Impl {
  // Written under the logger's mutex, read without it by the level checks.
  std::atomic<Level> level{kError};
  std::atomic<std::size_t> pattern_count{0};
  std::map<std::uint64_t, vector<Record>*> ledgers;
  std::map<std::uint64_t, std::unique_ptr<Stream>> outputs;
  std::map<std::uint64_t, std::string> trace_patterns;
  std::uint64_t next_id = 0;
};

namespace {

// Set by the first Fatal record of `qv::log`, which then runs the exit path.
std::atomic<bool> g_fatal_exit_started{false};

// Ends the process after a Fatal record of `qv::log`. The logger's mutex is
// released first: exit handlers, static destructors and threads they wait for
// may still log, and must neither block on it nor find its state gone. A
// Fatal raised while the exit path already runs ends the process at once,
// since exit() must not be entered twice.
[[noreturn]] void end_process_after_fatal(std::unique_lock<std::mutex>& lock) {
  bool const first = !g_fatal_exit_started.exchange(true);
  lock.unlock();
  if (first) std::exit(1);
  ::_exit(1);
}

// Every kind of entry takes its id from the one counter.
template <typename Map, typename Value>
std::uint64_t insert_with_new_id(std::uint64_t& next_id, Map& map, Value value) {
  std::uint64_t const id = next_id++;
  map.emplace(id, std::move(value));
  return id;
}

}  // namespace

Logger::Logger() : impl_(std::make_unique<Impl>()) {}

Logger::~Logger() {
  std::lock_guard lock(mutex_);
  impl_->trace_patterns.clear();
  impl_->outputs.clear();
  impl_->ledgers.clear();
}

std::uint64_t Logger::add_file_output(std::FILE* stream, bool owns) const {
  std::unique_ptr<Stream> output = std::make_unique<log_internal::FdStream>(stream, owns);
  std::lock_guard lock(mutex_);
  return insert_with_new_id(impl_->next_id, impl_->outputs, std::move(output));
}

std::uint64_t Logger::add_file_output(std::string_view path) const {
  std::string const name(path);
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    char const* reason = std::strerror(errno);
    log(kFatal).message("failed to open file for logging: {}", QuoteFormat::Adapter(reason));
    std::abort();  // unreachable: the Fatal record above ends the process
  }
  std::unique_ptr<Stream> output = std::make_unique<log_internal::FdStream>(fd);
  std::lock_guard lock(mutex_);
  return insert_with_new_id(impl_->next_id, impl_->outputs, std::move(output));
}

std::uint64_t Logger::add_memory_output(std::string& target) const {
  std::unique_ptr<Stream> output = std::make_unique<log_internal::StringStream>(target);
  std::lock_guard lock(mutex_);
  return insert_with_new_id(impl_->next_id, impl_->outputs, std::move(output));
}

void Logger::delete_output(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  impl_->outputs.erase(id);  // closes an owned descriptor
}

std::uint64_t Logger::add_ledger(vector<Record>& ledger) const {
  std::lock_guard lock(mutex_);
  return insert_with_new_id(impl_->next_id, impl_->ledgers, &ledger);
}

void Logger::delete_ledger(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  impl_->ledgers.erase(id);
}

std::uint64_t Logger::add_trace_pattern(std::string_view pattern) const {
  std::lock_guard lock(mutex_);
  std::uint64_t const id = insert_with_new_id(impl_->next_id, impl_->trace_patterns, std::string(pattern));
  impl_->pattern_count.store(impl_->trace_patterns.size(), std::memory_order_release);
  return id;
}

void Logger::delete_trace_pattern(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  impl_->trace_patterns.erase(id);
  impl_->pattern_count.store(impl_->trace_patterns.size(), std::memory_order_release);
}

Logger::Level Logger::replace_log_level(Level level) const {
  std::lock_guard lock(mutex_);
  return impl_->level.exchange(level, std::memory_order_acq_rel);
}

bool Logger::will_log(Level level) const {
  return impl_->level.load(std::memory_order_acquire) >= level;
}

bool Logger::will_trace(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (auto const& [id, pattern] : impl_->trace_patterns) {
    if (name.find(pattern) != std::string_view::npos) return true;
  }
  return false;
}

bool Logger::will_trace(TraceGroup group) const {
  std::lock_guard lock(mutex_);
  for (auto const& [id, pattern] : impl_->trace_patterns) {
    if (group.name == pattern) return true;
  }
  return false;
}

bool Logger::might_trace() const {
  return impl_->pattern_count.load(std::memory_order_acquire) != 0;
}

bool Logger::might_log(Level level) const {
  return level == kTrace ? might_trace() : will_log(level);
}

void Logger::log_impl(Record record) const {
  std::unique_lock lock(mutex_);
  record.text = log_internal::render(record);

  log_internal::LevelStyle const style = log_internal::level_style(record.level);
  std::string colored;
  for (auto const& [id, output] : impl_->outputs) {
    if (!style.color.empty() && output->should_color()) {
      if (colored.empty()) {
        colored.reserve(style.color.size() + record.text.size() + log_internal::kColorReset.size());
        colored += style.color;
        colored += record.text;
        colored += log_internal::kColorReset;
      }
      output->write(colored);
    } else {
      output->write(record.text);
    }
  }

  Level const level = record.level;
  if (impl_->ledgers.size() == 1) {
    impl_->ledgers.begin()->second->push_back(std::move(record));
  } else {
    for (auto const& [id, ledger] : impl_->ledgers) ledger->push_back(record);
  }

  if (level != kFatal) return;
#if defined(QV_FUZZ)
  // A fuzz target's entry takes the record as the end of this input.
  if (fuzz::escape_armed()) {
    lock.unlock();
    fuzz::escape_if_armed();
  }
#endif
  if (this == &log) {
    std::string const trace = log_internal::stack_trace();
    for (auto const& [id, output] : impl_->outputs) output->write(trace);
    end_process_after_fatal(lock);
  }
  // Another logger's Fatal ends the process through `qv::log`. Its own mutex
  // is released first, for the same reason as in end_process_after_fatal.
  lock.unlock();
  log(kFatal).message("encountered fatal error in logger at {}", static_cast<void const*>(this));
  std::abort();  // unreachable: the Fatal record above ends the process
}

Logger::Builder::Builder(Logger const* logger, char const* file, Level level)
    : logger_(logger),
      file_(file),
      level_(level),
      group_(TraceGroup::current) {}

Logger::Builder::Builder(Builder&& other) noexcept
    : logger_(std::exchange(other.logger_, nullptr)),
      file_(other.file_),
      level_(other.level_),
      component_(other.component_),
      group_(other.group_),
      trace_name_(other.trace_name_),
      lines_(std::move(other.lines_)),
      text_(std::move(other.text_)),
      new_line_(other.new_line_) {}

Logger::Builder& Logger::Builder::add_message(std::string_view text) {
  for (;;) {
    std::size_t const newline = text.find('\n');
    std::string_view const piece = text.substr(0, newline);
    if (new_line_) {
      lines_.emplace_back(piece);
    } else {
      lines_.at(lines_.size() - 1).append(piece);
    }
    if (newline == std::string_view::npos) {
      new_line_ = false;
      return *this;
    }
    new_line_ = true;
    text.remove_prefix(newline + 1);
  }
}

Logger::Builder& Logger::Builder::add_message(std::string text) {
  if (new_line_ && text.find('\n') == std::string::npos) {
    lines_.push_back(std::move(text));
    new_line_ = false;
    return *this;
  }
  return add_message(std::string_view(text));
}

void Logger::Builder::finish() && {
  Logger const* logger = std::exchange(logger_, nullptr);
  if (logger == nullptr) return;
  if (level_ == kTrace) {
    if (!logger->might_trace()) return;
    if (!logger->will_trace(group_) && !logger->will_trace(trace_name_)) return;
  } else if (!logger->will_log(level_)) {
    return;
  }
  if (file_ != nullptr) {
    if (optional<SoftwareComponent> owner = SoftwareComponent::find_by_path(file_)) {
      component_ = *owner;
    }
  }
  if (!component_.is_set()) component_ = SoftwareComponent::unknown();
  logger->log_impl(Record{level_, component_, group_, trace_name_, std::move(lines_),
                          std::move(text_)});
}

namespace {

log_internal::Settings read_settings() {
  log_internal::Settings settings;
  if (char const* color = std::getenv("QV_LOG_COLOR")) {
    std::string_view const text(color);
    if (text == "never") {
      settings.color = log_internal::ColorMode::kNever;
    } else if (text == "always") {
      settings.color = log_internal::ColorMode::kAlways;
    } else if (text == "stdfd") {
      settings.color = log_internal::ColorMode::kStdFd;
    }
  }
  settings.legacy = std::getenv("QV_LOG_LEGACY_QUIRKS_DO_NOT_USE") != nullptr;
  return settings;
}

// Built first among this library's static objects, and never destroyed: the
// logger must serve statements from other static initialisers, from exit
// handlers, from static destructors and from threads still running at exit.
struct ProcessLogger {
  log_internal::Settings settings = read_settings();
  union {
    Logger logger;
  };

  ProcessLogger() {
    new (&logger) Logger;
    logger.add_file_output(stderr, false);
  }
  ~ProcessLogger() {}
};

__attribute__((init_priority(101))) ProcessLogger g_process;

}  // namespace

log_internal::Settings const& log_internal::settings() { return g_process.settings; }

constinit Logger& log = g_process.logger;

}  // namespace qv
