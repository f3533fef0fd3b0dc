include(GoogleTest)

# wex_add_gtests(DIR <folder> LIBS <libs...> [LABELS <labels...>] [FIXTURES <names...>]
#                [ONLY <names...>] [EXCLUDE <names...>])
# One executable per <Name>Test.cpp in the folder, so a test file mirrors the
# source file it tests and a broken file does not take the others down.
# ONLY and EXCLUDE (names without .cpp) split one folder's tests between
# calls that need different libraries or fixtures.
# wex_test_files(<out> DIR <folder> [ONLY <names...>] [EXCLUDE <names...>]):
# the folder's <Name>Test.cpp files that ONLY and EXCLUDE let through.
function(wex_test_files out)
  cmake_parse_arguments(A "" "DIR" "ONLY;EXCLUDE" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${A_DIR}/*Test.cpp)
  set(_kept)
  foreach(src ${_tests})
    get_filename_component(name ${src} NAME_WE)
    if(A_ONLY AND NOT name IN_LIST A_ONLY)
      continue()
    endif()
    if(name IN_LIST A_EXCLUDE)
      continue()
    endif()
    list(APPEND _kept ${src})
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

function(wex_add_gtests)
  cmake_parse_arguments(A "" "DIR;TIMEOUT" "LIBS;LABELS;FIXTURES;SOURCES;ONLY;EXCLUDE" ${ARGN})
  wex_test_files(_tests DIR ${A_DIR} ONLY ${A_ONLY} EXCLUDE ${A_EXCLUDE})
  foreach(src ${_tests})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(_owner ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${_owner}_${name})
    add_executable(${target} ${src} ${A_SOURCES})
    target_link_libraries(${target} PRIVATE ${A_LIBS} wex_support_owner GTest::gtest GTest::gmock
      GTest::gtest_main)
    # Empty property values would shift the name/value pairs, so add only
    # the ones that were given.
    # Seconds a test may take (300 unless the folder says otherwise).
    if(A_TIMEOUT)
      set(_props TIMEOUT ${A_TIMEOUT})
    else()
      set(_props TIMEOUT 300)
    endif()
    if(A_LABELS)
      list(APPEND _props LABELS "${A_LABELS}")
    endif()
    if(A_FIXTURES)
      list(APPEND _props FIXTURES_REQUIRED "${A_FIXTURES}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endforeach()
endfunction()

# wex_add_benchmarks(DIR <folder> LIBS <libs...>): one executable per *.cpp.
function(wex_add_benchmarks)
  cmake_parse_arguments(A "" "DIR" "LIBS" ${ARGN})
  file(GLOB _benches CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  foreach(src ${_benches})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  endforeach()
endfunction()

# wex_shared_library(<name> [LIBS ...] [PRIVATE_LIBS ...] [SOURCES ...] [EXCLUDE ...]):
# a library of the suite built from src/*.cpp (or the SOURCES given, file
# names in src/) without the EXCLUDE ones, with the public headers under inc/.
function(wex_shared_library name)
  cmake_parse_arguments(A "" "" "LIBS;PRIVATE_LIBS;SOURCES;EXCLUDE" ${ARGN})
  if(A_SOURCES)
    list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/ OUTPUT_VARIABLE _srcs)
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  foreach(ex ${A_EXCLUDE})
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/src/${ex})
  endforeach()
  add_library(${name} SHARED ${_srcs})
  target_include_directories(${name}
    PUBLIC ${CMAKE_SOURCE_DIR}/inc
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  install(TARGETS ${name} LIBRARY DESTINATION bin)
endfunction()

# The suite's shared libraries a server of a runtime tree loads from its own
# folder, as the rigs copy them there.
set(WEX_RUNTIME_LIBS_FILES
  "$<TARGET_FILE:wexutils>:$<TARGET_FILE:wexnetio>:$<TARGET_FILE:wexdiskio>:$<TARGET_FILE:wexcommon>:$<TARGET_FILE:wexservicecontrol>")

# wex_use_login_rig(<target>): the target runs the login server's real
# executable from a runtime tree (tests/e2e/vologinserver/LoginServerRig.h):
# it gets the rig's folders, the program's path and the suite's shared
# libraries the program loads from its own folder, and builds after it. In
# front of a backend (tests/e2e/support/LoginFront.h) the real organisation
# server stands behind it (wex_use_org_rig).
function(wex_use_login_rig target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/vologinserver
    ${CMAKE_SOURCE_DIR}/tests/e2e/support)
  target_compile_definitions(${target} PRIVATE
    VOLOGINSERVER_EXE="$<TARGET_FILE:vologinserver>"
    WEX_RUNTIME_LIBS="${WEX_RUNTIME_LIBS_FILES}")
  add_dependencies(${target} vologinserver)
endfunction()

# wex_use_message_rig(<target>): the target runs the message server's real
# executable from a runtime tree (tests/e2e/vomessageserver/MessageServerRig.h),
# with the libraries of the backend shell beside the login rig's ones, and
# a real login server in front of the real organisation server.
function(wex_use_message_rig target)
  wex_use_login_rig(${target})
  wex_use_org_rig(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/vomessageserver)
  target_compile_definitions(${target} PRIVATE
    VOMESSAGESERVER_EXE="$<TARGET_FILE:vomessageserver>"
    WEX_BACKEND_RUNTIME_LIBS="$<TARGET_FILE:wexbackend>:$<TARGET_FILE:wexdbio>")
  add_dependencies(${target} vomessageserver)
  # The group server beside it, for the notices both servers keep.
  if(TARGET vogroupserver)
    target_compile_definitions(${target} PRIVATE VOGROUPSERVER_EXE="$<TARGET_FILE:vogroupserver>")
    add_dependencies(${target} vogroupserver)
  endif()
endfunction()

# wex_use_group_rig(<target>): the target runs the group server's real
# executable from a runtime tree (tests/e2e/vogroupserver/GroupServerRig.h),
# with a real login server in front of the real organisation server and,
# where it is built, a real status server beside it.
function(wex_use_group_rig target)
  wex_use_login_rig(${target})
  wex_use_org_rig(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/vogroupserver)
  target_compile_definitions(${target} PRIVATE
    VOGROUPSERVER_EXE="$<TARGET_FILE:vogroupserver>"
    WEX_BACKEND_RUNTIME_LIBS="$<TARGET_FILE:wexbackend>:$<TARGET_FILE:wexdbio>")
  target_link_libraries(${target} PRIVATE wex_support_db wexcommon)
  add_dependencies(${target} vogroupserver)
  if(TARGET vostatusserver)
    target_compile_definitions(${target} PRIVATE VOSTATUSSERVER_EXE="$<TARGET_FILE:vostatusserver>")
    add_dependencies(${target} vostatusserver)
  endif()
endfunction()

# wex_use_org_rig(<target>): the target runs the organisation server and
# real login servers in front of it from one runtime tree on the private
# MariaDB (tests/support/rig/OrgLoginRig.h).
function(wex_use_org_rig target)
  target_compile_definitions(${target} PRIVATE
    VOORGSERVER_EXE="$<TARGET_FILE:voorgserver>"
    VOLOGINSERVER_EXE="$<TARGET_FILE:vologinserver>"
    WEX_RUNTIME_LIBS="${WEX_RUNTIME_LIBS_FILES}"
    WEX_BACKEND_RUNTIME_LIBS="$<TARGET_FILE:wexbackend>:$<TARGET_FILE:wexdbio>")
  target_link_libraries(${target} PRIVATE wex_support_db wexcommon)
  add_dependencies(${target} voorgserver vologinserver)
endfunction()

# wex_use_watchdog_rig(<target>): the target runs the watchdog and the login
# server it watches from one runtime tree (tests/e2e/vowatchdogserver/
# WatchdogRig.h), with the service layer's test program as a probe service.
function(wex_use_watchdog_rig target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/vowatchdogserver
    ${CMAKE_SOURCE_DIR}/app/common/tests)
  target_compile_definitions(${target} PRIVATE
    VOWATCHDOGSERVER_EXE="$<TARGET_FILE:vowatchdogserver>"
    VOLOGINSERVER_EXE="$<TARGET_FILE:vologinserver>"
    TEST_SERVICE_EXE="$<TARGET_FILE:servicecontrol_test_service>"
    WEX_RUNTIME_LIBS="${WEX_RUNTIME_LIBS_FILES}")
  target_link_libraries(${target} PRIVATE wexservicecontrol)
  add_dependencies(${target} vowatchdogserver vologinserver servicecontrol_test_service)
endfunction()

# wex_use_api_rig(<target>): the target runs the API server's real
# executable from a runtime tree (tests/e2e/voapiserver/ApiRig.h) against the
# private MariaDB, with the suite's shared libraries it loads from its own
# folder, the stored-password tool and the backends it forwards to.
# wex_api_rig_ready(<out>): ON when the API server, its backends and the
# database support are all built, so the rig can run.
set(WEX_API_RIG_BACKENDS vostatusserver vofileserver vomessageserver vogroupserver vopushserver)
function(wex_api_rig_ready out)
  set(_ready ON)
  foreach(t voapiserver voapiadminpwd voorgserver vologinserver wex_support_db ${WEX_API_RIG_BACKENDS})
    if(NOT TARGET ${t})
      set(_ready OFF)
    endif()
  endforeach()
  set(${out} ${_ready} PARENT_SCOPE)
endfunction()
set(WEX_API_RUNTIME_LIBS_FILES
  "${WEX_RUNTIME_LIBS_FILES}:$<TARGET_FILE:wexbackend>:$<TARGET_FILE:wexdbio>:$<TARGET_FILE:wexxdtp>")
function(wex_use_api_rig target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/voapiserver)
  target_compile_definitions(${target} PRIVATE
    VOAPISERVER_EXE="$<TARGET_FILE:voapiserver>"
    VOAPIADMINPWD_EXE="$<TARGET_FILE:voapiadminpwd>"
    WEX_API_RUNTIME_LIBS="${WEX_API_RUNTIME_LIBS_FILES}")
  target_link_libraries(${target} PRIVATE wex_support_db)
  add_dependencies(${target} voapiserver voapiadminpwd)
  # The backends run as themselves beside the API server, the organisation
  # server through its rig (tests/support/rig/OrgLoginRig.h).
  wex_use_org_rig(${target})
  foreach(backend ${WEX_API_RIG_BACKENDS})
    string(TOUPPER ${backend} _macro)
    target_compile_definitions(${target} PRIVATE ${_macro}_EXE="$<TARGET_FILE:${backend}>")
    add_dependencies(${target} ${backend})
  endforeach()
endfunction()

# wex_use_status_rig(<target>): the target runs the status server's real
# executable between two real login servers in front of the real
# organisation server (tests/e2e/vostatusserver/StatusRig.h); it gets the
# login and organisation rigs too.
function(wex_use_status_rig target)
  wex_use_login_rig(${target})
  wex_use_org_rig(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/vostatusserver)
  target_compile_definitions(${target} PRIVATE
    VOSTATUSSERVER_EXE="$<TARGET_FILE:vostatusserver>")
  add_dependencies(${target} vostatusserver)
endfunction()

# wex_use_push_rig(<target>): the target runs the push server's real
# executable from a runtime tree against the private MariaDB with the fake
# Apple gateway (tests/e2e/vopushserver/PushRig.h), and the status rig for
# the road through the status and login servers.
function(wex_use_push_rig target)
  wex_use_status_rig(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/vopushserver)
  target_link_libraries(${target} PRIVATE wex_support_db)
  target_compile_definitions(${target} PRIVATE
    VOPUSHSERVER_EXE="$<TARGET_FILE:vopushserver>"
    WEX_PUSH_RUNTIME_LIBS="$<TARGET_FILE:wexbackend>:$<TARGET_FILE:wexdbio>")
  add_dependencies(${target} vopushserver)
endfunction()

# wex_add_server(<name>): a server of the suite from app/<name>: its code as
# the static library <name>_core (so the unit tests link the same objects
# as the executable), the executable from src/<Entry>.cpp given as ENTRY,
# installed to bin/ and run from there, and the unit tests of tests/. The
# tests named in DB_TESTS run on the tests' private MariaDB, with the
# backend shell's test support (app/common/tests) and the server's own
# tests/ folder on their include path.
function(wex_add_server name)
  cmake_parse_arguments(A "" "ENTRY" "LIBS;DB_TESTS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/src/${A_ENTRY})
  add_library(${name}_core STATIC ${_srcs})
  target_include_directories(${name}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_core PUBLIC wexcommon wexnetio wexutils wexdiskio ${A_LIBS})
  add_executable(${name} src/${A_ENTRY})
  target_link_libraries(${name} PRIVATE ${name}_core)
  # Run from a runtime tree's bin/ folder, it finds the suite's libraries there.
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN")
  install(TARGETS ${name} RUNTIME DESTINATION bin)
  if(NOT WEX_BUILD_TESTS)
    return()
  endif()
  wex_add_gtests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests EXCLUDE ${A_DB_TESTS}
    LIBS ${name}_core wex_support_net wex_support_core)
  if(A_DB_TESTS AND TARGET wex_support_db)
    wex_add_gtests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests ONLY ${A_DB_TESTS}
      LIBS ${name}_core wex_support_db wex_support_core
      LABELS db FIXTURES mariadb)
    foreach(t ${A_DB_TESTS})
      if(TARGET ${name}_${t})
        target_include_directories(${name}_${t} PRIVATE ${CMAKE_SOURCE_DIR}/app/common/tests
          ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      endif()
    endforeach()
  endif()
endfunction()

# wex_add_rig_benchmarks(<rig function>): one benchmark per *.cpp of the
# folder that runs servers as processes through a test rig
# (wex_use_login_rig, wex_use_status_rig, wex_use_api_rig). The rigs come from the test
# support, which is built with the tests only.
function(wex_add_rig_benchmarks rig)
  if(NOT TARGET wex_support_net)
    return()
  endif()
  file(GLOB _benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(src ${_benches})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_link_libraries(bench_${name} PRIVATE wex_support_net wex_support_core wex_support_owner
      wexnetio wexutils benchmark::benchmark)
    target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support)
    cmake_language(CALL ${rig} bench_${name})
  endforeach()
endfunction()
