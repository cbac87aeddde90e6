"""Perceptors derive extra observation values from the sensor mapping."""


class Perceptor(object):

    def __init__(self, name):
        self.name = name

    def perceive(self, sensor_space):
        """Return a mapping of derived values from ``sensor_space`` (sensor
        name -> observation element)."""
        raise NotImplementedError(
            "%s must define perceive(sensor_space)" % type(self).__name__)

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.name)
