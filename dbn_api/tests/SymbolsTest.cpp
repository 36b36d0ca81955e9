// Symbols, their tensor properties and the records that carry them.
#include <map>

#include "compiler/arch_spec/ArchSpec"
#include "dbn_api/tests/TestSupport.h"

namespace kivo::dbn_api::test {
namespace {

// All bits set. Stored as a dynamic dimension or offset it reads back as -1, the value that marks
// an entry as not dynamic.
constexpr uint64_t kAll = ~uint64_t{0};

// Builds a symbol whose host and device formats have the same dimensions, so it has no shard info
// unless a test changes one of them.
fx::Symbol Sym(std::string name, std::vector<uint64_t> dims, uint32_t vsnode = 0, uint32_t segment = 0) {
  fx::Symbol s;
  s.name = std::move(name);
  s.vsnode_id = vsnode;
  s.segment_id = segment;
  // The device format must be made first, from a copy of dims, because the next line moves dims
  // away.
  s.device_format = Format(dims);
  s.host_format = Format(std::move(dims));
  return s;
}

class SymbolsTest : public DbnTest {
 protected:
  // Leaves vsnode 2 and segment 1 of vsnode 1 as the first ids out of range, which the tests of
  // bad ids use.
  void SetUp() override { p_.vsnodes = {Node(0, 2), Node(1, 1)}; }
  fx::Program p_;
};

TEST_F(SymbolsTest, EmptyProgramHasNoSymbols) {
  p_.vsnodes.clear();
  auto dbn = Open(p_);
  EXPECT_TRUE(dbn->get_host_symbol_properties().empty());
  EXPECT_TRUE(dbn->get_device_symbol_properties().empty());
  EXPECT_TRUE(dbn->get_user_dbn_symbols().empty());
  EXPECT_TRUE(dbn->get_sharded_symbols().empty());
}

TEST_F(SymbolsTest, DevicePropertiesOfOneSymbol) {
  fx::Symbol s = Sym("w", {4, 8}, 0, 1);
  s.segment_offset = 0x40;
  s.size = 128;
  s.device_format = Format({4, 8}, fx::DbnSymbolObjType::BF16, fx::DbnMemoryLayout::RMVA);
  // The all-ones entry comes back as -1 and the 3 unchanged. That one entry is enough to make the
  // symbol dynamic.
  s.device_format->dynamic_dims = {kAll, 3};
  s.source_annotation = fx::DbnSourceAnnotation::COMPILER_GENERATED;
  s.init_func_id = 7;
  p_.symbols = {s};
  auto props = Open(p_)->get_device_symbol_properties();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].first, "w");
  SymbolProperty const& prop = props[0].second;
  EXPECT_EQ(prop.tensor_property.shape, (std::vector<uint64_t>{4, 8}));
  EXPECT_EQ(prop.tensor_property.dtype, TENSOR_DTYPE_BF16);
  EXPECT_EQ(prop.tensor_property.layout, TENSOR_MORDER_RMVA);
  EXPECT_EQ(prop.memory_pool, (MemoryPool{0, MemoryLocation::kDDR, 255}));
  EXPECT_EQ(prop.size, 128u);
  EXPECT_TRUE(prop.has_init_func);
  EXPECT_FALSE(prop.user_facing);
  // Segment 1 of vsnode 0 starts at 0x2000000, and the symbol's offset of 0x40 is added to it.
  EXPECT_EQ(prop.address, 0x2000000u + 0x40);
  EXPECT_EQ(prop.dynamic_dims, (std::vector<int64_t>{-1, 3}));
  EXPECT_FALSE(prop.shard_info.has_value());
  EXPECT_TRUE(prop.is_dynamic());
}

