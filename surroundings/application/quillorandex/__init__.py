"""The engine package (stand-in for the application's own package file)."""
import os as _os
import sys as _sys

# Layers for platform packages missing on this machine live beside the
# packages; appended last, so an installed real package is found first.
_PLATFORM = _os.path.join(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__))), "_platform")
if _os.path.isdir(_PLATFORM) and _PLATFORM not in _sys.path:
    _sys.path.append(_PLATFORM)
