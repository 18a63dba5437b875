"""Thermal phase shifters."""
