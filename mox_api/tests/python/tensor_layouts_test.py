"""The value classes TensorLayout and physical_tensor_id_t."""

import pytest

import lvu_engine as e
import lvu_engine_probes as probes

UNCOMPUTED = 2**64 - 1
HBM = 2

ONE_SHARD = """TensorLayout {
    logical_layout: ContiguousTensorLayout {
        shape: [4, 8],
        dtype: TENSOR_DTYPE_BF16,
        layout: TENSOR_MORDER_RM,
        size_in_bytes: 64,
    },
    shard_layouts: [ContiguousTensorLayout {
            shape: [4, 8],
            dtype: TENSOR_DTYPE_BF16,
            layout: TENSOR_MORDER_RM,
            size_in_bytes: 64,
        }],
    shard_offsets: [[0, 0]],
    shard_pools: [MemoryPool {
            vsnode_id: 0,
            location: kHBM,
            hbm_pool_id: 0,
        }],
}"""

TWO_SHARDS = """TensorLayout {
    logical_layout: ContiguousTensorLayout {
        shape: [4, 8],
        dtype: TENSOR_DTYPE_BF16,
        layout: TENSOR_MORDER_RM,
        size_in_bytes: 64,
    },
    shard_layouts: [
        ContiguousTensorLayout {
            shape: [2, 8],
            dtype: TENSOR_DTYPE_BF16,
            layout: TENSOR_MORDER_RM,
            size_in_bytes: 32,
        },
        ContiguousTensorLayout {
            shape: [2, 8],
            dtype: TENSOR_DTYPE_BF16,
            layout: TENSOR_MORDER_RM,
            size_in_bytes: 32,
        },
    ],
    shard_offsets: [
        [0, 0],
        [2, 0],
    ],
    shard_pools: [
        MemoryPool {
            vsnode_id: 0,
            location: kHBM,
            hbm_pool_id: 0,
        },
        MemoryPool {
            vsnode_id: 0,
            location: kHBM,
            hbm_pool_id: 1,
        },
    ],
}"""

NO_SHARDS_UNCOMPUTED = f"""TensorLayout {{
    logical_layout: ContiguousTensorLayout {{
        shape: [],
        dtype: TENSOR_DTYPE_UINT16,
        layout: TENSOR_MORDER_RM,
        size_in_bytes: {UNCOMPUTED},
    }},
    shard_layouts: [],
    shard_offsets: [],
    shard_pools: [],
}}"""

BF16, UINT16 = 10, 1


def layout(shape, dtype, shards, compute_sizes=True):
    return probes.tensor_layout(list(shape), dtype, shards, compute_sizes)


# (name, layout arguments, repr)
LAYOUTS = [
    ("one shard", ([4, 8], BF16, [([4, 8], [0, 0], (0, HBM, 0))]), ONE_SHARD),
    ("two shards", ([4, 8], BF16, [([2, 8], [0, 0], (0, HBM, 0)), ([2, 8], [2, 0], (0, HBM, 1))]), TWO_SHARDS),
    ("no shards, size never computed", ([], UINT16, [], False), NO_SHARDS_UNCOMPUTED),
]


@pytest.mark.parametrize("arguments, text", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_layout_repr(arguments, text):
    made = layout(*arguments)
    assert type(made) is e.TensorLayout
    assert repr(made) == text


def test_layout_shape_is_a_list_and_dtype_a_torch_dtype():
    torch = pytest.importorskip("torch")
    made = layout([4, 8], BF16, [([4, 8], [0, 0], (0, HBM, 0))])
    assert made.shape == [4, 8] and type(made.shape) is list
    assert made.dtype is torch.bfloat16
    assert layout([], BF16, []).shape == []
    with pytest.raises(RuntimeError, match=r"^\[mox_api\]\[error\]: Unsupport dtype: 1$"):
        layout([2], UINT16, []).dtype
    with pytest.raises(TypeError):
        e.TensorLayout()


# (constructor argument, id or the exception)
IDS = [
    (7, 7),
    (0, 0),
    (2**32 - 1, 2**32 - 1),
    (-1, TypeError),
    (2**32, TypeError),
    (7.0, TypeError),
    ("7", TypeError),
]


@pytest.mark.parametrize("argument, expected", IDS, ids=[repr(c[0]) for c in IDS])
def test_tensor_id_construction(argument, expected):
    if isinstance(expected, int):
        made = e.physical_tensor_id_t(argument)
        assert made.id == expected
        assert hash(made) == expected
        assert repr(made) == f"physical_tensor_id_t {{ id: {expected} }}"
    else:
        with pytest.raises(expected):
            e.physical_tensor_id_t(argument)


def test_tensor_id_equals_ids_only_and_is_immutable():
    seven = e.physical_tensor_id_t(7)
    assert seven == e.physical_tensor_id_t(7)
    assert not (seven == e.physical_tensor_id_t(8))
    assert {seven: "x"}[e.physical_tensor_id_t(7)] == "x"
    # Another type is unequal, as Python's own values are.
    for other in (7, None, "7", 7.0):
        assert not (seven == other) and seven != other and not (other == seven), other
    with pytest.raises(AttributeError):
        seven.id = 8
    with pytest.raises(TypeError):
        e.physical_tensor_id_t(id=7)
