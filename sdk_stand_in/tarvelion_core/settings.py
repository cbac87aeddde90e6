"""Process-wide SDK settings, read once from the environment at import."""

import os

DEFAULT_HISTORIAN_MONIKER = "tarvelion-historian"
DEFAULT_HISTORIAN_TOPIC = "tarvelion/telemetry"


class Settings(object):
    """Settings record; each value may be overridden by the environment
    variable of the same name."""

    def __init__(self, environ=None):
        environ = os.environ if environ is None else environ
        self.TARVELION_HISTORIAN_MONIKER = environ.get(
            "TARVELION_HISTORIAN_MONIKER", DEFAULT_HISTORIAN_MONIKER)
        self.TARVELION_HISTORIAN_TOPIC = environ.get(
            "TARVELION_HISTORIAN_TOPIC", DEFAULT_HISTORIAN_TOPIC)

    def __repr__(self):
        # The historian moniker may carry credentials: names only.
        return "Settings(%s)" % ", ".join(
            "%s='<redacted>'" % name for name in sorted(vars(self)))


settings = Settings()
