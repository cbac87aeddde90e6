"""Sensors name the elements of a simulator's observation vector: the
sensor at position i names element i."""

# Names for the observation vectors of two gymnasium classics, in order.
CARTPOLE_SENSOR_NAMES = ("cart_position", "cart_velocity",
                         "pole_angle", "pole_angular_velocity")
PENDULUM_SENSOR_NAMES = ("cos_theta", "sin_theta", "angular_velocity")


class Sensor(object):

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Sensor(%r)" % (self.name,)


def sensors_for(names):
    """One sensor per name, in order, e.g. ``sensors_for(CARTPOLE_SENSOR_NAMES)``."""
    if isinstance(names, str):
        raise TypeError("sensors_for() takes a sequence of names, not one text")
    return [Sensor(name) for name in names]
