# Each run's monitor starts the forwarders on the BMC's fixed request port.
set(olvu_test_props RESOURCE_LOCK bmc_request_port)
