"""The simulated device's memory as one machine per job: the
management-service stand-in serves it to every process of an MPI job that
names its socket in QVML_SERVER, as the platform's service owns the one device
that every process of a host drives, and a machine of its own to each process
outside a job. Most processes here reach the device library directly (its test
hooks, through ctypes); the last test runs two sessions side by side."""

import os
import pathlib
import signal
import subprocess
import time

from conftest import PYTHON, build_dir

# A process of the device: `shared` (whether its memory is the stand-in's
# machine), then writes ("w" and the bytes in hex) or reads ("r") 16 bytes at
# one address of virtual node 5, or ("dist") moves raw data of node 5 in a
# session made for node 1 only and prints its status, or ("job", as a rank of
# an MPI job, with a directory for its marks) writes on rank 0 and reads on
# rank 1 while rank 0 still holds the machine; with "hold" it then waits until
# its standard input closes.
DEVICE_PROCESS = """
import ctypes, os, pathlib, sys, time
device = ctypes.CDLL(sys.argv[1])
device.zunta_sim_machine_shared.restype = ctypes.c_bool
device.zunta_sim_write_memory.argtypes = [ctypes.c_uint32, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64]
device.zunta_sim_read_memory.argtypes = [ctypes.c_uint32, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64]
ADDRESS = 0x1234_5678
print("shared" if device.zunta_sim_machine_shared() else "own", flush=True)
command = sys.argv[2]
if command == "dist":
    class Raw(ctypes.Structure):
        _fields_ = [("vsnode_id", ctypes.c_uint32), ("reserved", ctypes.c_uint32), ("sym_vaddr", ctypes.c_uint64),
                    ("size", ctypes.c_uint64), ("usr_buf", ctypes.c_void_p)]

    class RawList(ctypes.Structure):
        _fields_ = [("count", ctypes.c_uint64), ("entries", ctypes.POINTER(Raw))]

    device.zunta_create_dist.restype = ctypes.c_void_p
    device.zunta_create_dist.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32,
                                         ctypes.c_uint64, ctypes.c_uint32, ctypes.c_uint64,
                                         ctypes.POINTER(ctypes.c_uint32)]
    device.zunta_set_raw_data.argtypes = [ctypes.c_void_p, ctypes.POINTER(RawList), ctypes.c_bool, ctypes.c_uint64,
                                          ctypes.c_void_p]
    device.zunta_destroy.argtypes = [ctypes.c_void_p]
    node_one = (ctypes.c_uint32 * 1)(1)
    session = device.zunta_create_dist(b"none.dbn", None, None, 0, 2, 8, 1, node_one)
    data = ctypes.create_string_buffer(bytes(range(16)), 16)
    entry = Raw(5, 0, ADDRESS, 16, ctypes.cast(data, ctypes.c_void_p))
    print(device.zunta_set_raw_data(session, ctypes.byref(RawList(1, ctypes.pointer(entry))), False, 0, None))
    assert device.zunta_destroy(session) == 0
elif command == "job":
    marks = pathlib.Path(sys.argv[3])
    def wait_for(mark):
        deadline = time.monotonic() + 60
        while not (marks / mark).exists():
            assert time.monotonic() < deadline, mark
            time.sleep(0.01)
    if os.environ["PMI_RANK"] == "0":
        assert device.zunta_sim_write_memory(5, ADDRESS, bytes.fromhex(sys.argv[4]), 16) == 0
        (marks / "written").touch()
        wait_for("read")
    else:
        wait_for("written")
        out = ctypes.create_string_buffer(16)
        assert device.zunta_sim_read_memory(5, ADDRESS, out, 16) == 0
        print(out.raw.hex(), flush=True)
        (marks / "read").touch()
elif command.startswith("w"):
    data = bytes.fromhex(command[1:]) * (1 << 20 if "hold" in sys.argv else 1)
    assert device.zunta_sim_write_memory(5, ADDRESS, data, len(data)) == 0
    print("written", flush=True)
else:
    out = ctypes.create_string_buffer(16)
    assert device.zunta_sim_read_memory(5, ADDRESS, out, 16) == 0
    print(out.raw.hex(), flush=True)
if "hold" in sys.argv:
    sys.stdin.read()
"""

