"""Scenarios: named sets of reset parameters for a simulator."""


class Scenario(object):
    """One simulator scenario.

    ``params`` is handed to the simulator at reset (the stand-in client
    passes it as gymnasium's ``options=``); ``seed``, when given, seeds the
    first reset after the scenario is set, so a run is reproducible while
    its episodes still differ.
    """

    def __init__(self, name=None, params=None, seed=None):
        self.name = name
        self.params = dict(params) if params else {}
        self.seed = seed

    def get_name(self):
        return self.name

    def get_params(self):
        return self.params

    def __eq__(self, other):
        if not isinstance(other, Scenario):
            return NotImplemented
        return (self.name, self.params, self.seed) == (other.name, other.params, other.seed)

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = None  # params is a mutable dict

    def __repr__(self):
        return "Scenario(name=%r, params=%r, seed=%r)" % (self.name, self.params, self.seed)