TEST_F(SymbolsTest, SameNameTwice) {
  fx::Symbol a = Sym("t", {2});
  a.symbol_type = fx::DbnSymbolType::REPLICA;
  fx::Symbol b = Sym("t", {3});
  b.symbol_type = fx::DbnSymbolType::SUB_SYMBOL;
  p_.symbols = {a, b};
  auto dbn = Open(p_);
  // Host properties are keyed by name, so the second "t" replaces the first. Device properties are
  // a list in file order and keep both.
  EXPECT_EQ(dbn->get_host_symbol_properties().at("t").shape, (std::vector<uint64_t>{3}));
  auto device = dbn->get_device_symbol_properties();
  ASSERT_EQ(device.size(), 2u);
  EXPECT_EQ(device[0].second.tensor_property.shape, (std::vector<uint64_t>{2}));
  EXPECT_EQ(device[1].second.tensor_property.shape, (std::vector<uint64_t>{3}));
  // The set holds names, so two symbols called "t" cannot give more than one entry.
  EXPECT_EQ(dbn->get_sharded_symbols(), (std::unordered_set<std::string>{"t"}));
}

TEST_F(SymbolsTest, SymbolsWithInitFunctionsHaveNoHostProperty) {
  fx::Symbol a = Sym("init", {2});
  a.init_func_id = 7;
  p_.symbols = {a, Sym("plain", {2})};
  auto dbn = Open(p_);
  auto host = dbn->get_host_symbol_properties();
  EXPECT_FALSE(host.contains("init"));
  EXPECT_TRUE(host.contains("plain"));
  // The device list still holds the symbol that the host table leaves out. It is entry 0 because
  // it was stored first.
  EXPECT_TRUE(dbn->get_device_symbol_properties()[0].second.has_init_func);
}

// The host table of a large program: every name once, a name that occurs
// again keeps the format of its last occurrence, wherever the two land in the
// table, and symbols with init functions stay out. Names short and long
// (within and past a string's own buffer), shapes of several ranks, element
// types and memory orders all come through.
TEST_F(SymbolsTest, HostPropertiesOfManySymbolsKeepTheLastOfEqualNames) {
  using T = fx::DbnSymbolObjType;
  using L = fx::DbnMemoryLayout;
  std::map<std::string, TensorProperty> expected;
  for (uint64_t i = 0; i < 5000; ++i) {
    std::string const stem = i % 2 == 0 ? "s" : "a_name_longer_than_a_short_string_";
    // 3700 is even, so i and i + 3700 use the same stem and the full name really repeats: 3700
    // gives "s0" again, as 0 did. In all, 1300 names come back.
    std::string const name = stem + std::to_string(i % 3700);  // names from 3700 on come back
    // The dimensions hold i + 1, so a shape tells which occurrence it came from: "s0" is {1} at
    // first and {3701} later.
    std::vector<uint64_t> dims(1 + i % 4, i + 1);
    bool const bf16 = i % 3 == 0;
    fx::Symbol s = Sym(name, dims);
    s.host_format = Format(dims, bf16 ? T::BF16 : T::FP32, bf16 ? L::CM : L::RM);
    // Skipped symbols must not disturb an earlier one of the same name. Number 3707 is a multiple
    // of 11 and repeats the name of number 7, so the expected entry stays that of number 7, with
    // four dimensions of 8.
    if (i % 11 == 0) {
      s.init_func_id = 1;
    } else {
      // Assignment through the index operator overwrites, which gives the model the same rule of
      // the last occurrence winning.
      expected[name] = TensorProperty{dims, bf16 ? TENSOR_DTYPE_BF16 : TENSOR_DTYPE_FP32,
                                      bf16 ? TENSOR_MORDER_CM : TENSOR_MORDER_RM};
    }
    p_.symbols.push_back(s);
  }
  auto host = Open(p_)->get_host_symbol_properties();
  // Equal sizes rule out extra names in the table, and the loop below rules out missing ones.
  ASSERT_EQ(host.size(), expected.size());
  for (auto const& [name, property] : expected) {
    ASSERT_TRUE(host.contains(name)) << name;
    EXPECT_EQ(host.at(name).shape, property.shape) << name;
    EXPECT_EQ(host.at(name).dtype, property.dtype) << name;
    EXPECT_EQ(host.at(name).layout, property.layout) << name;
  }
}

