"""DBN.run_iter on the simulated device: the iterator's results, how far its
producer runs ahead, its failures (none of which leaves a thread behind) and
its locks, which let other checkpoints run while it waits."""

import textwrap

import pytest

from checkpoint_files import WEIGHTS, checkpoint_dir, script, two_in_one_block, write_program
from conftest import cases_script

INPUTS_TEXT = "[mox_api][error]: 'inputs' parameter for run_iter() must be an empty dictionary!"

# Helpers of every child script, once the session has loaded the device: the native thread count and the
# schedule runs the simulated device saw since the log was cleared.
HELPERS = """
    import ctypes, os, time
    device = ctypes.CDLL("libc_zunta_runtime.so")
    device.zunta_sim_call_log.restype = ctypes.c_uint64
    def producers():
        tasks = "/proc/self/task"
        return sum(1 for t in os.listdir(tasks) if open(f"{tasks}/{t}/comm").read().strip() == "run_iter")
    def runs():
        size = device.zunta_sim_call_log(None, 0)
        buffer = ctypes.create_string_buffer(size + 1)
        device.zunta_sim_call_log(buffer, size + 1)
        return sum(1 for line in buffer.value.decode().splitlines() if line.startswith("zunta_run_schedule"))
    def raises(call, error, text=None):
        try:
            call()
        except error as raised:
            assert text is None or str(raised) == text, (text, str(raised))
            return str(raised)
        raise AssertionError(f"no {error.__name__}")
"""


@pytest.fixture
def program(tmp_path):
    return write_program(tmp_path)


def run_on_device(child, program, tmp_path, body, management_service, before=""):
    """`body` with `e`, `torch`, `d`, `d2` and `c` (a checkpoint of `d` whose
    input x was written by one run); `before` runs before the programs exist."""
    setup = "import torch\nimport lvu_engine as e\n" + textwrap.dedent(before) + textwrap.dedent(f"""
        d = e.DBN({program!r})
        d2 = e.DBN({program!r})
        c = d.load_checkpoint({str(checkpoint_dir(tmp_path))!r})
        x = torch.tensor([1.0, 2.0, 3.0, 4.0])
        expected = d.run(c, [x], "fwd")["y"].clone()
    """) + textwrap.dedent(HELPERS)
    return child.run(script(setup, body), mock=False, env={"QVML_SERVER": management_service})


