# The bus stalls from the start, so the driver's first transfer times out
# and main returns -1: `continue` reports the end as it
# happens (an exit with the run's status, 3), `monitor why` tells it, and
# the tool ends with that status when GDB leaves.
# vboard: --stall --seconds 30
set confirm off
continue
monitor why
