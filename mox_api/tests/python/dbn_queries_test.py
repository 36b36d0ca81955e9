"""DBN's program queries: the model signature as Python values, new
containers per call, and the argument refusals."""

import json

SIGNATURE = {"zeta": [1, -2, 2 ** 64 - 1, 0.5, None, True, "s"], "alpha": {"b": [], "a": {}}, "mid": False}


def test_signature_converts_every_json_kind(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        d = e.DBN({expert_program(metadata_keys={"mox_metadata_version": 6, "model_signature": SIGNATURE})!r})
        got = d.get_model_signature()
        assert got == {SIGNATURE!r}, got
        assert list(got) == ["alpha", "mid", "zeta"], list(got)
        assert list(got["alpha"]) == ["a", "b"], got
        kinds = [type(v).__name__ for v in got["zeta"]]
        assert kinds == ["int", "int", "int", "float", "NoneType", "bool", "str"], kinds
        assert type(got["mid"]) is bool
        got["zeta"].clear()
        assert d.get_model_signature() == {SIGNATURE!r}, "a call handed out a container it keeps"
    """)


def test_deep_signature_raises_recursion_error(child, expert_program):
    # Far deeper than a C++ stack holds one frame per level: neither reading
    # the metadata nor the getter may walk it recursively, only the bounded
    # conversion. The fixture writer takes its description on the command
    # line, which cannot hold such a value, so the metadata file is
    # rewritten after it.
    program = expert_program(name="deep", metadata_keys={"mox_metadata_version": 6, "model_signature": [1]})
    metadata = program[:-len(".dbn")] + "_mox_meta.json"
    with open(metadata) as f:
        keys = json.load(f)
    del keys["model_signature"]
    depth = 1_000_000
    text = json.dumps(keys)[:-1] + ', "model_signature": ' + "[" * depth + "]" * depth + "}"
    with open(metadata, "w") as f:
        f.write(text)
    child.run(f"""
        import lvu_engine as e
        d = e.DBN({program!r})
        try:
            d.get_model_signature()
        except RecursionError:
            pass
        else:
            raise AssertionError("a signature nested {depth} deep was converted")
        # The interpreter's recursion count was given back.
        assert d.get_schedules() is not None
        import json
        json.loads("[" * 500 + "]" * 500)
    """)


def test_maps_and_lists_are_new_per_call(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        d = e.DBN({expert_program(graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"]}],
                                  metadata_keys={"grads": ["w_grad"]})!r})
        for getter in (d.get_output_grad_map, d.get_fp32_mw_map, d.get_category_weights_map, d.get_grad_tensors,
                       d.get_optimizer_tensors, d.get_optimizer_types, lambda: d.get_schedule_input_tensors("fwd"),
                       lambda: d.get_schedule_output_tensors("fwd")):
            snapshot, first = getter(), getter()
            assert first is not snapshot and first == snapshot
            if isinstance(first, dict):
                first["extra"] = "x"
            elif isinstance(first, set):
                first.add("extra")
            else:
                first.append("extra")
            assert getter() == snapshot, "a call handed out a container the program keeps"
        assert d.get_schedule_input_tensors("fwd") == ["x"]
        for call in (lambda: d.get_schedule_output_tensors(schedule="fwd"),
                     lambda: d.get_schedule_input_tensors(name="fwd")):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("a schedule name was taken by keyword")
    """)


COUNTER_TYPES = ["instr", "startdone", "metapipe", "bandwidth", "all"]


def test_counters_and_host_attribute_arguments(child, tmp_path, management_service):
    from checkpoint_files import checkpoint_dir, on_device, write_program
    on_device(child, write_program(tmp_path), checkpoint_dir(tmp_path), f"""
        for kind in {COUNTER_TYPES!r}:
            counters = d.get_runtime_counters(c, "fwd", 0, kind)
            assert isinstance(counters, dict) and list(counters) == sorted(counters), (kind, counters)
            assert all(type(v) is int for v in counters.values()), counters
        try:
            d.get_runtime_counters(checkpoint=c, schedule="fwd", instr=0, type_str="instrs")
        except RuntimeError as error:
            assert "Invalid counter type, choose from: " in str(error), str(error)
            assert all(kind in str(error) for kind in {COUNTER_TYPES!r}), str(error)
        else:
            raise AssertionError("a misspelt counter type was accepted")
        try:
            d.get_runtime_counters(c, "nope", 0, "all")
        except RuntimeError as error:
            assert 'Unknown schedule: "nope"!' in str(error), str(error)
        else:
            raise AssertionError("an unknown schedule was accepted")
        d.set_host_attributes(c, {{}})
        for call in (lambda: d.set_host_attributes(c, {{"n": 2 ** 63}}),
                     lambda: d.set_host_attributes(c, {{"n": 2.0}}),
                     lambda: d.get_runtime_counters(c, "fwd", -1, "all"),
                     lambda: d.get_runtime_counters(c, "fwd", 2 ** 32, "all")):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("an argument out of range was accepted")
    """, management_service)


def test_counters_read_what_the_device_set(child, tmp_path, management_service):
    # A PMU counter reads register 12 of its unit and a PCU counter register
    # 16; each is keyed by its unit's place and its name.
    from checkpoint_files import DEVICE, PROGRAM, checkpoint_dir, on_device, script, write_program
    counters = [{"name": "reads", "unit": 0, "vstile": 2, "row": 5, "col": 3},
                {"name": "flops", "unit": 1, "vstile": 1, "row": 2, "col": 4}]
    program = write_program(tmp_path, dict(PROGRAM, counters=counters))
    on_device(child, program, checkpoint_dir(tmp_path), script(DEVICE, """
        device.zunta_sim_set_counter(session, Unit(2, 0, 2, 5, 3), 12, 77)
        device.zunta_sim_set_counter(session, Unit(3, 0, 1, 2, 4), 16, 2 ** 40)
        both = {"[PCU(vs:0 vt:1 r:2 c:4)]: flops": 2 ** 40, "[PMU(vs:0 vt:2 r:5 c:3)]: reads": 77}
        for kind in ("instr", "all"):
            assert d.get_runtime_counters(c, "fwd", 0, kind) == both, (kind, d.get_runtime_counters(c, "fwd", 0, kind))
        assert d.get_runtime_counters(c, "fwd", 0, "startdone") == {}
        device.zunta_sim_set_counter(session, Unit(2, 0, 2, 5, 3), 12, 78)
        assert d.get_runtime_counters(c, "fwd", 0, "instr")["[PMU(vs:0 vt:2 r:5 c:3)]: reads"] == 78
    """), management_service)