# Cases of one session, one after another over its checkpoint `c`: (id, body).
CASES = [
    ("results and the bound on runs ahead", """
        device.zunta_sim_enable_call_log(True)
        for async_io in (False, True):
            device.zunta_sim_clear_call_log()
            it = d.run_iter(c, {}, "fwd", ["y", "y"], async_io)
            assert iter(it) is it
            for k in range(1, 6):
                first, second = next(it)
                assert first is second, "a repeated name got a tensor that is never written"
                assert torch.equal(first, expected), (first, expected)
                time.sleep(0.05)
                assert runs() <= k + 4, (k, runs())
            del it
        it = d.run_iter(checkpoint=c, inputs={}, schedule="fwd")
        assert [next(it) for _ in range(3)] == [[], [], []]
        del it
    """),
    # Slot tensors reuse memory that dropped results gave back: results
    # still alive never share it, and later ones still carry the run's data.
    ("results held together own their memory", """
        for async_io in (False, True):
            it = d.run_iter(c, {}, "fwd", ["y"], async_io)
            for _ in range(3):
                held = [next(it)[0] for _ in range(10)]
                assert len({t.data_ptr() for t in held}) == len(held), [t.data_ptr() for t in held]
                for t in held:
                    assert t.dtype == expected.dtype and t.shape == expected.shape and t.is_contiguous(), t
                held[0].fill_(-1.0)
                assert all(torch.equal(t, expected) for t in held[1:]), (held, expected)
                del held
            del it
    """),
    ("refusals leave no thread", """
        raises(lambda: d.run_iter(c, {"x": x}, "fwd"), RuntimeError, INPUTS_TEXT)
        raises(lambda: d.run_iter(c, {}, "fwd", ["y", "nope"]), ValueError, 'Unknown tensor "nope"!')
        raises(lambda: d.run_iter(c, [], "fwd"), TypeError)
        assert producers() == 0, producers()
        # A run of the checkpoint takes its write lock: no iterator holds it.
        assert torch.equal(d.run(c, [x], "fwd")["y"], expected)
    """.replace("INPUTS_TEXT", repr(INPUTS_TEXT))),
    ("a failed run is raised by every later call", """
        it = d.run_iter(c, {}, "fwd", ["y"])
        for _ in range(2):
            assert torch.equal(next(it)[0], expected)
        device.zunta_sim_fail_calls(b"zunta_run_schedule", 1, 1)
        for _ in range(6):
            try:
                next(it)
            except RuntimeError as error:
                text = str(error)
                break
        else:
            raise AssertionError("the failed run was never raised")
        assert text.startswith("error: "), text
        for _ in range(3):
            raises(lambda: next(it), RuntimeError, text)
        del it
        assert torch.equal(d.run(c, [x], "fwd")["y"], expected)
    """),
    ("deleting while waiting and while running", """
        for async_io in (False, True):
            it = d.run_iter(c, {}, "fwd", ["y"], async_io)
            next(it)
            assert producers() == 1
            time.sleep(0.1)   # the producer is four runs ahead, waiting for a slot
            del it
            assert producers() == 0, producers()
            it = d.run_iter(c, {}, "fwd", ["y"], async_io)
            del it            # most likely while a run or the HBM copy goes on
            assert producers() == 0, producers()
        assert torch.equal(d.run(c, [x], "fwd")["y"], expected)
    """),
    # __next__ waits without the interpreter lock: a call from another thread
    # meanwhile is refused, so that no two callers take one result, and
    # every result handed out is a whole run's.
    ("one consumer at a time", """
        import threading
        for async_io in (False, True):
            it = d.run_iter(c, {}, "fwd", ["y"], async_io)
            refusals, wrong = [], []
            start = threading.Barrier(3)
            def consume():
                start.wait()
                for _ in range(300):
                    try:
                        result = next(it)
                    except RuntimeError as error:
                        refusals.append(str(error))
                        continue
                    if len(result) != 1 or not torch.equal(result[0], expected):
                        wrong.append(result)
            threads = [threading.Thread(target=consume) for _ in range(3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert not wrong, (len(wrong), wrong[:3])
            assert set(refusals) <= {"[mox_api][error]: RunIter.__next__ is already running in another thread"}, \
                refusals[:3]
            assert torch.equal(next(it)[0], expected)
            del it
    """),
    # The second iterator's producer waits for the checkpoint without holding
    # the memory manager's lock, so everything that needs only the manager
    # (here its statistics; a run of a checkpoint whose memory does not
    # overlap this one) goes on meanwhile.
    ("a second iterator over one checkpoint leaves the manager free", """
        first = d.run_iter(c, {}, "fwd", ["y"])
        next(first)
        second = d.run_iter(c, {}, "fwd", ["y"])
        for _ in range(20):
            time.sleep(0.01)
            assert e.total_hbm_bytes_allocated() >= 0
            assert e.total_ddr_bytes_allocated() > 0
        del first
        assert torch.equal(next(second)[0], expected)
        del second
    """),
]


def test_iterators(child, program, tmp_path, management_service):
    # Each case's iterators are gone before the next starts, so the cases also
    # check that none leaves a thread or a lock behind.
    run_on_device(child, program, tmp_path, cases_script(CASES), management_service)


def test_an_hbm_copy_refused_at_start(child, program, tmp_path, management_service):
    run_on_device(child, program, tmp_path, """
        device.zunta_sim_enable_call_log(True)
        e.begin_configuration()
        device.zunta_sim_clear_call_log()
        it = d.run_iter(c, {}, "fwd", ["y"])
        text = raises(lambda: next(it), RuntimeError)
        raises(lambda: next(it), RuntimeError, text)
        assert runs() == 0, runs()
        del it
    """, management_service)


@pytest.mark.parametrize("strategy, activated", [("lru", True), ("default", False)])
def test_lru_activates_before_the_first_run(child, program, tmp_path, management_service, strategy, activated):
    run_on_device(child, program, tmp_path, f"""
        c.deactivate()
        assert not c.is_activated()
        it = d.run_iter(c, {{}}, "fwd", ["y"])
        assert torch.equal(next(it)[0], expected)
        assert c.is_activated() == {activated!r}
        del it
    """, management_service, before=f"""
        e.set_bitfile_strategy({strategy!r})
    """)


