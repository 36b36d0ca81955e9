// The module's hardware exceptions: the typed exception of each kind the
// device reports, its text, and the plain error when the device reports none
// or the session has not started (whose hardware-error query would refuse).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/py_mox_api/HwException"
#include "mox_api/tests/session/SessionFixture.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"

namespace kivo::mox_api::test {
namespace {

using python::throw_hw_error_or;

// The dynamic type's name and what() of what throw_hw_error_or throws.
struct Thrown {
  std::string type;
  std::string text;
  bool is_hw = false;
};

Thrown thrown_by(const std::string& message) {
  try {
    throw_hw_error_or(message);
  } catch (const python::HwException& e) {
    return {typeid(e).name(), e.what(), true};
  } catch (const std::runtime_error& e) {
    return {typeid(e).name(), e.what(), false};
  }
  return {};
}

TEST(HwExceptionTest, BeforeInitialisationTheMessageIsRaised) {
  ExpectPassesInChild([] {
    const Thrown t = thrown_by("error: the run failed");
    EXPECT_FALSE(t.is_hw);
    EXPECT_EQ(t.type, typeid(std::runtime_error).name());
    EXPECT_EQ(t.text, "error: the run failed");
  });
}

TEST(HwExceptionTest, EachKindRaisesItsTypeWithTheDeviceTexts) {
  fx::TempDir dir;
  const std::string program = dir.File("p.dbn");
  WriteSessionProgram(program);
  ExpectPassesInChild([&] {
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    UseSimulatedDevice();
    ZuntaSimHooks sim;
    ASSERT_TRUE(global_session.add_dbn(program, 1, 1, "qv4", qv::nullopt).is_ok());
    ASSERT_TRUE(initialize().is_ok());
    ASSERT_TRUE(sim.find());
    const zunta_context_t ctx = global_session->device_context();
    const struct {
      uint32_t kind;
      const char* type;
    } cases[] = {
        {0, typeid(python::TileFaultException).name()},    {1, typeid(python::DramUeException).name()},
        {2, typeid(python::ScratchpadUeException).name()}, {3, typeid(python::NumericalException).name()},
        {4, typeid(python::D2dUeException).name()},        {7, typeid(python::HwException).name()},
    };
    const std::string eio = std::strerror(EIO);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.kind);
      ASSERT_EQ(sim.zunta_sim_set_hw_error(ctx, 1, c.kind, "parity", "tile 3", 9), ZUNTA_SUCCESS);
      const Thrown t = thrown_by("error: the run failed");
      EXPECT_TRUE(t.is_hw);
      EXPECT_EQ(t.type, c.type);
      EXPECT_EQ(t.text, "HW error: parity - tile 3: " + eio);
    }
    // The reported error was cleared: the caller's own message comes back.
    const Thrown none = thrown_by("error: the run failed");
    EXPECT_FALSE(none.is_hw);
    EXPECT_EQ(none.text, "error: the run failed");
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