DATA = bytes(range(1, 17)).hex()


def device_process(command, target, hold=False):
    env = {k: v for k, v in os.environ.items() if k != "QVML_SERVER"}
    if target is not None:
        env["QVML_SERVER"] = target
    arguments = [PYTHON, "-c", DEVICE_PROCESS, str(build_dir() / "lib" / "libc_zunta_runtime.so"), command]
    if hold:
        return subprocess.Popen(arguments + ["hold"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
    result = subprocess.run(arguments, env=env, capture_output=True, text=True, timeout=60, check=True)
    return result.stdout.split()


def standin(socket):
    server = subprocess.Popen([str(build_dir() / "bin" / "qvml-test-server"), str(socket), "Stackform QV4-16", "64",
                               "16"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert server.stdout.readline().strip() == "ready"
    return server


def test_the_processes_of_one_job_share_a_machine_and_others_have_their_own(management_service, tmp_path):
    holder = device_process("w" + DATA, management_service, hold=True)
    try:
        assert holder.stdout.readline().split() == ["shared"]
        assert holder.stdout.readline().split() == ["written"]
        # Another process, in no job, has a machine of its own while the first
        # holds on to its one.
        assert device_process("r", management_service) == ["shared", "00" * 16]
        # The ranks of an MPI job share theirs: rank 1 reads what rank 0 wrote,
        # and nothing of the process outside the job.
        env = {k: v for k, v in os.environ.items() if k != "QVML_SERVER"}
        env["QVML_SERVER"] = management_service
        other = bytes(range(101, 117)).hex()
        job = subprocess.run(["mpiexec.mpich", "-n", "2", PYTHON, "-c", DEVICE_PROCESS,
                              str(build_dir() / "lib" / "libc_zunta_runtime.so"), "job", str(tmp_path), other],
                             env=env, capture_output=True, text=True, timeout=120)
        assert job.returncode == 0, job.stderr
        assert sorted(job.stdout.split()) == sorted(["shared", "shared", other]), job.stdout
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    # The job gone, a later process finds nothing it wrote.
    assert device_process("r", management_service) == ["shared", "00" * 16]


def test_a_session_of_some_nodes_moves_raw_data_of_every_node_of_a_shared_machine(management_service):
    assert device_process("dist", management_service) == ["shared", "0"]  # ZUNTA_SUCCESS
    assert device_process("dist", None) == ["own", "11"]  # ZUNTA_ERROR_NOT_RESIDENT


def test_without_a_stand_in_a_process_keeps_its_memory_to_itself(tmp_path):
    not_a_socket = tmp_path / "qvml.sock"
    not_a_socket.touch()
    for target in (None, "127.0.0.1:50053", f"unix://{not_a_socket}", f"unix://{tmp_path}/missing.sock"):
        assert device_process("w" + DATA, target) == ["own", "written"], target


def processes_holding(name):
    """Pids of processes with a descriptor or a mapping whose text holds `name`."""
    holders = set()
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            links = [os.readlink(fd) for fd in (proc / "fd").iterdir()]
            maps = (proc / "maps").read_text()
        except OSError:
            continue  # gone meanwhile, or not ours to read
        if any(name in link for link in links) or name in maps:
            holders.add(int(proc.name))
    return holders


def abstract_sockets():
    """The abstract unix socket names of this network namespace, by inode."""
    names = {}
    for line in pathlib.Path("/proc/net/unix").read_text().splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 8 and fields[7].startswith("@"):
            names[fields[6]] = fields[7]
    return names


def abstract_sockets_of(pid):
    """The abstract unix socket names that process `pid` holds."""
    inodes = {os.readlink(fd)[len("socket:["):-1] for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir()
              if os.readlink(fd).startswith("socket:[")}
    return {name for inode, name in abstract_sockets().items() if inode in inodes}


def test_nothing_is_left_when_the_stand_in_and_a_user_are_killed(tmp_path):
    server = standin(tmp_path / "qvml.sock")
    holder = None
    try:
        holder = device_process("w" + DATA, f"unix://{tmp_path / 'qvml.sock'}", hold=True)
        assert holder.stdout.readline().split() == ["shared"]
        assert holder.stdout.readline().split() == ["written"]  # 16 MiB of the machine written
        memory = [os.readlink(fd) for fd in pathlib.Path(f"/proc/{server.pid}/fd").iterdir()
                  if "memfd:lvu-zunta-sim-machine-" in os.readlink(fd)]
        assert len(memory) == 1, memory
        name = memory[0].split("memfd:")[1].split(" ")[0]
        assert processes_holding(name) == {server.pid, holder.pid}
        served = {s for s in abstract_sockets_of(server.pid) if s.startswith("@lvu-zunta-sim-machine/")}
        assert len(served) == 1, served
    finally:
        for process in (holder, server):
            if process is not None:
                process.send_signal(signal.SIGKILL)
                process.wait(timeout=30)
    # The kernel lets go of a killed process's descriptors as it reaps it.
    deadline = time.monotonic() + 10
    while processes_holding(name) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_holding(name) == set()
    assert not served & set(abstract_sockets().values())
    # The machine was never a file anyone could find (other jobs on the host
    # keep files of their own in /dev/shm).
    assert [f for f in os.listdir("/dev/shm") if "lvu" in f or "zunta" in f] == []
    assert memory[0].startswith("/memfd:")
    # What the stand-in leaves is its gRPC socket file: a file it made where
    # the caller asked, which a kill leaves as it leaves any file.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["qvml.sock"]


def test_a_process_outside_a_job_never_sees_another_process_set_tensors(tmp_path, management_service):
    """Two sessions of one program against one stand-in, side by side: the
    second's set_tensors changes neither the first's runs nor its reads."""
    from checkpoint_files import checkpoint_dir, write_program
    from conftest import Child

    program = write_program(tmp_path, dict(
        symbols=[{"name": "x"}, {"name": "y"}, {"name": "w"}],
        graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"], "writes": [["y"]]}],
        parameters={"w": ["w"]}, section="add_f32"))
    checkpoint = checkpoint_dir(tmp_path, weights=[1.0, 2.0, 3.0, 4.0])
    session = f"""
import pathlib, sys, time
import torch
import lvu_engine as e
marks = pathlib.Path({str(tmp_path)!r})
def wait_for(mark):
    deadline = time.monotonic() + 60
    while not (marks / mark).exists():
        assert time.monotonic() < deadline, mark
        time.sleep(0.01)
d = e.DBN({program!r})
c = d.load_checkpoint({str(checkpoint)!r})
x = torch.tensor([10.0, 20.0, 30.0, 40.0])
"""
    first = session + """
assert d.run(c, [x], "fwd")["y"].tolist() == [11.0, 22.0, 33.0, 44.0]
(marks / "first_ran").touch()
wait_for("second_set")
print(d.run(c, [x], "fwd")["y"].tolist(), c.get_tensors(["w"])["w"].tolist(), flush=True)
(marks / "first_done").touch()
"""
    second = session + """
wait_for("first_ran")
c.set_tensors({"w": torch.full((4,), -1.0)})
assert d.run(c, [x], "fwd")["y"].tolist() == [9.0, 19.0, 29.0, 39.0]
(marks / "second_set").touch()
wait_for("first_done")
"""
    env = Child(tmp_path).env(False, {"QVML_SERVER": management_service})
    processes = []
    try:
        for source in (first, second):
            processes.append(subprocess.Popen([PYTHON, "-c", source], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True))
        results = [p.communicate(timeout=120) for p in processes]
    finally:
        for p in processes:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=30)
    failed = [f"{name} exited {p.returncode}:\n{err}" for name, p, (out, err) in
              zip(("first", "second"), processes, results) if p.returncode != 0]
    assert not failed, "\n".join(failed)
    assert results[0][0].split("\n")[0] == "[11.0, 22.0, 33.0, 44.0] [1.0, 2.0, 3.0, 4.0]", results[0]
