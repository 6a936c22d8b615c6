target_link_libraries(${t} PRIVATE simbmc)
