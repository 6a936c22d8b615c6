target_link_libraries(${t} PRIVATE sim_fwd)
target_link_libraries(${t} PRIVATE simbmc)
