"""LVUTensor on the simulated device: views, copies to and from PyTorch,
peer transfers (to this process's own rank through the device's mailbox)
and the lock order of the transfers against the copies.

The cases run one after another in one session, each over a new dummy
checkpoint of a program whose checkpoints hold a float32 tensor "f" and a
bfloat16 tensor "b" of shape (4, 8) and a float32 tensor "g" of 32 elements.
"""

import pytest

pytest.importorskip("torch")

from checkpoint_files import script, write_program  # noqa: E402
from conftest import cases_script  # noqa: E402

# fwd touches every symbol, so that checkpoints can be made of the program.
PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"}, {"name": "f", "dtype": "FP32", "dims": [4, 8]},
             {"name": "b", "dtype": "BF16", "dims": [4, 8]}, {"name": "g", "dtype": "FP32", "dims": [32]}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "f", "b", "g"]}],
    parameters={"f": ["f"], "b": ["b"], "g": ["g"]})

DTYPE_MISMATCH = ("[mox_api][error]: PyTorch tensor dtype does not match MoxTensor dtype: value is torch.float32, the "
                  "tensor torch.bfloat16")


# Each case's tensors: `f`, `b` and `g`, the LVUTensors of a new dummy
# checkpoint, and `ref` (0 to 31 as float32 of shape (4, 8)) written into `f`.
TENSORS = """
    c = d.create_dummy_checkpoint()
    f, b, g = c.get_tensor("f"), c.get_tensor("b"), c.get_tensor("g")
    ref = torch.arange(32, dtype=torch.float32).reshape(4, 8)
    f[()] = ref
    assert torch.equal(f.to_torch_tensor(), ref)
"""


@pytest.fixture
def device(child, tmp_path, management_service):
    """Runs a table of cases one after another in one session, each over
    tensors of its own (TENSORS)."""
    program = write_program(tmp_path, PROGRAM)

    def run(cases):
        session = f"""
            import torch
            import lvu_engine as e
            e.set_dynamic_rank(0)  # this process's rank, so that it can be its own peer
            d = e.DBN({program!r})
        """
        return child.run(script(session, cases_script(cases, each=TENSORS)), mock=False,
                         env={"QVML_SERVER": management_service})

    return run


