target_link_libraries(${t} PRIVATE simbmc)
# The registration test follows the agent's own wall-clock cadence (a
# registration tried again after 30 s, heartbeats every 5 s) within windows
# that a fully loaded machine can miss.
set(olvu_timing_sensitive bmclinkMonitorE2E.MonitorRegistersAtTheBmc)
