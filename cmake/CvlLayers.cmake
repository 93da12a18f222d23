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
# ctest starts a test only when the slots of the resources it names are free (build/test-resources.json),
# and one counting lock cannot keep two kinds apart while letting each kind share, so there are
# CVL_HEAVY_LANES resources, "heavy_1" and on, of CVL_RECORDINGS_BESIDE slots each:
#   - a heavy test fills one lane (the lanes are dealt out in turn), so heavy tests run one a lane;
#   - a recording test takes one slot of every lane, so up to CVL_RECORDINGS_BESIDE recordings run
#     beside one another (of different layers, or each on an X server of its own) and no heavy test
#     beside any of them;
#   - a timed recording test fills every lane, so it runs beside no other recording or heavy test.
# Light tests run beside all of them. The lists are regular expressions of test names, read where
# each layer's tests are discovered.
set(CVL_HEAVY_LANES 3)
set(CVL_RECORDINGS_BESIDE 2)
# The order of a clean clone's run, which has no times of its own: ctest starts the tests with the
# highest COST first, and passes over a test whose lock or lanes are taken for the next one.
#   - The heavy tests first: they hold the lanes through the run's first minute, when every layer's
#     servers and first tests start at once and the machine is fullest. An end-to-end recording
#     started there, beside the other one, once missed its hot-key press; heavy tests do not mind
#     the load. The end-to-end recordings also wait for them (DEPENDS, set where the tests are
#     discovered).
#   - Then the recording tests, which so take the lanes as the heavy tests leave them. The lanes
#     are the run's narrowest part: heavy, recording and timed recording tests take them one kind
#     at a time, so their times add up.
#   - Then the tests that take turns on a live layer's pair (each pair is a chain of them, and the
#     longest chain is the least the run can take), which meanwhile run their links that need no
#     lane; then the other tests of the live layers, which run beside the rest; then the rest.
set(CVL_HEAVY_COST 1000)
set(CVL_RECORDING_COST 800)
set(CVL_PAIR_COST 500)
set(CVL_LIVE_COST 200)
# Tests that record live or run the whole application end to end, and check what was recorded, not
# how many frames in how much time.
set(CVL_RECORDING_TESTS
  "^Countdown\\."
  "^Application[A-Za-z]*\\."
)
# Tests that count the frames of a live recording or playback, or hold a recording to the clock.
# Recordings that are killed and then read (how much a kill loses depends on the fragments already
# written, not on every frame arriving) and the window recording (which waits until the window
# manager lists its window) need no lanes: they take turns on their layer's pair only.
set(CVL_TIMED_RECORDING_TESTS
  "(^|/)CaptureSessionLive\\.(SoundStarts|ThreeSecond|ABusyScreen|AStillScreen|StopBefore)"
  "^PlayerSound\\."
  "^WebcamWriterTest\\.(Records|TheMovieHasAKeyFrame)"
  "^RecorderLive\\."
)
# Timed recording tests that run with no other test beside them: full-HD frames painted at 120 a
# second and recorded at 60 missed a fifth of them beside light tests too, and the player that plays
# tones to a live capture of its sound showed frames late.
set(CVL_ALONE_TESTS
  "^CaptureSessionLive\\.ABusyScreen"
  "^PlayerSound\\."
)
# Tests of a live layer that start an X server of their own (support/PrivateXServer.h; the whole
# application gets a private desktop) and check nothing of what the layer's sound server carries,
# so they need not take turns on the layer's pair.
# Tests of a live layer that use neither server (sample rules, texts, pointer-log arithmetic) need
# no turn either.
set(CVL_OWN_SERVER_TESTS
  "^CaptureRules\\."
  "^CaptureSessionSamples\\."
  "(^|/)CaptureSessionLateSound\\."
  "^PointerLogSampling\\."
  "(^|/)PointerLogResult\\."
  "^HotKeyServiceTest\\."
  "^InputMonitorTest\\."
  "^UnmapWatch\\."
  "(^|/)ScreenStream(Test|Area)\\."
  "^Screens\\."
  "^HotKeysLive\\."
  "^PointerLoggerLive\\."
  "^RecordTool\\."
  "(^|/)CaptureSessionArea\\."
  "^Application[A-Za-z]*\\."
)
# Tests of a live layer that take turns on a further pair of that layer's (CVL_PAIR_TESTS_<layer>_<n>,
# n = 2, 3, ...), beside the tests on its first, so the layer's chain is several shorter ones:
#   - the recorder's controller over a scripted desktop shows its windows on the X server but
#     neither records nor reads the screen;
#   - the recorder's own windows under a window manager it starts on the X server, recorded twenty
#     times over: the longest links of the recorder's chain, and no other test may share a server
#     that a window manager sits on.
set(CVL_PAIR_TESTS_recorder_2
  "^RecorderFlow\\."
  "(^|/)Recorder(Start|Stop)\\."
  "^RecorderWebcam\\."
)
set(CVL_PAIR_TESTS_recorder_3
  "(^|/)OwnWindows\\."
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
set(lanes)
foreach(lane RANGE 1 ${CVL_HEAVY_LANES})
  list(APPEND lanes "\"heavy_${lane}\": [{\"id\": \"0\", \"slots\": ${CVL_RECORDINGS_BESIDE}}]")
endforeach()
list(JOIN lanes ", " lanes)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-resources.json CONTENT [[
{"version": {"major": 1, "minor": 0}, "local": [{@lanes@}]}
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
    # Tests with an X server of their own (CVL_OWN_SERVER_TESTS) take no turn on the pair.
    set(fixtures shared_media)
    set(live)
    set(lock)
    set(more_pairs)
    set(more_pair_tests)
    if(name IN_LIST CVL_LIVE_LAYERS)
      set(env ${CMAKE_BINARY_DIR}/test-servers/live_${name}.env)
      set_target_properties(cvl_${name}_tests PROPERTIES
        CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/in-test-env;${env}")
      set(pairs live_${name})
      foreach(n RANGE 2 9)
        if(DEFINED CVL_PAIR_TESTS_${name}_${n})
          list(APPEND pairs live_${name}_${n})
          list(APPEND more_pairs ${n})
          string(APPEND more_pair_tests "set(pair_tests_${n} [==[${CVL_PAIR_TESTS_${name}_${n}}]==])\n")
        endif()
      endforeach()
      foreach(pair ${pairs})
        add_test(NAME ${pair}_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-test-env --start ${CMAKE_BINARY_DIR}/test-servers/${pair}.env)
        add_test(NAME ${pair}_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-test-env --stop ${CMAKE_BINARY_DIR}/test-servers/${pair}.env)
        # The layer's tests name only their servers' fixture (one value is all gtest_discover_tests
        # passes on); the servers' start requires "shared_media", which so still runs first.
        set_tests_properties(${pair}_start PROPERTIES FIXTURES_SETUP ${pair} FIXTURES_REQUIRED shared_media)
        set_tests_properties(${pair}_stop PROPERTIES FIXTURES_CLEANUP ${pair})
      endforeach()
      set(fixtures live_${name})
      # A layer's tests take turns on its pair, so each layer is a chain of tests one after the
      # other, and its recording tests are the longest links. On a clean clone ctest has no times
      # of its own and starts the tests with the highest COST first, so the live layers begin at
      # once instead of after the tests that run beside them. Each counts as one processor: counted
      # as two, ctest started one only when two were free at once, which in a full run happened
      # mostly after the single-processor tests had all run.
      set(live COST ${CVL_LIVE_COST})
      set(lock live_${name})
    endif()
    # Every case is a process of its own; the movies they share are made once per run
    # (tests/support/SharedMedia.h) in a folder that the fixture "shared_media" empties first.
    gtest_discover_tests(cvl_${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED ${fixtures} ${live})
    # Set once the discovered names are known, so a renamed test is no error.
    set(shares ${CMAKE_BINARY_DIR}/cvl_${name}_tests_heavy.cmake)
    file(CONFIGURE OUTPUT ${shares} CONTENT [[
set(recording [==[@CVL_RECORDING_TESTS@]==])
set(timed [==[@CVL_TIMED_RECORDING_TESTS@]==])
set(heavy [==[@CVL_HEAVY_TESTS@]==])
set(alone [==[@CVL_ALONE_TESTS@]==])
set(own_server [==[@CVL_OWN_SERVER_TESTS@]==])
set(more_pairs @more_pairs@)
@more_pair_tests@
# One slot of every lane, and all of them; the lane a heavy test fills next runs on from layer to
# layer, as every layer's file is read into the same scope.
set(one_each)
set(all_of_each)
foreach(lane RANGE 1 @CVL_HEAVY_LANES@)
  list(APPEND one_each heavy_${lane}:1)
  list(APPEND all_of_each heavy_${lane}:@CVL_RECORDINGS_BESIDE@)
endforeach()
list(JOIN one_each "," one_each)
list(JOIN all_of_each "," all_of_each)
if(NOT DEFINED cvl_next_lane)
  set(cvl_next_lane 1)
  set(cvl_heavy_tests)
  set(cvl_recording_tests)
endif()
function(cvl_matches out test patterns)
  set(${out} FALSE PARENT_SCOPE)
  foreach(pattern IN LISTS patterns)
    if(test MATCHES "${pattern}")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
foreach(test IN LISTS cvl_@name@_tests_TESTS)
  # The layer's pair is taken in turns; set here, as ctest adds locks and never takes one away.
  cvl_matches(own "${test}" "${own_server}")
  set(pair)
  foreach(n IN LISTS more_pairs)
    cvl_matches(match "${test}" "${pair_tests_${n}}")
    if(match AND NOT pair)
      set(pair ${n})
    endif()
  endforeach()
  if(pair)
    # scripts/in-test-env takes the pair named here over the layer's first.
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK @lock@_${pair} FIXTURES_REQUIRED @lock@_${pair}
      ENVIRONMENT CVL_TEST_SERVERS=@CMAKE_BINARY_DIR@/test-servers/@lock@_${pair}.env COST @CVL_PAIR_COST@)
  elseif(NOT "@lock@" STREQUAL "" AND NOT own)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK @lock@ COST @CVL_PAIR_COST@)
  endif()
  cvl_matches(match "${test}" "${recording}")
  if(match)
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "${one_each}" COST @CVL_RECORDING_COST@)
    list(APPEND cvl_recording_tests "${test}")
  endif()
  cvl_matches(match "${test}" "${timed}")
  if(match)
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "${all_of_each}" COST @CVL_RECORDING_COST@)
  endif()
  cvl_matches(match "${test}" "${heavy}")
  if(match)
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS heavy_${cvl_next_lane}:@CVL_RECORDINGS_BESIDE@
      COST @CVL_HEAVY_COST@)
    math(EXPR cvl_next_lane "${cvl_next_lane} % @CVL_HEAVY_LANES@ + 1")
    list(APPEND cvl_heavy_tests "${test}")
  endif()
  cvl_matches(match "${test}" "${alone}")
  if(match)
    set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
# The end-to-end recordings wait until the heavy tests seen so far have run (an order only: how
# they ended does not matter). COST alone cannot put the heavy tests first: ctest sorts by COST only
# among tests at the same depth of dependencies, and a live layer's tests sit one deeper than the
# heavy ones, under the fixture cleanup that stops their servers. Waited for, the heavy tests sit
# deeper still, so they start at once and hold the lanes through the run's first minute.
foreach(test IN LISTS cvl_recording_tests)
  set_tests_properties(${test} PROPERTIES DEPENDS "${cvl_heavy_tests}")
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
