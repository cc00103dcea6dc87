# registry, gathering, process and runtime collectors (target pde_metrics_core)
add_library(pde_metrics_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/families.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_collector.cpp)
target_link_libraries(pde_metrics_core PUBLIC pde_base Boost::headers Threads::Threads
  PRIVATE pde_log)
# The build type named by the runtime collector's information sample.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/runtime_collector.cpp
  PROPERTIES COMPILE_DEFINITIONS "PDE_BUILD_TYPE=\"$<CONFIG>\"")

pde_add_unit_test(metrics_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_collector_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_collector_test.cpp
  LIBS pde_metrics_core GTest::gmock)
