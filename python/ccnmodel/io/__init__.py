"""The instruments' readers, one module a format."""
from .arm import read_arm_ccn
from .ccnc import read_ccnc
from .smps import read_smps

__all__ = ["read_ccnc", "read_arm_ccn", "read_smps"]
