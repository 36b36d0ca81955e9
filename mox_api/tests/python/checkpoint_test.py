"""The Checkpoint class on the simulated device: creation through DBN, symbol
and state queries, tensor reads and writes, saving and reloading, input
marks, argins and the argument refusals."""

import pytest

from checkpoint_files import WEIGHTS, checkpoint_dir, float32_bytes, on_device, read_safetensors, write_program


@pytest.fixture
def program(tmp_path):
    return write_program(tmp_path)


def test_creation_and_queries(child, program, tmp_path, management_service):
    ckpt = checkpoint_dir(tmp_path)
    on_device(child, program, ckpt, f"""
        assert type(c) is e.Checkpoint
        assert c.path() == {str(ckpt)!r}
        assert {{"x", "y", "w"}} <= c.get_symbols(), c.get_symbols()
        assert c.has_hbm_copy() in (True, False)
        c.ensure_hbm_copy()
        assert c.has_hbm_copy()
        c.release_hbm_copy()
        assert c.has_hbm_copy(), "release_hbm_copy changed something"
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            assert c.is_activated() == c.activated
        assert [str(w.message) for w in caught] == [
            "Checkpoint.is_activated() is deprecated, use Checkpoint.activated instead."], caught
        c.ensure_activated()
        assert c.activated
        c.deactivate()
        assert not c.activated
        dummy = d.create_dummy_checkpoint()
        assert dummy.path() == ""
        other = d2.adopt_checkpoint(c)
        assert type(other) is e.Checkpoint and other is not c
        c.set_io_sharing_group("g")
        c.add_to_execution_group(dummy)
        c.add_to_execution_group(c)
        c.reset_execution_group()
        c.dbg_set_layeralloc_priority(3)
    """, management_service)


def test_tensor_reads_and_writes(child, program, tmp_path, management_service):
    on_device(child, program, checkpoint_dir(tmp_path), f"""
        got = c.get_tensors(["w"])
        assert list(got) == ["w"] and got["w"].dtype == torch.float32, got
        assert got["w"].tolist() == {WEIGHTS!r}, got
        assert c.get_tensors([]) == {{}}
        assert list(c.get_tensors(["w", "w"])) == ["w"]
        # A transposed input writes its contiguous copy.
        c.set_tensors({{"w": torch.tensor([[1.0, 3.0], [2.0, 4.0]]).t().reshape(4)}})
        assert c.get_tensors(["w"])["w"].tolist() == [1.0, 2.0, 3.0, 4.0]
        c.set_tensors(tensors={{"w": torch.arange(4, dtype=torch.float32)}})
        assert c.get_tensors(names=["w"])["w"].tolist() == [0.0, 1.0, 2.0, 3.0]
        first, second = c.get_tensors(["w"])["w"], c.get_tensors(["w"])["w"]
        assert first is not second
    """, management_service)


@pytest.mark.parametrize("call, error, text", [
    ('c.get_tensors(["w", "nope"])', ValueError, 'Checkpoint does not have symbol "nope"'),
    ('c.set_tensors({"w": torch.zeros(4, dtype=torch.float16)})', RuntimeError,
     "[mox_api][error]: Unsupported tensor datatype: torch.float16"),
    ('c.set_tensors({"w": torch.zeros(4, device="meta")})', RuntimeError,
     "[mox_api][error]: Tensor must be in host memory, but its device is meta"),
    ('c.set_tensors({"w": None})', AttributeError, "'NoneType' object has no attribute 'contiguous'"),
    ('c.set_argins({"a": "1"}, "fwd")', ValueError, "Argin a must be int or float!"),
    ('c.set_argins({"a": 2**40}, "fwd")', RuntimeError, None),
    ('c.set_argins(argins={}, schedule="fwd")', TypeError, None),
    ("c.dbg_set_layeralloc_priority(1.5)", TypeError, None),
    ("c.dbg_set_layeralloc_priority(2**32)", TypeError, None),
    ("c.add_to_execution_group(None)", TypeError, None),
    ('c.mark_inputs_valid("x", 1)', RuntimeError, None),
    ("c.mark_schedule_inputs_valid()", TypeError, None),
    ('c.dbg_get_allocation_size("io", 0, "hbm", 256)', TypeError, None),
    ('c.fill_area("weights", -1)', TypeError, None),
    ('c.checksum_area("weights")', RuntimeError,
     "Memory debug has not been enabled (call mox_api.enable_memory_debug(True))"),
    ('d.load_checkpoint(path="x")', TypeError, None),
], ids=["missing second name", "float16", "meta tensor", "None tensor", "text argin", "argin past 32 bits",
        "argin keywords", "float priority", "priority past 32 bits", "None group",
        "non-string mark", "schedule mark without argument", "hbm pool 256", "negative fill", "checksum off",
        "load keyword"])
