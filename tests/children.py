"""Child processes of the tests."""


def finish(process, timeout=60):
    """The process's error output once it ended; killed if it outlives the timeout."""
    try:
        _, errors = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return errors
