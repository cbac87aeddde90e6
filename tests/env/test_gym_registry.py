"""EnvMgr: registration, creation with a simulator each, recording, and the host's ends.

Creation is driven in-process with the SDK's simulator manager as a plain
object and a small gymnasium environment in place of the two environment
classes (the registry looks them up at call time), which shows exactly what
the registry does to a new environment. The host's SIGINT and exception ends
run in child processes against the manager as a named actor on local Ray.
"""
import io
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time
import uuid
from types import MappingProxyType, SimpleNamespace

import gymnasium
import numpy as np
import pytest
import ray.exceptions
from gymnasium import spaces
from ray.rllib.env.env_context import EnvContext

from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_core.sim.sim_status_enum import SimStatus

import tarvelion_ray.env.gym_registry as gym_registry
from tarvelion_ray.env.gym_registry import EnvMgr, record_env_episode_trigger
from user_mapping import UserMapping
from videos import frame_count

LOGGER = "tarvelion_ray.env.gym_registry"
EPISODE_STEPS = 4


class FilmedEnv(gymnasium.Env):
    """Behaves like the real environments towards the registry: it takes the
    four constructor arguments, accepts a render mode and scenarios, draws
    frames, and gives its simulator back (SIM_STARTED) when it is closed,
    after which it refuses to reset."""

    metadata = {"render_fps": 10}
    observation_space = spaces.Box(-1.0, 1.0, (2,), np.float32)
    action_space = spaces.Discrete(2)

    def __init__(self, run_id, sim_mgr, sim_id, record):
        self.args = (run_id, sim_mgr, sim_id, record)
        self.sim_mgr, self.sim_id = sim_mgr, sim_id
        self.render_mode = None
        self.calls = []
        self.closes = 0
        self.t = 0

    def set_render_mode(self, render_mode):
        self.render_mode = render_mode
        self.calls.append(("set_render_mode", render_mode))

    def set_scenario(self, scenario):
        self.calls.append(("set_scenario", scenario))

    def reset(self, *, seed=None, options=None):
        if self.closes:
            raise RuntimeError("reset() on a closed simulator client")
        self.t = 0
        return np.zeros(2, np.float32), {}

    def step(self, action):
        self.t += 1
        return np.zeros(2, np.float32), 1.0, self.t >= EPISODE_STEPS, False, {}

    def render(self):
        return np.full((32, 32, 3), 40 * self.t, np.uint8)

    def close(self):
        self.closes += 1
        self.sim_mgr.set_sim_status(self.sim_id, SimStatus.SIM_STARTED)


class FilmedSelectorEnv(FilmedEnv):
    pass


class FailingEnv(FilmedEnv):
    def __init__(self, *args):
        raise Exception("sim_address is required: None")


class NoSimManager(SimManager):
    def create(self):
        return None


class StopFailsManager(SimManager):
    error = RuntimeError("manager is gone")

    def stop_all(self):
        raise self.error


HOST_SIGNALS = (signal.SIGINT, signal.SIGTERM)


@pytest.fixture
def host(monkeypatch):
    """Builds registries in this process and puts SIGINT, SIGTERM and the
    exception hook back afterwards; the creators make the small environments."""
    monkeypatch.setattr(gym_registry, "EnvTarvelion", FilmedEnv)
    monkeypatch.setattr(gym_registry, "EnvTarvelionSelector", FilmedSelectorEnv)
    old_handlers, old_hook = [signal.getsignal(s) for s in HOST_SIGNALS], sys.excepthook
    yield lambda mgr=None, run_id="run-1": EnvMgr(run_id, mgr if mgr is not None else SimManager())
    for sig, handler in zip(HOST_SIGNALS, old_handlers):
        signal.signal(sig, handler)
    sys.excepthook = old_hook


def bundle(**entry):
    return {"tarvelion": entry}


def history(mgr, sim_id):
    return mgr.get_status_history(sim_id)


# ---- construction -----------------------------------------------------------