def test_refusals(child, program, tmp_path, management_service, call, error, text):
    on_device(child, program, checkpoint_dir(tmp_path), f"""
        before = c.get_tensors(["w"])["w"].tolist()
        try:
            {call}
        except {error.__name__} as raised:
            text = {text!r}
            assert text is None or text in str(raised), str(raised)
        else:
            raise AssertionError("the call was accepted")
        # Nothing was written, and every lock was released.
        assert c.get_tensors(["w"])["w"].tolist() == before
        c.ensure_hbm_copy()
    """, management_service)


def test_save_and_reload(child, program, tmp_path, management_service):
    saved = tmp_path / "saved"
    saved.mkdir()
    other = checkpoint_dir(tmp_path, "other", [9.0, 8.0, 7.0, 6.0])
    on_device(child, program, checkpoint_dir(tmp_path), f"""
        c.set_tensors({{"w": torch.tensor([4.0, 3.0, 2.0, 1.0])}})
        c.save({str(saved)!r})
        c.reload(new_path={str(other)!r})
        assert c.get_tensors(["w"])["w"].tolist() == [9.0, 8.0, 7.0, 6.0]
        # The checkpoint now lives where it was reloaded from.
        assert c.path() == {str(other)!r}
        c.set_tensors({{"w": torch.zeros(4)}})
        c.reload()
        assert c.get_tensors(["w"])["w"].tolist() == [9.0, 8.0, 7.0, 6.0]
    """, management_service)
    written = {name: value for path in saved.glob("*.safetensors") for name, value in read_safetensors(path).items()}
    assert written["w"] == ("F32", [4], float32_bytes([4.0, 3.0, 2.0, 1.0]))


def test_input_marks_and_argins(child, program, tmp_path, management_service):
    on_device(child, program, checkpoint_dir(tmp_path), """
        assert not c.is_tensor_validated(name="nope")
        c.mark_inputs_valid()
        c.mark_input_valid("x")
        c.mark_inputs_valid("x", "y")
        c.mark_schedule_inputs_valid(None)
        c.mark_schedule_inputs_valid("fwd")
        c.mark_all_schedule_inputs_valid()
        c.set_argins({}, "fwd")
        assert c.dbg_get_allocation_size("io", 0, "ddr", 7) == c.dbg_get_allocation_size("io", 0, "ddr", 0)
        try:
            c.dbg_get_allocation_size("nope", 0, "nowhere", 0)
        except RuntimeError as error:
            assert "Invalid allocation kind" in str(error), str(error)
        else:
            raise AssertionError("an unknown kind was answered")
    """, management_service)


def test_layouts_ids_and_views(child, program, tmp_path, management_service):
    on_device(child, program, checkpoint_dir(tmp_path), f"""
        layout = c.get_symbol_properties(name="w")
        assert type(layout) is e.TensorLayout and layout.shape == [4] and layout.dtype == torch.float32
        try:
            c.get_symbol_properties("nope")
        except ValueError as error:
            assert str(error) == 'DBN "{program}" does not have a tensor "nope"', str(error)
        else:
            raise AssertionError("a missing tensor was answered")
        ids = c.symbol_name_to_ids("w")
        assert ids and all(type(i) is e.physical_tensor_id_t for i in ids), ids
        assert c.symbol_id_to_name(ids[0]).endswith("w")
        view = c.get_tensor("w")
        assert type(view) is e.LVUTensor and view.shape == (4,)
        assert view.to_torch_tensor().tolist() == {WEIGHTS!r}
        assert c.w is not view and c.w.to_torch_tensor().tolist() == {WEIGHTS!r}
        assert not hasattr(c, "nope")
        try:
            c.get_tensor(key="nope")
        except ValueError:
            pass
        else:
            raise AssertionError("a view of a missing tensor was made")
        # A view over fresh memory takes the tensor's place once activated.
        fresh = c.get_tensor("w", allocate=True)
        fresh[:] = torch.tensor([5.0, 6.0, 7.0, 8.0])
        c.activate_tensors(tensors={{"w": fresh}})
        assert c.get_tensors(["w"])["w"].tolist() == [5.0, 6.0, 7.0, 8.0]
        for bad in ({{"w": None}}, {{"w": 1}}):
            try:
                c.activate_tensors(bad)
            except (TypeError, RuntimeError):
                pass
            else:
                raise AssertionError("activate_tensors took " + repr(bad))
    """, management_service)
