target_link_libraries(${t} PRIVATE simbmc)
set(olvu_test_props RESOURCE_LOCK sshd)
