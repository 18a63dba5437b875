"""Routing sections: straights and bends between devices."""