// Of several host formats with element types the reader does not support, the
// first in the file's order is the one refused, however the names hash.
TEST_F(SymbolsTest, HostPropertiesRefuseTheFirstUnsupportedTypeInFileOrder) {
  using T = fx::DbnSymbolObjType;
  for (uint64_t i = 0; i < 300; ++i) {
    fx::Symbol s = Sym("h" + std::to_string(i), {2});
    if (i == 120) s.host_format = Format({2}, T::UNSUPPORTED7);
    // The codes differ so that the message shows which symbol was refused. Symbol 40 has the
    // highest of the three, so picking the lowest code would not pass either.
    if (i == 40 || i == 250) s.host_format = Format({2}, i == 40 ? T::UNSUPPORTED9 : T::UNSUPPORTED6);
    p_.symbols.push_back(s);
  }
  // open_checked hands back the failure as a result, so this test needs no child process.
  auto const checked = KivoDbnApi::open_checked(Write(p_));
  ASSERT_FALSE(checked.is_ok());
  // The list holds a single message: checking ends at symbol 40, and the later formats at 120 and
  // 250 add nothing.
  EXPECT_EQ(checked.error()->messages(), (std::vector<std::string>{"UNSUPPORTED DTYPE FOUND IN DBN: 9"}));
}

TEST_F(SymbolsTest, ShardTest) {
  struct Case {
    std::string name;
    std::optional<fx::SymbolFormat> host;
    std::vector<uint64_t> host_offset;
    bool shard;
  };
  fx::SymbolFormat same = Format({4, 8});
  same.dtype = fx::DbnSymbolObjType::BF16;  // other fields of the host format do not matter
  same.dynamic_dims = {5, 5};
  std::vector<Case> const cases = {
      {"same dims, no offset", same, {}, false},
      {"same dims, zero offset", same, {0, 0}, false},
      {"same dims, offset", same, {0, 8}, true},
      {"other dims", Format({8, 8}), {0, 0}, true},
      {"other rank", Format({4, 8, 1}), {}, true},
      {"no host format", std::nullopt, {}, true},
  };
  for (auto const& c : cases) {
    // The device format is {4, 8} in all cases. Shard info is expected when the host dimensions
    // differ from it or the host offset has a nonzero entry.
    fx::Symbol s = Sym(c.name, {4, 8});
    s.host_format = c.host;
    s.host_offset = c.host_offset;
    // Set for the unsharded cases too, which shows that a dynamic host offset alone does not
    // create shard info.
    s.dynamic_host_offset = {kAll, 2};
    p_.symbols.push_back(s);
  }
  auto props = Open(p_)->get_device_symbol_properties();
  ASSERT_EQ(props.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(props[i].second.shard_info.has_value(), cases[i].shard) << cases[i].name;
  }
  // Entry 2 is the case with equal dimensions and offset {0, 8}. Its shard info was checked in the
  // loop, but a failure there does not stop the test.
  ShardInfo const& offset = *props[2].second.shard_info;
  EXPECT_EQ(offset.host_shape, (std::vector<uint64_t>{4, 8}));
  EXPECT_EQ(offset.host_offset, (std::vector<uint64_t>{0, 8}));
  EXPECT_EQ(offset.host_dynamic_dims, (std::vector<int64_t>{5, 5}));
  EXPECT_EQ(offset.dynamic_host_offset, (std::vector<int64_t>{-1, 2}));
  // Without a host format the symbol still counts as a shard, and its host shape is empty.
  EXPECT_TRUE(props[5].second.shard_info->host_shape.empty());
}

