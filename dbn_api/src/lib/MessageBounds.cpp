#include "dbn_api/src/lib/MessageBounds"

#include <capnp/any.h>
#include <kj/exception.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qvbase/strings/FormatAdapters"

namespace kivo::dbn_api::reader_internal {
namespace {

// The stream format's own limit on the number of segments.
constexpr uint32_t kMaxSegments = 512;

bool read_exactly(int fd, void* data, size_t size, off_t offset) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    ssize_t const n = ::pread(fd, out, size, offset);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

uint32_t little_endian(unsigned char const* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::optional<std::string> segment_table_problem(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char head[4];
  if (!read_exactly(fd, head, sizeof head, 0)) return std::nullopt;
  uint64_t const count = uint64_t{little_endian(head)} + 1;
  if (count > kMaxSegments) return std::nullopt;
  std::vector<unsigned char> sizes(count * 4);
  if (!read_exactly(fd, sizes.data(), sizes.size(), 4)) return std::nullopt;
  // The table is one word for the count and the first size, then padded to
  // whole words.
  uint64_t const table_bytes = (count / 2 + 1) * 8;
  uint64_t words = 0;
  for (uint64_t i = 0; i < count; ++i) words += little_endian(&sizes[i * 4]);
  uint64_t const file_bytes = static_cast<uint64_t>(st.st_size);
  if (file_bytes < table_bytes || words > (file_bytes - table_bytes) / 8) {
    return qv::format("the segment table announces {} bytes of segments but the file holds {} bytes", words * 8,
                      file_bytes);
  }
  return std::nullopt;
}

std::optional<std::string> walk_whole_message(kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const> segments) {
  uint64_t words = 0;
  for (auto const& segment : segments) words += segment.size();
  uint64_t const limit = std::max(kMinWalkWords, words * kWalkWordsPerMessageWord);
  // The walk keeps its own count: damaged pointers are skipped here (the
  // query that reaches one reports it), only the total decides.
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 18446744073709551615ull;
  options.nestingLimit = 2147483647;
  capnp::SegmentArrayMessageReader message(segments, options);

  uint64_t read = 0;
  auto charge = [&](uint64_t n) {
    read += n;
    return read <= limit;
  };
  // Depth first with a stack of its own: nesting depth is the message's to
  // choose and must not decide how deep this walk recurses.
  std::vector<capnp::AnyPointer::Reader> pending;
  // Pointers are queued unread: even telling a null one from a damaged one
  // reads it, and a damaged pointer must not hide its siblings from the walk.
  auto push_struct = [&](capnp::AnyStruct::Reader s) {
    for (capnp::AnyPointer::Reader p : s.getPointerSection()) pending.push_back(p);
  };
  auto struct_words = [](capnp::AnyStruct::Reader s) -> uint64_t {
    return (s.getDataSection().size() + 7) / 8 + s.getPointerSection().size();
  };
  auto too_much = [&] {
    return qv::format("reading the message whole takes more than {} words, {} times the {} words it holds", limit,
                      kWalkWordsPerMessageWord, words);
  };

  pending.push_back(message.getRoot<capnp::AnyPointer>());
  while (!pending.empty()) {
    capnp::AnyPointer::Reader p = pending.back();
    pending.pop_back();
    try {
      switch (p.getPointerType()) {
        case capnp::PointerType::STRUCT: {
          capnp::AnyStruct::Reader s = p.getAs<capnp::AnyStruct>();
          if (!charge(struct_words(s))) return too_much();
          push_struct(s);
          break;
        }
        case capnp::PointerType::LIST: {
          capnp::AnyList::Reader list = p.getAs<capnp::AnyList>();
          uint64_t const n = list.size();
          switch (list.getElementSize()) {
            case capnp::ElementSize::POINTER:
              if (!charge(n)) return too_much();
              for (capnp::AnyPointer::Reader q : list.as<capnp::List<capnp::AnyPointer>>()) pending.push_back(q);
              break;
            case capnp::ElementSize::INLINE_COMPOSITE: {
              // Zero-size elements cost a word each: their number is what a
              // query pays for.
              auto structs = list.as<capnp::List<capnp::AnyStruct>>();
              uint64_t const each = n == 0 ? 0 : std::max<uint64_t>(1, struct_words(structs[0]));
              if (!charge(n * each)) return too_much();
              for (capnp::AnyStruct::Reader s : structs) push_struct(s);
              break;
            }
            case capnp::ElementSize::VOID:
              if (!charge(n)) return too_much();
              break;
            default:
              if (!charge((list.getRawBytes().size() + 7) / 8)) return too_much();
              break;
          }
          break;
        }
        default:
          break;
      }
    } catch (kj::Exception const&) {
      // Left for the query that reaches it.
    }
  }
  return std::nullopt;
}

}  // namespace kivo::dbn_api::reader_internal
