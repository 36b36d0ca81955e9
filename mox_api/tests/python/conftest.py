"""Shared fixtures of the lvu_engine tests.

The expert-model session is process-wide and starts once, so every test that
configures or starts it runs its body in a fresh interpreter (`child`); cases
of one set-up that leave the session usable run as a table in one child
(`cases_script`), since starting the interpreter is most of a case's time. The
build tree comes from LVU_BUILD_DIR (set by ctest) or from where the imported
module lives; the module's programs are written by the build's
mox-fixture-writer, and the management service of the simulated device is the
build's qvml-test-server.
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
import torch

PYTHON = "/usr/bin/python3"


def build_dir():
    if os.environ.get("LVU_BUILD_DIR"):
        return pathlib.Path(os.environ["LVU_BUILD_DIR"]).resolve()
    import lvu_engine

    return pathlib.Path(lvu_engine.__file__).resolve().parent.parent


# Environment variables that would change what a child's session does.
_SESSION_VARIABLES = ("KIVO_RUNTIME_MOCK", "TORCH_LVU_JIT_MOCK", "QVML_SERVER", "PMI_SIZE", "PMI_RANK",
                      "SLURM_TMPDIR", "KIVO_RUNTIME_VERBOSE")


def _text(output):
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


class Child:
    """Runs Python source in a fresh interpreter with the module importable."""

    def __init__(self, cwd):
        self.cwd = cwd

    def env(self, mock, extra):
        env = {k: v for k, v in os.environ.items() if k not in _SESSION_VARIABLES}
        env["PYTHONPATH"] = str(build_dir() / "python")
        if mock:
            env["TORCH_LVU_JIT_MOCK"] = "qv4"
        env.update(extra or {})
        return env

    def run(self, source, mock=True, env=None, check=True, timeout=120):
        try:
            # A path of bytes that are not UTF-8 is written to standard error
            # as it is: kept as os.fsdecode keeps it.
            result = subprocess.run([PYTHON, "-c", textwrap.dedent(source)], cwd=self.cwd, env=self.env(mock, env),
                                    capture_output=True, text=True, errors="surrogateescape", timeout=timeout)
        except subprocess.TimeoutExpired as late:
            # What it printed names the case of a table that never ended (the
            # output comes undecoded on a timeout).
            out, err = (_text(late.stdout), _text(late.stderr))
            pytest.fail(f"child ran over {timeout} s\nstdout:\n{out}\nstderr:\n{err}")
        if check and result.returncode != 0:
            pytest.fail(f"child exited {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        return result


# Defines _run_cases(cases) in a child script; see `cases_script`.
_CASES_RUNNER = """
def _run_cases(cases):
    import gc, linecache, sys, traceback
    failed = []
    for name, source in cases:
        print("case", repr(name), flush=True)
        filename = f"<case {name}>"
        linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
        namespace = dict(globals())
        try:
            exec(compile(source, filename, "exec"), namespace)
        except BaseException:
            failed.append(name)
            print(f"case {name!r} failed:\\n{traceback.format_exc()}", file=sys.stderr, flush=True)
        namespace.clear()  # breaks the cycles of the case's functions, so that its objects go now
        gc.collect()
    assert not failed, f"failed cases: {failed}"
"""


def cases_script(cases, each=""):
    """Lines of a child script that run a table of cases in this one child, in
    table order: each (id, source) of `cases`, after the lines `each`, in a
    namespace copied from the script's, so that no case sees another's names.
    Every case runs; those that raised are printed with their traceback under
    their id, and the script then fails naming them all."""
    table = [(name, textwrap.dedent(each) + textwrap.dedent(source)) for name, source in cases]
    return _CASES_RUNNER + f"_run_cases({table!r})\n"


@pytest.fixture
def child(tmp_path):
    return Child(tmp_path)


def _writer(*args):
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), *args], check=True)


@pytest.fixture
def expert_program(tmp_path):
    """Writes an expert program (description keys of mox-fixture-writer) and returns its DBN path."""

    def write(name="m", **description):
        path = tmp_path / f"{name}.dbn"
        _writer("expert", str(path), json.dumps(description))
        return str(path)

    return write


@pytest.fixture
def memcopy_bundle(tmp_path):
    """A directory holding the memory-copy program of one qv4 chip."""
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    _writer("memcopy", str(bundle / "memcopy_qv4_1_i1.dbn"))
    return str(bundle)


@pytest.fixture
def management_service(tmp_path):
    """A management service naming a qv4 platform; yields its QVML_SERVER target."""
    socket = tmp_path / "qvml.sock"
    server = subprocess.Popen([str(build_dir() / "bin" / "qvml-test-server"), str(socket), "Stackform QV4-16", "64",
                               "16"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        yield f"unix://{socket}"
    finally:
        server.stdin.close()
        server.wait(timeout=30)


def run_job(tmp_path, management_service, ranks, args, timeout, extra_env=None):
    """Runs `PYTHON -B args...` alone (ranks 1) or under `mpiexec.mpich -n
    ranks` against the management-service stand-in, and fails the test
    unless it exits 0 and, in a job, every rank left "rank<r>.done" in the
    marker directory: a rank that exits early can leave mpiexec exiting 0."""
    markers = tmp_path / "markers"
    markers.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PMI_", "QVML_", "TORCH_LVU_", "KIVO_RUNTIME_"))}
    env.update(PYTHONPATH=str(build_dir() / "python"), QVML_SERVER=management_service,
               QV_MPI_MARKER_DIR=str(markers), **(extra_env or {}))
    command = [PYTHON, "-B", *map(str, args)]
    if ranks > 1:
        command = ["mpiexec.mpich", "-n", str(ranks), *command]
    try:
        done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as late:
        pytest.fail(f"{ranks} rank(s) ran over {timeout} s\n{late.stdout}\n{late.stderr}")
    missing = [r for r in range(ranks) if ranks > 1 and not (markers / f"rank{r}.done").exists()]
    assert done.returncode == 0 and not missing, (
        f"exit {done.returncode}; ranks without a completion marker: {missing}\nstderr:\n{done.stderr[-4000:]}")
    return done


def same(got, want):
    """Whether a job step's result is what was expected: a tensor of the same
    dtype, shape and bytes, or an equal value (a text, an error's kind)."""
    if isinstance(want, torch.Tensor):
        return isinstance(got, torch.Tensor) and got.dtype == want.dtype and got.shape == want.shape and \
            got.numpy().tobytes() == want.numpy().tobytes()
    return got == want
