// Shared helpers of the constants tests: one object of every generation class
// and the check that a call ends the process with the library's Fatal record.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/ArchConstants"
#include "compiler/arch_spec/gen/ArchConstraints"
#include "compiler/arch_spec/gen/ArchFeatures"
#include "testing/support/ChildProcess.h"

namespace qv::spec::constants_test {

// One constants object of every generation class, default-constructed as the
// architecture core makes them. (Only GenerationsTest.cpp includes the
// generation classes' declarations, which are slow to compile.)
struct Generations {
  const ArchConstants& qo;
  const ArchConstants& qot;
  const ArchConstants& jy;
  const ArchConstants& jye;
};

const Generations& generations();

// A regular expression for the first line of a Fatal record of the base
// logger: "F", the process id, the component in brackets, a blank and the
// message (matched literally). The stack trace that follows varies and is not
// compared.
std::string FatalLinePattern(const std::string& message);

// True when `text` starts with the Fatal line of `message`.
bool StartsWithFatalLine(const std::string& text, const std::string& message);

// Runs `body` in a child process and expects it to end with exit status 1
// after writing the Fatal record `message` first on standard error.
::testing::AssertionResult EndsWithFatal(const std::function<void()>& body, const std::string& message);

inline std::string NotImplemented(const std::string& accessor) {
  return "Enum " + accessor + " not implemented for target architecture!";
}

}  // namespace qv::spec::constants_test
