target_link_libraries(${t} PRIVATE simbmc sim_fwd)