def test_a_failed_refill_keeps_the_result(child, program, tmp_path, management_service):
    # torch.empty and torch.frombuffer are replaced before the module first
    # imports torch, so the refill's tensor allocation can be made to fail.
    run_on_device(child, program, tmp_path, """
        it = d.run_iter(c, {}, "fwd", ["y"], True)
        failing[0] = True
        raises(lambda: next(it), RuntimeError, "allocation refused")
        failing[0] = False
        result = next(it)
        assert torch.equal(result[0], expected), result
        for _ in range(6):
            assert torch.equal(next(it)[0], expected)
        del it
    """, management_service, before="""
        failing = [False]
        def refusing(real):
            def allocate(*args, **kwargs):
                if failing[0]:
                    raise RuntimeError("allocation refused")
                return real(*args, **kwargs)
            return allocate
        torch.empty, torch.frombuffer = refusing(torch.empty), refusing(torch.frombuffer)
    """)


# y += w on every run (the device's float32 add, y both addend and sum), so
# that each run leaves a result of its own: a result tells which run left it.
ACCUMULATING = dict(symbols=[{"name": "y", "elements": 4}, {"name": "w", "elements": 4}],
                    graphs=[{"name": "acc", "inputs": ["y"], "outputs": ["y"], "uses": ["y", "w"],
                             "writes": [["y"]]}],
                    parameters={"w": ["w"]}, section="add_f32")

# Pauses after each __next__, in seconds: none (the consumer waits for the
# producer), and ones that outlast runs, so that the producer meets a full
# ring and waits for the consumer, for a moment or long enough to sleep.
PACING = [0, 0, 0, 0, 0, 0.0005, 0, 0.003, 0, 0, 0.02, 0, 0, 0, 0.0005, 0, 0, 0, 0.003, 0] * 2


@pytest.mark.parametrize("async_io", [False, True])
def test_results_come_in_run_order(child, tmp_path, management_service, async_io):
    program = write_program(tmp_path, ACCUMULATING)
    body = """
        import time
        import torch
        import lvu_engine as e
        d = e.DBN(PROGRAM)
        c = d.load_checkpoint(CHECKPOINT)
        # accumulated[k]: y after the k-th run following the one that wrote it.
        accumulated = [d.run(c, [torch.zeros(4)], "acc")["y"].clone()]
        for _ in range(4 * len(PACING) + 40):
            accumulated.append(accumulated[-1] + torch.tensor(WEIGHTS))
        assert len({tuple(t.tolist()) for t in accumulated}) == len(accumulated)

        def run_of(tensor):
            for k, expected in enumerate(accumulated):
                if torch.equal(tensor, expected):
                    return k
            raise AssertionError(f"{tensor} is no run's result")

        done = 0  # runs so far
        for stretch in range(3):
            it = d.run_iter(c, {}, "acc", ["y"], ASYNC_IO)
            runs = []
            for pause in PACING:
                (y,) = next(it)
                runs.append(run_of(y))
                time.sleep(pause)
            del it
            for i, run in enumerate(runs):
                if ASYNC_IO:
                    # Read when __next__ reached it, while later runs may have gone on:
                    # never an earlier run's result, at most four runs later, in order.
                    assert done + i + 1 <= run <= done + i + 5, (stretch, i, run, done)
                    assert i == 0 or runs[i - 1] <= run, (stretch, i, runs)
                else:
                    # Read right after its own run.
                    assert run == done + i + 1, (stretch, i, run, done)
            # Past its last result the iterator ran at most four more times; the next
            # run of the checkpoint goes on from there.
            before, done = done, run_of(d.run(c, {}, "acc")["y"])
            assert before + len(PACING) + 1 <= done <= before + len(PACING) + 5, (before, done)
    """
    for name, value in (("PROGRAM", program), ("CHECKPOINT", str(checkpoint_dir(tmp_path))), ("PACING", PACING),
                        ("WEIGHTS", WEIGHTS), ("ASYNC_IO", async_io)):
        body = body.replace(name, repr(value))
    child.run(textwrap.dedent(body), mock=False, env={"QVML_SERVER": management_service})


