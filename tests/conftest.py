"""Shared fixtures: a local Ray cluster on loopback, and a clean telemetry historian."""
import os

# Set before Ray is imported anywhere, so no worker reports usage.
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
# A single-node Ray: every component, log labels included, on loopback.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
# Tests read telemetry back from memory, in this process and in Ray workers
# (which inherit the variable), after whole episodes; keep a wide window.
os.environ.setdefault("TARVELION_TELEMETRY_KEEP", "100000")

import pytest

RAY_NAMESPACE = "tarvelion-tests"


@pytest.fixture(scope="session")
def ray_local():
    """One local Ray cluster for the whole session, bound to loopback.

    More CPUs than cores are declared on purpose: PPO's rollout workers would
    otherwise wait forever for a slot on a 2-core machine.
    """
    import ray

    ray.init(
        num_cpus=4,
        include_dashboard=False,
        object_store_memory=256 * 1024 * 1024,
        namespace=RAY_NAMESPACE,
        _node_ip_address="127.0.0.1",
        log_to_driver=True,
    )
    yield ray
    ray.shutdown()


@pytest.fixture(scope="session")
def trained_checkpoints(ray_local, tmp_path_factory):
    """Paths of tiny checkpoints trained once per session (see trained.py):
    "balance", "balance_fed" and "chooser". Hand them to the skill objects
    that trained.py builds."""
    import trained

    return trained.train_checkpoints(tmp_path_factory.mktemp("checkpoints"))
