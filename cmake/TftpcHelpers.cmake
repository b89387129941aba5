# Installs a library's pkg-config file and CMake package beside it.
function(tftpc_install_library target pcname description requires)
  set(PC_NAME ${pcname})
  set(PC_DESCRIPTION "${description}")
  set(PC_REQUIRES "${requires}")
  set(PC_LIB $<TARGET_FILE_BASE_NAME:${target}>)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc
       INPUT ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc.in)
  install(TARGETS ${target} EXPORT ${pcname}-targets
          LIBRARY DESTINATION lib ARCHIVE DESTINATION lib
          FILE_SET HEADERS DESTINATION include)
  install(EXPORT ${pcname}-targets NAMESPACE tftpc:: DESTINATION lib/cmake/${pcname}
          FILE ${pcname}-config.cmake)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc DESTINATION lib/pkgconfig)
endfunction()

# A test binary whose cases run inside a simulated handset of their own.
function(tftpc_handset_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE handset_testkit GTest::gtest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS handset)
endfunction()

# A plain unit-test binary, run on the build machine directly.
function(tftpc_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60 LABELS unit)
endfunction()
