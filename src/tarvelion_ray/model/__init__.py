"""Extension modules are installed beside this marker."""
