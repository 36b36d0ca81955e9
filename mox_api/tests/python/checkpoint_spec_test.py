"""get_checkpoint_spec: the checkpoint tensors a DBN file expects."""

import lvu_engine

DOC = ("Return the checkpoint tensor names and their specs expected by a DBN.\n"
       "\n"
       "Returns a dict mapping tensor name to a dict with keys:\n"
       "  \"shape\": list of ints (empty list for argin scalars)\n"
       "  \"dtype\": string tensor dtype, e.g. \"TENSOR_DTYPE_BF16\" (unspecified for argins)\n")

PROGRAM = dict(
    graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "argins": {"lr": 7}}],
    weights=["zeta", "alpha", "Beta", "half"],
    argin_weights={"lr_t": "lr"},
    formats={"alpha": {"dtype": "BF16", "dims": [4, 8]}, "half": {"dtype": "UINT16", "dims": [3]},
             "zeta": {"dtype": "INT8", "dims": [2, 3, 4]}})

# In ascending byte order of the names.
EXPECTED = [
    ("Beta", {"shape": [4], "dtype": "TENSOR_DTYPE_UINT32"}),
    ("alpha", {"shape": [4, 8], "dtype": "TENSOR_DTYPE_BF16"}),
    ("half", {"shape": [3], "dtype": "TENSOR_DTYPE_UINT16"}),
    ("lr_t", {"shape": [], "dtype": "TENSOR_DTYPE_UINT32"}),
    ("zeta", {"shape": [2, 3, 4], "dtype": "TENSOR_DTYPE_INT8"}),
]


def test_spec_of_a_program(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        spec = e.get_checkpoint_spec(dbn_path={expert_program(**PROGRAM)!r})
        assert list(spec.items()) == {EXPECTED!r}, spec
        assert all(list(entry) == ["shape", "dtype"] for entry in spec.values())
        assert not e.initialized()
    """)


def test_unreadable_paths_raise_naming_the_path(child, tmp_path):
    missing, directory = tmp_path / "missing.dbn", tmp_path / "dir.dbn"
    directory.mkdir()
    child.run(f"""
        import lvu_engine as e
        for path in ({str(missing)!r}, {str(directory)!r}):
            try:
                e.get_checkpoint_spec(path)
            except RuntimeError as error:
                assert path in str(error), str(error)
            else:
                raise AssertionError("an unreadable path was answered")
        try:
            e.get_checkpoint_spec(7)
        except TypeError:
            pass
        else:
            raise AssertionError("a number was taken as a path")
    """)


def test_doc_text():
    # The binding library ends a doc text with one more line break.
    assert lvu_engine.get_checkpoint_spec.__doc__ == "get_checkpoint_spec(dbn_path: str) -> dict\n\n" + DOC + "\n"
