# tc_library(NAME DIR [DEPS...]): one static library from every .cpp below DIR
# (main.cpp files excluded: they belong to executables).
function(tc_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/(main|build_settings)\\.cpp$")
  if(NOT srcs)
    # A folder with no code yet still gives a target, so the link lines stay fixed.
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "namespace { [[maybe_unused]] int tc_empty_${name}; }\n")
    set(srcs "${stub}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# tc_test_group(GROUP DIR): one GoogleTest executable per test folder.
function(tc_test_group group dir)
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT srcs)
    return()
  endif()
  set(exe test_${group})
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE tc_all GTest::gtest_main GTest::gmock)
  target_compile_definitions(${exe} PRIVATE
    TC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
    PROPERTIES TIMEOUT 300)
endfunction()

# tc_go_binary(TARGET OUTPUT SRCDIR): a Go program built offline from Debian's
# Go sources (GOPATH mode, no module downloads) into OUTPUT.
function(tc_go_binary target output srcdir)
  find_program(GO_EXECUTABLE go REQUIRED)
  file(GLOB go_srcs CONFIGURE_DEPENDS "${srcdir}/*.go")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E env
      GO111MODULE=off GOPROXY=off GOFLAGS= CGO_ENABLED=0
      "GOPATH=${CMAKE_CURRENT_BINARY_DIR}/gopath:/usr/share/gocode"
      "GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache"
      ${GO_EXECUTABLE} build -o "${output}" .
    WORKING_DIRECTORY "${srcdir}"
    DEPENDS ${go_srcs}
    COMMENT "Building ${target} (Go)"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()
