"""The module's surface as data: every registered name in registration order,
its kind, its arguments' keyword names and defaults, and its result.

An argument is (keyword, default): keyword None for one passed only by
position, default None for one without a default (the text is the default's
repr as the generated signature shows it).
"""

import re

import pytest

import lvu_engine

POS = (None, None)

# Module functions in registration order: (name, arguments, result).
MODULE_FUNCTIONS = [
    ("initialized", [], "bool"),
    ("initialize", [], "None"),
    ("start_profile", [], "None"),
    ("end_profile", [], "None"),
    ("save_profile", [POS], "None"),
    ("begin_configuration", [], "None"),
    ("finalize_configuration", [], "None"),
    ("optimize_hbm_switching", [], "None"),
    ("enable_scale_out", [], "None"),
    ("kill_followers", [], "None"),
    ("test_mpi_command", [], "None"),
    ("test_mpi_get_tensor", [POS], "object"),
    ("launch_follower", [("follower_path", "''")], "None"),
    ("profile_context", [("file_path", "None")], "lvu_engine.ProfileContext"),
    ("start_event", [("eventname", None), ("metadata", "{}")], "None"),
    ("end_event", [("eventname", None), ("metadata", "{}")], "None"),
    ("total_bytes_allocated", [("vsnode_id", "0"), ("location", "'ddr'"), ("hbm_pool_id", "0")], "int"),
    ("total_ddr_bytes_allocated", [], "int"),
    ("total_hbm_bytes_allocated", [], "int"),
    ("override_host_size", [POS], "None"),
    ("override_ddr_size", [POS], "None"),
    ("override_hbm_size", [POS], "None"),
    ("override_host_swap_area_size", [POS], "None"),
    ("override_ddr_swap_area_size", [POS], "None"),
    ("override_hbm_swap_area_size", [POS], "None"),
    ("set_ddr_segment_size_limit", [POS], "None"),
    ("set_strip_wasm", [POS], "None"),
    ("set_migrate_syminit_to_ddr", [("enable", "True")], "None"),
    ("set_target_runtime_version", [POS], "None"),
    ("set_target_ombrel_version", [POS], "None"),
    ("always_load_memcopy_dbn", [POS], "None"),
    ("enable_memory_debug", [POS], "None"),
    ("disable_hbm_lru_cache", [("disable", "True")], "None"),
    ("enable_runtime_dtype_conversion", [("enable", "True")], "None"),
    ("set_bitfile_strategy", [POS], "None"),
    ("disable_bitfile_distribution", [("disable", "True")], "None"),
    ("set_checkpoint_loading_threads", [POS], "None"),
    ("set_tensor_loading_threads", [POS], "None"),
    ("set_scale_out_error_trunc", [POS], "None"),
    ("try_limit_checkpoint_loading_memory", [POS], "None"),
    ("disable_parallel_checkpoint_shard_loading", [("disable", "True")], "None"),
    ("lazy_checkpoint_shard_loading", [("enable", "True")], "None"),
    ("set_dynamic_rank", [POS], "None"),
    ("dynamic_rank", [], "int"),
    ("set_debug_mode", [("enable", "True")], "None"),
    ("cancel_all", [], "None"),
    ("set_memcopy_bundle_path", [POS], "None"),
    ("create_local_communicator", [], "lvu_engine.Communicator"),
    ("add_peer", [POS, POS], "None"),
    ("remove_peers", ["*args"], "None"),
    ("send", [POS, POS, POS], "None"),
    ("receive", [POS, POS, POS], "None"),
    ("get_checkpoint_spec", [("dbn_path", None)], "dict"),
]

EXCEPTIONS = ["HwException", "TileFaultException", "DramUeException", "ScratchpadUeException",
              "NumericalException", "D2dUeException"]
CLASSES = ["ProfileContext", "Communicator", "DBN", "TensorLayout", "physical_tensor_id_t", "Checkpoint",
           "ModelOutput", "RunIter", "LVUTensor"]

TENSOR_SET = "lvu_engine.TensorSetCheckpoint"
RUN_ARGUMENTS = [("checkpoint", None), ("inputs", None), ("schedule", "''"), ("reuse_outputs", "False")]
DEBUG_RUN = [("checkpoint", None), ("inputs", None), ("instructions_list", None), ("schedule", "''")]
DEBUG_EXTRACT = [("checkpoint", None), ("inputs", None), ("intermediate_symbol_name", None), ("schedule", "''"),
                 ("run_to_completion", "True")]
INTERMEDIATE_READ = [("checkpoint", None), ("schedule", None), ("tensors_list", None)]
INTERMEDIATE_WRITE = [("checkpoint", None), ("schedule", None), ("tensors", None)]

