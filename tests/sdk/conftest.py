import os

import pytest

# Rendering tests draw off-screen.
os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
os.environ.setdefault("SDL_AUDIODRIVER", "dummy")


@pytest.fixture
def historian(monkeypatch):
    """The process historian, emptied, with no telemetry file configured."""
    from tarvelion_core.singletons.telemetry_historian import telemetry_historian
    monkeypatch.delenv("TARVELION_TELEMETRY_FILE", raising=False)
    telemetry_historian.reset()
    yield telemetry_historian
    telemetry_historian.reset()
