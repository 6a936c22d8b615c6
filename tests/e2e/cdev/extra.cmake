target_link_libraries(${t} PRIVATE cdev_core sim_fwd)
set(olvu_test_props RUN_SERIAL TRUE)
