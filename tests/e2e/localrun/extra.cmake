# The demo run's test watches the running demo for a fixed 110 s on purpose,
# on top of a whole start and stop of the local run (build staging, the
# supervisor, both services): on one busy CPU that sum came to 236 s, against
# the runner's deadline of 240 s that the default 300 s time-out leaves.
set(olvu_test_props TIMEOUT 420)
