# The client library's e2e tests: its peers on the text peer of the test
# support, a C program that uses the library through the C face, and the rig
# that loads the library from a runtime tree.
add_library(wexcom_peers STATIC ${CMAKE_CURRENT_LIST_DIR}/WexComPeers.cpp)
target_include_directories(wexcom_peers PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wexcom_peers PUBLIC wex_support_net wex_support_core wexutils
  Boost::filesystem)

add_executable(wexcom_cface_probe ${CMAKE_CURRENT_LIST_DIR}/cface_probe.c)
target_include_directories(wexcom_cface_probe PRIVATE ${CMAKE_SOURCE_DIR}/inc)
target_link_libraries(wexcom_cface_probe PRIVATE ${CMAKE_DL_LIBS})

# wex_use_wexcom_rig(<target>): the target loads the built library from a
# runtime tree (WexComRig.h) and plays its peers.
function(wex_use_wexcom_rig target)
  target_link_libraries(${target} PRIVATE wexcom_peers wexdispatch ${CMAKE_DL_LIBS})
  target_compile_definitions(${target} PRIVATE
    WEXCOM_LIBRARY="$<TARGET_FILE:wexcom>"
    WEXCOM_DEPENDENCIES="$<TARGET_FILE:wexdispatch>:$<TARGET_FILE:wexutils>"
    WEXCOM_CFACE_PROBE="$<TARGET_FILE:wexcom_cface_probe>")
  add_dependencies(${target} wexcom wexcom_cface_probe)
endfunction()
