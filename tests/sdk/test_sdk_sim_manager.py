import asyncio
import pickle

import pytest

from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_core.sim.sim_status_enum import SimStatus


def test_create_hands_out_ids_and_addresses():
    mgr = SimManager()
    assert [mgr.create(), mgr.create(), mgr.create()] == [1, 2, 3]
    assert mgr.sim_get_address(3) == "inproc://sim-3"
    assert mgr.sim_get_address(99) is None
    assert mgr.get_status(1) is SimStatus.SIM_STARTED
    assert mgr.get_status_history(1) == ["SIM_CREATED", "SIM_STARTED"]
    assert mgr.count() == 3
    other = SimManager(address_prefix="tcp://h:")
    assert other.sim_get_address(other.create()) == "tcp://h:1"


def test_status_changes_under_both_names_and_stop_all():
    mgr = SimManager()
    one, two = mgr.create(), mgr.create()
    assert mgr.sim_set_status(one, SimStatus.SIM_CLIENT_CONNECTED) is None
    assert mgr.set_sim_status(one, SimStatus.SIM_STARTED) is None
    mgr.sim_set_status(two, "SIM_CLIENT_CONNECTED")
    assert mgr.get_status_history(one)[-2:] == ["SIM_CLIENT_CONNECTED", "SIM_STARTED"]
    assert mgr.list_sims() == {one: "SIM_STARTED", two: "SIM_CLIENT_CONNECTED"}

    assert mgr.stop_all() == 2
    assert mgr.stop_all() == 0
    assert set(mgr.list_sims().values()) == {"SIM_STOPPED"}


@pytest.mark.parametrize("call", ["sim_set_status", "set_sim_status", "get_status"])
def test_unknown_ids_are_refused_clearly(call):
    mgr = SimManager()
    mgr.create()
    args = (7, SimStatus.SIM_STARTED) if call != "get_status" else (7,)
    with pytest.raises(KeyError, match="unknown simulator id 7"):
        getattr(mgr, call)(*args)


def test_bad_status_is_refused():
    mgr = SimManager()
    sim = mgr.create()
    with pytest.raises(ValueError):
        mgr.sim_set_status(sim, "SIM_RUNNING")
    assert mgr.get_status(sim) is SimStatus.SIM_STARTED


def test_values_ping_and_pickling():
    mgr = SimManager()
    mgr.set_value("seen-by", "host")
    assert mgr.get_value("seen-by") == "host" and mgr.get_value("missing") is None
    assert asyncio.run(mgr.ping_async()) == "pong"
    mgr.create()
    copy = pickle.loads(pickle.dumps(mgr))
    assert copy.create() == 2 and copy.get_value("seen-by") == "host"


@pytest.mark.slow
def test_runs_as_a_named_ray_actor(ray_local):
    ray = ray_local
    handle = ray.remote(SimManager).options(name="sdk-test-sim-manager").remote()
    try:
        # ping_async makes this an async actor, which does not keep the
        # order of calls in flight together; the ids are still distinct.
        assert sorted(ray.get([handle.create.remote(), handle.create.remote()])) == [1, 2]
        again = ray.get_actor("sdk-test-sim-manager")
        assert ray.get(again.sim_get_address.remote(2)) == "inproc://sim-2"
        ray.get(again.sim_set_status.remote(1, SimStatus.SIM_CLIENT_CONNECTED))
        assert ray.get(handle.get_status.remote(1)) is SimStatus.SIM_CLIENT_CONNECTED
        assert ray.get(handle.ping_async.remote()) == "pong"
        assert ray.get(handle.stop_all.remote()) == 2
    finally:
        ray.kill(handle)
