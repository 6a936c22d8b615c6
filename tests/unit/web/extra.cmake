# The slow-client test holds its clients to the server's wall-clock deadlines
# (a head cut within HEAD_SECONDS + 3 s, a client giving up after 2 s): a
# fully loaded machine can miss them.
set(olvu_timing_sensitive webServer.SlowClientsDoNotStopTheService)
