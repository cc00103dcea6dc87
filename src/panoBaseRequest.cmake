# URL building, the Panorama object and requestPan over its HTTPS client.
add_library(pde_pano_request panoBaseRequest.cpp panorama.cpp panoramaHost.cpp)
target_include_directories(pde_pano_request PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pde_pano_request PUBLIC pde_https pde_base)

pde_add_unit_test(pano_request_test
  SOURCES panoBaseRequest_test.cpp
  LIBS pde_pano_request pde_https_testing)
