from tarvelion_core.agent.scenario.scenario import Scenario

__all__ = ["Scenario"]
