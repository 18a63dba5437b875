"""A small photonic demo project."""