# A writer of the iterator's checkpoint started from the thread that keeps the
# iterator alive: the producer holds no lock while it waits for Python to take
# a result, so the writer goes on (a wait for ever is a hang that fails by the
# child's timeout), and the iterator's later results are still its own runs'.
@pytest.mark.parametrize("async_io", [False, True])
def test_a_run_of_the_checkpoint_from_the_iterators_thread(child, program, tmp_path, management_service, async_io):
    body = """
        def settle(total):
            # Until the device has seen `total` runs: then the producer has
            # filled its ring and waits for a slot.
            deadline = time.monotonic() + 30
            while runs() < total and time.monotonic() < deadline:
                time.sleep(0.005)
            assert runs() == total, (runs(), total)

        device.zunta_sim_enable_call_log(True)
        device.zunta_sim_clear_call_log()
        it = d.run_iter(c, {}, "fwd", ["y"], ASYNC_IO)
        # Right away, while the producer still has room to run: the run waits
        # for those runs, whose next one may then invalidate its output.
        d.run(c, [x], "fwd")
        assert torch.equal(next(it)[0], expected)
        total = 1 + 5  # that run, and the iterator's four and one more
        # Once the ring is full and the producer waits for a slot.
        for _ in range(3):
            settle(total)
            assert torch.equal(d.run(c, [x], "fwd")["y"], expected)
            assert torch.equal(next(it)[0], expected)
            total += 2
        c.deactivate()
        for _ in range(6):
            assert torch.equal(next(it)[0], expected)
        del it
    """.replace("ASYNC_IO", repr(async_io))
    setup = "import torch\nimport lvu_engine as e\n" + textwrap.dedent(f"""
        d = e.DBN({program!r})
        c = d.load_checkpoint({str(checkpoint_dir(tmp_path))!r})
        x = torch.tensor([1.0, 2.0, 3.0, 4.0])
        expected = d.run(c, [x], "fwd")["y"].clone()
    """) + textwrap.dedent(HELPERS)
    child.run(script(setup, body), mock=False, env={"QVML_SERVER": management_service}, timeout=60)


TAKEN_TEXT = ("The checkpoint's input memory was taken over by another checkpoint while the run "
              "iterator waited for a result to be taken: its runs would read that checkpoint's data. Write the inputs "
              "again and start a new iterator.")


# "w" lies in the HBM segment of an HBM swap area of one 512-byte block and the
# device computes y = x + w; the two checkpoints of the program share their IO
# memory too. A run of the second one, from the thread that keeps the first
# one's iterator, takes both over while the iterator waits for Python (it
# waited for ever before). The results made before are the first one's own
# runs', and then the iterator stops with an error instead of running on the
# other checkpoint's inputs.
@pytest.mark.parametrize("async_io", [False, True])
def test_another_checkpoint_displaces_the_iterators(child, tmp_path, management_service, memcopy_bundle, async_io):
    child.run(script(two_in_one_block(tmp_path, memcopy_bundle), f"""
        import time
        x = torch.arange(4, dtype=torch.float32)
        expected = x + torch.tensor([1.0, 2.0, 3.0, 4.0])
        assert torch.equal(d.run(one, [x], "fwd")["y"], expected)
        it = d.run_iter(one, {{}}, "fwd", ["y"], {async_io!r})
        assert torch.equal(next(it)[0], expected)
        time.sleep(0.1)  # the ring is full
        x2 = torch.full((4,), 5.0)
        assert torch.equal(d.run(two, [x2], "fwd")["y"], x2 + 100.0)
        assert not one.has_hbm_copy()
        results = []
        while True:
            try:
                results.append(next(it)[0])
            except RuntimeError as error:
                text = str(error)
                break
            assert len(results) <= 4, results
        # The printed error, as for a failed run.
        assert text.startswith("error: " + {TAKEN_TEXT!r} + "\\n"), text
        assert 1 <= len(results) and all(torch.equal(y, expected) for y in results), (results, expected)
        for _ in range(2):
            try:
                next(it)
            except RuntimeError as error:
                assert str(error) == text
            else:
                raise AssertionError("a stopped iterator went on")
        del it
        assert torch.equal(d.run(one, [x], "fwd")["y"], expected)
        assert one.has_hbm_copy()
    """), mock=False, env={"QVML_SERVER": management_service}, timeout=60)
