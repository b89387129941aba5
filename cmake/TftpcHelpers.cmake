include(CMakePackageConfigHelpers)

# Installs the CMake package NAME (NAMEConfig.cmake, NAMEConfigVersion.cmake and the
# targets of export set NAME-targets) that finds the packages in DEPS first.
function(tftpc_install_package name deps)
  set(PKG_NAME ${name})
  string(REPLACE ";" " " PKG_DEPS "${deps}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package-config.cmake.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(EXPORT ${name}-targets NAMESPACE tftpc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name}
          FILE ${name}Targets.cmake COMPONENT dev)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name} COMPONENT dev)
endfunction()

# Code of the programs that carry the C++ runtime (tftpc_small_program): nothing in it
# throws or asks for a type at run time, so it needs neither the runtime's unwinder and
# personality routine nor its type information. UBSan's vptr check reads the type
# information, so the sanitizer builds keep it.
function(tftpc_lean_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -fno-exceptions)
    if(NOT TFTPC_SANITIZE AND NOT TFTPC_FUZZ)
      target_compile_options(${target} PRIVATE -fno-rtti)
    endif()
  endforeach()
endfunction()

# A program the handset runs often (the daemon, the transfer program once per fetch,
# tftpfetch), its code lean (tftpc_lean_code): the few parts of the C++ runtime it uses
# are linked in, so that neither its shared library's loading nor its pages are paid for,
# and the runtime's failure paths are replaced by ones without exceptions or the
# demangler (compat/lean_terminate.cc, lean_runtime.cc).
function(tftpc_small_program target)
  tftpc_lean_code(${target})
  if(NOT TFTPC_SANITIZE AND NOT TFTPC_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    target_link_libraries(${target} PRIVATE compat_lean_runtime)
  endif()
endfunction()

# A C interface written in C++ (secd_common, secd_reqApi): nothing in its CODE target
# throws or asks for a type at run time, so without unwinding it needs no C++ runtime,
# and its shared library LIB links the 32-bit target's division helpers in, so it needs
# no libgcc_s either.
function(tftpc_c_interface code lib)
  target_compile_options(${code} PRIVATE -fno-exceptions -fno-rtti)
  if(NOT TFTPC_SANITIZE AND NOT TFTPC_FUZZ)
    target_link_options(${lib} PRIVATE -static-libgcc)
  endif()
endfunction()

# Installs a library's pkg-config file and CMake package beside it. The project's own
# client libraries carry a version (libNAME.so.0 -> libNAME.so.0.1). REQUIRES are the
# pkg-config packages its users need; further arguments name the CMake packages of the
# libraries it links privately (their targets must exist where it is imported).
function(tftpc_install_library target pcname description requires)
  set(PC_NAME ${pcname})
  set(PC_DESCRIPTION "${description}")
  set(PC_REQUIRES "${requires}")
  set(PC_LIB $<TARGET_FILE_BASE_NAME:${target}>)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc
       INPUT ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc.in)
  install(TARGETS ${target} EXPORT ${pcname}-targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
                                             SOVERSION ${PROJECT_VERSION_MAJOR})
  tftpc_install_package(${pcname} "${requires};${ARGN}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# Tests report a skip with exit status 77 (the test kit's kSkipExit, the command tests'
# run-in-handset.sh) or GoogleTest's "[  SKIPPED ]" line; ctest counts either as skipped.

# A test binary whose cases run inside a simulated handset of their own.
# NATIVE_ONLY: its cases cannot run under qemu-user; in the build for the handset they
# are labelled native_only, and the ARM half runs them in its virtual machine instead.
function(tftpc_handset_test name)
  set(sources ${ARGN})
  set(native_only FALSE)
  if(sources MATCHES "^NATIVE_ONLY;")
    list(POP_FRONT sources)
    set(native_only ${CMAKE_CROSSCOMPILING})
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE handset_testkit GTest::gtest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 120 LABELS handset SKIP_RETURN_CODE 77)
  if(native_only)
    # After discovery, which lists the cases in ${name}_TESTS.
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}-native-only.cmake)
    file(WRITE ${file} "set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"handset;native_only\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
  set_property(GLOBAL APPEND PROPERTY TFTPC_HANDSET_TESTS "$<TARGET_FILE:${name}>")
endfunction()

# A plain unit-test binary, run on the build machine directly.
function(tftpc_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  # Named parameters stay names: no byte dumps of the values in the test names.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES PROPERTIES TIMEOUT 60 LABELS unit)
endfunction()

# A test command run inside a simulated handset of its own, the source and build trees
# kept visible: handset-sandbox [--tftp TFTP] --keep ... -- COMMAND. Where no sandbox can
# be built it is skipped, with the reason, before the command runs.
function(tftpc_handset_command_test name)
  cmake_parse_arguments(T "" "TFTP;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  set(options --keep ${PROJECT_SOURCE_DIR} --keep ${PROJECT_BINARY_DIR})
  if(TFTPC_ARM_SYSROOT)
    list(APPEND options --keep ${TFTPC_ARM_SYSROOT})  # the handset build's OpenSSL
  endif()
  if(T_TFTP)
    list(PREPEND options --tftp ${T_TFTP})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS handset)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/handset/sandbox/run-in-handset.sh $<TARGET_FILE:handset-sandbox>
            ${options} -- ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
endfunction()

# Writes "set_tests_properties(TEST PROPERTIES<props>)" for each test named into a file
# ctest reads once the tests exist (GoogleTest cases exist only once discovered).
function(_tftpc_set_on_tests tests props)
  string(MD5 key "${tests}${props}")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/properties-${key}.cmake)
  set(text "")
  foreach(t IN LISTS tests)
    string(APPEND text "set_tests_properties([=[${t}]=] PROPERTIES${props})\n")
  endforeach()
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Sets PROPERTIES (single values) on the tests named (from any folder registered before
# this one, GoogleTest cases included). Names that do not exist are ignored.
function(tftpc_test_properties)
  cmake_parse_arguments(P "" "" "TESTS;PROPERTIES" ${ARGN})
  set(props "")
  while(P_PROPERTIES)
    list(POP_FRONT P_PROPERTIES name value)
    string(APPEND props " ${name} \"${value}\"")
  endwhile()
  _tftpc_set_on_tests("${P_TESTS}" "${props}")
endfunction()

# Gives the tests named exactly the labels LABELS (see tftpc_test_properties).
function(tftpc_label_tests)
  cmake_parse_arguments(L "" "" "LABELS;TESTS" ${ARGN})
  _tftpc_set_on_tests("${L_TESTS}" " LABELS \"${L_LABELS}\"")
endfunction()

# A fuzz harness: with TFTPC_FUZZ a libFuzzer binary <name>; in the test build a replay
# binary <name>_replay and a test that runs it over the kept inputs in CORPUS.
# SANDBOX: the harness binds the handset's fixed paths and runs inside handset-sandbox.
function(tftpc_fuzz_target name)
  cmake_parse_arguments(F "SANDBOX" "CORPUS" "SOURCES;LIBS" ${ARGN})
  # Harnesses on the handset's fixed paths check that they run inside a sandbox.
  set(guard_dirs ${PROJECT_SOURCE_DIR}/tests/fuzz ${PROJECT_SOURCE_DIR}/handset/sandbox)
  if(TFTPC_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_include_directories(${name} PRIVATE ${guard_dirs})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TFTPC_FUZZ_TARGETS "${name}|$<TARGET_FILE:${name}>|${F_CORPUS}|${F_SANDBOX}")
  endif()
  if(TFTPC_BUILD_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    target_include_directories(${name}_replay PRIVATE ${guard_dirs})
    if(F_SANDBOX)
      # host_safety_test also runs it outside any sandbox, with the variable set by hand.
      set_property(GLOBAL APPEND PROPERTY TFTPC_SANDBOX_FUZZ_REPLAYS "$<TARGET_FILE:${name}_replay>=${F_CORPUS}")
      tftpc_handset_command_test(fuzz_replay.${name} LABELS fuzz
        COMMAND $<TARGET_FILE:${name}_replay> ${F_CORPUS})
    else()
      add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${F_CORPUS})
      set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
    endif()
  endif()
endfunction()

# A manual page for the program TARGET in SECTION: the option list written by help2man
# from its own --help and --version (so it never drifts from them), the synopsis, exit
# status, files, signals, examples and references from doc/man/TARGET.h2m. Installed
# under share/man with the package COMPONENT (default daemon). A cross build cannot run
# its programs: it takes the pages a native build made, from TFTPC_MAN_DIR.
set(TFTPC_MAN_DIR "" CACHE PATH "Manual pages made by a native build, for a cross build")
function(tftpc_man_page target section description)
  set(component daemon)
  if(ARGC GREATER 3)
    set(component ${ARGV3})
  endif()
  if(TFTPC_FUZZ)
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.${section})
  if(CMAKE_CROSSCOMPILING)
    if(TFTPC_MAN_DIR)
      install(FILES ${TFTPC_MAN_DIR}/${target}.${section} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
              COMPONENT ${component})
    endif()
    return()
  endif()
  find_program(TFTPC_HELP2MAN help2man)
  if(NOT TFTPC_HELP2MAN)
    message(STATUS "help2man not found: no manual page for ${target}")
    return()
  endif()
  set(include ${PROJECT_BINARY_DIR}/man-src/${target}.h2m)
  configure_file(${PROJECT_SOURCE_DIR}/doc/man/${target}.h2m ${include} @ONLY)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${TFTPC_HELP2MAN} --no-info --section=${section} --name=${description}
            --source=tftpClient --include=${include} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${include} VERBATIM)
  add_custom_target(man_${target} ALL DEPENDS ${page})
  set_property(GLOBAL APPEND PROPERTY TFTPC_MAN_PAGES ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
