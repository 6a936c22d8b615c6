# Sources that cannot compile inside the batches of the unity build, each with
# the reason next to it. Every source of the libraries joins the batches today:
# file-local helpers carry names of their own file, and the helpers that are the
# same everywhere (the common logger's short names, the result pair) live in
# lib/common/log/CommonLog.h and lib/common/CommonMethods/ResultPair.h.
set(OLVU_UNITY_SKIP
)
if(OLVU_UNITY_SKIP)
  list(TRANSFORM OLVU_UNITY_SKIP PREPEND ${CMAKE_SOURCE_DIR}/)
  set_source_files_properties(${OLVU_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
