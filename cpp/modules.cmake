# One line per deliverable: its dotted module name and its source.
tarvelion_add_module(tarvelion_ray.env.coach_lens cpp/tarvelion_ray/env/coach_lens.cc)
tarvelion_add_module(tarvelion_ray.env.gym_settings cpp/tarvelion_ray/env/gym_settings.cc)
tarvelion_add_module(tarvelion_ray.model.policy_net cpp/tarvelion_ray/model/policy_net.cc)
tarvelion_add_module(tarvelion_ray.actor.actor cpp/tarvelion_ray/actor/actor.cc)
tarvelion_add_module(tarvelion_ray.env.gym_registry cpp/tarvelion_ray/env/gym_registry.cc)
tarvelion_add_module(tarvelion_ray.env.drill_gym cpp/tarvelion_ray/env/drill_gym.cc)
