"""A layout cell's instances as the cell library offers them, for cells built by hand in the tests."""


class Instances:
    """Instances in placement order, found by name with a scan, as the library finds them (the first of a name wins).

    `scans` counts the passes over them, look-ups included.
    """

    def __init__(self, named):
        """`named`: a mapping or (name, instance) pairs; each instance gets its name."""
        self._insts = []
        for name, inst in named.items() if hasattr(named, "items") else named:
            inst.name = name
            self._insts.append(inst)
        self.scans = 0

    def __iter__(self):
        self.scans += 1
        return iter(self._insts)

    def __getitem__(self, name):
        for inst in self:
            if inst.name == name:
                return inst
        raise KeyError(f"cell has no instance named {name!r}")
