// Captures protobuf's log lines while alive, instead of letting them reach
// standard error, so that tests can check what was reported.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace qvml_test {

class CapturedProtobufLog {
 public:
  CapturedProtobufLog() {
    std::lock_guard lock(mutex());
    store().clear();
    previous_ = google::protobuf::SetLogHandler(&handle);
  }
  ~CapturedProtobufLog() { google::protobuf::SetLogHandler(previous_); }
  CapturedProtobufLog(const CapturedProtobufLog&) = delete;
  CapturedProtobufLog& operator=(const CapturedProtobufLog&) = delete;

  // Lines logged so far (protobuf may log from gRPC's threads).
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return store();
  }

 private:
  static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    std::lock_guard lock(mutex());
    store().push_back(message);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> lines;
    return lines;
  }

  google::protobuf::LogHandler* previous_ = nullptr;
};

}  // namespace qvml_test
