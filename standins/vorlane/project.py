"""Project helpers of the host package (development stand-in).

The layout cache's load imports this module, but no caller uses any of its
members, so it defines none.
"""
