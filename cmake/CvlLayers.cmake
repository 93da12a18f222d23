# One library per layer, made from the sources found in its folder, so that adding a file never
# means editing a shared list. Tests, tools and benchmarks follow the same folder convention:
#   tests/<layer>/*.cpp        -> one GoogleTest executable  cvl_<layer>_tests
#   tools/<layer>/<name>.cpp   -> build/bin/<name>
#   bench/<layer>/<name>.cpp   -> build/bin/<name> (linked with Google Benchmark)
#
# The links are the layer rule, and the compiler enforces them:
#   - A layer's headers are reachable only through its library: build/layers/<layer>/ holds one
#     entry, <layer> -> src/<layer>, and is an include folder of cvl_<layer> alone. So a source sees
#     its own layer, the layers it links and the PUBLIC links of those, as CMake passes them on.
#     Including a layer that is not linked stops at a stub that says so (build/layers/_unlinked,
#     searched last).
#   - FFmpeg, xcb, Xlib and PulseAudio headers sit in the system include folder, where every target
#     would find them; a layer that may not use them gets a folder of stubs in front that stop the
#     build (SYSTEM_HEADERS lists the families a layer may use).
#   - Qt is seen only by the layers that link it.
# scripts/check-layers (the ctest test "layers") draws the layers from the includes and tries the
# forbidden includes above against the compiler.
#
#   cvl_layer(<name> DIR <folder> [NONRECURSIVE] [SYSTEM_HEADERS ffmpeg|xcb|pulse ...]
#             [LINKS|PUBLIC <what its headers need> ...] [PRIVATE <what only its sources need> ...])

if(NOT COMMAND cvl_glob)
function(cvl_glob out dir recursive)
  if(recursive)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  else()
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
endif()

set(CVL_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)
set(CVL_UNLINKED_ROOT ${CVL_LAYER_ROOT}/_unlinked)
file(MAKE_DIRECTORY ${CVL_UNLINKED_ROOT})
target_compile_options(cvl_flags INTERFACE -idirafter ${CVL_UNLINKED_ROOT})

