target_link_libraries(${t} PRIVATE simbmc sim_fwd)
# The agent's offline wait before it registers again is 300 s on its real
# clock: the test that sits it out runs once, in the optimised build's phase.
set(olvu_long_wait AgentE2E.EveryEventPendingInTheOfflineWaitArrivesAfterTheRegistration)