def test_construction_takes_over_the_host_and_registers_both_ids(host, caplog, monkeypatch):
    from ray.tune.registry import ENV_CREATOR, _global_registry

    caplog.set_level("DEBUG", logger=LOGGER)
    registered = []
    real_register = gym_registry.register_env
    monkeypatch.setattr(gym_registry, "register_env",
                        lambda name, creator: (registered.append((name, creator)), real_register(name, creator)))
    mgr = SimManager()
    registry = host(mgr, run_id="run-7")

    assert [(name, creator.__name__) for name, creator in registered] == [
        ("tarvelion_selector_env", "create_selector_env"), ("tarvelion", "create_env")]
    assert all(creator.__self__ is registry for _, creator in registered)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Registered the Ray Environment 'tarvelion_selector_env'", "Registered the Ray Environment 'tarvelion'"]
    assert signal.getsignal(signal.SIGINT) == registry._handle_signal_interrupt
    assert signal.getsignal(signal.SIGTERM) == registry._handle_signal_terminate
    assert sys.excepthook == registry._handle_excepthook
    assert registry.run_id == "run-7" and registry.sim_mgr_actor is mgr
    assert not hasattr(registry, "sim_id")

    # Ray hands out a pickled copy of the creator: it creates on a copy of
    # the registry that carries the run id and the manager.
    creator = _global_registry.get(ENV_CREATOR, "tarvelion")
    env = creator(bundle(first_scenario=None))
    assert env.args[0] == "run-7" and creator.__self__ is not registry
    assert creator.__self__.sim_id == env.sim_id and not hasattr(registry, "sim_id")


@pytest.mark.parametrize("mgr", [None, object(), SimpleNamespace(create="not callable")],
                         ids=["none", "no-create", "create-not-callable"])
def test_a_wrong_simulator_manager_is_refused_before_the_host_is_taken_over(host, monkeypatch, mgr):
    monkeypatch.setattr(gym_registry, "register_env", lambda *a: pytest.fail("registered %r" % (a,)))
    before = [signal.getsignal(s) for s in HOST_SIGNALS], sys.excepthook
    with pytest.raises(TypeError) as caught:
        EnvMgr("run-1", mgr)
    assert str(caught.value) == (
        "actor_sim_mgr must be the simulator manager, usually its Actor proxy (Actor(SimManager, name)); "
        "got a '%s' object without a callable create()" % type(mgr).__name__)
    assert ([signal.getsignal(s) for s in HOST_SIGNALS], sys.excepthook) == before


class NotAManager(object):
    pass


def test_a_proxy_of_another_class_is_refused(host, ray_local):
    from tarvelion_ray.actor.actor import Actor

    proxy = Actor(NotAManager, "not-a-manager-" + uuid.uuid4().hex[:8])
    try:
        with pytest.raises(TypeError, match="got a 'Actor' object without a callable create()"):
            EnvMgr("run-1", proxy)
    finally:
        proxy.terminate()


# ---- creation -----------------------------------------------------------------

SCENARIO = Scenario("start", params={"x": 1})


@pytest.mark.parametrize("creator, env_class", [("create_env", FilmedEnv),
                                                ("create_selector_env", FilmedSelectorEnv)])
@pytest.mark.parametrize(
    "settings, sent_mode, scenario_calls",
    [
        ({}, "", []),  # no "tarvelion" entry: the record's defaults decide
        (bundle(first_scenario=SCENARIO), "", [SCENARIO]),
        (bundle(first_scenario=""), "", [""]),  # false but not None: still sent
        (bundle(is_render_enabled=0, render="human"), "", []),
    ],
)
def test_creation_without_rendering(host, creator, env_class, settings, sent_mode, scenario_calls):
    mgr = SimManager()
    registry = host(mgr)
    env = getattr(registry, creator)(settings)

    assert type(env) is env_class
    run_id, sim_mgr, sim_id, record = env.args
    assert (run_id, sim_mgr, sim_id) == ("run-1", mgr, registry.sim_id)
    assert isinstance(record, ClientConfig)
    assert record.first_scenario is settings.get("tarvelion", {}).get("first_scenario")
    assert env.calls == [("set_render_mode", sent_mode)] + [("set_scenario", s) for s in scenario_calls]
    assert env.render_mode == ""
    assert history(mgr, sim_id) == ["SIM_CREATED", "SIM_STARTED", "SIM_CLIENT_CONNECTED"]


@pytest.mark.parametrize("creator", ["create_env", "create_selector_env"])
def test_creation_with_rendering_wraps_a_recorder(host, creator, tmp_path):
    mgr = SimManager()
    registry = host(mgr)
    settings = EnvContext(bundle(is_render_enabled="yes", render="human", record_env=str(tmp_path),
                                 first_scenario=SCENARIO), worker_index=2, vector_index=1)
    wrapper = getattr(registry, creator)(settings)

    assert isinstance(wrapper, gymnasium.wrappers.RecordVideo)
    env = wrapper.env
    assert env.calls == [("set_render_mode", "human"), ("set_scenario", SCENARIO)]
    assert env.render_mode == "rgb_array" and wrapper.render_mode == "rgb_array"
    assert wrapper.video_folder == str(tmp_path)
    assert wrapper.episode_trigger is record_env_episode_trigger
    assert all(record_env_episode_trigger(i) is True for i in (0, 1, 7, 1000))
    assert wrapper.name_prefix == "rl-video-worker-2-env-1-sim-%s" % env.sim_id
    assert history(mgr, env.sim_id)[-1] == "SIM_CLIENT_CONNECTED"


