"""The verdict lines of the Python benchmarks, worded as the C++ ones are."""

# How far a growth (the time for more work over the time for less) may exceed
# the same growth of its peer measured in the same run. A fixed multiple of
# the work would judge the memory system rather than the code: memcpy alone
# grows 4.3x to 7x for 4x the bytes across cache sizes, and the peer meets the
# same caches with the same sizes.
GROWTH_OVER_PEER = 1.15


def growth_line(what, growth, peer, peer_growth):
    """The line "<what> <growth>x  vs <peer> <peer growth>x  (limit <limit>x:
    1.15x the peer's) ok|OVER"."""
    limit = GROWTH_OVER_PEER * peer_growth
    verdict = "ok" if growth <= limit else "OVER"
    return (f"{what} {growth:5.2f}x  vs {peer} {peer_growth:5.2f}x  "
            f"(limit {limit:.2f}x: {GROWTH_OVER_PEER:.2f}x the peer's) {verdict}")


def information_line(what, ratio, reason):
    """The line "<what> <ratio>x  (information: <reason>)": a figure no limit
    fits, with the reason why."""
    return f"{what} {ratio:5.2f}x  (information: {reason})"


def ratio_line(what, ratio, limit):
    """The line "<what> <ratio>x  (limit <limit>x) ok|OVER": a ratio to a peer
    held to a fixed limit."""
    verdict = "ok" if ratio <= limit else "OVER"
    return f"{what} {ratio:5.2f}x  (limit {limit:.2f}x) {verdict}"
