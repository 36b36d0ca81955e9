"""The simulated device's session for the Python benchmarks: a temporary
directory, the build's management-service stand-in, and the build's module."""

import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile

BUILD = pathlib.Path(os.environ.get("LVU_BUILD_DIR", "build")).resolve()


def write_plan_program(directory, description, name="bench.dbn"):
    path = directory / name
    subprocess.run([str(BUILD / "bin" / "mox-fixture-writer"), "plan", str(path), json.dumps(description)], check=True)
    return path


@contextlib.contextmanager
def device_session(prepare):
    """Calls prepare(directory) in a temporary directory, starts the
    management service, imports torch and lvu_engine from the build and
    yields (torch, lvu_engine, whatever prepare answered)."""
    with tempfile.TemporaryDirectory() as temporary:
        directory = pathlib.Path(temporary)
        prepared = prepare(directory)
        socket = directory / "qvml.sock"
        server = subprocess.Popen([str(BUILD / "bin" / "qvml-test-server"), str(socket), "Stackform QV4-16", "64", "16"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout.readline().strip() == "ready"
            os.environ["QVML_SERVER"] = f"unix://{socket}"
            os.chdir(directory)  # the session writes its merged programs here
            sys.path.insert(0, str(BUILD / "python"))
            import torch
            import lvu_engine

            yield torch, lvu_engine, prepared
        finally:
            server.stdin.close()
            server.wait(timeout=30)