TEST_F(SymbolsTest, ElementTypeAndMemoryOrderCodes) {
  using D = fx::DbnSymbolObjType;
  struct Case {
    D code;
    tensor_dtype_t dtype;
  };
  std::vector<Case> const dtypes = {
      {D::UINT32, TENSOR_DTYPE_UINT32}, {D::UINT16, TENSOR_DTYPE_UINT16}, {D::UINT8, TENSOR_DTYPE_UINT8},
      {D::INT32, TENSOR_DTYPE_INT32},   {D::INT16, TENSOR_DTYPE_INT16},   {D::INT8, TENSOR_DTYPE_INT8},
      {D::FP32, TENSOR_DTYPE_FP32},     {D::BF16, TENSOR_DTYPE_BF16},     {D::FP8_E4M3FN, TENSOR_DTYPE_FP8_E4M3FN},
      {D::FP8_E5M2, TENSOR_DTYPE_FP8_E5M2}};
  using L = fx::DbnMemoryLayout;
  struct Layout {
    L code;
    tensor_morder_t layout;
  };
  // Memory orders the reader does not support, including the out-of-range 15, become
  // TENSOR_MORDER_MAX_NUM. Unsupported element types are stricter and end the process.
  std::vector<Layout> const layouts = {{L::UNKNOWN, TENSOR_MORDER_MAX_NUM},
                                       {L::CM, TENSOR_MORDER_CM},
                                       {L::RM, TENSOR_MORDER_RM},
                                       {L::RVCM, TENSOR_MORDER_RVCM},
                                       {L::CVRM, TENSOR_MORDER_CVRM},
                                       {L::RMVA, TENSOR_MORDER_RMVA},
                                       {L::CMVA, TENSOR_MORDER_CMVA},
                                       {L::UNSUPPORTED7, TENSOR_MORDER_MAX_NUM},
                                       {L::UNSUPPORTED8, TENSOR_MORDER_MAX_NUM},
                                       {L::UNSUPPORTED9, TENSOR_MORDER_MAX_NUM},
                                       {L::DVDM, TENSOR_MORDER_DVDM},
                                       {L::CINVCOMVA_CONV2D, TENSOR_MORDER_CINVCOMVA_CONV2D},
                                       {L::CINVCOMVA_CONV3D, TENSOR_MORDER_CINVCOMVA_CONV3D},
                                       {L::UNSUPPORTED13, TENSOR_MORDER_MAX_NUM},
                                       {L::COL_PWCVRM, TENSOR_MORDER_COL_PWCVRM},
                                       {static_cast<L>(15), TENSOR_MORDER_MAX_NUM}};
  for (auto const& c : dtypes) {
    // The symbols share one name on purpose: the device list keeps duplicates in file order, so
    // results are matched by position.
    p_.symbols.push_back(Sym("d", {1}));
    p_.symbols.back().device_format->dtype = c.code;
  }
  for (auto const& l : layouts) {
    p_.symbols.push_back(Sym("l", {1}));
    p_.symbols.back().device_format->memory_layout = l.code;
  }
  fx::Symbol absent = Sym("absent", {});
  // Removes the whole device format, to pin down what the reader reports when there is nothing to
  // read.
  absent.device_format.reset();
  p_.symbols.push_back(absent);

  auto props = Open(p_)->get_device_symbol_properties();
  ASSERT_EQ(props.size(), dtypes.size() + layouts.size() + 1);
  for (size_t i = 0; i < dtypes.size(); ++i) {
    EXPECT_EQ(props[i].second.tensor_property.dtype, dtypes[i].dtype) << static_cast<int>(dtypes[i].code);
  }
  for (size_t i = 0; i < layouts.size(); ++i) {
    // The layout symbols were stored after the element type ones, hence the shift by
    // dtypes.size().
    EXPECT_EQ(props[dtypes.size() + i].second.tensor_property.layout, layouts[i].layout)
        << static_cast<int>(layouts[i].code);
  }
  TensorProperty const& none = props.back().second.tensor_property;
  EXPECT_TRUE(none.shape.empty());
  EXPECT_EQ(none.dtype, TENSOR_DTYPE_UINT32);
  EXPECT_EQ(none.layout, TENSOR_MORDER_MAX_NUM);
}