# Class members in registration order: (name, arguments, result); properties
# have the arguments None.
CLASS_MEMBERS = {
    "ProfileContext": [
        ("__init__", [("file_path", "None")], "None"),
        ("__enter__", [], "None"),
        ("__exit__", [POS, POS, POS], "bool"),
    ],
    "Communicator": [
        ("__init__", [POS], "None"),
        ("bytes", None, "bytes"),
        ("__getstate__", [], "tuple"),
        ("__setstate__", [POS], "None"),
    ],
    "DBN": [
        ("__init__", [("dbn_path", None), ("transpose_weights", "False"), ("copy_dbn_path", "None"),
                      ("swappable", "False")], "None"),
        ("load_checkpoint", [POS], "lvu_engine.Checkpoint"),
        ("adopt_checkpoint", [POS], "lvu_engine.Checkpoint"),
        ("create_dummy_checkpoint", [], "lvu_engine.Checkpoint"),
        ("mark_inputs_valid", [], "None"),
        ("get_schedules", [], "Set[str]"),
        ("get_symbols", [], "Set[str]"),
        ("get_symbol_properties", [POS], "None"),
        ("get_metadata", [], "Dict[str, str]"),
        ("concatenate_schedules", [POS], "str"),
        ("run", [RUN_ARGUMENTS, RUN_ARGUMENTS], ["lvu_engine.ModelOutput", "lvu_engine.ModelOutput"]),
        ("run_iter", [("checkpoint", None), ("inputs", None), ("schedule", "''"), ("outputs", "[]"),
                      ("async_io", "False")], "lvu_engine.RunIter"),
        ("run_debug", [DEBUG_RUN, DEBUG_RUN], ["lvu_engine.ModelOutput", "lvu_engine.ModelOutput"]),
        ("run_debug_extract", [DEBUG_EXTRACT, DEBUG_EXTRACT],
         ["Tuple[lvu_engine.ModelOutput, Dict[str, List[Tuple[int, object]]]]"] * 2),
        ("get_instrs_for_symbols", [("checkpoint", None), ("schedule", None), ("intermediate_symbol_names", None)],
         "Dict[str, List[int]]"),
        ("get_instrs_for_symbol", [("checkpoint", None), ("schedule", None), ("intermediate_symbol_name", None)],
         "List[int]"),
        ("extract_intermediate_symbols", [INTERMEDIATE_READ, INTERMEDIATE_READ],
         ["Dict[str, object]", "Dict[lvu_engine.physical_tensor_id_t, object]"]),
        ("set_intermediate_symbols", [INTERMEDIATE_WRITE, INTERMEDIATE_WRITE], ["None", "None"]),
        ("get_schedule_instruction_count", [("checkpoint", None), ("schedule", None)], "int"),
        ("get_schedule_intermediate_outputs", [("checkpoint", None), ("schedule", None), ("instruction_id", None)],
         "Dict[str, List[lvu_engine.physical_tensor_id_t]]"),
        ("set_host_attributes", [("checkpoint", None), ("host_attributes", None)], "None"),
        ("get_runtime_counters", [("checkpoint", None), ("schedule", None), ("instr", None), ("type_str", None)],
         "Dict[str, int]"),
        ("get_output_grad_map", [], "Dict[str, str]"),
        ("get_fp32_mw_map", [], "Dict[str, str]"),
        ("get_category_weights_map", [], "Dict[str, List[str]]"),
        ("get_grad_tensors", [], "Set[str]"),
        ("get_optimizer_tensors", [], "Set[str]"),
        ("get_optimizer_types", [], "List[str]"),
        ("get_model_signature", [], "object"),
        ("get_schedule_input_tensors", [POS], "List[str]"),
        ("get_schedule_output_tensors", [POS], "List[str]"),
    ],
    "Checkpoint": [
        ("get_symbols", [], "Set[str]"),
        ("get_symbol_properties", [("name", None)], "lvu_engine.TensorLayout"),
        ("symbol_id_to_name", [POS], "str"),
        ("symbol_name_to_ids", [POS], "List[lvu_engine.physical_tensor_id_t]"),
        ("set_io_sharing_group", [POS], "None"),
        ("add_to_execution_group", [POS], "None"),
        ("reset_execution_group", [], "None"),
        ("dbg_set_layeralloc_priority", [POS], "None"),
        ("dbg_invalidate_hbm_copy", [], "None"),
        ("has_hbm_copy", [], "bool"),
        ("ensure_hbm_copy", [], "None"),
        ("release_hbm_copy", [], "None"),
        ("is_activated", [], "bool"),
        ("activated", None, "bool"),
        ("ensure_activated", [], "None"),
        ("deactivate", [], "None"),
        ("reload", [("new_path", "''")], "None"),
        ("save", [("path", "''")], "None"),
        ("set_tensors", [("tensors", None)], "None"),
        ("get_tensors", [("names", None)], "dict"),
        ("path", [], "str"),
        ("get_tensor", [("key", None), ("allocate", "False")], "lvu_engine.LVUTensor"),
        ("is_tensor_validated", [("name", None)], "bool"),
        ("__getattr__", [POS], "lvu_engine.LVUTensor"),
        ("activate_tensors", [("tensors", None)], "None"),
        ("set_argins", [POS, POS], "None"),
        ("mark_input_valid", [POS], "None"),
        ("mark_inputs_valid", ["*args"], "None"),
        ("mark_schedule_inputs_valid", [POS], "None"),
        ("mark_all_schedule_inputs_valid", [], "None"),
        ("dbg_get_allocation_size", [POS, POS, POS, POS], "int"),
        ("dbg_get_allocation_layer", [], "int"),
        ("dbg_get_conflict_ids", [POS], "List[int]"),
        ("create_tensor_set_checkpoint", [("category_name", None), ("checkpoint_path", None)], TENSOR_SET),
        ("get_tensor_set_checkpoint", [("category_name", None)], TENSOR_SET),
        ("activate_tensor_set_checkpoint", [("category_name", None), ("tensor_set_checkpoint", None)], "None"),
        ("deactivate_tensor_set_checkpoint", [("category_name", None)], "None"),
        ("checksum_area", [POS], "int"),
        ("fill_area", [POS, POS], "None"),
    ],
    "TensorSetCheckpoint": [
        ("load", [POS], "None"),
        ("has_hbm_copy", [], "bool"),
    ],
    "ModelOutput": [
        ("__iter__", [], "Iterator"),
        ("__getitem__", [[POS], [POS]], ["object", "object"]),
        ("names", [], "List[str]"),
        ("get_tensor_shard", [("name", None), ("shard_idx", None)], "object"),
        ("get_tensor_shard_count", [("name", None)], "int"),
        ("all_reduce", [("names", None), ("scale", None), ("seed", None)], "None"),
    ],
    "RunIter": [
        ("__iter__", [], "lvu_engine.RunIter"),
        ("__next__", [], "list"),
    ],
    "TensorLayout": [
        ("shape", None, "List[int]"),
        ("dtype", None, "object"),
        ("__repr__", [], "str"),
    ],
    "physical_tensor_id_t": [
        ("__init__", [POS], "None"),
        ("id", None, "int"),
        ("__repr__", [], "str"),
        ("__eq__", [POS], "bool"),
        ("__hash__", [], "int"),
    ],
    "LVUTensor": [
        ("shape", None, "tuple"),
        ("dtype", None, "object"),
        ("__getitem__", [POS], "lvu_engine.LVUTensor"),
        ("send", [POS, POS], "None"),
        ("receive", [POS, POS], "None"),
        ("__repr__", [], "str"),
        ("compute_regions", [], "None"),
        ("get_host_mapped_addresses", [], "list"),
        ("materialize_mock_xfer", [], "None"),
        ("to_torch_tensor", [], "object"),
        ("__setitem__", [POS, POS], "None"),
    ],
}

