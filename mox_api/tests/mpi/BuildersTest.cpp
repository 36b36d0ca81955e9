// The builders that combine the followers' answers, and the combination of
// the leader's result with theirs; no MPI.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api::test {
namespace {

// Makes a successful answer that owns its bytes. The array carries no length, so callers pass the
// size to add_response separately. Even an empty vector gives a non-null array, unlike no_body.
ResponseBody body_of(std::vector<uint8_t> bytes) {
  auto out = std::make_unique<std::byte[]>(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = std::byte{bytes[i]};
  return out;
}

// Still a success: the null pointer means that the follower answered without a body, not that it
// failed.
ResponseBody no_body() { return std::unique_ptr<std::byte[]>(); }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Advances by one character, not by the length of the part, so overlapping matches would be
  // counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string message_of(const qv::Error& error) { return error.messages().front(); }

// Ranks answer in the order 2, 1, 3. Rank 1 succeeds and leaves no entry, and the failures keep
// the order in which they were added.
TEST(Builders, VoidKeepsOneEntryPerFailedFollowerInOrder) {
  VoidBuilder builder;
  builder.add_response(2, 0, qv::Error("disk full"));
  builder.add_response(1, 3, body_of({1, 2, 3}));
  builder.add_response(3, 0, qv::Error("no device"));
  qv::Result<void> result = builder.produce();
  ASSERT_FALSE(result.is_ok());
  const std::string text = message_of(*result.error());
  EXPECT_EQ(count_of(text, "Error on Rank "), 2u);
  // Compared from the very start, so nothing may come before the first entry; what follows "at "
  // is left open.
  EXPECT_EQ(text.rfind("Error on Rank 2: error: disk full\n  at ", 0), 0u) << text;
  EXPECT_LT(text.find("Rank 2"), text.find("Rank 3"));
  // No empty line: entries are joined, none closed by a line feed.
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');

  // Without a failure the result is a success, whether or not the followers sent bodies: this
  // builder has no use for them.
  VoidBuilder fine;
  fine.add_response(1, 2, body_of({1, 2}));
  fine.add_response(2, 0, no_body());
  EXPECT_TRUE(fine.produce().is_ok());
}

// The builder is given the size of the job, leader included, and indexes by rank, so the order of
// arrival (3, 1, 2) does not matter. Slot 0, the leader's, stays empty, as does that of a follower
// without a body.
TEST(Builders, VectorGivesEachRankItsBody) {
  VectorBuilder builder(4);
  builder.add_response(3, 2, body_of({7, 8}));
  builder.add_response(1, 0, no_body());
  builder.add_response(2, 5, body_of({1, 2, 3, 4, 5}));
  qv::Result<VectorBuilder::Output> result = builder.produce();
  ASSERT_TRUE(result.is_ok());
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ((*result)[0].size(), 0u);
  EXPECT_EQ((*result)[1].size(), 0u);
  EXPECT_EQ((*result)[2].size(), 5u);
  EXPECT_EQ((*result)[3], (std::vector<std::byte>{std::byte{7}, std::byte{8}}));
}

TEST(Builders, DataOrsTheBodies) {
  DataBuilder builder(4);
  // The bodies are joined byte by byte: the first byte is 1 | 0 = 1 and the last is 0 | 2 = 2, so
  // each rank's share survives beside the other's zeros.
  builder.add_response(1, 4, body_of({1, 0, 0, 0}));
  builder.add_response(2, 4, body_of({0, 0, 0, 2}));
  qv::Result<DataBuilder::Output> result = builder.produce();
  ASSERT_TRUE(result.is_ok());
  // The result is a bare array; its length is the 4 given to the builder.
  const std::vector<std::byte> got(result->get(), result->get() + 4);
  EXPECT_EQ(got, (std::vector<std::byte>{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{2}}));
}

// Answers a conforming follower never sends: each is that rank's error.
template <typename Builder>
bool fails(Builder builder, uint32_t rank, uint64_t size, ResponseBody body) {
  // add_response only records the problem, and it surfaces in produce. The builder is taken by
  // value, so each call starts with a new one.
  builder.add_response(rank, size, std::move(body));
  return !builder.produce().is_ok();
}

TEST(Builders, AnswersThatDoNotFitAreThatRanksError) {
  EXPECT_TRUE(fails(DataBuilder(4), 1, 2, body_of({1, 2}))) << "data body shorter than asked";
  EXPECT_TRUE(fails(DataBuilder(4), 1, 4, no_body())) << "data without body";
  EXPECT_TRUE(fails(VectorBuilder(3), 1, 5, no_body())) << "vector size without body";
  EXPECT_TRUE(fails(VectorBuilder(3), 3, 1, body_of({1}))) << "vector rank past the job";
  EXPECT_TRUE(fails(VectorBuilder(3), 0, 1, body_of({1}))) << "vector answer as the leader";
  // Only a body that is too short is an error. Here 3 bytes answer a request for 2 and are
  // accepted.
  EXPECT_FALSE(fails(DataBuilder(2), 1, 3, body_of({1, 2, 3}))) << "data body longer than asked";

  // Three slots allow followers 1 and 2. Rank 5 has no slot, so its answer becomes an error naming
  // that rank instead of a write past the end.
  VectorBuilder b(3);
  b.add_response(5, 1, body_of({1}));
  qv::Result<VectorBuilder::Output> result = b.produce();
  ASSERT_FALSE(result.is_ok());
  EXPECT_EQ(message_of(*result.error()).rfind("Error on Rank 5: ", 0), 0u);
}

TEST(Builders, CombinesLeaderAndFollowerErrors) {
  qv::Result<void> ok;
  qv::Result<void> leader = qv::Error("leader broke");
  // The followers' result holds data while the leader's is void: the two may differ in type, as
  // only their errors are merged.
  qv::Result<std::unique_ptr<std::byte[]>> followers = qv::Error("Error on Rank 1: x");
  EXPECT_TRUE(mpi_util::combine_responses(ok, ok).is_ok());

  qv::Result<void> only_followers = mpi_util::combine_responses(ok, followers);
  ASSERT_FALSE(only_followers.is_ok());
  const std::string f = message_of(*only_followers.error());
  // The banner first, so that "error: " and the report share the first
  // line; no empty line anywhere, none after the closing line either.
  EXPECT_EQ(f.rfind("================ FOLLOWER ERRORS ================\nqv::optional(error: Error on Rank 1: x\n", 0),
            0u)
      << f;
  // A side that succeeded gets no block at all, not an empty one.
  EXPECT_EQ(f.find("LEADER ERROR"), std::string::npos);
  EXPECT_TRUE(f.ends_with(")\n ===============================================")) << f;
  EXPECT_EQ(qv::format("{}", *only_followers.error()).find("\n\n"), std::string::npos) << f;

  qv::Result<void> both = mpi_util::combine_responses(leader, followers);
  const std::string b = message_of(*both.error());
  EXPECT_EQ(b.rfind("================ LEADER ERROR ================\nqv::optional(error: leader broke\n", 0), 0u)
      << b;
  EXPECT_LT(b.find("LEADER ERROR"), b.find("FOLLOWER ERRORS"));
  // The leading space keeps the banners out of the count: their runs of "=" after a space are
  // shorter. Two closing lines therefore mean two blocks.
  EXPECT_EQ(count_of(b, " ==============================================="), 2u);
  // Exactly one line feed separates the leader's closing line from the followers' banner.
  EXPECT_NE(b.find(" ===============================================\n================ FOLLOWER ERRORS"), std::string::npos)
      << b;
  EXPECT_EQ(qv::format("{}", *both.error()).find("\n\n"), std::string::npos) << b;
  EXPECT_TRUE(followers.error().has_value());  // neither argument is moved from
}

// A builder that throws: the request fails with the reason instead of the
// exception leaving the receive thread.
struct ThrowingBuilder {
  using Output = void;
  void add_response(uint32_t, uint64_t, ResponseBody) { throw std::runtime_error("out of memory"); }
  // Reports success, so the failure expected below can only come from the stored exception.
  qv::Result<void> produce() { return {}; }
};

TEST(Builders, ACallbackThatThrowsFailsItsRequest) {
  dispatch_detail::PendingRequest<ThrowingBuilder> request{ThrowingBuilder{}};
  // Taken before complete is called, which settles the promise held in the request.
  auto future = request.promise.get_future();
  // Plays the part of the receiving code: the exception is caught and kept in the request, and
  // complete turns it into the result.
  try {
    request.builder.add_response(1, 0, no_body());
  } catch (...) {
    request.failure = std::current_exception();
  }
  dispatch_detail::complete(request);
  // The reason arrives as an error result; get() itself does not throw.
  qv::Result<void> result = future.get();
  ASSERT_FALSE(result.is_ok());
  EXPECT_EQ(message_of(*result.error()), "Receiving the followers' answers failed: out of memory");
}

}  // namespace
}  // namespace kivo::mox_api::test
