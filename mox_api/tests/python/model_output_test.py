"""DBN runs and their ModelOutput on the simulated device: the two input
forms, failed runs, and the outputs read once into tensors that stay while a
newer run makes the rest of the output stale."""

import textwrap

import pytest

from checkpoint_files import checkpoint_dir, on_device, write_program, write_safetensors
from conftest import cases_script

INVALIDATED = "ModelOutput was invalidated, please use the output from the latest run call"


@pytest.fixture
def program(tmp_path):
    return write_program(tmp_path)


# Cases of one session, one after another over its checkpoint `c`: (id, body).
CASES = [
    ("output access", f"""
        x = torch.tensor([1.0, 2.0, 3.0, 4.0])
        out = d.run(c, [x], "fwd")
        assert type(out) is e.ModelOutput
        assert out.names() == ["y"]
        y = out[0]
        assert y.dtype == torch.float32 and list(y.shape) == [4], y
        assert out["y"] is y and out[0] is y
        assert [t for t in out] == [y] and list(iter(out)) == [y]
        it = iter(out)
        assert next(it) is y
        for _ in range(2):
            try:
                next(it)
            except StopIteration:
                pass
            else:
                raise AssertionError("an exhausted iterator went on")
        # A checkpoint tensor that is no output of the run reads too.
        assert out["w"].tolist() == c.get_tensors(["w"])["w"].tolist()
        assert out.get_tensor_shard_count("y") == 1
        assert out.get_tensor_shard_count(name="y") == 1
        for call, error, text in [
            (lambda: out[1], IndexError,
             "ModelOutput index must be at least 0 and below 1, the run's number of outputs, but is 1"),
            (lambda: out[-1], IndexError,
             "ModelOutput index must be at least 0 and below 1, the run's number of outputs, but is -1"),
            (lambda: out[1.5], TypeError, None),
            (lambda: out["nope"], ValueError, 'Unknown tensor "nope"!'),
            (lambda: out.get_tensor_shard_count("nope"), ValueError, 'Unknown tensor "nope"!'),
            (lambda: out.get_tensor_shard("nope", 0), ValueError, 'Unknown tensor "nope"!'),
            (lambda: out.get_tensor_shard("y", 1), IndexError,
             'Shard index 1 is out of bounds for tensor "y" which has 1 shards!'),
            (lambda: out.get_tensor_shard(name="y", shard_idx=0), NotImplementedError, "Method not implemented"),
            (lambda: out.get_tensor_shard("y", -1), TypeError, None),
            (lambda: out.all_reduce([], 1.0, 0), NotImplementedError, "Method not implemented"),
            (lambda: out.all_reduce(["y"], 1.0, -1), TypeError, None),
        ]:
            try:
                call()
            except error as raised:
                assert text is None or str(raised) == text, (text, str(raised))
            else:
                raise AssertionError(f"accepted, expected {{error.__name__}}")
        try:
            e.ModelOutput()
        except TypeError:
            pass
        else:
            raise AssertionError("a ModelOutput was made from Python")
    """),
    ("a newer run invalidates what was not read", f"""
        x = torch.zeros(4)
        first = d.run(c, [x], "fwd")
        y = first["y"]
        unread = d.run(c, [x], "fwd")
        second = d.run(c, {{"x": x}}, schedule="fwd")
        assert first["y"] is y, "a read output was lost"
        assert first.names() == ["y"]
        for call in (lambda: unread["y"], lambda: unread[0], lambda: unread.get_tensor_shard_count("y")):
            try:
                call()
            except RuntimeError as error:
                assert {INVALIDATED!r} in str(error), str(error)
            else:
                raise AssertionError("a stale output was read")
        assert second["y"] is not y
        assert list(second["y"].shape) == [4]
    """),
    ("run forms and failures", """
        x = torch.arange(8, dtype=torch.float32)[::2]   # not contiguous
        for call in (lambda: d.run(c, (x,), "fwd"), lambda: d.run(c, [x], "fwd", True),
                     lambda: d.run(checkpoint=c, inputs={"x": x}, schedule="fwd", reuse_outputs=True)):
            assert call().names() == ["y"]
        for call, error in [(lambda: d.run(c, "x", "fwd"), TypeError),
                            (lambda: d.run(c, {"x": None}, "fwd"), TypeError),
                            (lambda: d.run(c, [torch.zeros(4, dtype=torch.float16)], "fwd"), TypeError),
                            (lambda: d.run(c, [x], "nope"), RuntimeError),
                            (lambda: d.run(c, [], "fwd"), RuntimeError)]:
            try:
                call()
            except error as raised:
                if error is RuntimeError:
                    assert not isinstance(raised, e.HwException), raised
            else:
                raise AssertionError("a bad run was accepted")
        # No lock stays held after a failure.
        assert d.run(c, [x], "fwd")[0].shape == (4,)
    """),
    # The simulated device refuses the next schedule run; no hardware error is
    # reported, so the run raises RuntimeError with the printed error.
    ("a failed run then a good one", """
        import ctypes
        device = ctypes.CDLL("libc_zunta_runtime.so")
        x = torch.zeros(4)
        d.run(c, [x], "fwd")
        device.zunta_sim_fail_calls(b"zunta_run_schedule", 1, 1)  # ZUNTA_ERROR_INVALID_ARGUMENT
        try:
            d.run(c, [x], "fwd")
        except RuntimeError as error:
            assert not isinstance(error, e.HwException), error
            assert str(error).startswith("error: "), str(error)
        else:
            raise AssertionError("the refused run succeeded")
        assert d.run(c, {"x": x}, "fwd").names() == ["y"]
    """),
    # Runs hold the manager's and the checkpoint's write locks without the
    # interpreter lock; the other threads wait for those locks without it, so
    # every thread gets through (the child's timeout catches a freeze). The
    # run threads go on until this thread has counted while they ran: a run
    # that never sleeps may otherwise be over before this thread is scheduled.
    ("threads share the checkpoint", """
        import threading
        x = torch.ones(4)
        errors, counted = [], [0]
        counted_enough = threading.Event()
        def runs():
            done = 0
            while done < 50 or not counted_enough.is_set():
                out = d.run(c, [x], "fwd")
                done += 1
                try:
                    assert out[0].shape == (4,)
                except RuntimeError as error:
                    # Another thread's run or HBM copy came first.
                    assert "ModelOutput was invalidated" in str(error), error
        def manager_users():
            for _ in range(50):
                c.ensure_hbm_copy()
                assert c.get_tensors(["w"])["w"].shape == (4,)
                e.total_ddr_bytes_allocated()
        def guarded(work):
            def body():
                try:
                    work()
                except Exception as error:
                    errors.append(error)
            return body
        workers = [threading.Thread(target=guarded(w)) for w in (runs, manager_users, runs)]
        for w in workers:
            w.start()
        while any(w.is_alive() for w in workers):
            counted[0] += 1
            if counted[0] == 100:
                counted_enough.set()
        for w in workers:
            w.join()
        assert not errors, errors
        assert counted[0] >= 100
    """),
]


