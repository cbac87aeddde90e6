"""Simulator manager: hands out simulator ids and addresses.

A host runs one instance as a named Ray actor and every process reaches it
through a proxy. The stand-in's simulators are the in-process gymnasium
environments of the simulator client, so the manager only keeps the books:
an address and a status per simulator. It imports nothing from Ray.
"""

from tarvelion_core.sim.sim_status_enum import SimStatus


def _as_status(status):
    if isinstance(status, SimStatus):
        return status
    if isinstance(status, str) and status in SimStatus.__members__:
        return SimStatus[status]
    return SimStatus(status)  # raises ValueError for anything else


class SimManager(object):

    def __init__(self, address_prefix="inproc://sim-"):
        self.address_prefix = address_prefix
        self.sims = {}  # sim id -> {"address": text, "status": SimStatus, "history": [...]}
        self.values = {}
        self._next_id = 1

    def _entry(self, sim_id):
        try:
            return self.sims[sim_id]
        except KeyError:
            raise KeyError("unknown simulator id %r (known: %s)"
                           % (sim_id, sorted(self.sims)))

    def _set(self, sim_id, status):
        entry = self._entry(sim_id)
        status = _as_status(status)
        entry["status"] = status
        entry["history"].append(status)

    def create(self):
        """Allocate a new simulator and return its id (1, 2, ...)."""
        sim_id = self._next_id
        self._next_id += 1
        self.sims[sim_id] = {"address": "%s%d" % (self.address_prefix, sim_id),
                             "status": SimStatus.SIM_CREATED,
                             "history": [SimStatus.SIM_CREATED]}
        self._set(sim_id, SimStatus.SIM_STARTED)
        return sim_id

    def sim_get_address(self, sim_id):
        """The simulator's address, or None for an unknown id."""
        entry = self.sims.get(sim_id)
        return entry["address"] if entry else None

    def sim_set_status(self, sim_id, status):
        self._set(sim_id, status)

    def set_sim_status(self, sim_id, status):
        self._set(sim_id, status)

    def stop_all(self):
        """Stop every simulator; return how many were not stopped yet."""
        stopped = 0
        for sim_id, entry in self.sims.items():
            if entry["status"] is not SimStatus.SIM_STOPPED:
                self._set(sim_id, SimStatus.SIM_STOPPED)
                stopped += 1
        return stopped

    # Queries for tests and tools.

    def get_status(self, sim_id):
        return self._entry(sim_id)["status"]

    def get_status_history(self, sim_id):
        """Names of the statuses the simulator went through, oldest first."""
        return [s.name for s in self._entry(sim_id)["history"]]

    def list_sims(self):
        return dict((sim_id, e["status"].name) for sim_id, e in self.sims.items())

    def count(self):
        return len(self.sims)

    def set_value(self, key, value):
        self.values[key] = value

    def get_value(self, key, default=None):
        return self.values.get(key, default)

    async def ping_async(self):
        return "pong"
