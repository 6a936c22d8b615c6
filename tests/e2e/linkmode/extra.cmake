target_link_libraries(${t} PRIVATE sim_fwd)
