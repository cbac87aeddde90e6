"""Loggers for SDK users.

``get_logger(name)`` returns the standard library logger of that name. The
first call for a dotted name also gives the name's top-level logger (for
"tarvelion_ray.env.x" that is "tarvelion_ray") one handler that writes to
the current ``sys.stderr``, so every module of a package logs through one
handler and repeated calls never stack handlers. Records still propagate to
the root logger, so pytest's ``caplog`` and host logging set-ups see them.

The level of a newly configured top-level logger is INFO unless the
environment variable TARVELION_LOG_LEVEL names another (e.g. "DEBUG").
"""

import logging
import os
import sys

_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _CurrentStderrHandler(logging.StreamHandler):
    """Writes to whatever ``sys.stderr`` is at emit time, so output
    captured or redirected after the handler was made still arrives."""

    def __init__(self):
        logging.Handler.__init__(self)

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value):
        pass


def _configure_top_level(top):
    if any(getattr(h, "_tarvelion_handler", False) for h in top.handlers):
        return
    handler = _CurrentStderrHandler()
    handler._tarvelion_handler = True
    handler.setFormatter(logging.Formatter(_FORMAT))
    top.addHandler(handler)
    if top.level == logging.NOTSET:
        level = os.environ.get("TARVELION_LOG_LEVEL", "INFO").upper()
        top.setLevel(getattr(logging, level, logging.INFO))


def get_logger(name):
    """Return the logger named ``name`` (a module's dotted name)."""
    name = str(name)
    logger = logging.getLogger(name)
    _configure_top_level(logging.getLogger(name.split(".", 1)[0]))
    return logger
