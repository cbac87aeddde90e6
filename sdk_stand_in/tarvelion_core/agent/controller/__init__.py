from tarvelion_core.agent.controller.controller import Controller

__all__ = ["Controller"]
