from tarvelion_core.agent.sensor.sensor import (
    CARTPOLE_SENSOR_NAMES, PENDULUM_SENSOR_NAMES, Sensor, sensors_for)

__all__ = ["Sensor", "sensors_for", "CARTPOLE_SENSOR_NAMES", "PENDULUM_SENSOR_NAMES"]
