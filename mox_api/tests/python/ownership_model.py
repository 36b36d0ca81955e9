"""An ownership model of what a user of lvu_engine can read, and a generator
of operation sequences that checks the library against it.

The model holds, per checkpoint, the bytes each weight symbol holds (tied
copies apart), each input's value and whether it is still the checkpoint's,
the outputs of its runs and whether they may still be read, and per
directory the tensors a load finds there. After every step each read must
equal the model's bytes or raise the error documented for it; a read that
returns other bytes is a finding, named by its kind.

Where the library may or may not keep something (an input or output whose
memory another checkpoint of a program may have taken over), the model keeps
the checkpoint's bytes as "maybe": a read must then give those bytes or raise
the documented error, never other bytes. An input the user marked valid over
bytes it did not write holds whatever its memory holds: a read, or the input
a run computed with (told by its output), must be some input value written
for the program, whole, unless another program or a new placement may have
left bytes there. Intermediate tensors show the
memory's current bytes: the model asserts them exactly after the last write
to intermediate memory, and otherwise only that they are the bytes of the
latest write of some intermediate tensor of the same size.

Every value written is `tag * 4096 + (index % 4096)` with a tag of its own,
so sums of three stay exact in float32 and a foreign tensor shows.

Used by ownership_model_test.py (one process, and jobs through
ownership_model_job.py) and by scripts/ownership-soak.py for long runs.
"""

import ctypes
import errno
import gc
import json
import os
import pathlib
import random
import struct
import subprocess

import torch

NODES = 12
INVALIDATED = "ModelOutput was invalidated"
UNINITIALIZED = "has the following uninitialized inputs"
NOT_IMPLEMENTED = "not implemented"

# Faults other branches mend; a run can leave their operations out.
KNOWN = {
    "dummy": "dummy checkpoints compute with weights that are not theirs (must be zeros)",
    "set_target": "set_tensors by a tied target's own name writes one copy only",
    "save_sharded": "save over an earlier sharded save: the old index wins on load",
    "reload_job": "Checkpoint.reload in a job reaches only the leader's nodes",
    "foreign_input": "set_tensors of an input by a checkpoint that does not hold its IO memory",
    "swap_view": "a view of a swappable checkpoint's HBM weight reads and writes whichever copy HBM holds",
    "io_reads": "get_tensors of an input or output shows the IO memory's bytes after another checkpoint took it",
    "io_regained": "get_tensors of an output the checkpoint has not made since it took its IO memory back shows "
                   "what another checkpoint's run left there",
    "job_refused_run": "in a job, a run the leader refuses for uninitialized inputs still runs on followers that "
                       "kept the inputs marked, rewriting their intermediate memory",
    "missing": "a value written into a weight the loaded directory lacks is lost by a save that succeeds",
    "failed_run": "a run that fails partway in one process, or on the leader's nodes in a job, leaves its output "
                  "old on some nodes and new on others, and it reads without an error",
    "reload_fault": "a reload whose later shard is faulty leaves the checkpoint's weights old and new mixed",
    "unread_shard": "a weight with a shard no schedule reads loads, reads zeros there, and saves neither what "
                    "was read nor what was written",
    "fill_swap": "fill_area of a swappable checkpoint's weights is lost when another checkpoint displaces it, "
                 "or a configuration pass places it again",
}
NOT_IN_HBM = "call ensure_hbm_copy() first"
IO_TAKEN = "holds no value of this checkpoint"



# --- programs and files --------------------------------------------------

def values(tag, count):
    return (torch.arange(count, dtype=torch.float32) % 4096) + float(tag * 4096)


def _per_node(shards, *steps):
    reads, writes = [], []
    for operands, result in steps:
        for k in range(shards):
            reads.append([f"{name}#{k}" for name in operands])
            writes.append([f"{result}#{k}"])
    return reads, writes


def _graph(name, inputs, outputs, *steps, shards=NODES):
    reads, writes = _per_node(shards, *steps)
    return {"name": name, "inputs": inputs, "outputs": outputs, "reads": reads, "writes": writes}


def _sharded(names, elements, user=True, hbm=False, shards=NODES, first=0):
    return [{"name": n, "shards": shards, "elements": elements, "user": user, "hbm": hbm, "vsnode": first}
            for n in names]


# Runs that fail partway: schedule -> (step, node). Each is fwd with one
# more addend, shorter than its sum, in the instruction of that step on that
# node, which the device refuses: the run fails at instruction
# step * NODES + node of 2 * NODES, after the earlier ones wrote their part.
# Node 2 is the leader's in a job of 2 to 4 ranks, node 11 the last rank's.
FAILING = {"boom_t2": (0, 2), "boom_y2": (1, 2), "boom_t11": (0, 11), "boom_y11": (1, 11)}
LEADERS_NODE = 2
# Directories with a faulty shard that one load or reload step tries.
FAULTS_PER_STEP = 4


def _failing_graph(name, step, node):
    g = _graph(name, ["x"], ["y"], (["x", "w"], "t"), (["t", "v"], "y"))
    g["reads"][step * NODES + node].append(f"short{node}")
    return g


# fwd's preface function of a program with `preface`: it sets fwd's argin
# "q" from the host attribute "mode", refuses mode 13 and divides by zero at
# mode 7 (a trap the runtime catches).
PREFACE = """
  if (n != 1 || m != 1) return 1;
  if (in[0] == 13) return 42;
  out[0] = 100 / (in[0] - 7);
  return 0;
"""
# Host attribute values: those the preface takes, and those it fails by kind.
MODES = {"good": [0, 1, 2, 9], "refused": [13], "trap": [7]}
PREFACE_FAILED = "Failed to run preface function"


class Program:
    """A plan program computing with "add_f32" node by node.

    fwd: t = x + w, y = t + v ("w" is one checkpoint tensor tied to the
    symbols w and v); alt: u = x + b, z = u + w. t and u are the compiler's.
    A swappable program keeps w and v in HBM. One with `failing` also has
    the schedules of FAILING, one with `preface` fwd's preface function over
    the host attribute "mode" (PREFACE), one with `aux` (swappable) the
    auxiliary tensor a in HBM beside the weights, read by mix: s = x + a,
    r = s + w. Its symbols have `shards` shards, on the virtual nodes from
    `first` on (all NODES of the program unless given).
    """

    def __init__(self, name, elements, swappable=False, failing=False, shards=NODES, first=0, preface=False,
                 aux=False):
        self.name, self.elements, self.swappable = name, elements, swappable
        self.shards, self.first = shards, first
        self.size = shards * elements
        self.preface, self.aux = preface, None
        on = {"shards": shards, "first": first}
        self.failing = sorted(FAILING) if failing else []
        # Checkpoints at once: more than three of the small program.
        self.most = 5 if elements <= 1024 and not swappable else 3
        shorts = sorted({node for _, node in FAILING.values()}) if failing else []
        self.description = {
            "symbols": _sharded(["x", "y", "z", "b"], elements, **on)
                       + _sharded(["w", "v"], elements, hbm=swappable, **on)
                       + _sharded(["t", "u"], elements, user=False, **on)
                       + [{"name": f"short{k}", "elements": 4, "user": False, "vsnode": k} for k in shorts],
            "graphs": [_graph("fwd", ["x"], ["y"], (["x", "w"], "t"), (["t", "v"], "y"), shards=shards),
                       _graph("alt", ["x"], ["z"], (["x", "b"], "u"), (["u", "w"], "z"), shards=shards)]
                      + [_failing_graph(n, *FAILING[n]) for n in self.failing],
            "parameters": {"w": ["w", "v"], "b": ["b"]}, "vsnodes": NODES, "section": "add_f32"}
        if preface:
            self.description["graphs"][0].update(argins={"q": 0}, preface=PREFACE)
            self.description["host_attributes"] = {"mode": 0}
        if aux:
            # The auxiliary tensors file holds a's values, the same for every
            # checkpoint: values(aux, size) repeats its first 4096.
            self.aux = values(aux, self.size)
            self.symbols = Program.symbols + ("a",)
            self.schedules = dict(Program.schedules, mix=("r", "s"))
            self.description["symbols"] += _sharded(["a", "r"], elements, **on) + _sharded(["s"], elements, user=False,
                                                                                         **on)
            self.description["symbols"][-3]["hbm"] = True
            self.description["graphs"].append(_graph("mix", ["x"], ["r"], (["x", "a"], "s"), (["s", "w"], "r"),
                                                     shards=shards))
            self.description["aux_inputs"] = ["a"]
            self.description["aux_values"] = {"a": self.aux[:4096].tolist()}

    symbols = ("w", "v", "b")
    tied = {"w": ("w", "v"), "b": ("b",)}
    schedules = {"fwd": ("y", "t"), "alt": ("z", "u")}

    def compute(self, schedule, x, weights):
        if schedule == "fwd":
            t = x + weights["w"]
            return t + weights["v"], t
        if schedule == "mix":
            s = x + weights["a"]
            return s + weights["w"], s
        u = x + weights["b"]
        return u + weights["w"], u


# 4 KiB and 1 MiB per shard in every job, and one on half the nodes (in a
# job of 2 ranks all a follower's, of 3 and 4 split among followers); a
# swappable one alone.
PROGRAMS = [Program("p0", 1024, failing=True, preface=True), Program("p1", 1 << 18),
            Program("h0", 1024, shards=6, first=6)]
SWAPPABLE = Program("s0", 1024, swappable=True)
# In one process also: a swappable program with an auxiliary tensor, whose
# checkpoints share the HBM swap area with s0's (one of s0 displaces its
# weights and leaves a, so its copy is half stale), and a program laid out
# as p0 that adopts p0's checkpoints (and p0 its).
SWAPPABLE_AUX = Program("s1", 1024, swappable=True, aux=900)
TWIN = Program("q0", 1024)


class UnreadShard:
    """A program whose weight q has two shards, of which its one schedule
    reads the first only (r = q#0 + x)."""

    name, size = "u0", 2 * 1024
    description = {
        "symbols": [{"name": "q", "shards": 2, "elements": 1024}, {"name": "x", "elements": 1024},
                    {"name": "r", "elements": 1024}],
        "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["r"], "reads": [["q#0", "x"]], "writes": [["r"]]}],
        "parameters": {"q": ["q"]}, "vsnodes": NODES, "section": "add_f32"}


UNREAD = UnreadShard()


class TensorSetProgram:
    """A program whose tensor-set category "adapter" holds a and c, each in
    a file of its own beside the checkpoint's weight w: fwd computes
    t = x + a, u = t + c, y = u + w. Tensor-set checkpoints have no form in a
    job: one process only."""

    name, elements = "ts0", 1024
    size = NODES * elements
    category, tensors = "adapter", ("a", "c")
    description = {
        "symbols": _sharded(["x", "y", "w", "a", "c"], elements) + _sharded(["t", "u"], elements, user=False),
        "graphs": [_graph("fwd", ["x"], ["y"], (["x", "a"], "t"), (["t", "c"], "u"), (["u", "w"], "y"))],
        "parameters": {"w": ["w"], "a": ["a"], "c": ["c"]}, "vsnodes": NODES, "section": "add_f32",
        "metadata_keys": {"category_weights_map": {"adapter": ["a", "c"]}}}

    @staticmethod
    def compute(x, w, values):
        return x + values["a"] + values["c"] + w


TENSOR_SETS = TensorSetProgram()


def write_safetensors(path, tensors):
    header, chunks, offset = {}, [], 0
    for name, t in tensors.items():
        raw = t.numpy().tobytes()
        header[name] = {"dtype": "F32", "shape": [t.numel()], "data_offsets": [offset, offset + len(raw)]}
        chunks.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for c in chunks:
            f.write(c)


def read_safetensors(path):
    raw = pathlib.Path(path).read_bytes()
    (length,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + length])
    header.pop("__metadata__", None)
    data = raw[8 + length:]
    out = {}
    for name, h in header.items():
        a, b = h["data_offsets"]
        assert h["dtype"] == "F32", h
        out[name] = torch.frombuffer(bytearray(data[a:b]), dtype=torch.float32)
    return out


def read_directory(directory):
    """The tensors a directory holds as a load reads it: the index's files
    when there is one, else every .safetensors file."""
    directory = pathlib.Path(directory)
    index = directory / "model.safetensors.index.json"
    if index.exists():
        files = sorted(set(json.loads(index.read_text())["weight_map"].values()))
    else:
        files = sorted(p.name for p in directory.glob("*.safetensors"))
    tensors = {}
    for f in files:
        tensors.update(read_safetensors(directory / f))
    return tensors


# --- faulty shards -------------------------------------------------------

def _split(raw):
    (length,) = struct.unpack("<Q", raw[:8])
    return json.loads(raw[8:8 + length]), raw[8 + length:]


def _with_header(raw, change):
    """The file `raw` with its header changed by `change(entry)` for every
    tensor, its data as they were."""
    header, data = _split(raw)
    for name, entry in header.items():
        if name != "__metadata__":
            change(entry)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def _set(key, value_of):
    def change(entry):
        entry[key] = value_of(entry)
    return change


def _write(path, raw):
    path.write_bytes(raw)


