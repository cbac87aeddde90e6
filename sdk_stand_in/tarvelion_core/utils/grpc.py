"""Call runner for simulator-client operations.

The agent SDK runs each client operation as a remote call and blocks until
it completes. The stand-in's client is in-process, so running an operation
is calling it; errors reach the caller unchanged.
"""


def run(op, *args, **kwargs):
    """Call ``op(*args, **kwargs)`` and return its result."""
    if not callable(op):
        raise TypeError("run() needs a client operation, got %r" % (op,))
    return op(*args, **kwargs)
