"""The base host of the framework, :class:`varnik.host.linux.linux.Linux`."""
