"""Test doubles shared by the teacher and controller processor tests."""
import builtins


class Recorder:
    """Stands in for the historian and the logger: keeps every call."""

    def __init__(self):
        self.records = []
        self.errors = []
        self.fail_sink = False

    def sink(self, category=None, category_sub=None, data=None):
        if self.fail_sink:
            raise RuntimeError("historian down")
        self.records.append((category, category_sub, data))

    def error(self, text):
        self.errors.append(text)

    def subs(self):
        return [sub for _, sub, _ in self.records]


def install_recorder(monkeypatch, module):
    """Routes `module`'s telemetry and log lines into one Recorder; quit() raises SystemExit."""
    r = Recorder()
    monkeypatch.setattr(module, "telemetry_historian", r)
    monkeypatch.setattr(module, "logger", r)

    def fake_quit(code=None):
        raise SystemExit(code)

    monkeypatch.setattr(builtins, "quit", fake_quit)
    return r


class Sensor:
    def __init__(self, name):
        self.name = name


class Perceptor:
    def __init__(self, name, fn):
        self.name = name
        self.fn = fn

    def perceive(self, sensor_space):
        return self.fn(sensor_space)


def sensors(*names):
    return [Sensor(n) for n in names]
