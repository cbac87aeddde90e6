"""Life-cycle states of a simulator, as the simulator manager records them."""

from enum import Enum


class SimStatus(Enum):
    SIM_CREATED = "SIM_CREATED"
    SIM_STARTED = "SIM_STARTED"
    SIM_CLIENT_CONNECTED = "SIM_CLIENT_CONNECTED"
    SIM_STOPPED = "SIM_STOPPED"
    SIM_ERROR = "SIM_ERROR"
