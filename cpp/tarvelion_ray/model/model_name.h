// The name the policy model is registered under with RLlib's ModelCatalog:
// the trainers and the demonstration build with it, and the loader registers
// it again in a process that restores a checkpoint which records it.
#pragma once

namespace tvr {

inline constexpr const char *kModelName = "tarvelion_action_masking_model";

}  // namespace tvr
