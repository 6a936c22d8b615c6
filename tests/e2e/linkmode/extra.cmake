target_link_libraries(${t} PRIVATE sim_fwd)
target_link_libraries(${t} PRIVATE simbmc)
set(olvu_test_props RUN_SERIAL TRUE)
