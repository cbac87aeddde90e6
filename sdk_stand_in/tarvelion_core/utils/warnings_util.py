"""Silences DeprecationWarnings that third-party libraries raise about
their own dependencies; they say nothing about the caller's code."""

import warnings

_NOISY_MODULES = (
    "ray", "gymnasium", "gym", "pygame", "moviepy", "imageio", "tree",
    "tensorboardX", "google", "pkg_resources", "setuptools", "distutils",
    "torch", "pydantic",
)
_PATTERN = r"(%s)(\..*)?$" % "|".join(_NOISY_MODULES)


def apply():
    """Install the filters. Repeated calls leave a single copy of each,
    because ``warnings.filterwarnings`` replaces an identical filter."""
    warnings.filterwarnings("ignore", category=DeprecationWarning,
                            module=_PATTERN)
    warnings.filterwarnings("ignore", category=PendingDeprecationWarning,
                            module=_PATTERN)
