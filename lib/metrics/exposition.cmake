# exposition formats, negotiation, gzip, HTTP handler (target pde_metrics, links pde_metrics_core)

# The Prometheus client data model, as Debian's golang-github-prometheus-client-model-dev
# installs it. Used in place, so the schema stays the one the Prometheus server speaks.
find_path(PDE_PROMETHEUS_CLIENT_MODEL_DIR
  NAMES io/prometheus/client/metrics.proto
  PATHS /usr/share/gocode/src/github.com/prometheus/client_model
  DOC "Directory holding io/prometheus/client/metrics.proto (Prometheus client data model)"
  NO_DEFAULT_PATH)
if(NOT PDE_PROMETHEUS_CLIENT_MODEL_DIR)
  message(FATAL_ERROR "io/prometheus/client/metrics.proto not found: install "
                      "golang-github-prometheus-client-model-dev or set PDE_PROMETHEUS_CLIENT_MODEL_DIR")
endif()

set(_pde_proto_out ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_pde_proto_sources
  ${_pde_proto_out}/io/prometheus/client/metrics.pb.cc
  ${_pde_proto_out}/io/prometheus/client/metrics.pb.h)
add_custom_command(
  OUTPUT ${_pde_proto_sources}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pde_proto_out}
  COMMAND protobuf::protoc
    --proto_path=${PDE_PROMETHEUS_CLIENT_MODEL_DIR}
    --proto_path=${Protobuf_INCLUDE_DIRS}
    --cpp_out=${_pde_proto_out}
    io/prometheus/client/metrics.proto
  DEPENDS ${PDE_PROMETHEUS_CLIENT_MODEL_DIR}/io/prometheus/client/metrics.proto protobuf::protoc
  COMMENT "Generating C++ for the Prometheus client data model"
  VERBATIM)

# Generated code is built apart, without the project's warning flags.
add_library(pde_metrics_proto STATIC ${_pde_proto_sources})
target_include_directories(pde_metrics_proto SYSTEM PUBLIC ${_pde_proto_out})
target_link_libraries(pde_metrics_proto PUBLIC protobuf::libprotobuf)
target_compile_options(pde_metrics_proto PRIVATE -w)

add_library(pde_metrics STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/text_format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/protobuf_format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/negotiation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gzip_encoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/self_metrics.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/scrape_admission.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/handler.cpp)
# pde_http_handler for the request and response types of the handler, not the server.
target_link_libraries(pde_metrics
  PUBLIC pde_metrics_core pde_metrics_proto pde_http_handler pde_base protobuf::libprotobuf
  PRIVATE PkgConfig::ISAL)

pde_add_unit_test(metrics_exposition_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/text_format_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/protobuf_format_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/negotiation_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gzip_encoder_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/handler_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/scrape_admission_test.cpp
  LIBS pde_metrics ZLIB::ZLIB)