# Writes a header that stops the build with `message`; rewritten only when its text changes.
function(cvl_stub_header path message)
  set(text "#error ${message}\n")
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# Stub folders for the system-wide header families: build/layers/_no_<family>/<every header>.
set(CVL_FAMILY_ffmpeg libavcodec libavdevice libavfilter libavformat libavutil libpostproc libswresample libswscale)
set(CVL_FAMILY_xcb xcb X11)
set(CVL_FAMILY_pulse pulse)
set(CVL_FAMILY_WHY_ffmpeg "FFmpeg stays inside src/media and src/platform; the layers above see media types only")
set(CVL_FAMILY_WHY_xcb "the X server is reached only from src/platform")
set(CVL_FAMILY_WHY_pulse "the sound server is reached only from src/platform")
foreach(family ffmpeg xcb pulse)
  set(stub_root ${CVL_LAYER_ROOT}/_no_${family})
  foreach(sub ${CVL_FAMILY_${family}})
    find_path(CVL_SYSTEM_${sub} NAMES ${sub} PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE} NO_CACHE)
    if(NOT CVL_SYSTEM_${sub})
      continue()
    endif()
    file(GLOB_RECURSE headers RELATIVE ${CVL_SYSTEM_${sub}} ${CVL_SYSTEM_${sub}}/${sub}/*.h)
    foreach(h ${headers})
      cvl_stub_header(${stub_root}/${h} "<${h}> is not for this layer: ${CVL_FAMILY_WHY_${family}}.")
    endforeach()
  endforeach()
endforeach()

set_property(GLOBAL PROPERTY CVL_LAYERS "")

# Where the test movies that many test processes share are made (tests/support/SharedMedia.h).
set(CVL_TEST_MEDIA_DIR ${CMAKE_BINARY_DIR}/test-media)

function(cvl_layer name)
  cmake_parse_arguments(L "NONRECURSIVE" "DIR" "LINKS;PUBLIC;PRIVATE;SYSTEM_HEADERS" ${ARGN})
  if(L_NONRECURSIVE)
    cvl_glob(sources ${CMAKE_SOURCE_DIR}/${L_DIR} FALSE)
  else()
    cvl_glob(sources ${CMAKE_SOURCE_DIR}/${L_DIR} TRUE)
  endif()
  set_property(GLOBAL APPEND PROPERTY CVL_LAYERS ${name})

  # The layer's own include folder: one link to its sources.
  set(root ${CVL_LAYER_ROOT}/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT IS_SYMLINK ${root}/${name})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${L_DIR} ${root}/${name} SYMBOLIC)
  endif()
  # Its headers as stubs, found only by targets that do not link the layer.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/${L_DIR} ${CMAKE_SOURCE_DIR}/${L_DIR}/*.h)
  foreach(h ${headers})
    cvl_stub_header(${CVL_UNLINKED_ROOT}/${name}/${h}
      "${name}/${h} belongs to the ${name} layer, which this target does not link: a layer includes only the layers below it that it links (CMakeLists.txt, ARCHITECTURE.md).")
  endforeach()

  if(sources)
    add_library(cvl_${name} STATIC ${sources})
    target_include_directories(cvl_${name} PUBLIC ${root})
    target_link_libraries(cvl_${name} PUBLIC cvl_flags ${L_LINKS} ${L_PUBLIC} PRIVATE ${L_PRIVATE})
    set_target_properties(cvl_${name} PROPERTIES AUTOMOC ON)
    foreach(family ffmpeg xcb pulse)
      if(NOT family IN_LIST L_SYSTEM_HEADERS)
        target_include_directories(cvl_${name} BEFORE PRIVATE ${CVL_LAYER_ROOT}/_no_${family})
      endif()
    endforeach()
  else()
    # A layer with no sources yet still exists, so the layers above it can name it.
    add_library(cvl_${name} INTERFACE)
    target_include_directories(cvl_${name} INTERFACE ${root})
    target_link_libraries(cvl_${name} INTERFACE cvl_flags ${L_LINKS} ${L_PUBLIC} ${L_PRIVATE})
  endif()
endfunction()

# Layers whose tests record the screen, the pointer or the sound, or start the whole application.
set(CVL_LIVE_LAYERS platform capture recorder app)

# Heavy tests and recording tests never run at the same time. A heavy test (an export, a preview
# copy, an encoder's quality check) keeps several processors busy however ctest counts it, and a
# recording beside two of them missed frames, hot-key presses and window exposures in full runs.
# Both take slots of the ctest resource "heavy" (a counting lock: ctest starts a test only when its
# slots are free): a heavy test one, a recording test all of them. So heavy tests run a few at a
# time, recording tests one at a time, never the two together, and the light tests beside either.
# The lists are regular expressions of test names, read where each layer's tests are discovered.
set(CVL_HEAVY_SLOTS 3)
# Tests that count the frames of a live recording or playback or run the whole application end to
# end.
set(CVL_RECORDING_TESTS
  "(^|/)CaptureSessionLive\\."
  "^PlayerSound\\."
  "(^|/)RecordingKill\\."
  "^WebcamWriterTest\\.(Records|TheMovieHasAKeyFrame)"
  "^RecorderLive\\."
  "^Countdown\\."
  "^Application[A-Za-z]*\\."
)
# Recording tests that run with no other test beside them: full-HD frames painted at 120 a second
# and recorded at 60 missed a fifth of them beside light tests too, and the player that plays tones
# to a live capture of its sound showed frames late.
set(CVL_ALONE_TESTS
  "^CaptureSessionLive\\.ABusyScreen"
  "^PlayerSound\\."
)
# Tests that took 2.5 processor seconds or more in a full run: they export, make a preview copy,
# or encode or decode whole movies on several threads.
set(CVL_HEAVY_TESTS
  "^CompositionBuilder\\.(Zoomed|ScreenIsReadAtTheSize)"
  "^AssetWriter\\.H264MovieReopens"
  "HevcExports\\.WorstFrame"
  "^PreviewProxyTest\\.(CopyShows|StoppedOrFailed|ALeftoverPartFile)"
  "^Mp4ExportTest\\."
  "^ExportTool\\."
  "ExportToolCases\\..*/(SoundWith|ScreenMovieCut|FifoAsTheWebcam|ExistingFile|WebcamCut|RecordingCut)"
  "^ExportJob\\.(Mp4|Stopping|MovieWithoutSound)"
  "^ExportStops\\."
  "^ExportFiles\\.GifAndMp4"
  "^ExportRunTest\\.(ANewExport|ExportsAnMp4|StartWhileRunning)"
  "ExportRunDestinations\\..*/ExistingFile"
  "^ExportPanelTest\\.(AHalfLength|ExportsAnMp4)"
  "^ProjectStoreSave\\.Queued"
)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-resources.json CONTENT [[
{"version": {"major": 1, "minor": 0}, "local": [{"heavy": [{"id": "0", "slots": @CVL_HEAVY_SLOTS@}]}]}
]] @ONLY)
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/test-resources.json)

