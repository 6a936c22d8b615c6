set(olvu_test_props RESOURCE_LOCK sshd)
