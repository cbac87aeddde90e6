from tarvelion_core.agent.perceptor.perceptor import Perceptor

__all__ = ["Perceptor"]
