# PDE_SOURCE_REVISION: the source revision shown by --version, panos_exporter_build_info and
# the package's changelog, an abbreviated commit hash. A build from a tree without history (a
# source archive) names it with -DPDE_REVISION=..., else it is "unknown".
set(PDE_REVISION "" CACHE STRING "Source revision the exporter is built from (default: git's)")
set(PDE_SOURCE_REVISION "${PDE_REVISION}")
if(PDE_SOURCE_REVISION STREQUAL "")
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE PDE_SOURCE_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_failed ERROR_QUIET)
  if(git_failed OR PDE_SOURCE_REVISION STREQUAL "")
    set(PDE_SOURCE_REVISION unknown)
  endif()
endif()