def test_runs_and_outputs(child, program, tmp_path, management_service):
    # One session runs the cases in turn, so a lock that a case left held shows in the next.
    on_device(child, program, checkpoint_dir(tmp_path), cases_script(CASES), management_service)


def test_concatenated_schedule(child, program, tmp_path, management_service):
    ckpt = checkpoint_dir(tmp_path)
    child.run(f"""
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
        name = d.concatenate_schedules(["fwd", "bwd"])
        assert name == "combined_schedule_0", name
        assert d.get_schedule_input_tensors(name) == ["x"], d.get_schedule_input_tensors(name)
        c = d.load_checkpoint({str(ckpt)!r})
        assert d.run(c, [torch.zeros(4)], name).names() == ["y", "x_grad"]
        for names in (["fwd"], ["nope"]):
            try:
                d.concatenate_schedules(names)
            except RuntimeError:
                pass
            else:
                raise AssertionError("concatenated after the first checkpoint")
    """, mock=False, env={"QVML_SERVER": management_service})


# Large results of float32, for which the package's own allocation takes
# fresh pages. fwd computes y = x + w on the simulated device (the
# checkpoint's w is zero), of 4 MiB each. "h", an intermediate tensor of
# "mid", is 33 MiB: past the size from which the C library maps every buffer
# afresh, as smaller ones it may carve out of memory freed before. "over"
# would sum "big", past the 64 MiB the simulated device sums.
LARGE = 1 << 20
LARGE_H = 33 << 18
LARGE_PROGRAM = dict(
    symbols=[{"name": "x", "elements": LARGE}, {"name": "y", "elements": LARGE}, {"name": "w", "elements": LARGE},
             {"name": "h", "user": False, "elements": LARGE_H}, {"name": "big", "user": False, "elements": 65 << 18}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"], "writes": [["y"]]},
            {"name": "mid", "uses": ["w"], "writes": [["h"], ["h"]]},
            {"name": "over", "uses": ["big", "w"], "writes": [["y"]]}],
    parameters={"w": ["w"]}, section="add_f32")

