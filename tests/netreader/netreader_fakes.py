"""Stand-in models and built cells for the port-resolution tests."""


class Port:
    def __init__(self, name):
        self.name = name


class Built:
    """A built cell whose ports carry the given names."""

    def __init__(self, *names):
        self.ports = [Port(n) for n in names]


def two_port_model():
    return {("o1", "o2"): 1.0, ("o2", "o1"): 1.0}
