"""Runtime configuration of a training run: workers, checkpoints, simulator."""

from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class ModelConfig(BaseModel):
    checkpoint_path: str = "./checkpoints"


class RuntimeSection(BaseModel):
    workers: int = Field(default=1, ge=0)  # 0: sample in the driver process
    envs_per_worker: int = Field(default=1, ge=1)
    model: ModelConfig = Field(default_factory=ModelConfig)


class EnvSection(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    name: str = "gym"  # the simulator client id
    init: Any = "CartPole-v1"  # the env_init payload for client.make


class RuntimeConfig(BaseModel):
    runtime: RuntimeSection = Field(default_factory=RuntimeSection)
    env: EnvSection = Field(default_factory=EnvSection)
