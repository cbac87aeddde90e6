from tarvelion_core.agent.teacher.teacher import Teacher

__all__ = ["Teacher"]
