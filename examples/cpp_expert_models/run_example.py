"""Runs the C++ expert-model example on the simulated device.

Writes the three experts' programs and the memory-copy program into a fresh
directory with the build's mox-fixture-writer (the same programs as the
Python example's), starts the management-service stand-in there, and runs
the example program from that directory, where the session writes its merged
programs (./_out/). Exits with the program's status.

    /usr/bin/python3 examples/cpp_expert_models/run_example.py PROGRAM [--build-dir build]

PROGRAM is the example built in the tree (build/bin/qv_cpp_expert_models) or
against an installation (see CMakeLists.txt beside this file).
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def run(program, build_dir, env=None):
    """Runs `program` as above; returns the completed process (output captured)."""
    os.environ["LVU_BUILD_DIR"] = str(build_dir)
    sys.path.insert(0, str(HERE.parent / "expert_models"))
    import expert_models as python_example  # its program writer and management service

    with tempfile.TemporaryDirectory() as temporary:
        work = pathlib.Path(temporary)
        (work / "bundle").mkdir()
        python_example.fixture_writer("memcopy", str(work / "bundle" / "memcopy_qv4_1_i1.dbn"))
        for name in python_example.EXPERTS:
            python_example.write_expert_program(work / f"{name}.dbn")
        with python_example.management_service(work / "qvml.sock"):
            return subprocess.run([str(program), str(work)], cwd=work, env={**os.environ, **(env or {})},
                                  capture_output=True, text=True, timeout=240)


def main():
    parser = argparse.ArgumentParser(description="Runs the C++ expert-model example on the simulated device.")
    parser.add_argument("program", type=pathlib.Path)
    parser.add_argument("--build-dir", type=pathlib.Path, default=HERE.parents[1] / "build",
                        help="the build tree whose mox-fixture-writer and qvml-test-server are used")
    arguments = parser.parse_args()
    result = run(arguments.program.resolve(), arguments.build_dir.resolve())
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
