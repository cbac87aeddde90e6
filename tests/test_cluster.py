"""Training, demonstrating and selecting on a Ray cluster of two nodes on
this machine, whose nodes run in another directory than the host: the head
node has no CPUs, so every rollout and evaluation worker and the simulator
manager run on the second node."""
import contextlib
import glob
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

pytestmark = pytest.mark.slow

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE.parent / "examples" / "cartpole_skill.py"


@contextlib.contextmanager
def private_ray_dir(path):
    """Ray records the address of a cluster it starts (and forgets it at
    shutdown) in its temporary folder, where any `ray.init()` on this machine
    would find and join it; keep that record out of the shared folder."""
    old = os.environ.get("RAY_TMPDIR")
    os.environ["RAY_TMPDIR"] = path
    try:
        yield
    finally:
        if old is None:
            del os.environ["RAY_TMPDIR"]
        else:
            os.environ["RAY_TMPDIR"] = old


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    from ray.cluster_utils import Cluster

    assert os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] == "0"
    nodes_dir = tmp_path_factory.mktemp("nodes")
    # Short: the nodes' socket paths live under it.
    ray_dir = tempfile.mkdtemp(prefix="tvr-", dir="/tmp")
    here = os.getcwd()
    os.chdir(nodes_dir)
    try:
        with private_ray_dir(ray_dir):
            cluster = Cluster(initialize_head=True, head_node_args={
                "num_cpus": 0, "node_ip_address": "127.0.0.1", "include_dashboard": False})
            try:
                cluster.add_node(num_cpus=6, node_ip_address="127.0.0.1")
                cluster.wait_for_nodes()
            except BaseException:
                cluster.shutdown()
                raise
    finally:
        os.chdir(here)
    yield cluster
    with private_ray_dir(ray_dir):
        cluster.shutdown()
    shutil.rmtree(ray_dir, ignore_errors=True)


def run_host(args, cwd):
    env = dict(os.environ)
    env.pop("RAY_ADDRESS", None)
    return subprocess.run([sys.executable] + [str(a) for a in args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=900)


def test_example_trains_demonstrates_and_selects_on_the_cluster(cluster, tmp_path):
    done = run_host([EXAMPLE, "--address", cluster.address, "--iterations", "1", "--selector-iterations", "1",
                     "--workers", "1", "--envs-per-worker", "1", "--out", "out"], tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    # Every algorithm found its CPUs: the host stops each one it is done with.
    assert "its algorithm needs" not in done.stderr
    out = tmp_path / "out"
    for name in ("balance", "chooser"):
        assert (out / "checkpoints" / name / "rllib_checkpoint.json").exists()
        assert "checkpoint of '%s': %s" % (name, out / "checkpoints" / name) in done.stdout.splitlines()
    videos = glob.glob(str(out / "videos" / "*.mp4"))
    assert videos
    assert "videos of the demonstration: %s (%d files)" % (out / "videos", len(videos)) in done.stdout


def test_relative_checkpoint_is_restored_by_a_selectors_environments(cluster, tmp_path):
    done = run_host([HERE / "cluster_host.py", cluster.address], tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    balance, chooser = done.stdout.splitlines()[-2:]
    assert (balance, chooser) == (str(tmp_path / "checkpoints" / "balance"), str(tmp_path / "checkpoints" / "chooser"))
    assert os.path.isfile(os.path.join(chooser, "rllib_checkpoint.json"))