# Tests, tools and benchmarks of a layer may use every layer at or below it (a fixture may build a
# project with the store to test a capture), but nothing above it.
function(cvl_link_layer_and_below target name)
  get_property(layers GLOBAL PROPERTY CVL_LAYERS)
  target_link_libraries(${target} PRIVATE cvl_${name})
  foreach(layer ${layers})
    if(layer STREQUAL name)
      break()
    endif()
    target_link_libraries(${target} PRIVATE cvl_${layer})
  endforeach()
endfunction()

function(cvl_layer_extras name)
  cvl_glob(test_sources ${CMAKE_SOURCE_DIR}/tests/${name} TRUE)
  if(test_sources)
    add_executable(cvl_${name}_tests ${test_sources})
    cvl_link_layer_and_below(cvl_${name}_tests ${name})
    # simdjson: the one JSON reader, for tests that read what a tool printed.
    target_link_libraries(cvl_${name}_tests PRIVATE GTest::gtest GTest::gmock GTest::gtest_main simdjson::simdjson)
    if(TARGET Qt6::Test)
      target_link_libraries(cvl_${name}_tests PRIVATE Qt6::Test)
    endif()
    target_include_directories(cvl_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(cvl_${name}_tests PRIVATE CVL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      CVL_TEST_MEDIA_DIR="${CVL_TEST_MEDIA_DIR}")
    set_target_properties(cvl_${name}_tests PROPERTIES AUTOMOC ON)
    # The tests of a live layer share one X server and PulseAudio daemon of that layer, started by
    # the fixture live_<layer> and stopped after its last test (scripts/in-test-env); they run one at
    # a time on it (a tone one plays must reach no other's capture, a pointer or window of one must
    # not land on another's screen), while the four layers run beside one another and the rest.
    set(fixtures shared_media)
    set(live)
    if(name IN_LIST CVL_LIVE_LAYERS)
      set(env ${CMAKE_BINARY_DIR}/test-servers/${name}.env)
      set_target_properties(cvl_${name}_tests PROPERTIES
        CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/in-test-env;${env}")
      add_test(NAME live_${name}_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-test-env --start ${env})
      add_test(NAME live_${name}_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-test-env --stop ${env})
      # The layer's tests name only their servers' fixture (one value is all gtest_discover_tests
      # passes on); the servers' start requires "shared_media", which so still runs first.
      set_tests_properties(live_${name}_start PROPERTIES FIXTURES_SETUP live_${name} FIXTURES_REQUIRED shared_media)
      set_tests_properties(live_${name}_stop PROPERTIES FIXTURES_CLEANUP live_${name})
      set(fixtures live_${name})
      # A recording test keeps a capture, an encoder and the X server busy at once, so it counts as
      # two processors of the ctest -j budget (counted as one, windows were exposed late and hot key
      # presses went unanswered more often in full runs). ctest starts such a test only when two
      # are free at once, so in practice these run mostly after the single-processor tests.
      set(live RESOURCE_LOCK live_${name} PROCESSORS 2)
    endif()
    # Every case is a process of its own; the movies they share are made once per run
    # (tests/support/SharedMedia.h) in a folder that the fixture "shared_media" empties first.
    gtest_discover_tests(cvl_${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED ${fixtures} ${live})
    # Set once the discovered names are known, so a renamed test is no error.
    set(shares ${CMAKE_BINARY_DIR}/cvl_${name}_tests_heavy.cmake)
    file(CONFIGURE OUTPUT ${shares} CONTENT [[
set(recording [==[@CVL_RECORDING_TESTS@]==])
set(heavy [==[@CVL_HEAVY_TESTS@]==])
set(alone [==[@CVL_ALONE_TESTS@]==])
foreach(test IN LISTS cvl_@name@_tests_TESTS)
  foreach(pattern IN LISTS recording)
    if(test MATCHES "${pattern}")
      set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS heavy:@CVL_HEAVY_SLOTS@)
    endif()
  endforeach()
  foreach(pattern IN LISTS heavy)
    if(test MATCHES "${pattern}")
      set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS heavy:1)
    endif()
  endforeach()
  foreach(pattern IN LISTS alone)
    if(test MATCHES "${pattern}")
      set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endforeach()
]] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${shares})
  endif()

  file(GLOB tools CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/${name}/*.cpp)
  foreach(src ${tools})
    get_filename_component(exe ${src} NAME_WE)
    add_executable(${exe} ${src})
    cvl_link_layer_and_below(${exe} ${name})
  endforeach()

  if(CVL_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${name}/*.cpp)
    if(benches)
      find_package(benchmark REQUIRED)
    endif()
    foreach(src ${benches})
      get_filename_component(exe ${src} NAME_WE)
      add_executable(${exe} ${src})
      cvl_link_layer_and_below(${exe} ${name})
      target_link_libraries(${exe} PRIVATE benchmark::benchmark)
    endforeach()
  endif()
endfunction()
