# JUCE modules are compiled once into a static library; our own targets see only the
# headers and the same configuration, so the modules are never compiled twice.
set(QLM_JUCE_DEFINITIONS
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_XRANDR=0)

function(qlm_add_juce_library name)
    add_library(${name} STATIC)
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_compile_definitions(${name} PUBLIC ${QLM_JUCE_DEFINITIONS})
    # Consumers get the modules' include path and their availability flags.
    target_include_directories(${name} INTERFACE
        $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} INTERFACE
        $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    # The framework calls a curl function that newer curl marks deprecated; its warning on a
    # first build is not ours to act on.
    target_compile_options(${name} PRIVATE -Wno-deprecated-declarations)
    if(NOT WIN32)
        pkg_check_modules(QLM_CURL REQUIRED IMPORTED_TARGET libcurl)
        target_link_libraries(${name} PUBLIC PkgConfig::QLM_CURL pthread dl rt)
        target_sources(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CurlFixes.cpp)
        target_link_options(${name} INTERFACE -Wl,--wrap=curl_multi_fdset -Wl,--wrap=curl_easy_setopt
            -Wl,--wrap=curl_multi_timeout)
    endif()
endfunction()

qlm_add_juce_library(qlm_juce_headless
    juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_cryptography)

# The window modules, on top of the headless library (whose modules they must not compile again).
function(qlm_add_juce_gui_library name)
    set(sources)
    set(definitions)
    foreach(module juce_graphics juce_gui_basics)
        get_target_property(src juce::${module} INTERFACE_SOURCES)
        list(APPEND sources ${src})
        list(APPEND definitions JUCE_MODULE_AVAILABLE_${module}=1)
    endforeach()
    add_library(${name} STATIC ${sources})
    get_target_property(includes juce::juce_gui_basics INTERFACE_INCLUDE_DIRECTORIES)
    target_include_directories(${name} PUBLIC ${includes})
    # Debian's framework has no bundled PNG and JPEG code: the system's libraries decode them.
    target_compile_definitions(${name} PUBLIC ${definitions}
        JUCE_INCLUDE_PNGLIB_CODE=0 JUCE_INCLUDE_JPEGLIB_CODE=0)
    target_link_libraries(${name} PUBLIC qlm_juce_headless)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(WIN32)
        # libpng and libjpeg-turbo cross-built by scripts/win-codecs.sh; zlib from MinGW's packages.
        set(QLM_WIN_CODECS "${CMAKE_BINARY_DIR}/codecs/prefix" CACHE PATH "Prefix of the MinGW builds of libpng and libjpeg")
        find_path(QLM_PNG_INCLUDE png.h PATHS ${QLM_WIN_CODECS}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
        find_library(QLM_PNG_LIBRARY NAMES png16 png PATHS ${QLM_WIN_CODECS}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
        find_library(QLM_JPEG_LIBRARY NAMES jpeg PATHS ${QLM_WIN_CODECS}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
        find_library(QLM_ZLIB_LIBRARY NAMES libz.a z REQUIRED)
        # Public: our own picture decoders use the same libraries.
        target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/win-jpeg ${QLM_PNG_INCLUDE})
        # The window modules' own system libraries (the framework names them in pragmas that
        # MinGW ignores).
        target_link_libraries(${name} PUBLIC ${QLM_PNG_LIBRARY} ${QLM_JPEG_LIBRARY} ${QLM_ZLIB_LIBRARY}
            dxgi gdi32 user32 dwmapi imm32 comdlg32 ole32 oleaut32 uuid shlwapi version winmm)
    else()
        pkg_check_modules(QLM_GUI_DEPS REQUIRED IMPORTED_TARGET freetype2 fontconfig libpng libjpeg zlib)
        target_link_libraries(${name} PUBLIC PkgConfig::QLM_GUI_DEPS)
    endif()
endfunction()
