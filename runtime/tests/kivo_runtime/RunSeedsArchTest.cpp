// Random-number argins exist on generations 2 and 3 only: on jye (the
// generation these tests run on) the first seed drawn ends the process.
#include "runtime/tests/kivo_runtime/RuntimeFixture.h"

namespace kivo::runtime::test {
namespace {

class RunSeedsArchTest : public RuntimeTest {};

TEST_F(RunSeedsArchTest, OnJyeOnlySchedulesWithoutSeedArginsRun) {
  ProgramBuilder b;
  const uint32_t x = b.Symbol("x", {4}, 0);
  b.p.main_schedule.CallSection({0, {b.Arg(x, 0)}});
  b.NewSchedule("seeded").CallSection({1, {b.Arg(x, 0)}});
  fx::Argin seed;
  seed.name = "seed";
  seed.annotation = fx::DbnArginAnnotation::RNG_SEED;
  seed.destinations = {{0, 0, 1}};
  b.p.argins.push_back(seed);
  KivoRuntimeParameters params = Params();
  params.hbm_scratch = true;
  auto [allocator, runtime] = Start(b.p, true, params);
  for (const char* name : {"", "seeded"}) {
    auto made = runtime->schedule(name)->allocate_tensor(*allocator, "x");
    ASSERT_TRUE(made.is_ok());
  }
  EXPECT_TRUE(runtime->schedule("")->run({}, {}, 0, nullptr).is_ok());
  KivoSchedule& seeded = *runtime->schedule("seeded");
  ExpectEnds([&] { (void)seeded.run({}, {}, 0, nullptr); }, "Unsupported architecture: jye\n", true);
}

}  // namespace
}  // namespace kivo::runtime::test
