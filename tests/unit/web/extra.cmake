# The route tests share helper names (J, ok, kEth, kPort, ...) file by file:
# they compile one by one until those names are unique within the program.
set(olvu_unity OFF)