def test_every_creation_gets_its_own_simulator(host):
    mgr = SimManager()
    registry = host(mgr)
    first, second = registry.create_env({}), registry.create_selector_env({})
    assert (first.sim_id, second.sim_id) == (1, 2) and registry.sim_id == 2
    assert mgr.list_sims() == {1: "SIM_CLIENT_CONNECTED", 2: "SIM_CLIENT_CONNECTED"}


def test_a_wrapper_callable_replaces_the_environment_before_it_is_set_up(host):
    registry = host()
    made = []
    env = registry._create_env(bundle(first_scenario=SCENARIO), lambda e: made.append(e) or FilmedEnv(*e.args),
                               FilmedEnv)
    assert env is not made[0] and made[0].calls == []
    assert env.calls == [("set_render_mode", ""), ("set_scenario", SCENARIO)]


SECRETS = dict(env_init="init-secret", historian_moniker="moniker-secret", historian_topic="topic-secret")


def cyclic_entry(through_a_list=False):
    entry = dict(SECRETS, id="client-7")
    entry["again"] = [entry] if through_a_list else entry
    return entry


@pytest.mark.parametrize("settings", [
    lambda: bundle(id="client-7", **SECRETS),
    lambda: {"tarvelion": MappingProxyType(dict(SECRETS, id="client-7"))},
    lambda: {"tarvelion": UserMapping(dict(SECRETS, id="client-7"))},
    # Mappings of other kinds inside mappings and inside a record.
    lambda: EnvContext({"tarvelion": MappingProxyType({
        "id": "client-7", "env_init": UserMapping({"gym_id": "CartPole-v1", "token": "init-secret"}),
        "first_scenario": UserMapping({"nested": MappingProxyType({"historian_topic": "topic-secret"})})})},
        worker_index=1),
    lambda: {"tarvelion": ClientConfig(id="client-7", first_scenario=MappingProxyType(SECRETS))},
    lambda: {"tarvelion": cyclic_entry()},
    # Fallback entries in a list or a tuple, and a cycle through a list.
    lambda: {"tarvelion": dict(SECRETS, id="client-7"), "fallbacks": [dict(SECRETS, id="client-8")]},
    lambda: {"tarvelion": dict(SECRETS, id="client-7"), "fallbacks": ((MappingProxyType(SECRETS), 1),)},
    lambda: {"tarvelion": cyclic_entry(through_a_list=True)},
], ids=["dict", "mappingproxy", "user-mapping", "nested", "record", "cyclic", "list", "tuple", "cyclic-list"])
def test_creation_log_hides_the_secrets_of_the_bundle(host, caplog, settings):
    caplog.set_level("DEBUG", logger=LOGGER)
    host().create_env(settings())
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Creating env with: ")]
    assert len(lines) == 1
    assert "client-7" in lines[0] and "<redacted>" in lines[0] and "secret" not in lines[0]


class Unshowable(object):
    def __repr__(self):
        raise RuntimeError("no text")


def test_a_bundle_that_cannot_be_shown_does_not_stop_the_creation(host, caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    env = host().create_env(bundle(id="client-7", sensors=[Unshowable()]))
    assert isinstance(env, FilmedEnv)
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("Creating env with: ")] == [
        "Creating env with: <unprintable dict object>"]


@pytest.mark.parametrize("mgr_cls, env_class, error", [
    (NoSimManager, FilmedEnv, AssertionError),
    (SimManager, FailingEnv, Exception),
])
def test_creation_failures_travel_unchanged(host, monkeypatch, mgr_cls, env_class, error):
    monkeypatch.setattr(gym_registry, "EnvTarvelion", env_class)
    mgr = mgr_cls()
    registry = host(mgr)
    with pytest.raises(error) as caught:
        registry.create_env({})
    if error is AssertionError:
        assert caught.value.args == () and registry.sim_id is None
    else:
        assert str(caught.value) == "sim_address is required: None"
        # The simulator stays allocated and is never marked connected.
        assert history(mgr, registry.sim_id) == ["SIM_CREATED", "SIM_STARTED"]


STOP_FAILED = "Stopping the simulators failed: %s; stop this run's simulators through the simulator manager"


