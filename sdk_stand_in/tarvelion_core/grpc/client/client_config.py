"""Settings records for a simulator client and the agent behind it.

The fields that carry user objects (skills, classes, sensor lists,
scenarios) are typed ``Any`` so validation keeps the very objects it was
given: no copies, no conversion. Unknown keys are ignored.
"""

from typing import Any, Optional

from pydantic import BaseModel, ConfigDict, Field


class ClientConfigBase(BaseModel):
    """What a simulator client needs: which simulator, how to run it."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    id: Optional[str] = None  # simulator client id
    env_init: Any = None  # environment payload handed to client.make
    first_scenario: Any = None
    max_steps: Optional[int] = 1000
    historian_moniker: Optional[str] = None
    historian_topic: Optional[str] = None
    # Truth-tested by callers, so any value is accepted.
    is_render_enabled: Any = False
    # The render mode sent to the simulator when rendering is enabled;
    # video recording needs image frames, hence "rgb_array".
    render: Optional[str] = "rgb_array"
    record_env: Any = None  # folder for episode videos (text or path)
    monitor: bool = False


class ClientConfig(ClientConfigBase):
    """Client settings plus the agent objects an environment is built from."""

    skill: Any = None
    teacher_cls: Any = None
    skill_groups: Any = Field(default_factory=list)
    sensors: Any = Field(default_factory=list)
    perceptors: Any = Field(default_factory=list)
    # Child skill name -> child skill, in the selector's child order.
    child_agent_id_skill_map: Any = Field(default_factory=dict)
