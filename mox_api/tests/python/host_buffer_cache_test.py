"""The host-buffer cache that large result tensors take their memory from,
through caches of a chosen bound made by the probes module: capacities,
reuse, blocks that never overlap while taken, the bound on what it keeps,
and that what it drops goes back to the system."""

import ctypes

import pytest

import lvu_engine_probes as probes

KIB, MIB = 1 << 10, 1 << 20


@pytest.mark.parametrize("bytes_, capacity", [
    (1, 4 * KIB), (4 * KIB, 4 * KIB), (4 * KIB + 1, 8 * KIB), (MIB + 1, MIB + 4 * KIB),
    (2 * MIB - 1, 2 * MIB), (2 * MIB, 2 * MIB), (2 * MIB + 1, 4 * MIB), (16 * MIB, 16 * MIB),
])
def test_capacities_are_whole_pages_then_whole_huge_pages(bytes_, capacity):
    assert probes.host_block_capacity(bytes_) == capacity


def fill(block, byte):
    address, capacity = block
    ctypes.memset(address, byte, capacity)


def holds_only(block, byte):
    address, capacity = block
    return ctypes.string_at(address, capacity) == bytes([byte]) * capacity


@pytest.mark.parametrize("size", [5 * KIB, MIB, 3 * MIB])
def test_blocks_taken_together_are_apart_and_a_block_given_back_is_taken_again(size):
    cache = probes.HostBufferCache(64 * MIB)
    blocks = [cache.take(size) for _ in range(3)]
    for block in blocks:
        assert block[1] == probes.host_block_capacity(size), block
    starts = sorted(blocks)
    for (address, capacity), (next_address, _) in zip(starts, starts[1:]):
        assert address + capacity <= next_address, starts
    for byte, block in enumerate(blocks, start=1):
        fill(block, byte)
    assert all(holds_only(block, byte) for byte, block in enumerate(blocks, start=1))
    if size >= 2 * MIB:
        assert all(address % (2 * MIB) == 0 for address, _ in blocks), blocks
    cache.give_back(blocks[1])
    assert (cache.idle_blocks(), cache.idle_bytes()) == (1, blocks[1][1])
    assert cache.take(size) == blocks[1]
    assert (cache.idle_blocks(), cache.idle_bytes()) == (0, 0)
    for block in blocks:
        cache.give_back(block)


# (kept block's size, request, whether the kept block serves it)
FITS = [
    (4 * MIB, 4 * MIB, True),
    (4 * MIB, 3 * MIB, True),  # a new block would have the same capacity
    (4 * MIB, 4 * MIB + 1, False),  # too small
    (4 * MIB, MIB, False),  # would leave three quarters unused
    (10 * MIB, 8 * MIB, True),  # a quarter of a new block's capacity more at most
    (12 * MIB, 8 * MIB, False),
]


@pytest.mark.parametrize("kept, wanted, serves", FITS)
def test_a_kept_block_serves_requests_it_fits_without_much_waste(kept, wanted, serves):
    cache = probes.HostBufferCache(64 * MIB)
    block = cache.take(kept)
    cache.give_back(block)
    taken = cache.take(wanted)
    assert (taken == block) == serves, (block, taken)
    assert taken[1] >= wanted
    cache.give_back(taken)


def test_the_smallest_fitting_block_is_taken():
    cache = probes.HostBufferCache(64 * MIB)
    larger, smaller = cache.take(10 * MIB), cache.take(8 * MIB)
    cache.give_back(smaller)
    cache.give_back(larger)
    assert cache.take(8 * MIB) == smaller
    assert cache.take(8 * MIB) == larger


def test_past_the_bound_the_blocks_given_back_first_are_dropped():
    cache = probes.HostBufferCache(8 * MIB)
    blocks = [cache.take(2 * MIB) for _ in range(5)]
    for block in blocks:
        cache.give_back(block)
    assert (cache.idle_blocks(), cache.idle_bytes()) == (4, 8 * MIB)
    taken = [cache.take(2 * MIB) for _ in range(4)]
    assert sorted(taken) == sorted(blocks[1:]), (blocks, taken)
    assert cache.idle_blocks() == 0
    # A block larger than the bound is not kept at all.
    cache.give_back(cache.take(16 * MIB))
    assert (cache.idle_blocks(), cache.idle_bytes()) == (0, 0)
    for block in taken:
        cache.give_back(block)


def mapped_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * KIB
    raise AssertionError("no VmSize")


def test_dropped_blocks_are_unmapped():
    # 64 blocks of 8 MiB through a cache that keeps none of them and 64 of
    # 3 MiB through one that keeps one: kept or leaked mappings would add
    # hundreds of megabytes of address space.
    before = mapped_bytes()
    for size, bound in ((8 * MIB, 4 * MIB), (3 * MIB, 4 * MIB)):
        cache = probes.HostBufferCache(bound)
        for _ in range(64):
            cache.give_back(cache.take(size))
            size += 2 * MIB  # never the kept block's size class
        del cache
    assert mapped_bytes() - before < 32 * MIB, (before, mapped_bytes())
