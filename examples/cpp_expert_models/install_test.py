"""The installation as an outside C++ program meets it.

Installs the build into a temporary prefix (`cmake --install`), checks the
layout that INSTALL_ROOT names (the follower program where launch_follower("")
looks, the libraries and those opened at run time beside libKivoRuntime, the
package), compiles every public header against the installed include
directory alone, as a user includes them (-I, -Wall -Wextra -Wshadow, warnings
as errors), asks the package for versions (it must report the stack's own, take
an older request of the same major version and refuse a newer one), checks that
it takes only the nlohmann-json release it was built with and refuses clang 14
with its reason, configures
and builds the C++ example through the package with the system's cmake, and
runs it on the simulated device: every output must match, and every library it
loads of ours must come from the prefix.

    /usr/bin/python3 examples/cpp_expert_models/install_test.py --build-dir build --cxx /usr/bin/c++ \
        --version 1.34.0
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import run_example  # noqa: E402

LIBRARIES = ["QvBase", "ChipSpec", "KivoDbnApi", "KivoRuntime", "DbnNormal", "MoxApi", "c_zunta_runtime", "xconv"]
CMAKE = "/usr/bin/cmake"
# The variables that would change what the example's session does.
SESSION_VARIABLES = ("KIVO_RUNTIME_MOCK", "TORCH_LVU_JIT_MOCK", "QVML_SERVER", "PMI_SIZE", "PMI_RANK",
                     "SLURM_TMPDIR", "LD_LIBRARY_PATH")


def check(condition, message):
    if not condition:
        sys.exit(f"FAILED: {message}")


def call(command, **kwargs):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)
    check(result.returncode == 0, f"{' '.join(map(str, command))} exited {result.returncode}\n"
                                  f"{result.stdout}\n{result.stderr}")
    return result


def check_layout(prefix):
    follower = prefix / "bin" / "mox-follower"
    check(os.access(follower, os.X_OK), f"no executable follower program at {follower}")
    for library in LIBRARIES:
        check((prefix / "lib" / f"lib{library}.so").is_file(), f"lib{library}.so is not in {prefix / 'lib'}")
    check((prefix / "include" / "kivo" / "mox_api" / "MoxApi").is_file(), "the public headers are not installed")
    check((prefix / "lib" / "cmake" / "LvuHostStack" / "LvuHostStackConfig.cmake").is_file(), "no package")
    # The follower starts from the prefix alone: as rank 0 it refuses to
    # lead, after its libraries were found.
    result = subprocess.run(["mpiexec.mpich", "-n", "1", str(follower)], capture_output=True, text=True,
                            timeout=60)
    check("mox-follower: fatal error: rank 0 is the leader" in result.stdout + result.stderr,
          f"the installed follower did not start:\n{result.stdout}\n{result.stderr}")


def check_headers(prefix, cxx, work):
    """Every public header, included by -I from the installation alone."""
    include = prefix / "include"
    headers = sorted(str(path.relative_to(include)) for library in ("mox_api", "dbn_api")
                     for path in (include / "kivo" / library).iterdir())
    source = work / "all_headers.cpp"
    source.write_text("".join(f'#include "{header}"\n' for header in headers))
    call([cxx, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wshadow", "-Werror", f"-I{include}", source])


def check_version(prefix, cxx, work, version):
    """find_package(LvuHostStack <asked>) in one outside project, for requests
    that the installed version meets and for ones it does not."""
    major, minor, _ = (int(part) for part in version.split("."))
    asked = {f"{major}.0": True, f"{major}.{minor}": True, version: True, f"{major}.{minor + 1}": False,
             f"{major + 1}.0": False, f"{major - 1}.0": False}
    probe = work / "version_probe"
    probe.mkdir()
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(version_probe LANGUAGES CXX)"]
    for request in asked:
        # Each request is asked afresh: a refused one caches the directory as not
        # found and leaves the version an earlier one set.
        lines += ["unset(LvuHostStack_DIR CACHE)", "unset(LvuHostStack_FOUND)", "unset(LvuHostStack_VERSION)",
                  f"find_package(LvuHostStack {request} QUIET)",
                  f'message(STATUS "asked {request}: found=${{LvuHostStack_FOUND}} version=${{LvuHostStack_VERSION}}")']
    (probe / "CMakeLists.txt").write_text("\n".join(lines) + "\n")
    result = call([CMAKE, "-S", probe, "-B", probe / "build", f"-DCMAKE_PREFIX_PATH={prefix}",
                   f"-DCMAKE_CXX_COMPILER={cxx}"])
    for request, found in asked.items():
        expected = f"asked {request}: found=1 version={version}" if found else f"asked {request}: found=0 version="
        check(re.search(f"^-- {re.escape(expected)}$", result.stdout, re.MULTILINE) is not None,
              f"find_package(LvuHostStack {request}) should {'' if found else 'not '}find version {version}:\n"
              f"{result.stdout}\n{result.stderr}")


def json_version():
    """The nlohmann-json release of the headers the stack was compiled with."""
    text = pathlib.Path("/usr/include/nlohmann/detail/abi_macros.hpp").read_text()
    return ".".join(re.search(rf"#define NLOHMANN_JSON_VERSION_{part} +(\d+)", text).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def fake_json_package(directory, version):
    """An nlohmann-json package of `version` as the release's own files
    describe one: a config file and a version file of the same major version."""
    directory.mkdir(parents=True)
    (directory / "nlohmann_jsonConfig.cmake").write_text(
        "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
        "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
        "endif()\n")
    (directory / "nlohmann_jsonConfigVersion.cmake").write_text(
        f'set(PACKAGE_VERSION "{version}")\n'
        'if(PACKAGE_FIND_VERSION_MAJOR STREQUAL "3" AND NOT PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)\n'
        "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
        "  if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)\n"
        "    set(PACKAGE_VERSION_EXACT TRUE)\n"
        "  endif()\n"
        "endif()\n")


def check_dependencies(prefix, cxx, work):
    """The package takes only the nlohmann-json release the libraries were
    built with (their exported functions name it), and refuses a compiler
    below its floor with a readable reason."""
    built = json_version()
    major, minor, patch = built.split(".")
    for offered, found in ((built, True), (f"{major}.{minor}.{int(patch) + 1}", False)):
        probe = work / f"json_probe_{offered}"
        fake_json_package(probe / "json" / "share" / "cmake" / "nlohmann_json", offered)
        (probe / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(json_probe LANGUAGES CXX)\n"
            "find_package(LvuHostStack QUIET)\n"
            'message(STATUS "found=${LvuHostStack_FOUND} json=${nlohmann_json_VERSION}")\n')
        # Only the installation and the stand-in package are searched (so the
        # build tool is named).
        result = call([CMAKE, "-S", probe, "-B", probe / "build", f"-DCMAKE_PREFIX_PATH={prefix};{probe / 'json'}",
                       "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF", "-DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF",
                       f"-DCMAKE_MAKE_PROGRAM={shutil.which('make')}", f"-DCMAKE_CXX_COMPILER={cxx}"])
        expected = f"found=1 json={offered}" if found else "found=0 json="
        check(re.search(f"^-- {re.escape(expected)}$", result.stdout, re.MULTILINE) is not None,
              f"the package built with nlohmann-json {built} should {'' if found else 'not '}take {offered}:\n"
              f"{result.stdout}\n{result.stderr}")
    old_clang = pathlib.Path("/usr/bin/clang++-14")
    if not old_clang.exists():
        return
    probe = work / "compiler_probe"
    probe.mkdir()
    (probe / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(compiler_probe LANGUAGES CXX)\n"
        "find_package(LvuHostStack REQUIRED)\n")
    result = subprocess.run([CMAKE, "-S", probe, "-B", probe / "build", f"-DCMAKE_PREFIX_PATH={prefix}",
                             f"-DCMAKE_CXX_COMPILER={old_clang}"], capture_output=True, text=True)
    text = " ".join((result.stdout + result.stderr).split())
    check(result.returncode != 0 and re.search(r"or clang 16 \(__builtin_source_location\), not Clang 14\.\d+\.\d+\b",
                                               text) is not None,
          f"clang 14 should be refused with the reason:\n{result.stdout}\n{result.stderr}")


def build_example(prefix, cxx, work):
    build = work / "example"
    call([CMAKE, "-S", HERE, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}", f"-DCMAKE_CXX_COMPILER={cxx}",
          "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wshadow -Werror"])
    call([CMAKE, "--build", build])
    return build / "expert_models"


def check_run(program, prefix, build_dir):
    result = run_example.run(program, build_dir, env={"LD_DEBUG": "libs"})
    check(result.returncode == 0, f"the example exited {result.returncode}\n{result.stdout}\n{result.stderr}")
    runs = re.findall(r"^run \d+: .* ok \|", result.stdout, re.MULTILINE)
    check(len(runs) == 6, f"expected six matching runs:\n{result.stdout}")
    loaded = re.findall(r"calling init: (\S+)", result.stderr)
    ours = [path for path in loaded if any(f"/lib{library}.so" in path for library in LIBRARIES)]
    check(len({pathlib.Path(path).name for path in ours}) == len(LIBRARIES),
          f"not every library of ours was loaded: {ours}")
    elsewhere = [path for path in ours if not path.startswith(str(prefix / "lib") + "/")]
    check(not elsewhere, f"libraries loaded from outside the prefix: {elsewhere}")
    print(result.stdout, end="")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=pathlib.Path, required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--version", required=True, help="the stack's version, which the package must report")
    arguments = parser.parse_args()
    build_dir = arguments.build_dir.resolve()
    for variable in SESSION_VARIABLES:
        os.environ.pop(variable, None)
    with tempfile.TemporaryDirectory() as temporary:
        work = pathlib.Path(temporary)
        prefix = work / "prefix"
        call([CMAKE, "--install", build_dir, "--prefix", prefix])
        check_layout(prefix)
        check_headers(prefix, arguments.cxx, work)
        check_version(prefix, arguments.cxx, work, arguments.version)
        check_dependencies(prefix, arguments.cxx, work)
        program = build_example(prefix, arguments.cxx, work)
        check_run(program, prefix, build_dir)
    print("installed, built against and ran: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
