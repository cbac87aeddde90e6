"""Train and run the skills of a tarvelion agent with Ray RLlib.

The modules of this package are C++ extension modules; this tree holds only the
package markers they are installed beside.
"""
