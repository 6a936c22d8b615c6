# The slow-disk test runs a FUSE disk image server of our own.
add_dependencies(${t} sim_slowdisk)
target_compile_definitions(${t} PRIVATE SIM_SLOWDISK="$<TARGET_FILE:sim_slowdisk>")