def ray_task_error(cause):
    return ray.exceptions.RayTaskError("stop_all", "Traceback (most recent call last):\n  ...\nKeyError: 3", cause,
                                       proctitle="ray::SimManager", pid=1, ip="127.0.0.1")


@pytest.mark.parametrize("end, status", [
    (lambda registry: registry._handle_signal_interrupt(signal.SIGINT, None), 130),
    (lambda registry: registry._handle_signal_terminate(signal.SIGTERM, None), 143),
    (lambda registry: registry._handle_excepthook(ValueError, ValueError("boom"), None), 1),
], ids=["sigint", "sigterm", "exception"])
@pytest.mark.parametrize("error, cause", [
    (RuntimeError("manager is gone"), "manager is gone"),
    # Ray's word for a dead actor spans lines; a failure inside the manager
    # is named by what the manager raised, not by Ray's wrapper.
    (RuntimeError("The actor died unexpectedly.\n\tname: mgr\n"), "The actor died unexpectedly. name: mgr"),
    (ray_task_error(KeyError("unknown simulator id 3")), "'unknown simulator id 3'"),
    (RuntimeError(), "RuntimeError"),
], ids=["plain", "multi-line", "failed-inside-the-manager", "no-text"])
def test_a_failing_stop_is_logged_once_and_the_exit_status_kept(host, caplog, end, status, error, cause):
    caplog.set_level("INFO", logger=LOGGER)
    mgr = StopFailsManager()
    mgr.error = error
    registry = host(mgr)
    with pytest.raises(SystemExit) as caught:
        end(registry)
    assert caught.value.code == status
    assert [r.getMessage() for r in caplog.records if r.levelname == "ERROR"] == [STOP_FAILED % cause]


class CountingManager(SimManager):
    def __init__(self):
        SimManager.__init__(self)
        self.stops = 0

    def stop_all(self):
        self.stops += 1
        return SimManager.stop_all(self)


def interrupt_lines(caplog):
    return [r for r in caplog.records if r.getMessage() == "Interrupt caught, cleaning up..."]


@pytest.mark.parametrize("first, status, line", [
    ("_handle_signal_interrupt", 130, "Interrupt caught, cleaning up..."),
    ("_handle_signal_terminate", 143, "SIGTERM caught, cleaning up..."),
])
def test_the_host_ends_once(host, caplog, capsys, first, status, line):
    """A second Ctrl-C or SIGTERM (or an exception) while the first end is
    under way neither stops the simulators again nor ends the process a
    second time."""
    caplog.set_level("INFO", logger=LOGGER)
    mgr = CountingManager()
    registry = host(mgr)
    with pytest.raises(SystemExit) as caught:
        getattr(registry, first)(signal.SIGINT, None)
    assert caught.value.code == status

    assert registry._handle_signal_interrupt(signal.SIGINT, None) is None
    assert registry._handle_signal_terminate(signal.SIGTERM, None) is None
    assert registry._handle_excepthook(ValueError, ValueError("late"), None) is None
    assert registry._handle_stop() is None
    assert mgr.stops == 1
    assert [r.getMessage() for r in caplog.records if r.levelname == "INFO"] == [line]
    assert capsys.readouterr().out == "Unhandled exception of type ValueError: late\n"


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("value, stdout_closed, line", [
    (ValueError("boom"), False, "Unhandled exception of type ValueError: boom\n"),
    (Unprintable(), False, "Unhandled exception of type Unprintable: <unprintable Unprintable object>\n"),
    (ValueError("boom"), True, ""),
])
def test_the_exception_hook_stops_even_when_its_line_fails(host, capsys, monkeypatch, value, stdout_closed, line):
    mgr = SimManager()
    sim_id = mgr.create()
    registry = host(mgr)
    if stdout_closed:
        closed = io.StringIO()
        closed.close()
        monkeypatch.setattr(sys, "stdout", closed)
    with pytest.raises(SystemExit) as caught:
        registry._handle_excepthook(type(value), value, None)
    monkeypatch.undo()
    assert caught.value.code == 1
    assert mgr.list_sims() == {sim_id: "SIM_STOPPED"}
    assert capsys.readouterr().out == line