# Cases over the tensors alone: (id, body).
TENSOR_CASES = [
    ("shape, dtype and views as Python indexes them", """
        assert f.shape == (4, 8) and type(f.shape) is tuple
        assert f.dtype is torch.float32 and b.dtype is torch.bfloat16
        # Each key cuts the view PyTorch's indexing gives for it (True is the
        # index 1 here, a new dimension there).
        for key, torch_key in ((1, 1), (-1, -1), (0, 0), ((slice(None), 7), (slice(None), 7)),
                               ((slice(1, 3), slice(None, None, 2)), (slice(1, 3), slice(None, None, 2))),
                               (slice(1, None, 3), slice(1, None, 3)), ((2, 3), (2, 3)), ((), ()), (True, 1)):
            view = f[key]
            assert type(view) is e.LVUTensor
            assert view.shape == tuple(ref[torch_key].shape), (key, view.shape)
            assert torch.equal(view.to_torch_tensor(), ref[torch_key]), key
        for key, error in ((4, IndexError), (slice(0, 10), IndexError), (..., TypeError), ([0, 1], TypeError)):
            try:
                f[key]
            except error:
                pass
            else:
                raise AssertionError(key)
    """),
    # A view points into its checkpoint: Python may drop the checkpoint
    # first (at once, when nothing names it), and the view, its slices and
    # the slices of those still read and write the checkpoint's memory.
    ("views outlive their checkpoint", """
        import gc
        row = f[1]
        del c
        gc.collect()
        assert f.dtype is torch.float32 and f[2].shape == (8,)
        assert torch.equal(f.to_torch_tensor(), ref)
        assert torch.equal(row.to_torch_tensor(), ref[1])
        f[3] = torch.full((8,), 9.0)
        assert torch.equal(f[3][2:6].to_torch_tensor(), torch.full((4,), 9.0))
        for made in (lambda: d.create_dummy_checkpoint().get_tensor("g"), lambda: d.create_dummy_checkpoint().g):
            orphan = made()
            gc.collect()
            orphan[()] = torch.arange(32, dtype=torch.float32)
            part = orphan[8:16]
            del orphan
            gc.collect()
            assert torch.equal(part.to_torch_tensor(), torch.arange(8, 16, dtype=torch.float32))
    """),
    ("a view writes its parent's memory", """
        whole = f[()]
        assert whole is not f
        whole[1] = torch.full((8,), -1.0)
        expected = ref.clone()
        expected[1] = -1.0
        assert torch.equal(f.to_torch_tensor(), expected)
        column = f[:, 7]
        column[()] = torch.tensor([10.0, 11.0, 12.0, 13.0])
        expected[:, 7] = torch.tensor([10.0, 11.0, 12.0, 13.0])
        assert torch.equal(f.to_torch_tensor(), expected)
        # The copy owns its memory: later writes do not reach it.
        copy = f.to_torch_tensor()
        f[0] = torch.zeros(8)
        assert torch.equal(copy, expected)
    """),
    ("refused assignments write nothing", f"""
        b[()] = torch.ones(4, 8, dtype=torch.bfloat16)
        before = b.to_torch_tensor()
        try:
            b[1:3] = torch.zeros(2, 8, dtype=torch.float32)
        except TypeError as error:
            assert str(error) == {DTYPE_MISMATCH!r}, str(error)
        else:
            raise AssertionError("a float32 value was written into a bfloat16 tensor")
        assert torch.equal(b.to_torch_tensor(), before)
        # A value whose shape is not the view's, give or take leading 1s, is
        # refused, also where its byte count is the view's: PyTorch and
        # set_tensors refuse it too, and written in flat order its elements
        # would land scrambled.
        for key, value in ((0, torch.zeros(9)), ((), torch.arange(32.0)), ((), torch.arange(32.0).reshape(8, 4)),
                           ((), torch.zeros(4, 8, 1)), (slice(1, 3), torch.zeros(8, 2))):
            try:
                f[key] = value
            except ValueError as error:
                view = f[key].shape
                assert str(error) == (f"value has shape {{list(value.shape)}}, but the view it is assigned to has shape "
                                      f"{{list(view)}}: the shapes must be equal, but for leading 1s"), str(error)
            else:
                raise AssertionError(f"a value of shape {{list(value.shape)}} was written into {{f[key].shape}}")
        assert torch.equal(f.to_torch_tensor(), ref)
    """),
    ("host-mapped addresses are tuples", """
        try:
            f.materialize_mock_xfer()
        except RuntimeError as error:
            assert "materialize_mock_xfer called without prior get_host_mapped_addresses() call" in str(error), error
        else:
            raise AssertionError("host buffers were written before there were any")
        f.compute_regions()
        regions = f.get_host_mapped_addresses()
        assert type(regions) is list and regions, regions
        for region in regions:
            assert type(region) is tuple and len(region) == 3 and all(type(v) is int for v in region), region
        assert sum(size for _, _, size in regions) == 4 * 8 * 4, regions
        # What the host buffers hold, in region order, is what the device gets.
        import ctypes
        wanted = -torch.arange(32, dtype=torch.float32)
        raw, offset = wanted.numpy().tobytes(), 0
        for _, address, size in regions:
            ctypes.memmove(address, raw[offset:offset + size], size)
            offset += size
        f.materialize_mock_xfer()
        assert torch.equal(f.to_torch_tensor(), wanted.reshape(4, 8))
        assert isinstance(repr(f), str)
    """),
]

