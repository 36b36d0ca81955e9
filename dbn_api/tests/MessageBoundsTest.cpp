// The bounded walk reads the raw words of a message itself. Its count must be
// what a walk through the message library's own readers reads, on sound
// messages and on damaged ones alike (damaged pointers skipped), or a hostile
// file could pass where the library would read more.
#include <capnp/any.h>
#include <capnp/message.h>
#include <kj/exception.h>

#include <cstring>
#include <random>

#include "dbn_api/src/lib/MessageBounds"
#include "dbn_api/tests/TestSupport.h"

namespace kivo::dbn_api::test {
namespace {

// Raw words: the message library's own word type cannot be copied (with
// clang), and damaged copies of a message are what these tests make.
using Segments = std::vector<std::vector<uint64_t>>;

// The walk told through the message library's readers: every reference
// charged once, zero-size elements a word each, a damaged pointer skipped with
// all it leads to.
uint64_t LibraryWalk(kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const> segments, uint64_t limit) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~uint64_t{0};
  options.nestingLimit = 0x7fffffff;
  capnp::SegmentArrayMessageReader message(segments, options);
  uint64_t read = 0;
  std::vector<capnp::AnyPointer::Reader> pending;
  auto words_of = [](capnp::AnyStruct::Reader s) -> uint64_t {
    return (s.getDataSection().size() + 7) / 8 + s.getPointerSection().size();
  };
  auto push_struct = [&](capnp::AnyStruct::Reader s) {
    for (capnp::AnyPointer::Reader p : s.getPointerSection()) pending.push_back(p);
  };
  pending.push_back(message.getRoot<capnp::AnyPointer>());
  while (!pending.empty() && read <= limit) {
    capnp::AnyPointer::Reader p = pending.back();
    pending.pop_back();
    try {
      if (p.getPointerType() == capnp::PointerType::STRUCT) {
        auto s = p.getAs<capnp::AnyStruct>();
        read += words_of(s);
        push_struct(s);
      } else if (p.getPointerType() == capnp::PointerType::LIST) {
        auto list = p.getAs<capnp::AnyList>();
        uint64_t const n = list.size();
        switch (list.getElementSize()) {
          case capnp::ElementSize::POINTER:
            read += n;
            for (auto q : list.as<capnp::List<capnp::AnyPointer>>()) pending.push_back(q);
            break;
          case capnp::ElementSize::INLINE_COMPOSITE: {
            auto structs = list.as<capnp::List<capnp::AnyStruct>>();
            read += n == 0 ? 0 : n * std::max<uint64_t>(1, words_of(structs[0]));
            for (auto s : structs) push_struct(s);
            break;
          }
          case capnp::ElementSize::VOID: read += n; break;
          default: read += (list.getRawBytes().size() + 7) / 8; break;
        }
      }
    } catch (kj::Exception const&) {
    }
  }
  return read;
}

std::vector<kj::ArrayPtr<capnp::word const>> View(Segments const& segments) {
  std::vector<kj::ArrayPtr<capnp::word const>> view;
  for (auto const& s : segments) {
    view.push_back(kj::ArrayPtr<capnp::word const>(reinterpret_cast<capnp::word const*>(s.data()), s.size()));
  }
  return view;
}

// Both walks agree: the same count, or both past the limit.
void ExpectSameWalk(Segments const& segments, uint64_t limit = 1 << 16) {
  auto view = View(segments);
  kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const> array(view.data(), view.size());
  uint64_t const raw = reader_internal::words_walked(array, limit);
  uint64_t const library = LibraryWalk(array, limit);
  if (library > limit) {
    EXPECT_GT(raw, limit);
  } else {
    EXPECT_EQ(raw, library);
  }
}

Segments SegmentsOf(capnp::MessageBuilder& message) {
  Segments out;
  for (auto s : message.getSegmentsForOutput()) {
    std::memcpy(out.emplace_back(s.size()).data(), s.begin(), s.size() * sizeof(capnp::word));
  }
  return out;
}

// A small synthetic program spread over 64-word segments, so that far and
// double-far pointers occur everywhere.
Segments SmallProgram() {
  fx::SyntheticSpec spec;
  spec.symbols = 40;
  spec.vsnodes = 4;
  spec.segments_per_vsnode = 2;
  spec.sections = 4;
  spec.section_calls = 12;
  spec.schedules = 3;
  auto message = fx::NewMessage({.segment_words = 64});
  fx::Build(fx::MakeSyntheticProgram(spec), message->initRoot<fx::schema::DbnMain>());
  return SegmentsOf(*message);
}

uint64_t Word(Segments const& s, size_t segment, size_t at) { return s[segment][at]; }

void SetWord(Segments& s, size_t segment, size_t at, uint64_t w) { s[segment][at] = w; }

TEST(MessageBoundsTest, SoundMessagesReadAsTheLibraryReadsThem) {
  Segments const program = SmallProgram();
  ASSERT_GT(program.size(), 10u);
  ExpectSameWalk(program);
  auto view = View(program);
  uint64_t words = 0;
  for (auto const& s : program) words += s.size();
  // A message without shared parts reads each word at most once.
  EXPECT_LE(reader_internal::words_walked(kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const>(view.data(), view.size()),
                                 ~uint64_t{0} / 2),
            words);
}

// Words changed at random: damaged pointers, far pointers into missing or
// empty segments, offsets out of their segment, lists claiming more than they
// hold, shared and cyclic parts.
TEST(MessageBoundsTest, DamagedMessagesReadAsTheLibraryReadsThem) {
  Segments const program = SmallProgram();
  std::mt19937_64 random(47);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); };
  for (int trial = 0; trial < 3000; ++trial) {
    Segments s = program;
    if (trial % 10 == 0) s[1 + pick(s.size() - 1)].clear();  // an empty segment
    for (int edit = 0, edits = 1 + static_cast<int>(pick(3)); edit < edits; ++edit) {
      size_t const segment = pick(s.size());
      if (s[segment].empty()) continue;
      size_t const at = pick(s[segment].size());
      uint64_t w = Word(s, segment, at);
      switch (pick(5)) {
        case 0: w = random(); break;
        case 1: w ^= uint64_t{1} << pick(64); break;
        case 2: w = (w & ~uint64_t{0xfffffffc}) | (static_cast<uint64_t>(pick(1u << 30)) << 2); break;  // offset
        case 3: w = (w & 0xffffffffu) | (random() << 32); break;  // sizes, counts, far segment
        case 4: w = Word(s, segment, pick(s[segment].size())); break;  // another word's copy: shared parts
      }
      SetWord(s, segment, at, w);
    }
    SCOPED_TRACE(trial);
    ExpectSameWalk(s);
    if (HasFailure()) return;
  }
}

// Pointers the message library places at the end of their segment: an
// offset that leaves the segment still names a list of zero-size elements.
TEST(MessageBoundsTest, OffsetsOutsideTheSegmentAndAmplifiedLists) {
  auto list = [](int32_t offset, uint32_t element_size, uint64_t count) {
    return uint64_t{static_cast<uint32_t>(offset) << 2 | 1} | uint64_t{element_size} << 32 | count << 35;
  };
  uint64_t const root = uint64_t{1} << 48;  // a struct of one pointer, just after the root
  for (int32_t offset : {0, 5, -7, 1 << 20, -(1 << 20)}) {
    for (uint32_t element_size : {0u, 1u, 6u}) {
      SCOPED_TRACE(std::to_string(offset) + " " + std::to_string(element_size));
      Segments s(1, std::vector<uint64_t>(3));
      SetWord(s, 0, 0, root);
      SetWord(s, 0, 1, list(offset, element_size, 1 << 24));
      ExpectSameWalk(s);
      ExpectSameWalk(s, ~uint64_t{0} / 2);
    }
  }
}

}  // namespace
}  // namespace kivo::dbn_api::test