TEST_F(SymbolsTest, UnsupportedElementTypeEndsTheProcess) {
  // 6 has a name in the schema enum yet no supported element type, and 20 shows that larger codes
  // take the same path.
  for (uint16_t code : {6, 11, 20}) {
    p_.symbols = {Sym("x", {1})};
    p_.symbols[0].device_format->dtype = static_cast<fx::DbnSymbolObjType>(code);
    // The bad type does not stop Open. It is found when the device properties are asked for.
    auto dbn = Open(p_);
    ExpectEnds([&] { dbn->get_device_symbol_properties(); },
               ErrorLine("UNSUPPORTED DTYPE FOUND IN DBN: " + std::to_string(code)));
  }
}

TEST_F(SymbolsTest, SymbolOutsideItsVsnodeOrSegmentEndsTheProcess) {
  // The program has vsnodes 0 and 1, so 2 is the first id past the end.
  p_.symbols = {Sym("far", {1}, 2, 0)};
  auto dbn = Open(p_);
  ExpectAssert([&] { dbn->get_device_symbol_properties(); }, "dbn_api/src/lib/Symbols.cpp",
               "symbol.getVsnodeId() < vsnode_info.size()", "Symbol far has invalid vsnode ID 2!");
  // Segment 1 exists on vsnode 0 but not on vsnode 1, so the check must use the segment list of
  // the symbol's own vsnode.
  p_.symbols = {Sym("deep", {1}, 1, 1)};
  dbn = Open(p_);
  ExpectAssert([&] { dbn->get_device_symbol_properties(); }, "dbn_api/src/lib/Symbols.cpp",
               "symbol.getSegmentId() < node_segments.size()", "Symbol deep has invalid segment ID 1 for vsnode 1!");
}

TEST_F(SymbolsTest, UserSymbolsByPosition) {
  using A = fx::DbnSourceAnnotation;
  for (A annotation : {A::USER_FACING, A::COMPILER_GENERATED, A::USER_FACING, A::COMPILER_GENERATED,
                       A::COMPILER_GENERATED, A::USER_FACING}) {
    p_.symbols.push_back(Sym("s", {1}));
    p_.symbols.back().source_annotation = annotation;
  }
  // The result holds positions in the symbol list, not names. All six symbols are called "s", so
  // names could not tell them apart.
  EXPECT_EQ(Open(p_)->get_user_dbn_symbols(), (std::vector<uint32_t>{0, 2, 5}));
  p_.symbols.back().source_annotation = static_cast<A>(2);
  // A name of its own lets the message show that the last symbol is the one refused.
  p_.symbols.back().name = "odd";
  auto dbn = Open(p_);
  ExpectEnds([&] { dbn->get_user_dbn_symbols(); },
             ErrorLine("Symbol odd is neither user facing nor compiler generated, support TBD."));
}

TEST(TensorPropertyTest, OrderedByShapeThenElementTypeNotLayout) {
  TensorProperty a{{2, 3}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM};
  TensorProperty b{{2, 3}, TENSOR_DTYPE_FP32, TENSOR_MORDER_CM};
  // The two differ in layout alone and still compare as equal in order, so an ordered container
  // using this comparison would treat them as one key.
  EXPECT_EQ(a <=> b, std::strong_ordering::equal);
  // A shape that is a prefix of another sorts first. Shape is compared before element type, so
  // FP64 against UINT8 does not matter here.
  EXPECT_LT((TensorProperty{{2}, TENSOR_DTYPE_FP64}), (TensorProperty{{2, 0}, TENSOR_DTYPE_UINT8}));
  EXPECT_LT((TensorProperty{{2, 3}, TENSOR_DTYPE_UINT8}), (TensorProperty{{2, 3}, TENSOR_DTYPE_UINT16}));
  // Dimensions are compared from the front, and 1 < 2 decides. Comparing element counts would give
  // the opposite, as {2, 0} has no elements.
  EXPECT_LT((TensorProperty{{1, ~0ull}}), (TensorProperty{{2, 0}}));
  // The dynamic fields take no part in the order, while the next line shows that the host offset
  // does.
  EXPECT_EQ((ShardInfo{{4}, {1}, {5}, {}}) <=> (ShardInfo{{4}, {1}, {}, {7}}), std::strong_ordering::equal);
  EXPECT_LT((ShardInfo{{4}, {0}, {}, {}}), (ShardInfo{{4}, {1}, {}, {}}));
}

