"""Stand-in for the host application's package ``core``.

The compiled modules ``core.portal_catalog`` and ``core.login_vault`` are
installed into this package's directory; they need only ``core.logger``.
"""
