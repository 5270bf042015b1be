"""Framework exceptions."""