# Doc texts after the signature line.
DOCS = {
    ("LVUTensor", "get_host_mapped_addresses"):
        "Get host-mapped addresses for all regions. Returns list of (vnode_id, host_address, size) tuples.",
    ("LVUTensor", "materialize_mock_xfer"):
        "Materialize mock transfer by writing host buffer contents to physical addresses.",
    ("LVUTensor", "to_torch_tensor"):
        "Convert the MoxTensor to a PyTorch tensor. The returned tensor owns its data copy.",
    ("LVUTensor", "__setitem__"):
        "Set a slice of the MoxTensor from a PyTorch tensor. Supports partial indexing with dtype assertion.",
}

GET_TENSORS_DOC = """Fetch checkpoint tensors from device memory via DMA.

Args:
    names: List of DBN symbol names to fetch.

Returns:
    dict[str, torch.Tensor]: Mapping from symbol name to a CPU tensor containing the current device value. Each \
tensor has the shape and dtype of the corresponding DBN symbol's logical layout.

Raises:
    ValueError: If a name is not present in this checkpoint."""


def split_top_level(text):
    """Splits "a: int, b: Dict[str, str] = {}" at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for ch in text:
        depth += ch in "[({"
        depth -= ch in "])}"
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def signature(function, method):
    """(arguments, result) of a function's generated signature line; of an
    overloaded one, the list of arguments and the list of results, in
    overload order."""
    lines = function.__doc__.splitlines()
    if lines[0].endswith("(*args, **kwargs)"):
        forms = [parse_signature(line.split(". ", 1)[1], method) for line in lines if re.match(r"\d+\. ", line)]
        return [f[0] for f in forms], [f[1] for f in forms]
    return parse_signature(lines[0], method)


def parse_signature(line, method):
    match = re.fullmatch(r"\w*\((.*)\) -> (.+)", line)
    assert match, line
    arguments = []
    for part in split_top_level(match.group(1)):
        if part.startswith("*"):
            arguments.append(part)
            continue
        name, _, rest = part.partition(": ")
        default = rest.partition(" = ")[2] or None
        arguments.append((None if re.fullmatch(r"arg\d+", name) else name, default))
    if method:
        assert arguments and arguments[0][0] == "self", line
        arguments = arguments[1:]
    return arguments, match.group(2)


def test_module_names_in_registration_order():
    functions = [name for name, _, _ in MODULE_FUNCTIONS]
    # TensorSetCheckpoint is made after Checkpoint's members, before the
    # tensor functions.
    at = functions.index("send")
    expected = EXCEPTIONS + CLASSES + functions[:at] + ["TensorSetCheckpoint"] + functions[at:] + ["__getattr__"]
    names = [n for n in vars(lvu_engine) if not (n.startswith("__") and n != "__getattr__")]
    assert names == expected


@pytest.mark.parametrize("name, arguments, result", MODULE_FUNCTIONS, ids=[r[0] for r in MODULE_FUNCTIONS])
def test_module_function(name, arguments, result):
    function = getattr(lvu_engine, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert signature(function, method=False) == (arguments, result)


@pytest.mark.parametrize("cls", CLASSES + ["TensorSetCheckpoint"])
def test_class_members_in_registration_order(cls):
    members = CLASS_MEMBERS[cls]
    namespace = vars(getattr(lvu_engine, cls))
    expected = [name for name, _, _ in members]
    assert [n for n in namespace if n in expected] == expected
    for name, arguments, result in members:
        member = namespace[name]
        if arguments is None:
            assert isinstance(member, property) and member.fset is None, name
            # A getter's one argument is the instance, shown without a name.
            assert signature(member.fget, method=False) == ([POS], result), name
        else:
            assert signature(member, method=True) == (arguments, result), name
    public = {n for n in namespace if not n.startswith("_")}
    assert public == {n for n in expected if not n.startswith("_")}


def test_no_signature_names_a_cpp_type():
    docs = {name: value.__doc__ for name, value in vars(lvu_engine).items() if callable(value) and value.__doc__}
    for cls in CLASSES + ["TensorSetCheckpoint"]:
        for name, member in vars(getattr(lvu_engine, cls)).items():
            function = member.fget if isinstance(member, property) else member
            if getattr(function, "__doc__", None):
                docs[f"{cls}.{name}"] = function.__doc__
    shown = {name: doc for name, doc in docs.items() if "::" in doc}
    assert not shown, shown


def test_get_tensors_carries_its_doc_text():
    doc = lvu_engine.Checkpoint.get_tensors.__doc__
    assert doc == "get_tensors(self: lvu_engine.Checkpoint, names: List[str]) -> dict\n\n" + GET_TENSORS_DOC + "\n"


@pytest.mark.parametrize("cls, name", list(DOCS), ids=[".".join(k) for k in DOCS])
def test_doc_texts(cls, name):
    doc = vars(getattr(lvu_engine, cls))[name].__doc__
    assert doc.split("\n", 1)[1].strip("\n") == DOCS[(cls, name)]
    assert lvu_engine.LVUTensor.dtype.__doc__ == "The torch.dtype of the underlying tensor."


def test_exception_types():
    assert issubclass(lvu_engine.HwException, OSError)
    for name in EXCEPTIONS:
        exception = getattr(lvu_engine, name)
        assert exception.__module__ == "lvu_engine"
        assert exception.__name__ == name
        assert issubclass(exception, lvu_engine.HwException)
    for name in EXCEPTIONS[1:]:
        assert getattr(lvu_engine, name).__bases__ == (lvu_engine.HwException,)


def test_unknown_attribute_raises_attribute_error():
    with pytest.raises(AttributeError, match="^module 'lvu_engine' has no attribute 'Nothing'$"):
        lvu_engine.Nothing


def test_each_deprecation_is_shown_every_time(child):
    result = child.run("""
        import lvu_engine as e
        for _ in range(3):
            assert e.MLApp is e.DBN
        for _ in range(2):
            e.disable_bitfile_distribution()
    """)
    assert result.stderr.count("DeprecationWarning: MLApp is deprecated, use DBN instead.") == 3, result.stderr
    assert result.stderr.count("DeprecationWarning: disable_bitfile_distribution() is deprecated, "
                               "use set_bitfile_strategy() instead.") == 2, result.stderr


def test_a_deprecation_turned_into_an_error_propagates(child):
    child.run("""
        import warnings
        import lvu_engine as e
        warnings.simplefilter("error", DeprecationWarning)
        for call in (lambda: e.MLApp, lambda: e.disable_bitfile_distribution()):
            try:
                call()
            except DeprecationWarning:
                pass
            else:
                raise AssertionError("the warning did not propagate")
    """)