# (id, key, value expression): each assignment must leave in f what
# PyTorch's own assignment leaves in a copy of it.
VALUES = [
    ("contiguous", "slice(None)", "torch.arange(32, dtype=torch.float32).reshape(4, 8) + 100"),
    ("a leading 1 more", "slice(None)", "torch.arange(32, dtype=torch.float32).reshape(1, 4, 8) + 100"),
    ("leading 1s fewer", "slice(1, 2)", "torch.arange(8, dtype=torch.float32) + 100"),
    ("expanded, a leading 1 more", "slice(None)", "torch.tensor([7.0]).expand(1, 4, 8)"),
    ("expanded 2-d", "slice(None)", "torch.tensor([[5.0]]).expand(4, 8)"),
    ("transposed", "slice(None)", "(ref.t() + 1).t()"),
    ("strided", "slice(None)", "torch.arange(64, dtype=torch.float32).reshape(4, 16)[:, ::2]"),
    ("a column", "(slice(None), 3)", "torch.tensor([1.0, 2.0, 3.0, 4.0])"),
]

ASSIGNMENT_CASES = [(f"assignment takes the value's elements in order: {name}", f"""
    key, value = {key}, {value}
    expected = ref.clone()
    expected[key] = value
    f[key] = value
    assert torch.equal(f.to_torch_tensor(), expected), f.to_torch_tensor()
""") for name, key, value in VALUES]


# Cases of transfers to this process's own rank: (id, body). Each receives
# whatever it sends, so none leaves the next a message.
TRANSFER_CASES = [
    ("send and receive to own rank", """
        e.add_peer(0, e.create_local_communicator())
        g[()] = torch.arange(32, dtype=torch.float32) * 3
        # One tensor.
        f.send(0, 5)
        g.receive(0, 5)
        assert torch.equal(g.to_torch_tensor(), ref.reshape(32))
        # Several in one transfer, None entries left out, list order kept.
        g[()] = torch.arange(32, dtype=torch.float32) * 3
        e.send([f[0], None, g[8:16]], 0, 6)
        e.receive([g[0:8], f[1], None], 0, 6)
        g_now, f_now = g.to_torch_tensor(), f.to_torch_tensor()
        assert torch.equal(g_now[0:8], ref[0]), g_now
        assert torch.equal(f_now[1], torch.arange(8, 16, dtype=torch.float32) * 3), f_now
        e.send([], 0, 7)
        e.receive([], 0, 7)
    """),
    ("a tensor listed twice is refused before any lock", """
        e.add_peer(0, e.create_local_communicator())
        for call in (e.send, e.receive):
            try:
                call([f, g, f], 0, 9)
            except RuntimeError as error:
                assert str(error) == "write_lock: Resource deadlock avoided", str(error)
            else:
                raise AssertionError("a tensor listed twice was transferred")
        # Nothing went out and every tensor is unlocked.
        f.send(0, 9)
        g.receive(0, 9)
        assert torch.equal(g.to_torch_tensor(), ref.reshape(32))
        f[0] = torch.zeros(8)
        for call in (lambda: e.send([f, 1], 0, 9), lambda: e.send([f], "0", 9), lambda: f.send(0)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("arguments of the wrong type were accepted")
    """),
    # One thread sends and receives [f, g] over and over while another copies
    # g to and from PyTorch. A transfer that waited for g's lock holding the
    # interpreter lock, while the copy held g's lock waiting for the
    # interpreter lock, would hang the child until its timeout fails the test.
    ("transfers and copies in two threads finish", """
        import threading
        e.add_peer(0, e.create_local_communicator())
        g[()] = torch.arange(32, dtype=torch.float32)
        errors = []
        start = threading.Barrier(2)
        def transfers():
            try:
                start.wait()
                for i in range(2000):
                    e.send([f, g], 0, i)
                    e.receive([f, g], 0, i)
            except Exception as error:
                errors.append(error)
        def copies():
            try:
                start.wait()
                for _ in range(2000):
                    g.to_torch_tensor()
                    g[0:4] = torch.zeros(4)
            except Exception as error:
                errors.append(error)
        threads = [threading.Thread(target=transfers, daemon=True), threading.Thread(target=copies, daemon=True)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "the threads wait on each other"
        assert not errors, errors
    """),
]


