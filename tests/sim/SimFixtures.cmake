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

# The Secret Service tests once more against a private, unlocked keyring on a D-Bus session
# of their own; there a missing service fails them instead of skipping them.
find_program(QLM_DBUS_RUN_SESSION dbus-run-session)
find_program(QLM_GNOME_KEYRING gnome-keyring-daemon)
if(QLM_DBUS_RUN_SESSION AND QLM_GNOME_KEYRING)
    add_test(NAME SecretServiceInPrivateKeyring
        COMMAND ${QLM_DBUS_RUN_SESSION} -- sh ${CMAKE_CURRENT_SOURCE_DIR}/sim/with-keyring.sh $<TARGET_FILE:qlm_tests>
                --gtest_filter=SecretStore.RoundTrip*:SimOsLayer.RefreshToken*)
    set_tests_properties(SecretServiceInPrivateKeyring PROPERTIES ENVIRONMENT QLM_REQUIRE_SECRET_SERVICE=1 TIMEOUT 120)
else()
    message(WARNING "dbus-run-session or gnome-keyring-daemon not found: the Secret Service tests are skipped")
endif()