# How a shard file is made faulty: kind -> (path, its good bytes) -> None.
SHARD_FAULTS = {
    "missing": lambda path, raw: None,
    "empty": lambda path, raw: _write(path, b""),
    "truncated_header": lambda path, raw: _write(path, raw[:8 + (len(raw) - len(_split(raw)[1]) - 8) // 2]),
    "truncated_data": lambda path, raw: _write(path, raw[:-4]),
    "bad_json": lambda path, raw: _write(path, raw[:8] + b"!" + raw[9:]),
    "huge_header": lambda path, raw: _write(path, struct.pack("<Q", 1 << 62) + raw[8:]),
    "dtype": lambda path, raw: _write(path, _with_header(raw, _set("dtype", lambda e: "Q7"))),
    "shape_big": lambda path, raw: _write(path, _with_header(raw, _set("shape", lambda e: [e["shape"][0] * 2]))),
    "shape_small": lambda path, raw: _write(path, _with_header(raw, _set("shape", lambda e: [e["shape"][0] // 2]))),
    "shape_rank": lambda path, raw: _write(path, _with_header(raw, _set("shape", lambda e: [e["shape"][0] // 4, 4]))),
    "offsets": lambda path, raw: _write(path, _with_header(
        raw, _set("data_offsets", lambda e: [e["data_offsets"][0] + 64, e["data_offsets"][1] + 64]))),
    "directory": lambda path, raw: path.mkdir(),
    "fifo": lambda path, raw: os.mkfifo(path),
}


# Every failure the model makes: kind -> (where it can happen: "process",
# "job" or "both"; what fails). The kinds of faulty shard come twice, as
# "load:<kind>" and "reload:<kind>".
FAILURE_KINDS = {
    "run:process": ("process", "a run failing at instruction k of n, in one process"),
    "run:leader": ("job", "a run failing at an instruction on the leader's nodes"),
    "run:follower": ("job", "a run failing at an instruction on a follower's nodes"),
    "run:refused_after_writing": ("both", "a run given its input and a weight that does not fit"),
    "set:one_refused": ("both", "set_tensors with one entry that does not fit among good ones"),
    "save:full": ("process", "a save into a full file system (where the process can make one)"),
    "save:below_file": ("process", "a save into a path below a regular file"),
    "missing:save_refused": ("process", "a save that would lose a value written into a weight its files lack"),
    "preface:refused": ("both", "a change of host attributes that a preface function refuses"),
    "preface:trap": ("both", "a change of host attributes that a preface function divides by zero at"),
    "swap:both": ("process", "an HBM copy-in whose memory-copy run of the weights fails, a stale too"),
    "swap:weights": ("process", "an HBM copy-in of stale weights beside a valid a, whose memory-copy run fails"),
    "swap:aux": ("process", "an HBM copy-in whose memory-copy run of a fails after the weights came in"),
    "swap:half_stale": ("process", "a copy-in of weights displaced by s0's while a stayed valid"),
    "reload:copy_to_ddr": ("process", "a reload of a swappable checkpoint whose copy to DDR fails"),
    # Not failures, but states that adopt_checkpoint must meet.
    **{f"adopt:{kind}": ("process", f"adopt_checkpoint of a checkpoint: {kind}")
       for kind in ("loaded", "written", "failed_reload", "no_weights", "dummy")},
    **{f"{op}:{kind}": ("both", f"{op} with a faulty shard: {kind}") for op in ("load", "reload")
       for kind in SHARD_FAULTS},
    **{f"ts_load:{kind}": ("process", f"TensorSetCheckpoint.load with a faulty shard: {kind}")
       for kind in SHARD_FAULTS},
    "ts_save:written": ("process", "a save that would lose a value written into a tensor set no directory filled"),
    "ts_save:full": ("process", "a save of a checkpoint with tensor sets into a full file system"),
    "ts_save:below_file": ("process", "a save of a checkpoint with tensor sets into a path below a regular file"),
    "ts:unbound": ("process", "reads, runs and reloads after deactivate_tensor_set_checkpoint"),
}


def write_faulty(directory, layout, p, w, b, kind, position, names=("w", "b")):
    """A checkpoint directory of `layout` ("single": one file; "sharded":
    w's file, then b's, and an index) whose shard file at `position` is
    faulty of `kind` (None: none is). `names` names the two tensors in the
    files. Returns the directory."""
    directory.mkdir()
    first, second = names
    if layout == "single":
        files = {"model.safetensors": {first: w, second: b}}
    else:
        files = {"model-00001-of-00002.safetensors": {first: w}, "model-00002-of-00002.safetensors": {second: b}}
        (directory / "model.safetensors.index.json").write_text(json.dumps(
            {"weight_map": {n: f for f, tensors in files.items() for n in tensors}}))
    for k, (name, tensors) in enumerate(files.items()):
        write_safetensors(directory / name, tensors)
        if k == position:
            raw = (directory / name).read_bytes()
            (directory / name).unlink()
            SHARD_FAULTS[kind](directory / name, raw)
    return directory


# --- the model -----------------------------------------------------------

class Finding(Exception):
    def __init__(self, kind, detail):
        super().__init__(f"{kind}: {detail}")
        self.kind = kind


VALID, MAYBE, NONE = "valid", "maybe", "none"
# An input marked valid by the user over bytes it did not write: a run
# passes the input check and computes with whatever the memory holds.
MARKED = "marked"


class CkptModel:
    def __init__(self, program, path, weights):
        self.program, self.path = program, path
        self.weights = weights  # symbol -> tensor
        self.x, self.x_state = None, NONE  # x None with a state other than NONE: the bytes are unknown
        # Whether the memory under x may hold bytes of no input of the
        # program (another program's, or a placement's leftovers).
        self.x_foreign = True
        self.outputs = {}  # output name -> (tensor, state): what get_tensors may show


class SetModel:
    """A tensor set's values (None: it holds none, a load having failed
    after it began writing), the directory it was last loaded from ("" for
    the zeros a checkpoint starts with) and the values that load left."""

    def __init__(self, tensors, path):
        self.values, self.path = tensors, path
        self.loaded = {n: t.clone() for n, t in tensors.items()} if path else None


class TsModel:
    """A checkpoint of TENSOR_SETS: its directory, its w and the set bound
    to its category (None after deactivate_tensor_set_checkpoint)."""

    def __init__(self, path, w, bound):
        self.path, self.w, self.bound = path, w, bound


class OutputModel:
    def __init__(self, ckpt, schedule, values):
        self.ckpt, self.schedule, self.values = ckpt, schedule, values  # name -> tensor
        self.state = VALID  # VALID: must read; MAYBE: read or invalidated; NONE: must be invalidated
        self.read = {}  # name -> what the first read gave (cached afterwards)


def _same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and torch.equal(a, b)


def _where(a, b):
    if a.shape != b.shape:
        return f"shape {tuple(a.shape)} != {tuple(b.shape)}"
    bad = (a != b).nonzero()
    k = int(bad[0]) if len(bad) else -1
    return f"{len(bad)} of {a.numel()} elements differ, first at {k}: got {float(a[k])}, want {float(b[k])}"


class World:
    """The real objects beside their model. `ops` names the operations the
    generator may pick; `job` says whether this is the leader of a job."""

    def __init__(self, session, root, rng, exclude=(), steps_log=None):
        self.session, self.root, self.rng, self.job = session, pathlib.Path(root), rng, session.job
        self.exclude = set(exclude)
        self.log = steps_log if steps_log is not None else []
        self.tag = 1
        self.programs = list(session.programs)
        self.dbn = session.dbn
        self.root.mkdir(parents=True, exist_ok=True)
        self.ckpts = []  # (real, model)
        self.outputs = []  # (real ModelOutput, OutputModel)
        self.disk = {}  # directory -> {checkpoint tensor name: tensor}
        self.held = {}  # directory -> the checkpoint tensor names its files hold
        self.cache_files = {}  # a linked shard's target -> bytes it must keep
        self.scratch = {}  # (program, symbol) -> latest tensor written into intermediate memory
        self.scratch_exact = None  # (ckpt model, schedule, name, tensor) of the last write, while it is the last
        self.counts = {}
        self.failures = {}  # failure kind -> how often made
        self.views = []  # (view, checkpoint model, name): views held across other operations
        self.unplaced = set()
        self.io_holder = {}
        self.x_written = {}  # program name -> every input value written for it, the memory's candidates
        # Tensor-set checkpoints (one process): checkpoints of TENSOR_SETS
        # with the set bound to their category, and the sets made.
        self.ts = []  # (real checkpoint, TsModel)
        self.sets = []  # (real TensorSetCheckpoint, SetModel)
        self.ts_disk = {}  # a checkpoint directory of TENSOR_SETS -> its w
        self.set_disk = {}  # a set directory -> {"a": tensor, "c": tensor}

    # setup

    def next_tag(self):
        self.tag += 1
        return self.tag

    def setup(self):
        for p in self.programs:
            for layout in ("single", "sharded", "missing", "linked"):
                self.write_directory(p, layout)
        if self.session.tensor_sets is not None:
            for _ in range(2):
                directory = self.root / f"ts_own_{self.next_tag()}"
                directory.mkdir()
                w = values(self.next_tag(), TENSOR_SETS.size)
                write_safetensors(directory / "model.safetensors", {"w": w})
                self.ts_disk[str(directory)] = w
            for layout in ("single", "sharded", "sharded"):
                self.write_set_directory(layout)

    def write_directory(self, p, layout):
        directory = self.root / f"{p.name}_{layout}_{self.next_tag()}"
        directory.mkdir()
        w, b = values(self.next_tag(), p.size), values(self.next_tag(), p.size)
        if layout == "single":
            write_safetensors(directory / "model.safetensors", {"w": w, "b": b})
            self.disk[str(directory)] = {"w": w, "b": b}
        elif layout == "sharded":
            write_safetensors(directory / "model-00001-of-00002.safetensors", {"w": w})
            write_safetensors(directory / "model-00002-of-00002.safetensors", {"b": b})
            (directory / "model.safetensors.index.json").write_text(json.dumps(
                {"weight_map": {"w": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"}}))
            self.disk[str(directory)] = {"w": w, "b": b}
        elif layout == "missing":
            write_safetensors(directory / "model.safetensors", {"w": w})
            self.disk[str(directory)] = {"w": w, "b": torch.zeros(p.size)}
            self.held[str(directory)] = {"w"}
            return str(directory)
        else:
            cache = self.root / f"cache_{directory.name}.safetensors"
            write_safetensors(cache, {"w": w, "b": b})
            (directory / "model.safetensors").symlink_to(cache)
            self.cache_files[str(cache)] = cache.read_bytes()
            self.disk[str(directory)] = {"w": w, "b": b}
        self.held[str(directory)] = {"w", "b"}
        return str(directory)

    def directories(self, p):
        return [d for d in self.disk if pathlib.Path(d).name.startswith(p.name + "_")
                and not ("missing" in self.exclude and "_missing_" in d)]

    # helpers

    def live(self, program=None):
        return [(r, m) for r, m in self.ckpts if program is None or m.program is program]

    def weights_of(self, p, tensors):
        weights = {"w": tensors["w"].clone(), "v": tensors["w"].clone(), "b": tensors["b"].clone()}
        if p.aux is not None:
            weights["a"] = p.aux.clone()  # from the program's auxiliary tensors file
        return weights

    def refused_run_ran_elsewhere(self, m):
        """A run refused for uninitialized inputs may have taken the IO memory
        back first, and in a job have run on followers that kept the marks."""
        if "io_regained" in self.exclude:
            m.outputs = {}
        if self.job and "job_refused_run" in self.exclude:
            self.scratch_exact = None
            self.unplaced = {(p.name, s[1]) for p in self.programs for s in p.schedules.values()}

    def lose_io(self, keep=None, program=None, strict=False):
        """Another checkpoint's use of IO memory: inputs and outputs of the
        others may be gone. Whether they are depends on where the memory
        plan put them (with room enough, a program's checkpoints get IO
        memory each), so a run without inputs may go on or be refused, and
        only its result tells: computed with the checkpoint's own input."""
        for _, m in self.ckpts:
            if m is keep:
                continue
            if m.x_state != NONE:
                m.x_state = MAYBE
            m.outputs = {k: (v, MAYBE) for k, (v, _) in m.outputs.items()}
        for _, o in self.outputs:
            if o.ckpt is not keep and o.state == VALID:
                o.state = MAYBE

    def configuration_pass(self):
        """A load or dummy places every checkpoint again: written inputs are
        refused until written again; outputs may be gone."""
        self.io_holder = {}
        for _, m in self.ckpts:
            m.x_state, m.x_foreign = NONE, True
            m.outputs = {} if "io_regained" in self.exclude else {k: (v, MAYBE) for k, (v, _) in m.outputs.items()}
        for _, o in self.outputs:
            if o.state == VALID:
                o.state = MAYBE
        self.scratch_exact = None
        self.unplaced = {(p.name, s[1]) for p in self.programs for s in p.schedules.values()}

    def expect_raise(self, what, call, needle, kind):
        try:
            call()
        except (RuntimeError, ValueError, TypeError, IndexError, OSError) as error:
            if needle not in str(error):
                raise Finding(kind, f"{what}: unexpected error {type(error).__name__}: {str(error)[:300]}")
            return error
        raise Finding(kind, f"{what}: was not refused")

    def detail(self, text):
        """What the current operation chose, in the log of the sequence."""
        if self.log:
            self.log[-1] = f"{self.log[-1].split(':')[0]}: {text}"

    def ckpt_name(self, m):
        return f"{m.program.name}#{id(m) % 10007}"

    def check_tensor(self, kind, what, got, want):
        if not _same(got, want):
            raise Finding(kind, f"{what}: {_where(got, want)}")

    # operations: each is a method op_<name>; returns False when it cannot
    # apply now.

    def op_load(self):
        p = self.rng.choice(self.programs)
        if len(self.live(p)) >= p.most:
            return False
        real, m = self.load_fresh(p)
        self.detail(f"{self.ckpt_name(m)} from {pathlib.Path(m.path).name}")
        self.check_weights(real, m, "after load")

    def op_dummy(self):
        p = self.rng.choice(self.programs)
        if len(self.live(p)) >= p.most:
            return False
        real = self.dbn[p.name].create_dummy_checkpoint()
        self.configuration_pass()
        zeros = torch.zeros(p.size)
        m = CkptModel(p, "", {s: zeros.clone() for s in p.symbols})
        self.ckpts.append((real, m))
        self.check_weights(real, m, "a dummy", kind="dummy")

    def op_drop(self):
        if not self.ckpts:
            return False
        k = self.rng.randrange(len(self.ckpts))
        real, m = self.ckpts.pop(k)
        self.detail(self.ckpt_name(m))
        self.views = [v for v in self.views if v[1] is not m]
        del real
        gc.collect()
        self.lose_io()
        # Its outputs still read their own bytes or are invalidated.

    def pick(self, swappable=None):
        live = [(r, m) for r, m in self.ckpts if swappable is None or m.program.swappable == swappable]
        return self.rng.choice(live) if live else (None, None)

    def in_hbm(self, real, m, call):
        """A swappable checkpoint's HBM weights are read and written while it
        has its HBM copy: the documented refusal, then ensure_hbm_copy."""
        try:
            return call()
        except RuntimeError as error:
            if not m.program.swappable or NOT_IN_HBM not in str(error):
                raise
        self.ensure_hbm(real, m)
        return call()

    def check_weights(self, real, m, what, kind="weights", names=None):
        names = (names or [self.rng.choice(["w", "v", "b"]), "w"]) + (["a"] if m.program.aux is not None else [])
        got = self.in_hbm(real, m, lambda: real.get_tensors(sorted(set(names))))
        for n in set(names):
            self.check_tensor(kind, f"{m.program.name} {what}: {n}", got[n], m.weights[n])

    def op_reload(self):
        real, m = self.pick()
        if real is None or m.path == "":
            return False
        if self.job and "reload_job" in self.exclude:
            return False
        how = self.rng.choice(["same", "other", "missing"])
        if how == "same":
            path = m.path
        elif how == "other":
            path = self.rng.choice(self.directories(m.program))
        else:
            candidates = [d for d in self.directories(m.program) if "_missing_" in d]
            if "missing" in self.exclude or not candidates:
                return False
            path = self.rng.choice(candidates)
        self.detail(f"{self.ckpt_name(m)} {how} {pathlib.Path(path).name}")
        if self.shares_weights(m):
            self.expect_raise("a reload of weights another checkpoint shares", lambda: real.reload(new_path=path),
                              "weights are shared", "adopt")
            self.took_memory(m)
            self.check_weights(real, m, "after a refused reload of shared weights", kind="adopt",
                               names=["w", "v", "b"])
            return
        if path == m.path:
            real.reload()
        else:
            real.reload(new_path=path)
        m.path = path
        m.weights = self.weights_of(m.program, self.disk[path])
        # A reload makes sure of the HBM copy first: the memory is taken over.
        self.take_io(m, strict=False)
        self.own_outputs_maybe(m)
        if m.x_state in (VALID, MARKED):
            m.x_state = MAYBE
        self.check_weights(real, m, f"after reload ({how})", kind="reload_job" if self.job else "reload",
                           names=["w", "v", "b"])

    def write_entry(self, m, name, value):
        if name in ("w", "b"):
            for s in m.program.tied[name]:
                m.weights[s] = value.clone()
        else:
            m.weights[name] = value.clone()

    def op_set_tensors(self):
        real, m = self.pick()
        if real is None:
            return False
        p = m.program
        how = self.rng.choice(["checkpoint", "target", "input", "refused", "shape", "mixed"])
        if "set:one_refused" not in self.session.failures_made:
            how = "mixed"  # first of all: every process makes each failure
        if how == "target" and "set_target" in self.exclude:
            how = "checkpoint"
        if how == "input" and "foreign_input" in self.exclude and not self.holds_io(m):
            how = "checkpoint"
        value = values(self.next_tag(), p.size)
        self.detail(f"{self.ckpt_name(m)} {how}")
        if how == "checkpoint":
            name = self.rng.choice(["w", "b"])
            self.in_hbm(real, m, lambda: real.set_tensors({name: value}))
            self.write_entry(m, name, value)
            self.check_weights(real, m, f"after set_tensors {name}", names=[name, "v", "b"])
        elif how == "target":
            try:
                self.in_hbm(real, m, lambda: real.set_tensors({"v": value}))
            except ValueError as error:
                if '"w"' not in str(error):
                    raise Finding("set_target", f"refusal names not the tied weight: {error}")
            else:
                m.weights["v"] = value.clone()
                m.weights["w"] = value.clone()  # every copy of the tied weight
            self.check_weights(real, m, "after set_tensors of a tied target", kind="set_target",
                               names=["w", "v"])
        elif how == "input":
            real.set_tensors({"x": value})
            self.take_io(m)
            self.wrote_x(m, value)
        elif how == "mixed":
            self.set_with_one_refused(real, m, value)
        else:
            before = {s: t.clone() for s, t in m.weights.items()}
            entries = {"w": value, "nope": value} if how == "refused" else {"b": value[:-1]}
            self.expect_raise("a refused set_tensors", lambda: self.in_hbm(real, m, lambda: real.set_tensors(entries)),
                              "Unknown tensor" if how == "refused" else "", "set_refused")
            m.weights.update(before)  # in place: an adopter shares the dict
            self.check_weights(real, m, "after a refused set_tensors", names=["w", "v", "b"])

    def set_with_one_refused(self, real, m, value):
        """set_tensors of good entries and one that does not fit, in either
        order: refused, and each tensor holds its old value or the new one,
        whole; an input written among them may have taken the IO memory."""
        good = self.rng.choice(["w", "b", "x"])
        bad = "b" if good != "b" else "w"
        refused = values(self.next_tag(), m.program.size - 1)
        entries = {good: value, bad: refused} if self.rng.random() < 0.5 else {bad: refused, good: value}
        self.detail(f"{self.ckpt_name(m)} mixed {list(entries)}, {bad} refused")
        self.failed("set:one_refused")
        self.expect_raise("set_tensors with one refused entry", lambda: self.in_hbm(
            real, m, lambda: real.set_tensors(entries)), "", "set_refused")
        if good == "x":
            self.input_maybe_written(m, value)
            return
        got = self.in_hbm(real, m, lambda: real.get_tensors(["w", "v", "b"]))
        if not _same(got[good], m.weights[good]):
            self.check_tensor("set_refused", f"{good} after a refused set_tensors (neither old nor new)", got[good],
                              value)
            self.write_entry(m, good, value)
        self.check_weights(real, m, "after set_tensors with one refused entry", kind="set_refused",
                           names=["w", "v", "b"])

    def input_maybe_written(self, m, x):
        """A call refused after it may have written the input x: x reads as
        its old value or as x, whole, or is refused; it may have taken the
        IO memory over. The memory under x keeps its old bytes where the
        call wrote nothing: whatever a placement left there when x held no
        value, and the value x held (bytes a run on a marked input showed
        too, as after a run on the input held) when it held one."""
        written = self.x_written.setdefault(m.program.name, [])
        written.append(x)
        if m.x_state == VALID:
            written.append(m.x)
            m.x_foreign = False
        m.x, m.x_state = None, MAYBE
        self.lose_io(keep=m)
        self.own_outputs_maybe(m)
        self.io_holder[m.program.name] = None

    def failed(self, kind):
        self.failures[kind] = self.failures.get(kind, 0) + 1
        made = self.session.failures_made
        made[kind] = made.get(kind, 0) + 1

    def holds_io(self, m):
        return self.io_holder.get(m.program.name) is m

    def take_io(self, m, strict=True):
        holders = self.io_holder
        if holders.get(m.program.name) is not m:
            self.lose_io(keep=m, program=m.program, strict=strict)
            if "io_regained" in self.exclude:
                m.outputs = {}
        else:
            self.lose_io(keep=m, program=None)  # other programs' memory may be shared
            for _, other in self.ckpts:
                if other is not m and other.program is m.program and other.x_state != NONE:
                    other.x_state = MAYBE
        # Programs' IO memory may overlap: the others' holders are unknown now.
        for q in self.programs:
            if q is not m.program and holders.get(q.name) is not None:
                holders[q.name] = None
        for _, other in self.ckpts:
            if other.program is not m.program:
                other.x_foreign = True
        holders[m.program.name] = m

    def wrote_x(self, m, x):
        m.x, m.x_state, m.x_foreign = x, VALID, False
        self.x_written.setdefault(m.program.name, []).append(x)

    def check_x_candidate(self, m, got, what):
        """An input marked over bytes it did not write holds, whole, the
        latest value some checkpoint of the program wrote there: never a mix
        of shards of several (in a job, the processes' memories differing)."""
        if m.x_foreign:
            return
        candidates = self.x_written.get(m.program.name, []) + [torch.zeros(m.program.size)]
        if not any(_same(got, c) for c in candidates):
            shard = m.program.elements
            firsts = [float(got[k * shard]) for k in range(m.program.shards)]
            raise Finding("marked_input", f"{what}: the marked input x holds no written value whole; "
                          f"its shards begin {firsts}")

    def x_of_run(self, m, schedule, out):
        """The input a run on a marked input computed with, told by its
        output, and that output (the module keeps what it read)."""
        name = m.program.schedules[schedule][0]
        y = out[name]
        x = y - m.program.compute(schedule, torch.zeros(m.program.size), m.weights)[0]
        self.check_x_candidate(m, x, f"a run of {schedule}")
        return x, y

    def op_mark(self):
        """mark_input_valid: the run's check passes whatever the memory
        under the input holds; an unknown name is refused."""
        real, m = self.pick()
        if real is None:
            return False
        if self.rng.random() < 0.2:
            self.detail(f"{self.ckpt_name(m)} an unknown name")
            self.expect_raise("a mark of an unknown input", lambda: real.mark_input_valid("nope"), "nope", "mark")
            return
        follow = self.rng.random() < 0.5
        schedule = self.rng.choice(list(m.program.schedules))
        self.detail(f"{self.ckpt_name(m)} x ({m.x_state}){f', then a run of {schedule}' if follow else ''}")
        real.mark_input_valid("x")
        if m.x_state != VALID:
            m.x, m.x_state = None, MARKED
        if follow:
            self.run_on_inputs_held(real, m, schedule, {})

    def op_run(self):
        real, m = self.pick()
        if real is None:
            return False
        p, d = m.program, self.dbn[m.program.name]
        schedule = self.rng.choice(list(p.schedules))
        how = self.rng.choice(["list", "dict", "dict_weight", "none_entry", "empty", "refused_shape",
                               "refused_count", "written_refused", "weight_only"])
        if "run:refused_after_writing" not in self.session.failures_made:
            how = "written_refused"
        x = values(self.next_tag(), p.size)
        self.detail(f"{self.ckpt_name(m)} {schedule} {how} (x {m.x_state})")
        if how in ("refused_shape", "refused_count"):
            inputs = [x[:-1]] if how == "refused_shape" else [x, x]
            self.expect_raise("a refused run", lambda: d.run(real, inputs, schedule),
                              "does not fit" if how == "refused_shape" else "2 inputs given", "run_refused")
            return
        if how == "written_refused":
            # The input first, then a weight that does not fit: refused.
            self.failed("run:refused_after_writing")
            self.expect_raise("a run refused after its input", lambda: d.run(
                real, {"x": x, "b": values(self.next_tag(), p.size - 1)}, schedule), "", "run_refused")
            self.input_maybe_written(m, x)
            self.check_weights(real, m, "after a run refused after its input", names=["w", "v", "b"])
            return
        if how in ("none_entry", "empty"):
            self.run_on_inputs_held(real, m, schedule, [None] if how == "none_entry" else {})
            return
        if how == "weight_only":
            self.run_given_a_weight(real, m, schedule)
            return
        if how == "list":
            inputs = [x]
        else:
            inputs = {"x": x}
            if how == "dict_weight":
                name = self.rng.choice(["w", "b"])
                inputs[name] = values(self.next_tag(), p.size)
                self.write_entry(m, name, inputs[name])
        out = d.run(real, inputs, schedule)
        self.after_run(real, m, schedule, x, out)

    def run_on_inputs_held(self, real, m, schedule, inputs):
        """A run given no input: a None entry is an input not given, as a
        name left out of a dict: both run on the input written (or marked)
        before, and only a checkpoint that holds none is refused."""
        p, d = m.program, self.dbn[m.program.name]
        state = m.x_state
        if state == NONE:
            self.expect_raise(f"a run with inputs {state}", lambda: d.run(real, inputs, schedule), UNINITIALIZED,
                              "stale_input")
            self.refused_run(m)
            return
        try:
            out = d.run(real, inputs, schedule)
        except RuntimeError as error:
            if state == MAYBE and UNINITIALIZED in str(error):  # a mark too may have gone
                self.refused_run(m)
                return
            raise Finding("stale_input", f"a run with written inputs ({state}) refused: {str(error)[:300]}")
        self.after_run(real, m, schedule, m.x, out)

    def run_given_a_weight(self, real, m, schedule):
        """A run given a weight and no input: it writes the weight, as
        set_tensors does, and runs on the input held or is refused for it;
        the write outlives a refusal too, on every node (in a job the
        leader's refusal writes it on the followers)."""
        p, d = m.program, self.dbn[m.program.name]
        name = self.rng.choice(["w", "b"])
        value = values(self.next_tag(), p.size)
        state = m.x_state
        try:
            out = d.run(real, {name: value}, schedule)
        except RuntimeError as error:
            if state in (NONE, MAYBE) and UNINITIALIZED in str(error):
                self.refused_run(m)
                self.write_entry(m, name, value)
                self.check_weights(real, m, f"after a refused run given {name}", kind="run_refused",
                                   names=["w", "v", "b"])
                return
            raise Finding("stale_input", f"a run given {name} with inputs {state} refused: {str(error)[:300]}")
        if state == NONE:
            raise Finding("stale_input", f"a run given {name} ran with inputs that hold no value")
        self.write_entry(m, name, value)
        self.after_run(real, m, schedule, m.x, out)

    def refused_run(self, m):
        """A run refused for its inputs may have taken the IO memory over
        first."""
        m.x_state = NONE
        self.refused_run_ran_elsewhere(m)
        self.lose_io(keep=m)
        if self.io_holder.get(m.program.name) is not m:
            self.io_holder[m.program.name] = None

    def after_run(self, real, m, schedule, x, out, read=None):
        p = m.program
        self.take_io(m)
        first_read = None
        if x is None:
            x, first_read = self.x_of_run(m, schedule, out)
            m.x, m.x_state = x, VALID
        else:
            self.wrote_x(m, x)
        for _, o in self.outputs:
            if o.ckpt is m:
                o.state = NONE
        result, scratch = p.compute(schedule, x, m.weights)
        name, inter = p.schedules[schedule]
        o = OutputModel(m, schedule, {name: result})
        if first_read is not None:
            # Read once already: later reads give these bytes.
            self.check_tensor("output", f"output {name} of a run on a marked input", first_read, result)
            o.read[name] = first_read
        m.outputs[name] = (result, VALID)
        self.outputs.append((out, o))
        self.outputs = self.outputs[-8:]
        self.wrote_scratch(p, inter, scratch, m, schedule)
        if read if read is not None else self.rng.random() < 0.7:
            self.read_output(out, o, name)

    def read_output(self, real, o, name):
        if name in o.read:
            got = real[name]
            self.check_tensor("output", f"a cached output {name}", got, o.read[name])
            return
        if o.state == NONE:
            self.expect_raise(f"a stale output {name}", lambda: real[name], INVALIDATED, "stale_output")
            return
        try:
            got = real[name]
        except RuntimeError as error:
            if o.state == MAYBE and INVALIDATED in str(error):
                o.state = NONE
                return
            raise Finding("output", f"output {name} ({o.state}) refused: {str(error)[:300]}")
        self.check_tensor("stale_output" if o.state == MAYBE else "output",
                          f"output {name} of {o.ckpt.program.name}:{o.schedule} ({o.state})", got, o.values[name])
        o.read[name] = got

    def op_read_output(self):
        if not self.outputs:
            return False
        real, o = self.rng.choice(self.outputs)
        self.detail(f"{self.ckpt_name(o.ckpt)} {o.schedule} {o.state} {'cached' if o.read else ''}")
        self.read_output(real, o, next(iter(o.values)))

    def op_get_tensors(self):
        real, m = self.pick()
        if real is None:
            return False
        names = self.rng.sample(["w", "v", "b", "x", "y", "z"], self.rng.randint(1, 3))
        if "io_reads" in self.exclude:
            names = [n for n in names if n in m.weights or (n == "x" and m.x_state == VALID)
                     or (n in m.outputs and m.outputs[n][1] == VALID)] or ["b"]
        if self.rng.random() < 0.1:
            self.expect_raise("get_tensors of an unknown name", lambda: real.get_tensors(names + ["nope"]),
                              "nope", "get_refused")
            return
        self.read_tensors(real, m, names)

    def op_handover(self):
        """The IO memory of p0 or p1 handed from one checkpoint to another
        (a run of one, then a write of the other's input), then taken on
        nodes 6 to 11 by a run of an h0 checkpoint, and the writer's input
        and output read: its own, or refused, never part the taker's. In a
        job only the followers see h0's run take the memory, and they tell
        the leader whose it was by their own count of the owner."""
        program = self.rng.choice([p for p in self.programs if p.name in ("p0", "p1")])
        h0 = next(p for p in self.programs if p.name == "h0")
        while len(self.live(program)) < 2:
            self.load_fresh(program)
        (r_run, m_run), (r_write, m_write) = self.rng.sample(self.live(program), 2)
        r_h, m_h = self.live_or_loaded(h0)
        self.detail(f"{self.ckpt_name(m_run)} runs, {self.ckpt_name(m_write)} writes, {self.ckpt_name(m_h)} runs")
        x = values(self.next_tag(), program.size)
        self.after_run(r_run, m_run, "fwd", x, self.dbn[program.name].run(r_run, {"x": x}, "fwd"))
        x = values(self.next_tag(), program.size)
        r_write.set_tensors({"x": x})
        self.take_io(m_write)
        self.wrote_x(m_write, x)
        x = values(self.next_tag(), h0.size)
        self.after_run(r_h, m_h, "fwd", x, self.dbn[h0.name].run(r_h, {"x": x}, "fwd"))
        # One by one: a refusal of one name is all a read of several gives.
        for name in ("x", "y"):
            self.read_tensors(r_write, m_write, [name])

    def read_tensors(self, real, m, names):
        """get_tensors of `names`, each read checked against the model."""
        try:
            got = self.in_hbm(real, m, lambda: real.get_tensors(names))
        except RuntimeError as error:
            # The refusal names the first input or output that may be gone;
            # one this checkpoint surely holds must read.
            io = [n for n in names if n not in m.weights]
            sure = [n for n in io if (n == "x" and m.x_state == VALID) or (n in m.outputs and m.outputs[n][1] == VALID)]
            named = [n for n in io if f'Tensor "{n}" {IO_TAKEN}' in str(error)]
            if IO_TAKEN in str(error) and named and not set(named) & set(sure):
                return
            raise Finding("foreign_io", f"get_tensors {names} refused: {str(error)[:300]}")
        gone = [n for n in names if self.holds_no_value(m, n)]
        if gone:
            raise Finding("stale_read", f"get_tensors {names} of {self.ckpt_name(m)} read {gone}, which hold no "
                          f"value of it (x {m.x_state}, outputs {sorted(m.outputs)})")
        for n in names:
            if n in m.weights:
                self.check_tensor("weights", f"get_tensors {n}", got[n], m.weights[n])
            elif n == "x":
                if m.x_state != NONE and m.x is None:
                    self.check_x_candidate(m, got[n], "get_tensors")
                elif m.x_state != NONE and not _same(got[n], m.x):
                    raise Finding("foreign_io", f"input x ({m.x_state}): {_where(got[n], m.x)}")
            elif n in m.outputs:
                want, state = m.outputs[n]
                if not _same(got[n], want):
                    raise Finding("foreign_io", f"output {n} ({state}) by get_tensors: {_where(got[n], want)}")

    def holds_no_value(self, m, name):
        """An input or output whose read must raise: an input not written
        since the checkpoint last lost it, an output not made since."""
        if name == "x":
            return m.x_state == NONE
        return name not in m.weights and name not in m.outputs

    def op_view(self):
        real, m = self.pick()
        if real is None:
            return False
        name = self.rng.choice(["w", "v", "b"])
        if m.program.swappable and "swap_view" in self.exclude and name != "b":
            name = "b"
        if self.job:
            self.expect_raise("a view in a job", lambda: real.get_tensor(name), NOT_IMPLEMENTED, "job_refusal")
            return
        if self.rng.random() < 0.5:
            got = self.in_hbm(real, m, lambda: real.get_tensor(name).to_torch_tensor())
            self.check_tensor("swap_view" if m.program.swappable else "view", f"view of {name}", got, m.weights[name])
            return
        size = m.program.size
        a = self.rng.randrange(size)
        b = self.rng.randrange(a, size) + 1
        value = values(self.next_tag(), b - a)
        try:
            self.in_hbm(real, m, lambda: real.get_tensor(name).__setitem__(slice(a, b), value))
        except RuntimeError as error:
            # A view reaches one copy of the tied weight: refused, so that
            # its copies never differ.
            if name not in ("w", "v") or 'tied weight "w"' not in str(error):
                raise
        else:
            target = "w" if name == "w" else name  # a tied weight's name is the view of its first symbol
            m.weights[target][a:b] = value
        self.check_weights(real, m, f"after a view write of {name}[{a}:{b}]",
                           kind="swap_view" if m.program.swappable else "view", names=["w", "v", "b"])
        if m.program.swappable and self.rng.random() < 0.5:
            # Displaced and back: the write must come back from the DDR home.
            others = [(r, o) for r, o in self.ckpts if o.program is m.program and o is not m]
            if others:
                r, o = self.rng.choice(others)
                self.ensure_hbm(r, o)
                self.ensure_hbm(real, m)
                self.check_weights(real, m, f"after a view write of {name}, displaced and back", kind="swap_view",
                                   names=["w", "v", "b"])

    def op_intermediate(self):
        real, m = self.pick()
        if real is None:
            return False
        p, d = m.program, self.dbn[m.program.name]
        schedule = self.rng.choice(list(p.schedules))
        inter = p.schedules[schedule][1]
        writes = self.rng.random() < 0.3
        self.detail(f"{self.ckpt_name(m)} {schedule} {'write and read' if writes else 'read'} {inter}")
        if writes:
            value = values(self.next_tag(), p.size)
            d.set_intermediate_symbols(real, schedule, {inter: value})
            self.wrote_scratch(p, inter, value, m, schedule)
        got = d.extract_intermediate_symbols(real, schedule, [inter])[inter]
        self.check_intermediate(m, schedule, inter, got)

    def wrote_scratch(self, p, inter, value, m, schedule):
        self.scratch[(p.name, inter)] = value
        self.scratch_exact = (m, schedule, inter, value)
        # Programs may share intermediate memory, each placing it its own way:
        # the others' intermediates are whatever overlaps them now.
        self.unplaced |= {(q.name, s[1]) for q in self.programs if q is not p for s in q.schedules.values()}
        self.unplaced.discard((p.name, inter))

    def check_intermediate(self, m, schedule, inter, got):
        exact = self.scratch_exact
        if exact is not None and exact[2] == inter and exact[0].program is m.program:
            self.check_tensor("intermediate", f"intermediate {inter} after its last write", got, exact[3])
            return
        if (m.program.name, inter) in self.unplaced:
            return  # placed again since the last write: not asserted
        # Per shard: the latest bytes of some intermediate of this size, or zeros.
        shard = m.program.elements
        candidates = [t for t in self.scratch.values() if t.numel() == got.numel()]
        for k in range(m.program.shards):
            part = got[k * shard:(k + 1) * shard]
            if not torch.any(part) or any(torch.equal(part, c[k * shard:(k + 1) * shard]) for c in candidates):
                continue
            latest = {f"{key}": float(c[k * shard]) for key, c in self.scratch.items()}
            exact = None if self.scratch_exact is None else self.scratch_exact[1:3]
            raise Finding("intermediate", f"intermediate {inter} of {m.program.name}:{schedule} shard {k}: "
                          f"{float(part[0])}..., not the bytes of the latest writes {latest} (last {exact})")

    def op_debug(self):
        real, m = self.pick()
        if real is None:
            return False
        p, d = m.program, self.dbn[m.program.name]
        schedule = self.rng.choice(list(p.schedules))
        name, inter = p.schedules[schedule]
        x = values(self.next_tag(), p.size)
        if self.rng.random() < 0.5:
            self.detail(f"{self.ckpt_name(m)} {schedule} run_debug")
            out = d.run_debug(real, [x], [], schedule)
            self.after_run(real, m, schedule, x, out)
            return
        self.detail(f"{self.ckpt_name(m)} {schedule}")
        out, extracted = d.run_debug_extract(real, [x], [inter], schedule)
        result, scratch = p.compute(schedule, x, m.weights)
        steps = extracted[inter]
        if [k for k, _ in steps] != list(range(p.shards)):
            raise Finding("debug", f"extracted after {[k for k, _ in steps]}")
        shard = p.elements
        for k, t in steps:
            self.check_tensor("debug", f"debug extract {inter} shard {k} after instruction {k}",
                              t[k * shard:(k + 1) * shard], scratch[k * shard:(k + 1) * shard])
        self.check_tensor("debug", f"debug extract {inter} at the end", steps[-1][1], scratch)
        self.after_run(real, m, schedule, x, out)

    def op_save(self):
        real, m = self.pick()
        if real is None:
            return False
        if not self.job and "missing:save_refused" not in self.session.failures_made:
            real, m = self.lacking_a_written_weight() or (real, m)
        how = self.rng.choice(["new", "in_place", "other", "linked", "sharded"])
        if self.job:
            self.expect_raise("save in a job", lambda: real.save(str(self.root / "nowhere")), NOT_IMPLEMENTED,
                              "job_refusal")
            return
        dirs = self.directories(m.program)
        if m.path == "":
            # A dummy has no files of its own to save from: refused, nothing written.
            target = str(self.root / f"{m.program.name}_unsaved_{self.next_tag()}")
            self.detail(f"{self.ckpt_name(m)} a dummy")
            self.expect_raise("the save of a dummy", lambda: self.in_hbm(real, m, lambda: real.save(target)), "",
                              "save")
            if pathlib.Path(target).exists():
                raise Finding("save", f"a refused save of a dummy left {target}")
            return
        if how == "new":
            path = str(self.root / f"{m.program.name}_saved_{self.next_tag()}")
        elif how == "in_place":
            if m.path == "":
                return False
            path = m.path
        elif how == "other":
            path = self.rng.choice(dirs)
        elif how == "linked":
            path = self.rng.choice([d for d in dirs if "_linked_" in d] or dirs)
        else:
            if "save_sharded" in self.exclude:
                return False
            path = self.rng.choice([d for d in dirs if "_sharded_" in d] or dirs)
        had_index = (pathlib.Path(path) / "model.safetensors.index.json").exists()
        if had_index and "save_sharded" in self.exclude:
            return False
        if had_index:
            how = "sharded"
        save = (lambda: real.save()) if path == m.path and self.rng.random() < 0.5 else (lambda: real.save(path))
        # The save copies the source's files: a tensor they lack stays out,
        # and a load of the save zeroes it. Losing a value written into it is
        # refused, and the destination is left as it was.
        held = self.held[m.path]
        lost = [n for n in ("w", "b") if n not in held and bool(m.weights[n].any())]
        if lost:
            self.failed("missing:save_refused")
            existed = pathlib.Path(path).exists()
            before = read_directory(path) if existed else None
            self.detail(f"{self.ckpt_name(m)} into {path}, losing {lost}")
            self.expect_raise("a save that would lose " + ", ".join(lost), lambda: self.in_hbm(real, m, save),
                              "a save writes only the tensors those files hold", "missing")
            after = read_directory(path) if pathlib.Path(path).exists() else None
            if (before is None) != (after is None) or (before is not None and (
                    before.keys() != after.keys() or any(not _same(before[n], after[n]) for n in before))):
                raise Finding("missing", f"a refused save changed {path}")
            return
        self.in_hbm(real, m, save)
        self.disk[path] = {n: m.weights[n].clone() if n in held else torch.zeros(m.program.size) for n in ("w", "b")}
        self.held[path] = set(held)
        for cache, raw in self.cache_files.items():
            if pathlib.Path(cache).read_bytes() != raw:
                raise Finding("save", f"a save wrote through a link into {cache}")
        on_disk = read_directory(path)
        if on_disk.keys() != held:
            raise Finding("missing", f"the save into {path} holds {sorted(on_disk)}, its source {sorted(held)}")
        for n in held:
            self.check_tensor("save_sharded" if how == "sharded" else "save", f"saved {n} in {path}",
                              on_disk[n], self.disk[path][n])

    def lacking_a_written_weight(self):
        """Until the process has made it, a save must meet a checkpoint whose
        files lack a weight it holds a value of: one loaded from such files,
        with that weight written. None when no such checkpoint is live."""
        lacking = [(r, m) for r, m in self.ckpts if m.path and "b" not in self.held.get(m.path, {"b"})]
        if not lacking or "missing" in self.exclude:
            return None
        real, m = self.rng.choice(lacking)
        if not bool(m.weights["b"].any()):
            value = values(self.next_tag(), m.program.size)
            self.in_hbm(real, m, lambda: real.set_tensors({"b": value}))
            self.write_entry(m, "b", value)
        return real, m

    def op_ensure_hbm(self):
        real, m = self.pick()
        if real is None:
            return False
        self.ensure_hbm(real, m)
        self.check_weights(real, m, "after ensure_hbm_copy")

    def own_outputs_maybe(self, m):
        for _, o in self.outputs:
            if o.ckpt is m and o.state == VALID:
                o.state = MAYBE
        m.outputs = {k: (v, MAYBE) for k, (v, _) in m.outputs.items()}

    def ensure_hbm(self, real, m):
        """ensure_hbm_copy takes the checkpoint's memory over, and its own
        earlier outputs may be refused afterwards."""
        real.ensure_hbm_copy()
        if self.log:
            self.log[-1] += f" +ensure_hbm {self.ckpt_name(m)}"
        self.take_io(m, strict=False)
        self.own_outputs_maybe(m)
        if m.x_state in (VALID, MARKED):
            m.x_state = MAYBE
        for _, o in self.outputs:
            if o.ckpt is m and o.state == VALID:
                o.state = MAYBE
        if m.x_state == VALID:
            m.x_state = MAYBE
        # Its earlier outputs not read yet are invalidated, whatever the
        # memory holds: the copy may have handed their buffers out.
        for _, o in self.outputs:
            if o.ckpt is m:
                o.state = NONE

    # failures

    def least_made(self, prefix, kinds):
        """The kind of `kinds` made least often so far in this process (ties
        by chance): the sequences go through every kind before they repeat
        one."""
        made = self.session.failures_made
        fewest = min(made.get(f"{prefix}:{k}", 0) for k in kinds)
        return self.rng.choice([k for k in kinds if made.get(f"{prefix}:{k}", 0) == fewest])

    def op_fail_run(self):
        """A run that fails at instruction k of n: afterwards the checkpoint's
        outputs hold no value until a run succeeds, and its input is the
        one written (in a job whose follower failed, it holds none either:
        the leader cannot tell how far the follower got)."""
        live = [(r, m) for r, m in self.ckpts if m.program.failing]
        real, m = self.rng.choice(live) if live else self.live_or_loaded(PROGRAMS[0])
        p, d = m.program, self.dbn[m.program.name]
        # In one process every node is the process's own.
        wheres = ["follower"] if self.job else []
        if "failed_run" not in self.exclude:
            wheres.append("leader" if self.job else "process")
        if not wheres:
            return False
        where = self.least_made("run", wheres)
        schedule = self.rng.choice([n for n in p.failing if where == "process"
                                    or (FAILING[n][1] == LEADERS_NODE) == (where == "leader")])
        step, node = FAILING[schedule]
        if self.rng.random() < 0.6:
            # Most often after a run that made the output.
            x = values(self.next_tag(), p.size)
            self.after_run(real, m, "fwd", x, d.run(real, [x], "fwd"))
        given = m.x_state != VALID or self.rng.random() < 0.7
        x = values(self.next_tag(), p.size) if given else m.x
        self.detail(f"{self.ckpt_name(m)} {schedule}: instruction {step * NODES + node} of {2 * NODES} fails on "
                    f"the {where}'s node {node}, x {'given' if given else 'held'}")
        self.failed(f"run:{where}")
        self.expect_raise(f"a run failing on node {node}", lambda: d.run(real, [x] if given else {}, schedule),
                          "Failed to run schedule", "failed_run")
        self.after_failed_run(m, x, where)
        self.check_after_failed_run(real, m, where)

    def after_failed_run(self, m, x, where):
        self.take_io(m)
        for _, o in self.outputs:
            if o.ckpt is m and o.state == VALID:
                o.state = MAYBE
        # Outputs the failed schedule writes hold no value; in a job whose
        # follower failed, none does.
        m.outputs = {} if where == "follower" else {k: (v, MAYBE) for k, (v, _) in m.outputs.items() if k != "y"}
        if not self.job:
            self.wrote_x(m, x)
        elif where == "follower":
            # The follower may have failed before it wrote x: the memory
            # under it may hold the new x on some nodes and the old on others.
            self.x_written.setdefault(m.program.name, []).append(x)
            m.x, m.x_state = None, NONE
            for _, other in self.ckpts:
                if other.program is m.program:
                    other.x_foreign = True
        else:
            self.wrote_x(m, x)
            m.x_state = MAYBE
        self.scratch_exact = None
        self.unplaced |= {(q.name, s[1]) for q in self.programs for s in q.schedules.values()}

    def check_after_failed_run(self, real, m, where):
        """The failed run's outputs are refused at once, and so is a run
        without inputs when the input holds no value."""
        self.expect_raise("the output of a failed run", lambda: real.get_tensors(["y"]), IO_TAKEN, "failed_run")
        if m.x_state == NONE:
            self.expect_raise("x after a failed run", lambda: real.get_tensors(["x"]), IO_TAKEN, "failed_run")
            self.expect_raise("a run without inputs after a failed run", lambda: self.dbn[m.program.name].run(
                real, {}, "fwd"), UNINITIALIZED, "failed_run")
            self.refused_run(m)
        elif m.x_state == VALID:
            self.check_tensor("failed_run", "x after a failed run", real.get_tensors(["x"])["x"], m.x)
            if self.rng.random() < 0.5:
                # A run without inputs takes the input that reads.
                try:
                    out = self.dbn[m.program.name].run(real, {}, "fwd")
                except RuntimeError as error:
                    raise Finding("failed_run", f"x reads after a failed run, but a run without inputs is refused: "
                                  f"{str(error)[:200]}")
                self.after_run(real, m, "fwd", m.x, out)

    def faulty_directory(self, p, kind, first_only=False):
        layout, position = self.rng.choice([("single", 0), ("sharded", 0)] + ([] if first_only else [("sharded", 1)]))
        directory = self.root / f"{p.name}_faulty_{kind}_{layout}{position}_{self.next_tag()}"
        w, b = values(self.next_tag(), p.size), values(self.next_tag(), p.size)
        return str(write_faulty(directory, layout, p, w, b, kind, position)), f"{layout} file {position}"

    def least_made_few(self, prefix):
        """FAULTS_PER_STEP kinds of faulty shard, those made least often."""
        kinds = []
        for _ in range(FAULTS_PER_STEP):
            kinds.append(self.least_made(prefix, [k for k in SHARD_FAULTS if k not in kinds]))
            self.failed(f"{prefix}:{kinds[-1]}")
        return kinds

    def op_load_faulty(self):
        """load_checkpoint of directories with a faulty shard: refused, and
        no checkpoint changes."""
        p = self.rng.choice(self.programs)
        self.detail(p.name)
        for kind in self.least_made_few("load"):
            path, where = self.faulty_directory(p, kind)
            self.log[-1] += f", {kind} at {where}"
            self.expect_raise(f"a load with a faulty shard ({kind} at {where})",
                              lambda: self.dbn[p.name].load_checkpoint(path), "", "load_fault")
            self.maybe_placed_again()
            if self.ckpts:
                real, m = self.rng.choice(self.ckpts)
                self.check_weights(real, m, f"after a refused load ({kind})", kind="load_fault",
                                   names=["w", "v", "b"])

    def maybe_placed_again(self):
        """A refused load may have run a configuration pass first, which
        places every checkpoint's memory again."""
        for _, m in self.ckpts:
            m.x_foreign = True
            if m.x_state in (VALID, MARKED):
                m.x_state = MAYBE
            m.outputs = {k: (v, MAYBE) for k, (v, _) in m.outputs.items()}
        for _, o in self.outputs:
            if o.state == VALID:
                o.state = MAYBE
        self.io_holder = {}
        self.scratch_exact = None
        self.unplaced = {(q.name, s[1]) for q in self.programs for s in q.schedules.values()}

    def op_reload_faulty(self):
        """A reload from a directory with a faulty shard: refused, and the
        checkpoint keeps its old weights whole, or holds none (reads and
        runs refused) until a load succeeds; never a mix of old and new."""
        real, m = self.pick()
        if real is None or m.path == "" or self.shares_weights(m):
            return False
        self.detail(self.ckpt_name(m))
        for kind in self.least_made_few("reload"):
            self.reload_faulty(real, m, kind)

    def reload_faulty(self, real, m, kind):
        path, where = self.faulty_directory(m.program, kind, first_only="reload_fault" in self.exclude)
        self.log[-1] += f", {kind} at {where}"
        self.expect_raise(f"a reload with a faulty shard ({kind})", lambda: real.reload(new_path=path), "",
                          "reload_fault")
        self.take_io(m, strict=False)
        self.own_outputs_maybe(m)
        if m.x_state in (VALID, MARKED):
            m.x_state = MAYBE
        try:
            got = self.in_hbm(real, m, lambda: real.get_tensors(["w", "v", "b"]))
        except (RuntimeError, ValueError):
            # None held: runs are refused, and a load brings weights back.
            self.expect_raise("a run of a checkpoint whose reload failed", lambda: self.dbn[m.program.name].run(
                real, [values(self.next_tag(), m.program.size)], "fwd"), "", "reload_fault")
            real.reload(new_path=m.path)
            m.weights = self.weights_of(m.program, self.disk[m.path])
        else:
            for n in ("w", "v", "b"):
                self.check_tensor("reload_fault", f"{n} after a refused reload ({kind}; old weights kept)", got[n],
                                  m.weights[n])
        self.check_weights(real, m, f"after a refused reload ({kind})", kind="reload_fault", names=["w", "v", "b"])

    def op_save_fail(self):
        """A save that cannot be written (a full file system, a destination
        below a file): refused with the system's error, the destination as
        it was, the checkpoint's values kept."""
        real, m = self.pick()
        if real is None or m.path == "" or self.job:
            return False
        kinds = ["below_file"] + (["full"] if self.session.full_fs else [])
        kind = self.least_made("save", kinds)
        if kind == "full":
            target, error = pathlib.Path(self.session.full_fs) / f"save_{self.next_tag()}", errno.ENOSPC
        else:
            blocker = self.root / f"file_{self.next_tag()}"
            blocker.write_bytes(b"not a directory")
            target, error = blocker / "save", errno.ENOTDIR
        held = self.held[m.path]
        lost = [n for n in ("w", "b") if n not in held and bool(m.weights[n].any())]
        self.detail(f"{self.ckpt_name(m)} into {target} ({kind}{', losing ' + str(lost) if lost else ''})")
        self.failed(f"save:{kind}")
        raised = self.expect_raise(f"a save that cannot be written ({kind})",
                                   lambda: self.in_hbm(real, m, lambda: real.save(str(target))), "", "save_fail")
        if lost:
            if "a save writes only the tensors those files hold" not in str(raised):
                raise Finding("missing", f"a save losing {lost}: {raised}")
        elif not isinstance(raised, OSError) or raised.errno != error:
            raise Finding("save_fail", f"a save into {target} ({kind}): {type(raised).__name__} {raised}")
        if target.exists():
            raise Finding("save_fail", f"a failed save left {target}")
        if kind == "full" and any(pathlib.Path(self.session.full_fs).iterdir()):
            raise Finding("save_fail", f"a failed save left {sorted(os.listdir(self.session.full_fs))}")
        self.check_weights(real, m, f"after a failed save ({kind})", kind="save_fail", names=["w", "v", "b"])

    # operations beyond runs and tensors

    def op_run_iter(self):
        """run_iter runs a schedule on the inputs held, each result the
        run's outputs."""
        real, m = self.pick()
        if real is None:
            return False
        p, d = m.program, self.dbn[m.program.name]
        schedule = self.rng.choice(list(p.schedules))
        name = p.schedules[schedule][0]
        count = self.rng.randint(1, 6)
        self.detail(f"{self.ckpt_name(m)} {schedule} x {count} (x {m.x_state})")
        it = d.run_iter(real, {}, schedule, [name])
        try:
            results = [next(it)[0] for _ in range(count)]
        except RuntimeError as error:
            if m.x_state in (NONE, MAYBE, MARKED) and UNINITIALIZED in str(error):
                del it
                self.refused_run(m)
                return
            raise Finding("run_iter", f"run_iter refused with x {m.x_state}: {str(error)[:300]}")
        finally:
            pass
        del it
        gc.collect()
        if m.x_state == NONE:
            raise Finding("stale_input", "run_iter ran with inputs that hold no value")
        x = m.x
        if x is None:
            x = results[0] - p.compute(schedule, torch.zeros(p.size), m.weights)[0]
            self.check_x_candidate(m, x, "run_iter")
        result, scratch = p.compute(schedule, x, m.weights)
        for k, got in enumerate(results):
            self.check_tensor("run_iter", f"run_iter result {k} of {schedule}", got, result)
        # Up to four runs ahead: its own earlier outputs are gone.
        self.take_io(m)
        m.x, m.x_state = x, VALID
        for _, o in self.outputs:
            if o.ckpt is m:
                o.state = NONE if o.state == VALID else o.state
        m.outputs[name] = (result, VALID)
        self.wrote_scratch(p, p.schedules[schedule][1], scratch, m, schedule)

    def op_activation(self):
        """deactivate and ensure_activated keep the weights, and a run
        afterwards computes with them."""
        real, m = self.pick()
        if real is None:
            return False
        what = self.rng.choice(["deactivate", "ensure_activated", "both"])
        self.detail(f"{self.ckpt_name(m)} {what}")
        if what in ("deactivate", "both"):
            real.deactivate()
        if what in ("ensure_activated", "both"):
            real.ensure_activated()
        self.own_outputs_maybe(m)
        if m.x_state in (VALID, MARKED):
            m.x_state = MAYBE
        self.lose_io(keep=m)
        self.io_holder[m.program.name] = None
        self.check_weights(real, m, f"after {what}", names=["w", "v", "b"])

    def op_held_view(self):
        """Views made once and used across other operations: each reads
        its checkpoint's current values, and a write through it is the
        checkpoint's."""
        if self.job:
            return False
        if len(self.views) < 4 and (not self.views or self.rng.random() < 0.4):
            real, m = self.pick()
            if real is None:
                return False
            name = self.rng.choice(["w", "b"])
            self.detail(f"{self.ckpt_name(m)} makes a view of {name}")
            self.views.append((self.in_hbm(real, m, lambda: real.get_tensor(name)), m, name))
            return
        k = self.rng.randrange(len(self.views))
        view, m, name = self.views[k]
        real = next(r for r, o in self.ckpts if o is m)
        # A view of the tied weight w writes one copy: refused (op_view).
        write = name == "b" and self.rng.random() < 0.5
        self.detail(f"{self.ckpt_name(m)} {'writes' if write else 'reads'} its held view of {name}")
        value = values(self.next_tag(), m.program.size)
        try:
            if write:
                self.in_hbm(real, m, lambda: view.__setitem__(slice(0, m.program.size), value))
                self.write_entry(m, name, value)
            got = self.in_hbm(real, m, lambda: view.to_torch_tensor())
        except RuntimeError as error:
            if not m.program.swappable or "make the view again" not in str(error):
                raise
            self.views.pop(k)  # over an HBM block its checkpoint left
            return
        self.check_tensor("held_view", f"a held view of {name}", got, m.weights[name])
        self.check_weights(real, m, f"after a held view of {name}", kind="held_view", names=["w", "v", "b"])

    def op_fill(self):
        """fill_area of the weights (zeros): each weight reads its old
        value or zeros, whole, and the copies of a tied one agree; on a
        swappable checkpoint the fill outlasts a displacement."""
        if self.job or not self.session.memory_debug:
            return False
        real, m = self.pick(swappable=False if "fill_swap" in self.exclude else None)
        if real is None:
            return False
        self.detail(f"{self.ckpt_name(m)} weights")
        try:
            self.in_hbm(real, m, lambda: real.fill_area("weights", 0))
        except RuntimeError as error:
            if "has no active allocation" in str(error):
                return
            raise
        self.took_memory(m)
        got = self.in_hbm(real, m, lambda: real.get_tensors(["w", "v", "b"]))
        zeros = torch.zeros(m.program.size)
        for n in ("w", "b"):
            if not _same(got[n], m.weights[n]):
                self.check_tensor("fill", f"{n} after fill_area (neither old nor zeros)", got[n], zeros)
                self.write_entry(m, n, zeros)
        self.check_weights(real, m, "after fill_area", kind="fill", names=["w", "v", "b"])
        others = [(r, o) for r, o in self.ckpts if o.program is m.program and o is not m]
        if m.program.swappable and others:
            r, o = self.rng.choice(others)
            self.ensure_hbm(r, o)
            self.ensure_hbm(real, m)
            self.check_weights(real, m, "after fill_area, displaced and back", kind="fill_swap",
                               names=["w", "v", "b"])

    def load_fresh(self, p):
        """A checkpoint of `p` loaded from one of its directories (a
        configuration pass), in the world from now on."""
        path = self.rng.choice(self.directories(p))
        real = self.dbn[p.name].load_checkpoint(path)
        self.configuration_pass()
        m = CkptModel(p, path, self.weights_of(p, self.disk[path]))
        self.ckpts.append((real, m))
        return real, m

    def op_held_output(self):
        """A run's output held unread while another checkpoint of its program
        takes the IO memory over (its run, a write of its input, its
        ensure_hbm_copy): the held output then reads the run's values or is
        invalidated, never the other's. In a job a program with no nodes on
        the leader is taken over on followers alone, which the leader learns
        from their answers. Or while its own checkpoint runs again or makes
        sure of its HBM copy: then it is invalidated."""
        programs = [p for p in self.programs if len(self.live(p)) >= 2 or len(self.live(p)) + 2 <= p.most]
        if not programs:
            return False
        half = [p for p in programs if p.shards != NODES]
        p = self.rng.choice(half if self.job and half and self.rng.random() < 0.6 else programs)
        while len(self.live(p)) < 2:
            self.load_fresh(p)
        live = self.live(p)
        self.rng.shuffle(live)
        (ra, a), others = live[0], live[1:]
        d = self.dbn[p.name]
        schedule = self.rng.choice(list(p.schedules))
        how = self.rng.choice(["run", "input", "ensure_hbm", "own_run", "own_ensure_hbm"])
        if self.job and p.shards != NODES and self.rng.random() < 0.5:
            how = "run"  # taken over on followers alone, which their runs tell the leader
        # Whether two checkpoints share IO memory is the placement's choice:
        # every other one takes it in turn, and one that shares it shows.
        takers = [] if how.startswith("own") else others
        self.detail(f"{self.ckpt_name(a)} {schedule}, held while "
                    f"{[self.ckpt_name(o) for _, o in takers] or self.ckpt_name(a)} {how}")
        x = values(self.next_tag(), p.size)
        out = d.run(ra, [x], schedule)
        self.after_run(ra, a, schedule, x, out, read=False)
        held = self.outputs[-1][1]
        for rb, b in takers:
            xb = values(self.next_tag(), p.size)
            if how == "run":
                other = self.rng.choice(list(p.schedules))
                self.after_run(rb, b, other, xb, d.run(rb, [xb], other))
            elif how == "input":
                rb.set_tensors({"x": xb})
                self.take_io(b)
                self.wrote_x(b, xb)
            else:
                self.ensure_hbm(rb, b)
        if how == "own_run":
            other = self.rng.choice(list(p.schedules))
            xa = values(self.next_tag(), p.size)
            self.after_run(ra, a, other, xa, d.run(ra, [xa], other), read=False)
        elif how == "own_ensure_hbm":
            self.ensure_hbm(ra, a)
        self.read_output(out, held, p.schedules[schedule][0])
        if self.job and p.shards != NODES:
            # The leader keeps a half-node checkpoint's marks after a
            # follower's takeover (a fault mended elsewhere): a load and
            # drop places every checkpoint again, so that no later read
            # meets it.
            real, m = self.load_fresh(p)
            self.ckpts.remove((real, m))
            del real
            gc.collect()
            self.lose_io()

    def op_waived(self):
        """A checkpoint whose schedules' input check is waived
        (mark_schedule_inputs_valid, mark_all_schedule_inputs_valid), and
        whose IO memory another checkpoint then takes over: its input reads
        its own value or is refused, never the other's bytes; the waiver
        keeps its runs going, not its reads. It is dropped afterwards: its
        runs compute with whatever the memory holds."""
        # A half-node program in a job keeps the leader's marks after a
        # follower's takeover, a fault mended elsewhere.
        programs = [p for p in self.programs if (p.shards == NODES or not self.job) and self.live(p)
                    and len(self.live(p)) < p.most]
        if not programs:
            return False
        p = self.rng.choice(programs)
        real, m = self.load_fresh(p)
        ro, o = self.rng.choice([(r, c) for r, c in self.live(p) if c is not m])
        waive = self.rng.choice(list(p.schedules) + [None])
        how = self.rng.choice(["run", "input"])
        self.detail(f"{self.ckpt_name(m)} waives {waive or 'every schedule'}, then {self.ckpt_name(o)} takes the "
                    f"memory ({how})")
        if waive is None:
            real.mark_all_schedule_inputs_valid()
        else:
            real.mark_schedule_inputs_valid(waive)
        x = values(self.next_tag(), p.size)
        real.set_tensors({"x": x})
        self.take_io(m)
        self.wrote_x(m, x)
        self.check_tensor("waived_input", "x written under a waiver", real.get_tensors(["x"])["x"], x)
        xo = values(self.next_tag(), p.size)
        if how == "run":
            schedule = self.rng.choice(list(p.schedules))
            self.after_run(ro, o, schedule, xo, self.dbn[p.name].run(ro, [xo], schedule))
        else:
            ro.set_tensors({"x": xo})
            self.take_io(o)
            self.wrote_x(o, xo)
        try:
            got = real.get_tensors(["x"])["x"]
        except RuntimeError as error:
            if IO_TAKEN not in str(error):
                raise Finding("waived_input", f"x of a waived checkpoint refused: {str(error)[:300]}")
        else:
            self.check_tensor("waived_input", "x of a waived checkpoint after another took the IO memory", got, x)
        self.ckpts.remove((real, m))
        self.views = [v for v in self.views if v[1] is not m]
        self.outputs = [(r, c) for r, c in self.outputs if c.ckpt is not m]
        del real
        gc.collect()
        self.lose_io()

    def op_unread_shard(self):
        """A weight with a shard that no schedule reads: refused at load,
        or its values round-trip through reads, writes and a save."""
        u = self.session.unread
        q = values(self.next_tag(), u.size)
        directory = self.root / f"unread_{self.next_tag()}"
        directory.mkdir()
        write_safetensors(directory / "model.safetensors", {"q": q})
        self.detail(f"{directory.name}")
        try:
            real = self.dbn[u.name].load_checkpoint(str(directory))
        except (RuntimeError, ValueError):
            self.maybe_placed_again()
            return
        self.configuration_pass()
        self.check_tensor("unread_shard", "q as loaded", real.get_tensors(["q"])["q"], q)
        q = values(self.next_tag(), u.size)
        real.set_tensors({"q": q})
        self.check_tensor("unread_shard", "q as written", real.get_tensors(["q"])["q"], q)
        if not self.job:
            real.save()
            self.check_tensor("unread_shard", "q as saved", read_directory(directory)["q"], q)
        del real
        gc.collect()

    # tensor-set checkpoints

    def write_set_directory(self, layout, fault=None, position=None):
        """A set directory of TENSOR_SETS ("single": one file; "sharded": a's
        file, then c's, and the index), its file at `position` faulty of
        SHARD_FAULTS kind `fault`. Returns the directory."""
        kind = f"faulty_{fault}" if fault else "set"
        directory = self.root / f"ts_{kind}_{layout}_{self.next_tag()}"
        tensors = {n: values(self.next_tag(), TENSOR_SETS.size) for n in TENSOR_SETS.tensors}
        write_faulty(directory, layout, TENSOR_SETS, tensors["a"], tensors["c"], fault, position,
                     names=TENSOR_SETS.tensors)
        if fault is None:
            self.set_disk[str(directory)] = tensors
        return str(directory)

    def ts_touched_memory(self):
        """A tensor-set checkpoint used the device: other programs' inputs,
        outputs and intermediates may share its memory."""
        self.lose_io()
        for q in self.programs:
            self.io_holder[q.name] = None
        for _, other in self.ckpts:
            other.x_foreign = True
        self.scratch_exact = None
        self.unplaced |= {(q.name, s[1]) for q in self.programs for s in q.schedules.values()}

    def ts_pick(self, bound=None):
        live = [(r, m) for r, m in self.ts if bound is None or (m.bound is not None) == bound]
        return self.rng.choice(live) if live else (None, None)

    def ts_name(self, m):
        return f"ts0#{id(m) % 10007}"

    def check_ts(self, real, m, what, kind="ts"):
        """What a checkpoint of TENSOR_SETS reads: its w, and its category's
        tensors as its bound set holds them, or the documented refusals:
        none bound, or the set holding no value."""
        self.check_tensor(kind, f"w of {self.ts_name(m)} {what}", real.get_tensors(["w"])["w"], m.w)
        name = self.rng.choice(TENSOR_SETS.tensors)
        if m.bound is None:
            self.failed("ts:unbound")
            self.expect_raise(f"{name} of an unbound category {what}", lambda: real.get_tensors([name]),
                              'no tensor set is bound for category "adapter"', kind)
            return
        if m.bound.values is None:
            self.expect_raise(f"{name} of a set that holds no value {what}", lambda: real.get_tensors([name]),
                              "holds no value", kind)
            return
        if self.rng.random() < 0.3:
            got = real.get_tensor(name).to_torch_tensor()
        else:
            got = real.get_tensors([name])[name]
        self.check_tensor(kind, f"{name} of {self.ts_name(m)} {what}", got, m.bound.values[name])

    def op_ts_create(self):
        """A checkpoint of TENSOR_SETS (bound to the set it starts with, which
        holds zeros), or a set loaded from a directory of its own, or one
        whose directory is faulty (refused, nothing made)."""
        if self.session.tensor_sets is None:
            return False
        d = self.dbn[TENSOR_SETS.name]
        how = self.rng.choice(["checkpoint", "set", "set", "faulty"]) if self.ts else "checkpoint"
        if how == "checkpoint":
            if len(self.ts) >= 3:
                real, m = self.ts.pop(self.rng.randrange(len(self.ts)))
                self.detail(f"drops {self.ts_name(m)}")
                del real
                gc.collect()
                return
            path = self.rng.choice(sorted(self.ts_disk))
            real = d.load_checkpoint(path)
            self.configuration_pass()
            dummy = SetModel({n: torch.zeros(TENSOR_SETS.size) for n in TENSOR_SETS.tensors}, "")
            m = TsModel(path, self.ts_disk[path].clone(), dummy)
            self.sets.append((real.get_tensor_set_checkpoint(TENSOR_SETS.category), dummy))
            self.ts.append((real, m))
            self.detail(f"{self.ts_name(m)} from {pathlib.Path(path).name}")
            self.check_ts(real, m, "as loaded")
            return
        real, m = self.ts_pick()
        if how == "set":
            path = self.rng.choice(sorted(self.set_disk))
            made = real.create_tensor_set_checkpoint(TENSOR_SETS.category, path)
            self.sets.append((made, SetModel({n: t.clone() for n, t in self.set_disk[path].items()}, path)))
            self.sets = self.sets[-6:]
            self.detail(f"a set from {pathlib.Path(path).name}")
        else:
            kind = self.least_made("ts_load", list(SHARD_FAULTS))
            self.failed(f"ts_load:{kind}")
            path = self.faulty_set_directory(kind)
            self.detail(f"a set from a faulty directory ({kind})")
            self.expect_raise(f"a set from a faulty directory ({kind})",
                              lambda: real.create_tensor_set_checkpoint(TENSOR_SETS.category, path), "", "ts_load")
        self.ts_touched_memory()
        self.check_ts(real, m, "after a set was made")

    def faulty_set_directory(self, kind):
        layout, position = self.rng.choice([("single", 0), ("sharded", 0), ("sharded", 1)])
        return self.write_set_directory(layout, kind, position)

    def op_ts_activate(self):
        """activate_tensor_set_checkpoint binds a set into a checkpoint's
        category; deactivate_tensor_set_checkpoint unbinds it, and until a
        set is bound again reads of its tensors, runs and reloads are
        refused naming the category."""
        real, m = self.ts_pick()
        if real is None:
            return False
        if m.bound is not None and self.rng.random() < 0.3:
            self.detail(f"{self.ts_name(m)} deactivates")
            real.deactivate_tensor_set_checkpoint(TENSOR_SETS.category)
            m.bound = None
            self.failed("ts:unbound")
            self.expect_raise("a run of an unbound category", lambda: self.dbn[TENSOR_SETS.name].run(
                real, [values(self.next_tag(), TENSOR_SETS.size)], "fwd"), 'no tensor set is bound', "ts")
            self.reload_unbound(real, m, m.path)
        else:
            made, s = self.rng.choice(self.sets)
            self.detail(f"{self.ts_name(m)} activates a set of {pathlib.Path(s.path).name or 'zeros'}")
            real.activate_tensor_set_checkpoint(TENSOR_SETS.category, made)
            m.bound = s
        self.ts_touched_memory()
        self.check_ts(real, m, "after (de)activation")

    def op_ts_load(self):
        """TensorSetCheckpoint.load: from a set directory, or from ones with
        a faulty shard, refused with the set's values kept whole (or, failing
        once writing began, holding none); never a mix of old and new."""
        if not self.sets:
            return False
        made, s = self.rng.choice(self.sets)
        if self.rng.random() < 0.4:
            path = self.rng.choice(sorted(self.set_disk))
            self.detail(f"a set of {pathlib.Path(s.path).name or 'zeros'} loads {pathlib.Path(path).name}")
            made.load(path)
            s.values, s.path = {n: t.clone() for n, t in self.set_disk[path].items()}, path
            s.loaded = {n: t.clone() for n, t in s.values.items()}
        else:
            self.detail(f"a set of {pathlib.Path(s.path).name or 'zeros'} loads faulty directories")
            for kind in self.least_made_few("ts_load"):
                path = self.faulty_set_directory(kind)
                self.log[-1] += f", {kind}"
                error = self.expect_raise(f"a set load with a faulty shard ({kind})", lambda: made.load(path), "",
                                          "ts_load")
                if "failed before anything was written" in str(error):
                    continue
                if "now holds no weights" not in str(error):
                    raise Finding("ts_load", f"a failed set load ({kind}) says neither what it kept nor that it "
                                  f"holds no value: {str(error)[:300]}")
                s.values = None
        self.ts_touched_memory()
        for real, m in self.ts:
            if m.bound is s:
                self.check_ts(real, m, "after a set load", kind="ts_load")

    def op_ts_write(self):
        """A value written into a category tensor through the checkpoint
        (set_tensors, a view, a run's dict) is the bound set's, and every
        checkpoint it is bound into reads it."""
        real, m = self.ts_pick()
        if real is None or (m.bound is not None and m.bound.values is None):
            return False
        name = self.rng.choice(TENSOR_SETS.tensors)
        value = values(self.next_tag(), TENSOR_SETS.size)
        if m.bound is None:
            self.detail(f"{self.ts_name(m)} writes {name} of an unbound category")
            self.failed("ts:unbound")
            self.expect_raise(f"a write of {name} of an unbound category", lambda: real.set_tensors({name: value}),
                              'no tensor set is bound for category "adapter"', "ts")
            return self.check_ts(real, m, f"after a refused write of {name}")
        how = self.rng.choice(["set_tensors", "view", "run", "back"])
        if how == "back" and m.bound.loaded is not None:
            value = m.bound.loaded[name].clone()  # what its files hold
        self.detail(f"{self.ts_name(m)} writes {name} by {how}")
        if how == "view":
            real.get_tensor(name)[0:TENSOR_SETS.size] = value
        elif how == "run":
            x = values(self.next_tag(), TENSOR_SETS.size)
            out = self.dbn[TENSOR_SETS.name].run(real, {"x": x, name: value}, "fwd")
            want = dict(m.bound.values, **{name: value})
            self.check_tensor("ts", "y of a run writing the set", out["y"], TENSOR_SETS.compute(x, m.w, want))
        else:
            real.set_tensors({name: value})
        m.bound.values[name] = value.clone()
        self.ts_touched_memory()
        self.check_ts(real, m, f"after a write of {name}")

    def op_ts_run(self):
        """A run computes with the checkpoint's w and its bound set's
        values; refused while none is bound or the set holds no value."""
        real, m = self.ts_pick()
        if real is None:
            return False
        x = values(self.next_tag(), TENSOR_SETS.size)
        d = self.dbn[TENSOR_SETS.name]
        self.detail(f"{self.ts_name(m)} fwd")
        if m.bound is None:
            self.failed("ts:unbound")
            self.expect_raise("a run of an unbound category", lambda: d.run(real, [x], "fwd"),
                              'no tensor set is bound', "ts")
        elif m.bound.values is None:
            self.expect_raise("a run with a set that holds no value", lambda: d.run(real, [x], "fwd"),
                              "holds no value", "ts")
        else:
            got = d.run(real, [x], "fwd")["y"]
            self.check_tensor("ts", f"y of {self.ts_name(m)}", got, TENSOR_SETS.compute(x, m.w, m.bound.values))
        self.ts_touched_memory()
        self.check_ts(real, m, "after a run")

    def reload_unbound(self, real, m, path):
        """A reload while the category is unbound: it loads w, or, where it
        must place the checkpoint's memory again first, is refused naming
        the category, w kept."""
        try:
            real.reload(path)
        except RuntimeError as error:
            if 'no tensor set is bound for category "adapter"' not in str(error):
                raise Finding("ts", f"a reload of an unbound category: {str(error)[:300]}")
        else:
            m.path, m.w = path, self.ts_disk[path].clone()

    def op_ts_reload(self):
        """reload() of a checkpoint of TENSOR_SETS: w from the files; a bound
        set no directory filled is zeroed, one loaded from its own directory
        is left as it is."""
        real, m = self.ts_pick()
        if real is None:
            return False
        path = self.rng.choice(sorted(self.ts_disk))
        self.detail(f"{self.ts_name(m)} from {pathlib.Path(path).name}")
        if m.bound is None:
            self.failed("ts:unbound")
            self.reload_unbound(real, m, path)
        else:
            real.reload(path)
            m.path, m.w = path, self.ts_disk[path].clone()
            if m.bound.path == "":
                m.bound.values = {n: torch.zeros(TENSOR_SETS.size) for n in TENSOR_SETS.tensors}
        self.configuration_pass()
        self.ts_touched_memory()
        self.check_ts(real, m, "after a reload")

    def op_ts_save(self):
        """A save writes w; a value written into the zeros of a set no
        directory filled, which no file can hold, makes it refuse before
        anything is written (one written into a set loaded from its own
        directory is held by no file either, and the save succeeds without
        it). Saves into a full file system or below a file fail, changing
        nothing."""
        real, m = self.ts_pick()
        if real is None:
            return False
        s = m.bound
        unmade = "ts_save:written" not in self.session.failures_made
        if s is not None and s.values is not None and not s.path and unmade:
            # A value no file holds, for the refusal the sequences must make.
            s.values["a"] = values(self.next_tag(), TENSOR_SETS.size)
            real.set_tensors({"a": s.values["a"]})
            self.ts_touched_memory()
        loses = s is not None and s.values is not None and not s.path and any(
            not _same(s.values[n], s.loaded[n] if s.loaded is not None else torch.zeros(TENSOR_SETS.size))
            for n in TENSOR_SETS.tensors)
        failing = ["below_file"] + (["full"] if self.session.full_fs else [])
        how = self.least_made("ts_save", failing) if self.rng.random() < 0.5 else "new"
        if how == "full":
            target = pathlib.Path(self.session.full_fs) / f"ts_save_{self.next_tag()}"
        elif how == "below_file":
            blocker = self.root / f"file_{self.next_tag()}"
            blocker.write_bytes(b"not a directory")
            target = blocker / "save"
        else:
            target = self.root / f"ts_saved_{self.next_tag()}"
        self.detail(f"{self.ts_name(m)} into {target.name} ({how}{', losing a set value' if loses else ''})")
        if loses:
            self.failed("ts_save:written")
            self.expect_raise("a save losing a tensor-set value", lambda: real.save(str(target)),
                              "a save writes only the tensors those files hold", "ts_save")
        elif how in ("full", "below_file"):
            self.failed(f"ts_save:{how}")
            raised = self.expect_raise(f"a save that cannot be written ({how})", lambda: real.save(str(target)),
                                       "", "ts_save")
            error = errno.ENOSPC if how == "full" else errno.ENOTDIR
            if not isinstance(raised, OSError) or raised.errno != error:
                raise Finding("ts_save", f"a save into {target} ({how}): {type(raised).__name__} {raised}")
        else:
            real.save(str(target))
            on_disk = read_directory(target)
            if sorted(on_disk) != ["w"]:
                raise Finding("ts_save", f"the save into {target} holds {sorted(on_disk)}")
            self.check_tensor("ts_save", f"saved w in {target.name}", on_disk["w"], m.w)
            self.ts_disk[str(target)] = m.w.clone()
            return self.check_ts(real, m, "after a save", kind="ts_save")
        if target.exists():
            raise Finding("ts_save", f"a failed save left {target}")
        if how == "full" and any(pathlib.Path(self.session.full_fs).iterdir()):
            raise Finding("ts_save", f"a failed save left {sorted(os.listdir(self.session.full_fs))}")
        self.check_ts(real, m, "after a failed save", kind="ts_save")

    # preface functions, adoption and swaps

    def op_preface(self):
        """set_host_attributes runs fwd's preface function: a value it
        refuses, or one it traps on, fails the change, and afterwards every
        tensor reads as before and fwd runs; a value it takes changes
        nothing the model can read either."""
        live = [(r, m) for r, m in self.ckpts if m.program.preface]
        real, m = self.rng.choice(live) if live else self.live_or_loaded(PROGRAMS[0])
        kind = "good" if self.rng.random() < 0.3 else self.least_made("preface", ["refused", "trap"])
        mode = self.rng.choice(MODES[kind])
        self.detail(f"{self.ckpt_name(m)} mode {mode} ({kind}, x {m.x_state})")
        d = self.dbn[m.program.name]
        if kind == "good":
            d.set_host_attributes(real, {"mode": mode})
        else:
            self.failed(f"preface:{kind}")
            self.expect_raise(f"a change of host attributes the preface fails ({kind})",
                              lambda: d.set_host_attributes(real, {"mode": mode}), PREFACE_FAILED, "preface")
        self.check_weights(real, m, f"after a {kind} change of host attributes", kind="preface",
                           names=["w", "v", "b"])
        if m.x_state == VALID:
            self.check_tensor("preface", f"x after a {kind} change of host attributes",
                              real.get_tensors(["x"])["x"], m.x)
        for name, (want, state) in m.outputs.items():
            if state == VALID:
                self.check_tensor("preface", f"output {name} after a {kind} change of host attributes",
                                  real.get_tensors([name])[name], want)
        x = values(self.next_tag(), m.program.size)
        self.after_run(real, m, "fwd", x, d.run(real, [x], "fwd"))

    def shares_weights(self, m):
        """Whether another checkpoint shares m's weights: a live one, or a
        dropped one that an output of its still holds."""
        holders = [o for _, o in self.ckpts] + [o.ckpt for _, o in self.outputs]
        return any(h is not m and h.weights is m.weights for h in holders)

    def adoptable(self, p):
        """The programs that may adopt a checkpoint of `p`: those of its
        weights' layout with room for one more checkpoint."""
        kin = [q for q in self.programs if q.description["symbols"][:8] == p.description["symbols"][:8]
               and q.swappable == p.swappable and (q.aux is None) == (p.aux is None)]
        return [q for q in kin if len(self.live(q)) < q.most]

    def op_adopt(self):
        """adopt_checkpoint of a checkpoint just loaded, written, after a
        refused reload, holding no weights after a failed one (refused),
        or a dummy: the adopter shares the source's weights (a write
        through either shows in both, a reload of either is refused while
        they share), and computes with them."""
        if self.job:
            real, m = self.pick()
            if real is None:
                return False
            self.expect_raise("adopt_checkpoint in a job", lambda: self.dbn[m.program.name].adopt_checkpoint(real),
                              NOT_IMPLEMENTED, "job_refusal")
            return
        kinds = ["loaded", "written", "failed_reload", "no_weights", "dummy"]
        kind = self.least_made("adopt", kinds)
        source = self.adopt_source(kind)
        if source is None:
            return False
        real, m = source
        targets = self.adoptable(m.program)
        if not targets:
            return False
        q = self.rng.choice(targets)
        self.log[-1] += f"; adopted by {q.name}"
        self.failed(f"adopt:{kind}")
        adopter = self.dbn[q.name].adopt_checkpoint(real)
        self.configuration_pass()
        a = CkptModel(q, m.path, m.weights)  # one set of weights, both checkpoints'
        self.ckpts.append((adopter, a))
        self.check_weights(adopter, a, f"adopted ({kind})", kind="adopt", names=["w", "v", "b"])
        writer, w_model = self.rng.choice([(real, m), (adopter, a)])
        name = self.rng.choice(["w", "b"])
        value = values(self.next_tag(), m.program.size)
        self.in_hbm(writer, w_model, lambda: writer.set_tensors({name: value}))
        self.write_entry(w_model, name, value)
        for r, o in ((real, m), (adopter, a)):
            self.check_weights(r, o, f"after a write of {name} through the {'adopter' if o is a else 'source'}",
                               kind="adopt", names=["w", "v", "b"])
        x = values(self.next_tag(), q.size)
        schedule = self.rng.choice(list(q.schedules))
        self.after_run(adopter, a, schedule, x, self.in_hbm(adopter, a, lambda: self.dbn[q.name].run(
            adopter, [x], schedule)))
        if m.path:
            self.expect_raise("a reload of a checkpoint whose weights another shares",
                              lambda: real.reload(), "weights are shared", "adopt")
            self.took_memory(m)
            self.check_weights(real, m, "after a refused reload of shared weights", kind="adopt",
                               names=["w", "v", "b"])

    def took_memory(self, m):
        """A call that took the checkpoint's memory over (a reload, refused
        too, after it made sure of the HBM copy; fill_area), as
        ensure_hbm_copy does."""
        self.take_io(m, strict=False)
        self.own_outputs_maybe(m)
        if m.x_state in (VALID, MARKED):
            m.x_state = MAYBE

    def adopt_source(self, kind):
        """A checkpoint in the state `kind` names, made so now: (real,
        model), or None when none can be."""
        if kind == "dummy":
            # An adopter's auxiliary tensors are its program's, from its file,
            # where the dummy's read zeros: no dummy of a program with one.
            programs = [p for p in self.programs if len(self.live(p)) < p.most - 1 and self.adoptable(p)
                        and p.aux is None]
            if not programs:
                return None
            p = self.rng.choice(programs)
            real = self.dbn[p.name].create_dummy_checkpoint()
            self.configuration_pass()
            m = CkptModel(p, "", {s: torch.zeros(p.size) for s in p.symbols})
            self.ckpts.append((real, m))
            self.detail(f"a dummy {self.ckpt_name(m)}")
            return real, m
        if kind == "loaded":
            programs = [p for p in self.programs if len(self.live(p)) < p.most - 1 and self.adoptable(p)]
            if not programs:
                return None
            p = self.rng.choice(programs)
            path = self.rng.choice(self.directories(p))
            real = self.dbn[p.name].load_checkpoint(path)
            self.configuration_pass()
            m = CkptModel(p, path, self.weights_of(p, self.disk[path]))
            self.ckpts.append((real, m))
            self.detail(f"{self.ckpt_name(m)} loaded from {pathlib.Path(path).name}")
            return real, m
        live = [(r, m) for r, m in self.ckpts if m.path and not self.shares_weights(m)
                and (kind != "no_weights" or m.program.swappable)]
        if not live:
            return None
        real, m = self.rng.choice(live)
        if kind == "written":
            name = self.rng.choice(["w", "b"])
            value = values(self.next_tag(), m.program.size)
            self.in_hbm(real, m, lambda: real.set_tensors({name: value}))
            self.write_entry(m, name, value)
            self.detail(f"{self.ckpt_name(m)} with {name} written")
        elif kind == "failed_reload":
            self.detail(f"{self.ckpt_name(m)} after a refused reload")
            self.reload_faulty(real, m, self.least_made("reload", list(SHARD_FAULTS)))
        else:
            self.detail(f"{self.ckpt_name(m)} holding no weights")
            self.reload_without_weights(real, m)
        return real, m

    def reload_without_weights(self, real, m):
        """A reload of a swappable checkpoint whose copy of the new weights
        to DDR fails: the checkpoint holds no weights, so reads of them and
        of a, runs, saves and adoption are refused, until reload() with no
        argument loads the directory the failed reload named."""
        path = self.rng.choice(self.directories(m.program))
        self.ensure_hbm(real, m)
        self.session.device.fail_next_runs(1)
        try:
            self.expect_raise("a reload whose copy to DDR fails", lambda: real.reload(new_path=path), "",
                              "reload_fail")
        finally:
            self.session.device.fail_next_runs(0)
        self.failed("reload:copy_to_ddr")
        self.took_memory(m)
        d = self.dbn[m.program.name]
        for n in m.program.symbols:
            self.expect_raise(f"a read of {n} without weights", lambda: real.get_tensors([n]), "hold no value",
                              "reload_fail")
        self.expect_raise("a run without weights", lambda: d.run(real, [values(self.next_tag(), m.program.size)],
                                                                 "fwd"), "hold no value", "reload_fail")
        self.expect_raise("a save without weights", lambda: real.save(str(self.root / f"nosave_{self.next_tag()}")),
                          "hold no value", "reload_fail")
        for q in self.adoptable(m.program):
            self.expect_raise("the adoption of a checkpoint without weights",
                              lambda: self.dbn[q.name].adopt_checkpoint(real), "hold no value", "adopt")
        real.reload()
        m.path = path
        m.weights = self.weights_of(m.program, self.disk[path])
        self.took_memory(m)
        self.check_weights(real, m, "reloaded after a reload left no weights", kind="reload_fail",
                           names=["w", "v", "b"])

    def op_swap_fail(self):
        """An HBM copy-in whose memory-copy run fails: of both blocks, of
        the weights while a is still valid (s0 displaced them alone), or of
        a after the weights came in. It names the checkpoint; afterwards
        no checkpoint involved holds an HBM copy, and each reads its own
        weights and a once it copies them in again."""
        if self.job:
            return False
        kind = self.least_made("swap", ["both", "weights", "aux"])
        live = [(r, m) for r, m in self.ckpts if m.program.swappable and (kind == "both" or m.program.aux is not None)]
        real, m = self.rng.choice(live) if live else self.live_or_loaded(SWAPPABLE_AUX)
        device = self.session.device
        if kind == "both":
            others = [(r, o) for r, o in self.ckpts if o.program.swappable and o is not m]
            if others:
                self.ensure_hbm(*self.rng.choice(others))
            if real.has_hbm_copy():
                self.invalidate_hbm(real, m)
            arm, disarm = (lambda: device.fail_next_runs(1)), (lambda: device.fail_next_runs(0))
        elif kind == "weights":
            r0, m0 = self.live_or_loaded(SWAPPABLE)
            self.ensure_hbm(real, m)
            self.ensure_hbm(r0, m0)
            arm, disarm = (lambda: device.fail_next_runs(1)), (lambda: device.fail_next_runs(0))
        else:
            # The runtime's name of the copy of a: the second run of a full copy-in.
            self.invalidate_hbm(real, m)
            runs = device.runs_during(lambda: self.ensure_hbm(real, m))
            if len(runs) != 2:
                raise Finding("swap_fail", f"a copy-in of both blocks ran {runs}")
            self.invalidate_hbm(real, m)
            arm, disarm = (lambda: device.fail_runs_of(runs[1], 1)), (lambda: device.fail_runs_of(runs[1], 0))
        self.detail(f"{self.ckpt_name(m)} ({kind})")
        self.failed(f"swap:{kind}")
        arm()
        try:
            raised = self.expect_raise(f"a failed HBM copy-in ({kind})", lambda: real.ensure_hbm_copy(),
                                       "transfering to HBM", "swap_fail")
        finally:
            disarm()
        if "The HBM copy of checkpoint" not in str(raised):
            raise Finding("swap_fail", f"a failed HBM copy-in names no checkpoint: {str(raised)[:300]}")
        # The blocks changed owner before the copy.
        self.take_io(m, strict=False)
        self.own_outputs_maybe(m)
        if m.x_state in (VALID, MARKED):
            m.x_state = MAYBE
        if real.has_hbm_copy():
            raise Finding("swap_fail", "a checkpoint whose HBM copy-in failed holds an HBM copy")
        self.check_weights(real, m, f"after a failed HBM copy-in ({kind})", kind="swap_fail",
                           names=["w", "v", "b"])
        self.check_swap_run(real, m, "mix" if m.program.aux is not None else "fwd")
        for r, o in self.ckpts:
            if o.program.swappable and o is not m:
                self.check_weights(r, o, f"another swappable checkpoint after a failed HBM copy-in ({kind})",
                                   kind="swap_fail", names=["w", "v", "b"])

    def invalidate_hbm(self, real, m):
        """dbg_invalidate_hbm_copy: the checkpoint gives its memory up."""
        real.dbg_invalidate_hbm_copy()
        self.own_outputs_maybe(m)
        if m.x_state in (VALID, MARKED):
            m.x_state = MAYBE
        self.lose_io(keep=m)
        for _, o in self.outputs:
            if o.ckpt is m and o.state == VALID:
                o.state = MAYBE
        self.io_holder[m.program.name] = None

    def check_swap_run(self, real, m, schedule):
        x = values(self.next_tag(), m.program.size)
        out = self.in_hbm(real, m, lambda: self.dbn[m.program.name].run(real, [x], schedule))
        self.after_run(real, m, schedule, x, out)
        # Read as op_read_output reads it: a ModelOutput keeps what it read.
        self.read_output(out, self.outputs[-1][1], m.program.schedules[schedule][0])

    def live_or_loaded(self, p):
        """A live checkpoint of `p`, one loaded now if it has none."""
        live = self.live(p)
        return self.rng.choice(live) if live else self.load_fresh(p)

    def op_swap_half(self):
        """A checkpoint of s1 displaced by one of s0, which takes the
        memory of its weights and leaves a: its copy-in brings the weights
        back, and it computes with its own weights and a."""
        if self.job:
            return False
        real, m = self.live_or_loaded(SWAPPABLE_AUX)
        r0, m0 = self.live_or_loaded(SWAPPABLE)
        self.detail(f"{self.ckpt_name(m)} displaced by {self.ckpt_name(m0)}")
        self.ensure_hbm(real, m)
        self.ensure_hbm(r0, m0)
        self.check_weights(r0, m0, "displacing weights only", kind="swap_half", names=["w", "v", "b"])
        if len(self.session.device.runs_during(lambda: self.ensure_hbm(real, m))) == 1:
            self.failed("swap:half_stale")  # the copy-in of the weights alone
        self.check_weights(real, m, "its weights copied back in", kind="swap_half", names=["w", "v", "b"])
        self.check_swap_run(real, m, "mix")

    # What a job refuses, checked by op_save and op_view; a job has no
    # tensor-set checkpoints.
    ONE_PROCESS = {"save_fail", "held_view", "fill", "ts_create", "ts_activate", "ts_load", "ts_write", "ts_run",
                   "ts_reload", "ts_save", "swap_fail", "swap_half"}

    OPS = {"load": 3, "dummy": 1, "drop": 1, "reload": 2, "set_tensors": 4, "run": 6, "read_output": 3,
           "get_tensors": 3, "view": 2, "intermediate": 2, "debug": 1, "save": 2, "ensure_hbm": 1, "mark": 1,
           "fail_run": 3, "load_faulty": 2, "reload_faulty": 3, "save_fail": 2, "run_iter": 2, "activation": 1,
           "held_view": 2, "fill": 1, "unread_shard": 1, "ts_create": 2, "ts_activate": 1, "ts_load": 2,
           "ts_write": 3, "ts_run": 2, "ts_reload": 1, "ts_save": 2, "preface": 2, "adopt": 2, "swap_fail": 2,
           "swap_half": 1, "held_output": 2, "waived": 1, "handover": 1}

    def apply(self, name, seed):
        """One operation `name` making its own choices from `seed`, for a
        driver that picks the operations itself (hypothesis's state machine,
        which then shrinks a failing sequence). False when it cannot apply."""
        self.rng = random.Random(seed)
        if name in self.exclude:
            return False
        return self.run_op(name)

    def run_op(self, name):
        """Applies `name` and counts it; False, and nothing logged, when it
        cannot apply. An unexpected exception is a finding."""
        self.log.append(name)
        try:
            done = getattr(self, "op_" + name)()
        except Finding:
            raise
        except Exception as error:
            raise Finding("error", f"{name}: {type(error).__name__}: {str(error)[:400]}") from error
        if done is False:
            self.log.pop()
            return False
        self.counts[name] = self.counts.get(name, 0) + 1
        self.session.ops_made[name] = self.session.ops_made.get(name, 0) + 1
        return True

    def unmade(self, names):
        """Operations this process has not made yet, and those whose kinds of
        failure it has not all made: a few sequences reach every one."""
        made, failures = self.session.ops_made, self.session.failures_made
        shards = {"load_faulty": "load", "reload_faulty": "reload"}
        kinds = {"preface": ["preface:refused", "preface:trap"], "swap_fail": ["swap:both", "swap:weights", "swap:aux"],
                 "save": [] if self.job else ["missing:save_refused"],
                 "adopt": [] if self.job else [k for k in FAILURE_KINDS if k.startswith("adopt:")]}
        return [n for n in names if not made.get(n) or (
            n in shards and any(f"{shards[n]}:{k}" not in failures for k in SHARD_FAULTS))
            or any(k not in failures for k in self.failure_kinds_of(n) + kinds.get(n, []))]

    # The operations that make the failures of a prefix of FAILURE_KINDS.
    FAILING_OPS = {"save_fail": "save:", "ts_load": "ts_load:", "ts_save": "ts_save:", "ts_activate": "ts:"}

    def failure_kinds_of(self, name):
        """The kinds of failure operation `name` makes in this process."""
        prefix = self.FAILING_OPS.get(name)
        if prefix is None:
            return []
        here = "job" if self.job else "process"
        return [k for k, (place, _) in FAILURE_KINDS.items() if k.startswith(prefix) and place in (here, "both")
                and (self.session.full_fs or not k.endswith(":full"))]

    def step(self):
        names = [n for n in self.OPS if n not in self.exclude]
        weights = [self.OPS[n] for n in names]
        if len(self.ckpts) == 0:
            names, weights = ["load"], [1]
        first = self.unmade(names) if self.rng.random() < 0.5 else []
        self.rng.shuffle(first)
        for name in first:
            if self.run_op(name):
                return name
        while True:
            name = self.rng.choices(names, weights)[0]
            if self.run_op(name):
                return name


class Device:
    """The simulated device's test hooks (platform/zunta_runtime/zunta_sim.h),
    through the copy of its library that the module opened."""

    _lib = None

    @property
    def lib(self):
        # Opened once the session has loaded it.
        if self._lib is None:
            lib = ctypes.CDLL("libc_zunta_runtime.so")
            lib.zunta_sim_live_session.restype = ctypes.c_void_p
            lib.zunta_sim_fail_runs.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32]
            lib.zunta_sim_call_log.restype = ctypes.c_uint64
            lib.zunta_sim_call_log.argtypes = [ctypes.c_char_p, ctypes.c_uint64]
            self._lib = lib
        return self._lib

    def fail_next_runs(self, count):
        """The next `count` runs of any schedule fail (0: none)."""
        self.lib.zunta_sim_fail_calls(b"zunta_run_schedule", count, 1)

    def fail_runs_of(self, schedule, count):
        session = self.lib.zunta_sim_live_session()
        assert session, "no single live session on the simulated device"
        self.lib.zunta_sim_fail_runs(session, schedule.encode(), count)

    def runs_during(self, call):
        """The runtime's names of the schedules run during `call()`."""
        self.lib.zunta_sim_clear_call_log()
        self.lib.zunta_sim_enable_call_log(True)
        try:
            call()
        finally:
            self.lib.zunta_sim_enable_call_log(False)
        buffer = ctypes.create_string_buffer(1 << 20)
        size = self.lib.zunta_sim_call_log(buffer, 1 << 20)
        self.lib.zunta_sim_clear_call_log()
        lines = buffer.raw[:size].decode().splitlines()
        return [line.split("(")[1].split(",")[0] for line in lines if line.startswith("zunta_run_schedule(")]


class Session:
    """The module's session with the programs, set up once per process: the
    session is process-wide, and programs come before the first checkpoint."""

    def __init__(self, root, build, job, full_fs=None):
        import lvu_engine as e
        self.e, self.job = e, job
        # A directory on a small file system of its own, where saves fail
        # for want of room (None: there is none).
        self.full_fs = full_fs
        self.failures_made = {}  # failure kind -> how often the sequences made it
        self.ops_made = {}  # operation -> how often the sequences made it
        root, build = pathlib.Path(root).resolve(), pathlib.Path(build)
        root.mkdir(parents=True, exist_ok=True)
        self.programs = list(PROGRAMS) + ([] if job else [SWAPPABLE, SWAPPABLE_AUX, TWIN])
        e.set_debug_mode(True)
        if not job:
            e.set_bitfile_strategy("lru")
            bundle = root / "bundle"
            bundle.mkdir(exist_ok=True)
            subprocess.run([str(build / "bin" / "mox-fixture-writer"), "memcopy",
                            str(bundle / f"memcopy_qv4_{NODES}_i1.dbn"), str(NODES)], check=True)
            e.set_memcopy_bundle_path(str(bundle))
            # Three of the swappable programs' shards per node, one
            # checkpoint of s1 (w, v and a) or of s0 (w and v): checkpoints
            # displace each other's HBM copies, s0's the weights of s1's only.
            e.override_hbm_swap_area_size(3 * 4 * SWAPPABLE.elements)
        # fill_area needs the memory debug areas, which a job has not.
        self.memory_debug = not job
        if self.memory_debug:
            e.enable_memory_debug(True)
        self.unread = UNREAD
        self.tensor_sets = None if job else TENSOR_SETS
        self.device = None if job else Device()
        self.dbn = {}
        for p in self.programs + [UNREAD] + ([] if job else [TENSOR_SETS]):
            path = root / f"{p.name}.dbn"
            subprocess.run([str(build / "bin" / "mox-fixture-writer"), "plan", str(path),
                            json.dumps(p.description)], check=True)
            self.dbn[p.name] = e.DBN(str(path), swappable=getattr(p, "swappable", False))


def run_sequence(session, seed, steps, root, exclude=()):
    """One sequence of `steps` operations from `seed`, its files under `root`.
    Returns (operation counts, failure kinds made, finding or None, the
    operations run)."""
    log = []
    world = World(session, root, random.Random(seed), exclude=exclude, steps_log=log)
    world.setup()
    finding = None
    for _ in range(steps):
        try:
            world.step()
        except Finding as f:
            finding = f
            break
    counts, failures = dict(world.counts), dict(world.failures)
    world.ckpts.clear()
    world.outputs.clear()
    del world
    gc.collect()
    return counts, failures, finding, log
