"""Actor proxy: options, blocking calls, the error report and the pickled recipe.

The first group drives the proxy against a recording stand-in for the `ray`
module (the proxy reads it at call time), which shows exactly what is
submitted and in which order. The second group runs on a real local Ray
cluster with the SDK's simulator manager, across processes.
"""
import os
import pickle
import time
import uuid

import cloudpickle
import pydantic
import pytest
import ray.exceptions

from tarvelion_core.sim.sim_manager import SimManager

import tarvelion_ray.actor.actor as actor_mod
from tarvelion_ray.actor.actor import Actor, ActorOptions

RECIPE_KEYS = ["_cls", "_options", "actor_args", "actor_kwargs"]


# ---- a recording stand-in for `ray` -----------------------------------------


class FakeRef(object):
    def __init__(self, value):
        self.value = value


class FakeMethod(object):
    def __init__(self, calls, name, result):
        self.calls, self.name, self.result = calls, name, result

    def remote(self, *args, **kwargs):
        self.calls.append(("remote", self.name, args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class FakeHandle(object):
    """Knows the methods it is given; anything else is missing, as on Ray's handle."""

    def __init__(self, calls, methods=None):
        self._calls = calls
        self._ray_actor_id = object()
        self._ray_actor_language = object()
        for name, result in (methods or {}).items():
            setattr(self, name, FakeMethod(calls, name, result))
        self.__ray_terminate__ = FakeMethod(calls, "__ray_terminate__", FakeRef(None))


class FakeRay(object):
    ObjectRef = FakeRef
    exceptions = ray.exceptions

    def __init__(self, methods=None, live=None):
        self.calls = []
        self.methods = methods or {}
        self.live = dict(live or {})  # name -> handle found by get_actor
        self.connected = True
        self.create_error = None  # raised by the next get-or-create
        self.attach = False  # get-or-create finds the live handle instead of creating

    def is_initialized(self):
        return self.connected

    def remote(self, cls):
        self.calls.append(("ray.remote", cls))
        fake = self

        class Options(object):
            def remote(self, *args, **kwargs):
                fake.calls.append(("create", args, kwargs))
                name = fake.calls[-2][1]["name"]
                if fake.create_error is not None:
                    raise fake.create_error
                if fake.attach and name in fake.live:
                    return fake.live[name]
                handle = FakeHandle(fake.calls, fake.methods)
                fake.live[name] = handle
                return handle

        class ActorClass(object):
            def options(self, **kwargs):
                fake.calls.append(("options", kwargs))
                return Options()

        return ActorClass()

    def get(self, ref):
        self.calls.append(("get", ref))
        if isinstance(ref.value, BaseException):
            raise ref.value
        return ref.value

    def kill(self, handle):
        self.calls.append(("kill", handle))

    def get_actor(self, name):
        self.calls.append(("get_actor", name))
        found = self.live[name]
        if isinstance(found, BaseException):
            raise found
        return found


class RecordingLogger(object):
    def __init__(self):
        self.errors = []

    def error(self, value):
        self.errors.append(value)


@pytest.fixture
def fake_ray(monkeypatch):
    fake = FakeRay(methods={"create": FakeRef(7), "fire": "not a reference"})
    monkeypatch.setattr(actor_mod, "ray", fake)
    return fake


@pytest.fixture
def log(monkeypatch):
    rec = RecordingLogger()
    monkeypatch.setattr(actor_mod, "logger", rec)
    return rec


class DerivedOptions(ActorOptions):
    pass


@pytest.mark.parametrize(
    "name_or_options, lifetime",
    [
        ("mgr", None),
        (ActorOptions(name="mgr"), None),
        (ActorOptions(name="mgr", is_detached=True), "detached"),
        (DerivedOptions(name="mgr", is_detached=True), "detached"),
    ],
)
def test_construction_creates_or_attaches_by_name(fake_ray, name_or_options, lifetime):
    proxy = Actor(SimManager, name_or_options, "p://", extra=1)

    assert fake_ray.calls[0] == ("ray.remote", SimManager)
    kind, options = fake_ray.calls[1]
    assert kind == "options"
    assert list(options.items()) == [("name", "mgr"), ("lifetime", lifetime), ("get_if_exists", True)]
    assert fake_ray.calls[2] == ("create", ("p://",), {"extra": 1})

    assert proxy._cls is SimManager
    assert proxy._actor_args == ("p://",) and proxy._actor_kwargs == {"extra": 1}
    if isinstance(name_or_options, ActorOptions):
        assert proxy._options is name_or_options
    else:
        assert proxy._options == ActorOptions(name="mgr", is_detached=False)
    assert proxy._handle is fake_ray.live["mgr"]


@pytest.mark.parametrize("bad", [3, None, ["mgr"]])
def test_a_name_that_is_not_text_fails_before_anything_is_created(fake_ray, bad):
    with pytest.raises(pydantic.ValidationError):
        Actor(SimManager, bad)
    assert fake_ray.calls == []


def test_calls_wait_only_for_object_references(fake_ray, log):
    proxy = Actor(SimManager, "mgr")
    del fake_ray.calls[:]

    assert proxy.create(1, key="v") == 7
    assert [c[0] for c in fake_ray.calls] == ["remote", "get"]
    assert fake_ray.calls[0][2:] == ((1,), {"key": "v"})

    del fake_ray.calls[:]
    assert proxy.fire() == "not a reference"
    assert [c[0] for c in fake_ray.calls] == ["remote"]
    assert log.errors == []


def test_each_read_builds_a_new_callable_named_proxy(fake_ray):
    proxy = Actor(SimManager, "mgr")
    first, second = proxy.create, proxy.create
    assert first is not second
    assert first.__name__ == second.__name__ == "proxy"
    assert first() == second() == 7


@pytest.mark.parametrize(
    "error",
    [pytest.param(KeyboardInterrupt(), id="interrupt"), pytest.param(SystemExit(3), id="exit")],
)
def test_interrupts_while_waiting_pass_without_a_report(fake_ray, log, capfd, error):
    fake_ray.methods["create"] = FakeRef(error)
    proxy = Actor(SimManager, "mgr")
    with pytest.raises(type(error)) as caught:
        proxy.create()
    assert caught.value is error
    assert log.errors == []
    assert capfd.readouterr().err == ""


def actor_died():
    return ray.exceptions.RayActorError()


def task_error(cause):
    return ray.exceptions.RayTaskError("stop_all", "Traceback: ...", cause, proctitle="ray::SimManager", pid=1,
                                       ip="127.0.0.1")


def test_a_dead_actor_is_found_again_by_name_and_the_call_sent_there(fake_ray, log, capfd):
    fake_ray.methods["stop_all"] = FakeRef(actor_died())
    proxy = Actor(SimManager, ActorOptions(name="mgr", is_detached=True), "p://", k=2)
    dead = proxy._handle
    stop_all = proxy.stop_all
    # Another process has made the actor anew under the name.
    fake_ray.methods = {"stop_all": FakeRef(3)}
    del fake_ray.calls[:]

    assert stop_all(1, key="v") == 3
    assert [c[0] for c in fake_ray.calls] == ["remote", "get", "ray.remote", "options", "create", "remote", "get"]
    assert fake_ray.calls[0][2:] == fake_ray.calls[5][2:] == ((1,), {"key": "v"})
    assert fake_ray.calls[3:5] == [("options", {"name": "mgr", "lifetime": "detached", "get_if_exists": True}),
                                   ("create", ("p://",), {"k": 2})]
    assert proxy._handle is fake_ray.live["mgr"] is not dead
    assert log.errors == [] and capfd.readouterr().err == ""

    # Later calls, through this callable or a new one, go to the new actor.
    del fake_ray.calls[:]
    assert stop_all() == proxy.stop_all() == 3
    assert [c[0] for c in fake_ray.calls] == ["remote", "get"] * 2


@pytest.mark.parametrize("case", ["error-inside-a-live-actor", "lookup-fails", "same-actor-again",
                                  "new-actor-dies-too"])
def test_a_call_that_cannot_go_to_a_new_actor_is_reported_as_before(fake_ray, log, capfd, case):
    first = task_error(actor_died()) if case == "error-inside-a-live-actor" else actor_died()
    fake_ray.methods["stop_all"] = FakeRef(first)
    proxy = Actor(SimManager, "mgr")
    dead = proxy._handle
    reported, lookups, handle_kept = first, 1, True
    if case == "error-inside-a-live-actor":
        lookups = 0
    elif case == "lookup-fails":
        fake_ray.create_error = ValueError("name taken")
    elif case == "same-actor-again":
        fake_ray.attach = True
    else:
        reported, handle_kept = actor_died(), False
        fake_ray.methods = {"stop_all": FakeRef(reported)}
    del fake_ray.calls[:]

    with pytest.raises(ray.exceptions.RayError) as caught:
        proxy.stop_all()
    assert caught.value is reported
    assert log.errors == [reported]
    assert capfd.readouterr().err.count(", in test_a_call_that_cannot_go_to_a_new_actor") == 1
    assert [c[0] for c in fake_ray.calls].count("create") == lookups
    assert [c[0] for c in fake_ray.calls].count("remote") == 1 + (not handle_kept)
    assert (proxy._handle is dead) == handle_kept


def test_a_failed_submission_passes_unlogged(fake_ray, log, capfd):
    error = TypeError("bad arguments")
    fake_ray.methods["create"] = error
    proxy = Actor(SimManager, "mgr")
    with pytest.raises(TypeError) as caught:
        proxy.create()
    assert caught.value is error
    assert log.errors == []
    assert capfd.readouterr().err == ""


def test_calls_after_ray_shut_down_are_refused_before_ray_starts_again(fake_ray, log, capfd):
    # Ray's own auto-start would begin a new, empty instance for the call.
    proxy = Actor(SimManager, "mgr")
    del fake_ray.calls[:]
    fake_ray.connected = False
    for call in (proxy.create, proxy.terminate):
        with pytest.raises(Exception) as caught:
            call()
        assert type(caught.value) is Exception
        assert str(caught.value) == "Ray is not connected in this process, the actor mgr cannot be reached"
    assert fake_ray.calls == [] and log.errors == []
    assert capfd.readouterr().err == ""


def test_reserved_names_never_reach_the_handle(fake_ray):
    proxy = Actor(SimManager, "mgr")
    fake_ray.live["mgr"]._name = "would be forwarded"
    with pytest.raises(AttributeError, match="^_name$"):
        proxy._name

    bare = Actor.__new__(Actor)
    for name in ("_cls", "_handle"):
        with pytest.raises(AttributeError, match="^%s$" % name):
            getattr(bare, name)
    # Any other name needs the handle, which a bare proxy lacks.
    with pytest.raises(AttributeError, match="^_handle$"):
        bare.create


def test_own_methods_shadow_actor_methods(fake_ray):
    fake_ray.methods.update(terminate=FakeRef("actor's"), get_id=FakeRef("actor's"), get_language=FakeRef("actor's"))
    proxy = Actor(SimManager, "mgr")
    handle = proxy._handle
    before = dict(vars(proxy))
    del fake_ray.calls[:]

    assert proxy.get_id() is handle._ray_actor_id
    assert proxy.get_language() is handle._ray_actor_language
    assert proxy.terminate() is None
    # The exit request is submitted but not waited for, then the actor is killed.
    assert fake_ray.calls == [("remote", "__ray_terminate__", (), {}), ("kill", handle)]
    assert vars(proxy) == before


# ---- the recipe, against the stand-in -----------------------------------


class StatefulHandle(FakeHandle):
    def __init__(self, calls, state=None, fail=None):
        FakeHandle.__init__(self, calls)
        self.state, self.fail, self.received = state, fail, []

    def __getstate__(self):
        if self.fail is not None:
            raise self.fail
        return self.state

    def __setstate__(self, state):
        self.received.append(state)


def test_recipe_carries_a_handle_state_of_its_own_even_none(fake_ray):
    proxy = Actor(SimManager, "mgr", 1, k=2)
    proxy._handle = StatefulHandle(fake_ray.calls, state=None)
    state = proxy.__getstate__()
    assert list(state) == RECIPE_KEYS + ["additional_state"]
    assert state["_cls"] is SimManager and state["_options"] is proxy._options
    assert state["actor_args"] == (1,) and state["actor_kwargs"] == {"k": 2}
    assert state["additional_state"] is None

    # Handed back to the handle found by name, None included.
    found = StatefulHandle(fake_ray.calls)
    fake_ray.live["mgr"] = found
    copy = Actor.__new__(Actor)
    copy.__setstate__(state)
    assert copy._handle is found and found.received == [None]


def test_recipe_leaves_out_a_failing_handle_state_but_not_an_interrupt(fake_ray):
    proxy = Actor(SimManager, "mgr")
    proxy._handle = StatefulHandle(fake_ray.calls, fail=RuntimeError("no state"))
    assert list(proxy.__getstate__()) == RECIPE_KEYS

    proxy._handle = StatefulHandle(fake_ray.calls, fail=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        proxy.__getstate__()


def test_unpickling_recreates_the_actor_when_the_lookup_fails(fake_ray, log):
    state = Actor(SimManager, ActorOptions(name="mgr", is_detached=True), "p://", k=2).__getstate__()
    fake_ray.live["mgr"] = ValueError("Failed to look up actor with name 'mgr'")
    del fake_ray.calls[:]

    copy = Actor.__new__(Actor)
    copy.__setstate__(state)
    assert fake_ray.calls[0] == ("get_actor", "mgr")
    assert fake_ray.calls[1:] == [
        ("ray.remote", SimManager),
        ("options", {"name": "mgr", "lifetime": "detached", "get_if_exists": True}),
        ("create", ("p://",), {"k": 2}),
    ]
    assert copy._handle is fake_ray.live["mgr"]
    assert log.errors == []


def test_unpickling_lets_an_interrupt_through_and_needs_every_recipe_key(fake_ray):
    state = Actor(SimManager, "mgr").__getstate__()
    fake_ray.live["mgr"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        Actor.__new__(Actor).__setstate__(state)
    assert not any(call[0] == "create" for call in fake_ray.calls[3:])

    del state["actor_kwargs"]
    with pytest.raises(KeyError, match="actor_kwargs"):
        Actor.__new__(Actor).__setstate__(state)


# ---- on a real local Ray cluster ----------------------------------------


def unique(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def alive_with_name(name):
    import ray._private.state

    return [a for a in ray._private.state.actors().values() if a["Name"] == name and a["State"] == "ALIVE"]


def wait_until_gone(ray, name, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            ray.get_actor(name)
        except ValueError:
            return
        time.sleep(0.1)
    raise AssertionError("actor %r still alive" % name)


def test_second_proxy_attaches_to_the_live_actor(ray_local):
    name = unique("attach")
    first = Actor(SimManager, name, "a://")
    second = Actor(SimManager, ActorOptions(name=name), address_prefix="b://")
    try:
        assert first.create() == 1
        assert second.create() == 2
        assert second.sim_get_address(2) == "a://2"  # built from the first proxy's arguments
        assert first.get_id() == second.get_id()
        assert len(alive_with_name(name)) == 1
        assert str(first.get_language()) == "PYTHON"
        # Each recipe still records its own class and arguments.
        recipe = second.__getstate__()
        assert recipe["actor_args"] == () and recipe["actor_kwargs"] == {"address_prefix": "b://"}
        # An asynchronous actor method is waited for like any other.
        assert first.ping_async() == "pong"
    finally:
        first.terminate()


def test_detached_option_reaches_ray(ray_local):
    import ray._private.state

    name = unique("detached")
    proxy = Actor(SimManager, ActorOptions(name=name, is_detached=True))
    plain = Actor(SimManager, unique("plain"))
    try:
        assert ray._private.state.actors(proxy.get_id().hex())["IsDetached"] is True
        assert ray._private.state.actors(plain.get_id().hex())["IsDetached"] is False
    finally:
        proxy.terminate()
        plain.terminate()
    wait_until_gone(ray_local, name)


def test_failure_inside_the_actor_is_logged_once_and_raised_unchanged(ray_local, log, capfd):
    proxy = Actor(SimManager, unique("failing"))
    try:
        with pytest.raises(ray_local.exceptions.RayTaskError) as caught:
            proxy.get_status(99)
        assert isinstance(caught.value, KeyError)  # Ray's error keeps the actor's class
        assert len(log.errors) == 1 and log.errors[0] is caught.value
        err = capfd.readouterr().err
        assert "test_failure_inside_the_actor_is_logged_once_and_raised_unchanged" in err

        # The proxy stays usable.
        assert proxy.create() == 1
        assert len(log.errors) == 1

        # A method the handle does not know fails at attribute access, unlogged.
        with pytest.raises(AttributeError, match="no_such_method"):
            proxy.no_such_method
        assert len(log.errors) == 1
    finally:
        proxy.terminate()


def test_real_recipe_has_exactly_the_four_keys(ray_local):
    proxy = Actor(SimManager, unique("recipe"))
    try:
        assert list(proxy.__getstate__()) == RECIPE_KEYS
    finally:
        proxy.terminate()


def test_proxy_reaches_the_same_manager_from_other_processes(ray_local):
    import ray

    name = unique("shared")
    proxy = Actor(SimManager, name)
    try:
        proxy.set_value("from-host", "host")
        blob = cloudpickle.dumps(proxy)

        @ray.remote
        def through_bytes(data):
            remote_proxy = pickle.loads(data)
            remote_proxy.set_value("from-task", os.getpid())
            return remote_proxy.get_value("from-host"), remote_proxy.get_id().hex()

        @ray.remote
        class Holder(object):
            def __init__(self, held):
                self.held = held  # unpickled by Ray itself when the actor starts

            def bump(self):
                return self.held.create()

        seen, actor_id = ray.get(through_bytes.remote(blob))
        assert seen == "host"
        assert actor_id == proxy.get_id().hex()
        task_pid = proxy.get_value("from-task")
        assert task_pid is not None and task_pid != os.getpid()

        holder = Holder.remote(proxy)
        assert ray.get(holder.bump.remote()) == 1
        assert proxy.create() == 2
        assert len(alive_with_name(name)) == 1
        ray.kill(holder)
    finally:
        proxy.terminate()


def test_a_killed_actor_is_reached_where_another_process_made_it_anew(ray_local, log):
    name = unique("lost")
    proxy = Actor(SimManager, name)
    proxy.create()
    blob = cloudpickle.dumps(proxy)
    ray_local.kill(ray_local.get_actor(name))  # the proxy's handle is now dead
    wait_until_gone(ray_local, name)

    @ray_local.remote
    class RolloutWorker(object):
        def __init__(self, data):
            # Finds no actor: creates it again, and keeps it alive as long as
            # it holds the proxy, as a worker's environment does.
            self.held = pickle.loads(data)

        def create(self):
            return self.held.create(), self.held.get_id().hex()

    worker = RolloutWorker.remote(blob)
    sim_id, new_id = ray_local.get(worker.create.remote())
    try:
        # The worker's simulator, in the manager that now has the name.
        assert proxy.stop_all() == sim_id == 1
        assert proxy.get_id().hex() == new_id
        assert log.errors == []
    finally:
        proxy.terminate()
        ray_local.kill(worker)


def test_unpickling_recreates_a_gone_actor_from_the_recipe(ray_local, log):
    name = unique("reborn")
    proxy = Actor(SimManager, name, address_prefix="r://")
    proxy.set_value("k", "old")
    blob = cloudpickle.dumps(proxy)
    proxy.terminate()
    wait_until_gone(ray_local, name)

    reborn = pickle.loads(blob)
    try:
        assert reborn.get_id() != proxy.get_id()
        assert reborn.get_value("k") is None  # a fresh manager
        assert reborn.sim_get_address(reborn.create()) == "r://1"
        assert ray_local.get_actor(name)._ray_actor_id == reborn.get_id()
        assert log.errors == []
    finally:
        reborn.terminate()
