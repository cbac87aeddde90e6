import json
import os
import subprocess
import sys

import numpy as np
import pytest

from tarvelion_core.singletons.telemetry_historian import (
    TelemetryHistorian, read_telemetry_file, to_jsonable)


def test_sink_keeps_records_before_and_after_enable(historian):
    data = {"obs": np.zeros(2)}
    historian.sink(category="teacher", category_sub="process-obs", data=data)
    historian.enable(run_id="run-1", moniker_mqtt="m", topic="t", source="worker-3")
    historian.sink(category="agent", category_sub="step", data={})

    first, second = historian.records
    assert first["data"] is data  # kept as given, not copied or converted
    assert (first["enabled"], first["run_id"]) == (False, None)
    assert (second["enabled"], second["run_id"], second["source"]) == (True, "run-1", "worker-3")
    assert historian.find(category="agent") == [second]
    assert historian.enable_calls == [
        {"run_id": "run-1", "moniker_mqtt": "m", "topic": "t", "source": "worker-3"}]


def test_records_stay_bounded_and_keep_the_newest():
    h = TelemetryHistorian(max_records=10)
    for i in range(25):
        h.sink(category="c", category_sub="s", data={"i": i})
    assert [r["data"]["i"] for r in h.records] == list(range(15, 25))


@pytest.mark.parametrize("keep, kept", [(None, []), ("3", [7, 8, 9]), ("0", [])])
def test_window_comes_from_the_environment_read_at_configure(monkeypatch, keep, kept):
    if keep is None:
        monkeypatch.delenv("TARVELION_TELEMETRY_KEEP", raising=False)
    else:
        monkeypatch.setenv("TARVELION_TELEMETRY_KEEP", keep)
    h = TelemetryHistorian()
    for i in range(10):
        h.sink(category="c", category_sub="s", data={"i": i})
    assert [r["data"]["i"] for r in h.records] == kept
    # Read once: a later change only counts after configure, which keeps the newest.
    before = h.max_records
    monkeypatch.setenv("TARVELION_TELEMETRY_KEEP", "1")
    h.sink(category="c", category_sub="s", data={"i": 10})
    assert h.max_records == before
    h.configure()
    assert [r["data"] for r in h.records] == ([{"i": 10}] if before else [])


def test_bad_window_setting_is_a_clear_error(monkeypatch):
    monkeypatch.setenv("TARVELION_TELEMETRY_KEEP", "lots")
    with pytest.raises(ValueError, match="TARVELION_TELEMETRY_KEEP"):
        TelemetryHistorian()
    with pytest.raises(ValueError, match="negative"):
        TelemetryHistorian(max_records=-1)


class _Thing(object):
    def __repr__(self):
        return "<thing>"


@pytest.mark.parametrize("value, expected", [
    (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
    (np.float32(0.5), 0.5),
    (np.int64(7), 7),
    (np.bool_(True), True),
    ((1, (2, 3)), [1, [2, 3]]),
    ({np.int64(1): "a", "k": (np.float32(2.0),)}, {"1": "a", "k": [2.0]}),
    (float("nan"), "nan"),
    (_Thing, repr(_Thing)),
    (_Thing(), "<thing>"),
    ({"nested": [np.arange(2), None, "x"]}, {"nested": [[0, 1], None, "x"]}),
])
def test_to_jsonable(value, expected):
    converted = to_jsonable(value)
    assert converted == expected
    json.dumps(converted, allow_nan=False)


def test_file_gets_one_json_line_per_record_only_once_configured(historian, tmp_path, monkeypatch):
    path = tmp_path / "telemetry.jsonl"
    historian.sink(category="before", category_sub="s", data={})
    monkeypatch.setenv("TARVELION_TELEMETRY_FILE", str(path))
    historian.sink(category="unread", category_sub="s", data={})  # settings are read once
    assert not path.exists()

    historian.configure()
    historian.enable(run_id="r")
    historian.sink(category="teacher", category_sub="reward",
                   data={"reward": np.float32(1.5), "obs": np.array([1.0, 2.0]), "cls": _Thing})

    lines = read_telemetry_file(str(path))
    assert len(lines) == 1
    line = lines[0]
    assert (line["pid"], line["category"], line["category_sub"], line["run_id"]) == (
        os.getpid(), "teacher", "reward", "r")
    assert line["data"] == {"reward": 1.5, "obs": [1.0, 2.0], "cls": repr(_Thing)}
    assert list(line["data"]) == ["reward", "obs", "cls"]  # key order survives
    # The in-memory record is untouched by the conversion.
    assert isinstance(historian.records[-1]["data"]["obs"], np.ndarray)


def test_processes_inheriting_the_variable_append_whole_lines(tmp_path):
    path = tmp_path / "shared.jsonl"
    code = (
        "from tarvelion_core.singletons.telemetry_historian import telemetry_historian as h\n"
        "for i in range(300):\n"
        "    h.sink(category='w', category_sub='step', data={'i': i, 'pad': 'x' * 200})\n")
    env = dict(os.environ, TARVELION_TELEMETRY_FILE=str(path))
    procs = [subprocess.Popen([sys.executable, "-c", code], env=env) for _ in range(4)]
    assert [p.wait() for p in procs] == [0] * 4

    lines = read_telemetry_file(str(path))  # every line parses
    assert len(lines) == 1200
    by_pid = {}
    for line in lines:
        by_pid.setdefault(line["pid"], []).append(line["data"]["i"])
    assert len(by_pid) == 4
    assert all(seq == list(range(300)) for seq in by_pid.values())


def test_read_telemetry_file_of_missing_file_is_empty(tmp_path):
    assert read_telemetry_file(str(tmp_path / "none.jsonl")) == []
