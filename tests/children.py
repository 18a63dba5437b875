"""Child processes of the tests."""

import signal


def sigint_default():
    """For `preexec_fn`: the child takes Ctrl-C as a program started from a
    terminal does, also where the tests run with SIGINT ignored (nohup, CI,
    a script's background job), which a child would inherit."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def finish(process, timeout=60):
    """The process's error output once it ended; killed if it outlives the timeout."""
    try:
        _, errors = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return errors
