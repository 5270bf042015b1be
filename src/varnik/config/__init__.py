"""Configuration values shared by the framework: the enumerations of host kinds."""
