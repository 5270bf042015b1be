"""The tests of inventories (varnik.inventory) need no fixture beyond the suite's own."""