# How each kind of large result is read: (id, its element count, lines that
# define put(v), which places the values v where the read finds them (None
# when the read takes them itself), and read(v), which answers the result).
LARGE_READS = [
    ("run output", LARGE, """
        put = None
        def read(v):
            return d.run(c, [v], "fwd")["y"]
    """),
    ("LVUTensor.to_torch_tensor", LARGE, """
        def put(v):
            c.get_tensor("w")[()] = v
        def read(v):
            return c.get_tensor("w").to_torch_tensor()
    """),
    ("intermediate tensor", LARGE_H, """
        def put(v):
            d.set_intermediate_symbols(c, "mid", {"h": v})
        def read(v):
            return d.extract_intermediate_symbols(c, "mid", ["h"])["h"]
    """),
]

# A result the caller still holds keeps its values through later reads of
# the same size; once dropped, its memory serves the next read, which then
# faults in no fresh pages (the package's own allocation faults in every
# page: 1024 of 4 MiB).
LARGE_CHECKS = """
    import resource
    def faults():
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    def result(v):
        if put:
            put(v)
        return read(v)
    first = torch.arange(LARGE, dtype=torch.float32)
    second = -first
    held = result(first)
    assert torch.equal(held, first)
    again = result(second)
    assert torch.equal(again, second) and torch.equal(held, first)
    size = 4 * LARGE
    assert held.data_ptr() + size <= again.data_ptr() or again.data_ptr() + size <= held.data_ptr()
    address = again.data_ptr()
    del again
    if put:
        put(first)
    before = faults()
    third = read(first)
    assert faults() - before < 16, faults() - before
    assert third.data_ptr() == address, (address, third.data_ptr())
    assert torch.equal(third, first) and torch.equal(held, first)
    third.zero_()
    assert torch.equal(held, first)
"""


# The run's error names the schedule only; the simulated device tells why.
OVER_THE_ADD_LIMIT = ("over", """
    try:
        d.run(c, [], "over")
    except RuntimeError as error:
        assert "Failed to run schedule " in str(error) and "_over!" in str(error), str(error)
    else:
        raise AssertionError("a sum over the limit ran")
""")


def test_large_results_reuse_dropped_memory_and_keep_held_values(child, tmp_path, management_service):
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir()
    write_safetensors(ckpt / "model.safetensors", {"w": ("F32", [LARGE], bytes(4 * LARGE))})
    cases = [(name, f"LARGE = {count}\n" + textwrap.dedent(lines) + textwrap.dedent(LARGE_CHECKS))
             for name, count, lines in LARGE_READS]
    result = on_device(child, write_program(tmp_path, LARGE_PROGRAM), ckpt,
                       cases_script(cases + [OVER_THE_ADD_LIMIT]), management_service)
    assert (f"add_f32: an operand of {(65 << 20)} bytes at " in result.stderr
            and "is over the 64 MiB (67108864 bytes) the simulated device sums; the run fails" in result.stderr), \
        result.stderr