@pytest.mark.parametrize("mgr_cls, stopped, error_lines", [
    (SimManager, "SIM_STOPPED", []),
    (StopFailsManager, "SIM_STARTED", [STOP_FAILED % "manager is gone"]),
])
def test_an_interrupt_at_exit_stops_but_raises_nothing(host, monkeypatch, caplog, mgr_cls, stopped, error_lines):
    """Once the main thread has finished, the interpreter runs Ray's shutdown:
    an exit request or an error raised into it would cut that shutdown short."""
    caplog.set_level("INFO", logger=LOGGER)
    mgr = mgr_cls()
    sim_id = mgr.create()
    registry = host(mgr)
    monkeypatch.setattr(gym_registry, "threading",
                        SimpleNamespace(main_thread=lambda: SimpleNamespace(is_alive=lambda: False)))
    assert registry._handle_signal_interrupt(signal.SIGINT, None) is None
    assert mgr.list_sims() == {sim_id: stopped}
    assert len(interrupt_lines(caplog)) == 1
    assert [r.getMessage() for r in caplog.records if r.levelname == "ERROR"] == error_lines


# ---- recording ----------------------------------------------------------------


def run_episodes(env, count):
    for _ in range(count):
        env.reset()
        done = False
        while not done:
            _, _, terminated, truncated, _ = env.step(0)
            done = terminated or truncated


def test_every_episode_is_recorded_and_the_env_stays_open(host, tmp_path):
    """Two environments of one worker record into one folder, three episodes
    each: no video overwrites another, and finishing a video never closes
    the environment (the next reset would fail on a given-back simulator);
    closing the recorder closes it exactly once."""
    mgr = SimManager()
    registry = host(mgr)
    recorders = [
        registry.create_env(EnvContext(bundle(is_render_enabled=True, record_env=str(tmp_path)),
                                       worker_index=1, vector_index=v))
        for v in (0, 1)
    ]
    for recorder in recorders:
        run_episodes(recorder, 3)
        assert recorder.env.closes == 0
        assert mgr.get_status(recorder.env.sim_id) is SimStatus.SIM_CLIENT_CONNECTED

    videos = sorted(p for p in os.listdir(tmp_path) if p.endswith(".mp4"))
    assert videos == ["rl-video-worker-1-env-%d-sim-%d-episode-%d.mp4" % (v, v + 1, e)
                      for v in (0, 1) for e in range(3)]
    for name in videos:
        path = tmp_path / name
        assert path.stat().st_size > 0
        assert frame_count(path) >= EPISODE_STEPS

    for recorder in recorders:
        recorder.close()
        assert recorder.env.closes == 1
        assert mgr.get_status(recorder.env.sim_id) is SimStatus.SIM_STARTED


# ---- the host's ends, in child processes --------------------------------------

HOST_SCRIPT = textwrap.dedent("""
    import sys, time
    import ray
    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_ray.actor.actor import Actor
    from tarvelion_ray.env.gym_registry import EnvMgr

    address, namespace, name, mode, ready = sys.argv[1:]
    ray.init(address=address, namespace=namespace, log_to_driver=False)
    mgr = Actor(SimManager, name)
    EnvMgr("run-1", mgr)
    mgr.create()
    if mode == "raise":
        raise ValueError("boom at the top")
    open(ready, "w").close()
    try:
        while True:
            time.sleep(0.1)
    except KeyboardInterrupt:
        print("KeyboardInterrupt reached the host")
""")


def run_host(ray_local, tmp_path, mode):
    """Runs the host script in a child process; in "wait" mode sends it one
    SIGINT once it is ready. Returns (exit status, stdout, stderr, simulators)."""
    from tarvelion_ray.actor.actor import Actor

    name = "mgr-" + uuid.uuid4().hex[:8]
    mgr = Actor(SimManager, name)  # owned by this process, so it outlives the child
    ctx = ray_local.get_runtime_context()
    ready = tmp_path / "ready"
    child = subprocess.Popen(
        [sys.executable, "-c", HOST_SCRIPT, ctx.gcs_address, ctx.namespace, name, mode, str(ready)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if mode == "wait":
            deadline = time.monotonic() + 60
            while not ready.exists() and child.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    return child.returncode, out, err, mgr.list_sims()


def test_unhandled_exception_stops_all_and_exits_1(ray_local, tmp_path):
    status, out, err, sims = run_host(ray_local, tmp_path, "raise")
    assert out == "Unhandled exception of type ValueError: boom at the top\n", err
    assert "Traceback" not in err
    assert sims == {1: "SIM_STOPPED"}
    assert status == 1


def test_sigint_stops_all_and_exits_130(ray_local, tmp_path):
    status, out, err, sims = run_host(ray_local, tmp_path, "wait")
    assert err.count("Interrupt caught, cleaning up...") == 1, err
    assert "KeyboardInterrupt" not in out + err
    assert sims == {1: "SIM_STOPPED"}
    assert status == 130
