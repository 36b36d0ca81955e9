// Memory-order helpers and the printed names of element types and orders.
#include "dbn_api/tests/TestSupport.h"
#include "kivo/dbn_api/TypeUtils"

namespace kivo::dbn_api::test {
namespace {

// Pins down what the memory-order queries answer for the supported orders, how they fail, and how
// enum values print. A table with one row per order drives the first test, and the second asks
// again at larger ranks, where a rule that fits only the smallest rank would show. An unsupported
// order ends the process, so the third test runs each query in a child. A refused dimension order
// comes back as an error result instead, and the process carries on.
struct OrderCase {
  tensor_morder_t order;
  bool alignment;
  tensor_rank_t rank;  // the order's smallest rank, and the rank of the rows below
  tensor_rank_t vector_dim;
  uint8_t window;
  std::vector<tensor_rank_t> dim_order;  // empty: refused
};

TEST(MemoryOrderTest, EveryOrderAtItsSmallestRank) {
  std::vector<OrderCase> const cases = {
      {TENSOR_MORDER_RM, false, 1, 0, 1, {0}},
      {TENSOR_MORDER_CM, false, 2, 0, 1, {1, 0}},
      {TENSOR_MORDER_CVRM, true, 2, 0, 1, {0, 1}},
      {TENSOR_MORDER_RVCM, true, 2, 1, 1, {1, 0}},
      {TENSOR_MORDER_RMVA, true, 1, 0, 1, {0}},
      {TENSOR_MORDER_CMVA, true, 2, 0, 1, {1, 0}},
      {TENSOR_MORDER_DVDM, true, 3, 0, 1, {1, 2, 0}},
      {TENSOR_MORDER_CINVCOMVA_CONV2D, true, 4, 1, 1, {1, 2, 3, 0}},
      {TENSOR_MORDER_CINVCOMVA_CONV3D, true, 5, 1, 1, {1, 2, 3, 4, 0}},
      {TENSOR_MORDER_COL_PWCVRM, true, 2, 0, 2, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(morder_name(c.order));
    EXPECT_EQ(morder_has_alignment(c.order), c.alignment);
    EXPECT_EQ(morder_vector_dim(c.order, c.rank), c.vector_dim);
    // The last dimension is expected for every row, so the table needs no column for it.
    EXPECT_EQ(morder_interleave_dim(c.order, c.rank), c.rank - 1);
    EXPECT_EQ(morder_interleave_window(c.order), c.window);
    auto order = morder_dim_order(c.order, c.rank);
    if (c.dim_order.empty()) {
      // ASSERT, not EXPECT, because the next statement dereferences the error; a failure here also
      // skips the remaining rows.
      ASSERT_FALSE(order.is_ok());
      EXPECT_EQ(*order.error()->payload_if<std::string>(),
                "morder_dim_order (slicing/regionlists) is not supported for PWCVRM!");
    } else {
      ASSERT_TRUE(order.is_ok());
      EXPECT_EQ(*order, c.dim_order);
    }
  }
}

TEST(MemoryOrderTest, InnerDimensionMovesToTheEnd) {
  // The dimension that moves is counted from the end: at rank 4, CM moves 4 - 2 = 2, DVDM 4 - 3 =
  // 1 and CONV2D 4 - 4 = 0, while the others keep their order.
  EXPECT_EQ(*morder_dim_order(TENSOR_MORDER_CM, 4), (std::vector<tensor_rank_t>{0, 1, 3, 2}));
  EXPECT_EQ(*morder_dim_order(TENSOR_MORDER_DVDM, 4), (std::vector<tensor_rank_t>{0, 2, 3, 1}));
  EXPECT_EQ(*morder_dim_order(TENSOR_MORDER_CINVCOMVA_CONV2D, 4), (std::vector<tensor_rank_t>{1, 2, 3, 0}));
  EXPECT_EQ(*morder_dim_order(TENSOR_MORDER_RM, 3), (std::vector<tensor_rank_t>{0, 1, 2}));
  EXPECT_EQ(morder_interleave_dim(TENSOR_MORDER_COL_PWCVRM, 3), 2);
}

TEST(MemoryOrderTest, UnsupportedOrdersEndTheProcess) {
  struct Case {
    tensor_morder_t order;
    std::string printed;
  };
  std::vector<std::function<void(tensor_morder_t)>> const calls = {
      [](tensor_morder_t o) { morder_has_alignment(o); },
      [](tensor_morder_t o) { morder_vector_dim(o, 4); },
      [](tensor_morder_t o) { morder_interleave_dim(o, 4); },
      [](tensor_morder_t o) { morder_interleave_window(o); },
      [](tensor_morder_t o) { (void)morder_dim_order(o, 4); },
  };
  // The value 12 has no printed name, so the message must fall back to the type name and the
  // number.
  for (Case c : {Case{TENSOR_MORDER_CVRM_ROW_INTERLEAVE64, "TENSOR_MORDER_CVRM_ROW_INTERLEAVE64"},
                 Case{TENSOR_MORDER_MAX_NUM, "TENSOR_MORDER_MAX_NUM"},
                 Case{static_cast<tensor_morder_t>(12), "tensor_morder_t(12)"}}) {
    for (auto const& call : calls) {
      // Each pair of order and query gets its own child, 3 * 5 = 15 runs, since the first failing
      // query ends its process.
      ExpectEnds([&] { call(c.order); }, ErrorLine("Unsupported layout: " + c.printed));
    }
  }
}

TEST(PrintedNamesTest, ElementTypesAndMemoryOrders) {
  EXPECT_EQ(qv::format("{}", TENSOR_DTYPE_UINT8), "TENSOR_DTYPE_UINT8");
  EXPECT_EQ(qv::format("{}", TENSOR_DTYPE_FP8_E5M2), "TENSOR_DTYPE_FP8_E5M2");
  EXPECT_EQ(qv::format("{}", TENSOR_DTYPE_MAX_NUM), "TENSOR_DTYPE_MAX_NUM");
  // Unlike the queries above, printing an unnamed value returns normally.
  EXPECT_EQ(qv::format("{}", static_cast<tensor_dtype_t>(20)), "tensor_dtype_t(20)");
  EXPECT_EQ(qv::format("{}", TENSOR_MORDER_COL_PWCVRM), "TENSOR_MORDER_COL_PWCVRM");
  EXPECT_EQ(qv::format("{}", static_cast<tensor_morder_t>(200)), "tensor_morder_t(200)");
}

}  // namespace
}  // namespace kivo::dbn_api::test
