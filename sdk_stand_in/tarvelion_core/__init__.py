"""Stand-in for the maker's tarvelion agent SDK, used for tests and examples.

It offers the same module paths and operations as the agent SDK but runs
everything in-process: the simulator client drives a gymnasium environment,
the telemetry historian keeps its records in memory (and optionally in a
JSON-lines file), and the simulator manager only hands out ids and addresses.

Importing this package, ``tarvelion_core.utils.logger`` or
``tarvelion_core.singletons.telemetry_historian`` pulls in no third-party
package; the modules that need numpy, gymnasium or pydantic import them
themselves.
"""

__version__ = "0.0.0+standin"
