"""The process-wide telemetry historian.

The agent SDK publishes each record to a message broker. The stand-in keeps
the newest records in memory, in ``telemetry_historian.records``, and, when
the environment variable TARVELION_TELEMETRY_FILE names a file, also appends
each record to it as one JSON line. Worker processes inherit the variable,
so they write to the same file; each line goes out in a single ``os.write``
on a file opened for appending, which keeps lines from different processes
whole.

How many of the newest records stay in memory is TARVELION_TELEMETRY_KEEP;
like the SDK, which publishes and keeps nothing, the default keeps none
(records held for a while outlive the young garbage-collector generations
and make every full collection of a rollout worker longer). Both variables are read when the module
is imported and again by ``configure`` (and ``reset``), never per record:
``sink`` sits on the per-step path of training, so without the file it does
nothing at all when nothing is kept, and otherwise no more than build one
small dict and append it to a bounded deque.
"""

import collections
import json
import math
import os

TELEMETRY_FILE_VARIABLE = "TARVELION_TELEMETRY_FILE"
TELEMETRY_KEEP_VARIABLE = "TARVELION_TELEMETRY_KEEP"

# Every rollout worker sinks several records per step for the whole run.
DEFAULT_MAX_RECORDS = 0


def to_jsonable(value):
    """Return ``value`` made of JSON-native types only.

    Arrays and numpy scalars become lists and Python numbers (through
    ``tolist``/``item``), tuples and sets become lists, mapping keys become
    text, non-finite floats become text, and anything else (classes,
    arbitrary objects) its ``repr``.
    """
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if isinstance(value, dict):
        return dict((k if isinstance(k, str) else str(k), to_jsonable(v))
                    for k, v in value.items())
    if isinstance(value, (list, tuple, set, frozenset)):
        return [to_jsonable(v) for v in value]
    if isinstance(value, type):
        return repr(value)
    for name in ("tolist", "item"):
        convert = getattr(value, name, None)
        if callable(convert):
            try:
                converted = convert()
            except Exception:
                continue
            if converted is not value:
                return to_jsonable(converted)
    if hasattr(value, "items") and callable(value.items):
        try:
            return to_jsonable(dict(value.items()))
        except Exception:
            pass
    return repr(value)


class TelemetryHistorian(object):
    """Keeps telemetry records; one instance per process."""

    def __init__(self, max_records=None):
        """``max_records`` fixes how many records stay in memory; None takes
        it from TARVELION_TELEMETRY_KEEP at each ``configure``."""
        self.enabled = False
        self.run_id = None
        self.moniker_mqtt = None
        self.topic = None
        self.source = None
        self.enable_calls = []
        self._fixed_max_records = max_records
        self.records = collections.deque()
        self.configure()

    def configure(self):
        """Read the telemetry file and the in-memory window from the
        environment again (they are otherwise read once, at creation).
        The newest records that fit the window are kept."""
        self.telemetry_file = os.environ.get(TELEMETRY_FILE_VARIABLE) or None
        keep = self._fixed_max_records
        if keep is None:
            text = os.environ.get(TELEMETRY_KEEP_VARIABLE, "").strip()
            try:
                keep = int(text) if text else DEFAULT_MAX_RECORDS
            except ValueError:
                raise ValueError("%s must be a whole number of records, got %r"
                                 % (TELEMETRY_KEEP_VARIABLE, text)) from None
        if keep < 0:
            raise ValueError("the number of telemetry records kept must not be negative, got %r" % (keep,))
        self.max_records = keep
        self.records = collections.deque(self.records, maxlen=keep)

    def enable(self, run_id=None, moniker_mqtt=None, topic=None, source=None):
        """Start a publishing session; later records carry ``run_id`` and
        ``source``. Calling it again replaces the session's values."""
        self.enabled = True
        self.run_id = run_id
        self.moniker_mqtt = moniker_mqtt
        self.topic = topic
        self.source = source
        self.enable_calls.append({"run_id": run_id, "moniker_mqtt": moniker_mqtt,
                                  "topic": topic, "source": source})

    def disable(self):
        self.enabled = False

    def sink(self, category=None, category_sub=None, data=None):
        """Record one telemetry item. ``data`` is kept as given (not
        copied). Works whether or not ``enable`` was called; the record
        notes which."""
        if not self.max_records and not self.telemetry_file:
            return
        record = {"category": category, "category_sub": category_sub,
                  "data": data, "run_id": self.run_id,
                  "source": self.source, "enabled": self.enabled}
        self.records.append(record)
        path = self.telemetry_file
        if path:
            self._append_line(path, record)

    def _append_line(self, path, record):
        line = dict(record)
        line["pid"] = os.getpid()
        text = json.dumps(to_jsonable(line)) + "\n"
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, text.encode("utf-8"))
        finally:
            os.close(fd)

    def clear(self):
        """Forget all records and the enable history (for tests)."""
        self.records.clear()
        del self.enable_calls[:]

    def reset(self):
        """Return to the just-imported state (for tests), settings read
        from the environment again."""
        self.clear()
        self.configure()
        self.enabled = False
        self.run_id = self.moniker_mqtt = self.topic = self.source = None

    def find(self, category=None, category_sub=None):
        """Records matching the given category and/or sub-category."""
        return [r for r in self.records
                if (category is None or r["category"] == category)
                and (category_sub is None or r["category_sub"] == category_sub)]


def read_telemetry_file(path):
    """Parse a file written through TARVELION_TELEMETRY_FILE into a list of
    dicts (one per line); a missing file gives an empty list."""
    if not os.path.exists(path):
        return []
    with open(path, "r") as handle:
        return [json.loads(line) for line in handle if line.strip()]


telemetry_historian = TelemetryHistorian()