def test_views_copies_and_transfers(device):
    device(TENSOR_CASES + ASSIGNMENT_CASES + TRANSFER_CASES)


# Rows padded to whole 64-byte vectors on the device: "v" (3 float32 per row,
# one vector each) and "w" (17 float32 per row, two vectors each).
PADDED_PROGRAM = dict(
    symbols=[{"name": "x"}, {"name": "y"},
             {"name": "v", "dtype": "FP32", "dims": [4, 3], "vector_aligned": True},
             {"name": "w", "dtype": "FP32", "dims": [2, 17], "vector_aligned": True}],
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "v", "w"]}],
    parameters={"v": ["v"], "w": ["w"]})


def test_padded_rows_read_alike_through_views_and_checkpoint(child, tmp_path, management_service):
    """A tensor written through the checkpoint reads back the same through its
    views, and one written through a view reads back the same through the
    checkpoint: both place each row at the start of its own vectors."""
    program = write_program(tmp_path, PADDED_PROGRAM, name="padded")
    child.run(script(f"""
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
        c = d.create_dummy_checkpoint()
    """, """
        for name, shape in (("v", (4, 3)), ("w", (2, 17))):
            n = shape[0] * shape[1]
            ref = torch.arange(1, n + 1, dtype=torch.float32).reshape(shape)
            t = c.get_tensor(name)
            c.set_tensors({name: ref})
            assert torch.equal(t.to_torch_tensor(), ref), (name, t.to_torch_tensor())
            assert torch.equal(t[1].to_torch_tensor(), ref[1]), name
            assert torch.equal(t[:, 2].to_torch_tensor(), ref[:, 2]), name

            other = -ref
            c.get_tensor(name)[()] = other
            assert torch.equal(c.get_tensors([name])[name], other), (name, c.get_tensors([name])[name])
            c.get_tensor(name)[1] = ref[1]
            expected = other.clone()
            expected[1] = ref[1]
            assert torch.equal(c.get_tensors([name])[name], expected), name
    """), mock=False, env={"QVML_SERVER": management_service})


def test_views_of_a_swappable_checkpoint_copy_its_own_hbm_copy_only(child, tmp_path, management_service,
                                                                     memcopy_bundle):
    # `one` and `two` share one HBM block: a view of `one`'s weight while
    # `two` holds the block would read or write `two`'s weights. A write
    # through a view outlasts the checkpoint's displacement, as one by
    # set_tensors does.
    from checkpoint_files import two_in_one_block
    child.run(script(two_in_one_block(tmp_path, memcopy_bundle), """
        x = torch.zeros(4)
        refusal = 'Tensor "w" of a swappable checkpoint is not in HBM; call ensure_hbm_copy() first'
        assert d.run(two, [x], "fwd")["y"].tolist() == [100.0] * 4
        early = one.get_tensor("w")
        for name, call in (("read", lambda: one.get_tensor("w").to_torch_tensor()),
                           ("write", lambda: one.get_tensor("w").__setitem__(slice(0, 4), torch.full((4,), 9.0))),
                           ("earlier view", lambda: early.to_torch_tensor())):
            try:
                call()
            except RuntimeError as error:
                assert refusal in str(error), (name, str(error))
            else:
                raise AssertionError(f"a view's {name} reached the HBM copy of another checkpoint")
        one.ensure_hbm_copy()
        view = one.get_tensor("w")
        view[0:2] = torch.tensor([7.0, 8.0])
        assert view.to_torch_tensor().tolist() == [7.0, 8.0, 3.0, 4.0]
        assert early.to_torch_tensor().tolist() == [7.0, 8.0, 3.0, 4.0]
        assert d.run(two, [x], "fwd")["y"].tolist() == [100.0] * 4
        assert d.run(one, [x], "fwd")["y"].tolist() == [7.0, 8.0, 3.0, 4.0]
        two.ensure_hbm_copy()
        assert two.get_tensor("w").to_torch_tensor().tolist() == [100.0] * 4
    """), mock=False, env={"QVML_SERVER": management_service})
