"""Core modules of the host package (development stand-in)."""

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