TEST(TensorPropertyTest, PrintedForm) {
  EXPECT_EQ((TensorProperty{{2, 3}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}).to_string(),
            "TensorProperty { shape: [2, 3], dtype: TENSOR_DTYPE_FP32, layout: TENSOR_MORDER_RM }");
  // Values without a printable name fall back to the type name with the number in brackets.
  EXPECT_EQ((TensorProperty{{}, static_cast<tensor_dtype_t>(20), static_cast<tensor_morder_t>(12)}).to_string(),
            "TensorProperty { shape: [], dtype: tensor_dtype_t(20), layout: tensor_morder_t(12) }");
}

TEST(TensorPropertyTest, PaddedBytesRoundTheVectorDimensionToWholeVectors) {
  // Must run before the sizes are computed, because the padding depends on the vector width of the
  // chosen architecture.
  qv::spec::ArchSpec::set_arch(qv::spec::versions::v4_0_0);  // 64-byte vectors
  // A row of 10 BF16 elements takes 20 bytes and is padded to one 64-byte vector, so 3 rows give
  // 192. The RM case below has no padding: 3 * 10 * 2 = 60.
  EXPECT_EQ((TensorProperty{{3, 10}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA}).padded_num_bytes(), 192u);
  EXPECT_EQ((TensorProperty{{3, 10}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM}).padded_num_bytes(), 60u);
  // An empty shape counts as one element of 8 bytes. There is no dimension to pad, even with a
  // vector layout.
  EXPECT_EQ((TensorProperty{{}, TENSOR_DTYPE_FP64, TENSOR_MORDER_RMVA}).padded_num_bytes(), 8u);
  // CVRM packs dimension r-2 into vectors of 16 fp32 elements.
  EXPECT_EQ((TensorProperty{{17, 2}, TENSOR_DTYPE_FP32, TENSOR_MORDER_CVRM}).padded_num_bytes(), 4u * 32 * 2);
  ExpectEnds([] { (TensorProperty{{1}, TENSOR_DTYPE_FP32, TENSOR_MORDER_CVRM_ROW_INTERLEAVE64}).padded_num_bytes(); },
             ErrorLine("Unsupported layout: TENSOR_MORDER_CVRM_ROW_INTERLEAVE64"));
}

TEST(SymbolPropertyTest, DynamicWhenAnyEntryIsNotMinusOne) {
  SymbolProperty p;
  EXPECT_FALSE(p.is_dynamic());
  p.dynamic_dims = {-1, -1};
  EXPECT_FALSE(p.is_dynamic());
  // Having shard info is not enough to be dynamic, as its dynamic entries here are all -1.
  p.shard_info = ShardInfo{{4}, {0}, {-1}, {-1}};
  EXPECT_FALSE(p.is_dynamic());
  p.shard_info->dynamic_host_offset = {-1, 6};
  EXPECT_TRUE(p.is_dynamic());
  // Cleared so that the host dimensions set next are the sole reason for the result.
  p.shard_info->dynamic_host_offset = {};
  p.shard_info->host_dynamic_dims = {2};
  EXPECT_TRUE(p.is_dynamic());
  // The copy must carry the shard info along, since dynamic_dims holds nothing but -1 and would
  // make the copy look static.
  SymbolProperty copy(p);
  EXPECT_TRUE(copy.is_dynamic());
}

}  // namespace
}  // namespace kivo::dbn_api::test
