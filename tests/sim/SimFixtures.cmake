# Fixtures of the simulated Windows host's tests: a small Windows program built with
# MinGW-w64, and the Wine prefix they share (created once, on first use).
find_program(QLM_SIM_MINGW_CC NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc)
if(QLM_SIM_MINGW_CC)
    set(probe ${CMAKE_CURRENT_BINARY_DIR}/sim/simprobe.exe)
    add_custom_command(OUTPUT ${probe}
        COMMAND ${QLM_SIM_MINGW_CC} -municode -O2 -s -Wall -o ${probe} ${CMAKE_CURRENT_SOURCE_DIR}/sim/SimProbe.c
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sim/SimProbe.c
        COMMENT "Building simprobe.exe")
    add_custom_target(qlm_sim_probe DEPENDS ${probe})
    add_dependencies(qlm_tests qlm_sim_probe)
    target_compile_definitions(qlm_tests PRIVATE QLM_SIM_PROBE="${probe}")
else()
    message(WARNING "MinGW-w64 not found: the tests that run a Windows program under Wine are skipped")
endif()
# QLM_TEST_WINE_PREFIX in the environment overrides it, so several builds can share one.
target_compile_definitions(qlm_tests PRIVATE QLM_TEST_WINE_PREFIX="${CMAKE_BINARY_DIR}/wine-prefix"
                                             QLM_DEMO_DIR="${QLM_DEMO_DIR}")
