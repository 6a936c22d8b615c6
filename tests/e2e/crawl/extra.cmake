# The device events of these tests are kernel uevents, which reach only the
# machine's first network namespace: they run there, and take turns on the
# BMC's request port that each run's monitor forwards.
set(olvu_own_netns OFF)
set(olvu_test_props RESOURCE_LOCK bmc_request_port)
