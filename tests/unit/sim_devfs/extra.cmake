target_link_libraries(${t} PRIVATE simdevfs)
