"""The Linux host."""
