"""Stand-in for the host application's logging module.

The assistant that embeds ``core`` ships its own ``core.logger``; this one
only provides the single function the compiled modules rely on, so that the
package runs and tests on its own.
"""

import logging


def get_logger(name: str) -> logging.Logger:
    """Return the standard library logger called ``name``."""
    return logging.getLogger(name)
