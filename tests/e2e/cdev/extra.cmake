target_link_libraries(${t} PRIVATE cdev_core sim_fwd)
