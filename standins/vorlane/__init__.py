"""Host package of the design assistant (development stand-in)."""

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

__version__ = "0.1.0.dev0"
