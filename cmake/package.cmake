# Windows package: korvo-<version>-win64.zip with korvo.exe, the HTML manual,
# a README for Windows users and the licence texts of every library linked
# into the program.
#
# Included from CMakeLists.txt, it defines the target korvo_package (Windows
# build only). Run as a script (cmake -DMANIFEST=FILE -P package.cmake), it
# stages the files listed in MANIFEST and writes the zip; that half is what
# the target's command runs.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(NOT WIN32)
    return()
  endif()

  # name in the package = licence text of the Debian package that provides
  # the library. korvo.exe is linked statically: zlib, zstd, lz4, popt and
  # xxHash (compiled in from its header), the mingw-w64 C runtime with
  # winpthreads, and GCC's libgcc and libstdc++. zstd, lz4 and popt are built
  # from the same Debian source packages as libzstd-dev, liblz4-dev and
  # libpopt-dev (scripts/build-win-deps.sh), so their copyright files apply.
  set(KORVO_PACKAGE_LICENCES
      "zlib.txt=/usr/share/doc/libz-mingw-w64-dev/copyright"
      "zstd.txt=/usr/share/doc/libzstd-dev/copyright"
      "lz4.txt=/usr/share/doc/liblz4-dev/copyright"
      "popt.txt=/usr/share/doc/libpopt-dev/copyright"
      "xxhash.txt=/usr/share/doc/libxxhash-dev/copyright"
      "mingw-w64-runtime.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
      "gcc-runtime.txt=/usr/share/doc/gcc-mingw-w64-base/copyright")

  # Set up at the end of the top directory, so that the manual's variables
  # (cmake/docs.cmake) are known whichever order the modules are included in.
  function(korvo_define_package)
    set(name "korvo-${PROJECT_VERSION}-win64")
    set(zip "${CMAKE_BINARY_DIR}/${name}.zip")
    set(readme "${CMAKE_SOURCE_DIR}/doc/README-Windows.txt")
    set(html "")
    if(KORVO_DOCS_FOUND)
      set(html ${KORVO_HTML_FILES})
    endif()
    set(licence_files "")
    foreach(entry ${KORVO_PACKAGE_LICENCES})
      string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
      # A missing one is reported by the packaging step in its own words.
      if(EXISTS "${path}")
        list(APPEND licence_files "${path}")
      endif()
    endforeach()
    set(manifest "${CMAKE_BINARY_DIR}/package-manifest.cmake")
    file(GENERATE OUTPUT "${manifest}" CONTENT
"set(PKG_NAME \"${name}\")
set(PKG_ZIP \"${zip}\")
set(PKG_STAGE \"${CMAKE_BINARY_DIR}/package\")
set(PKG_EXE \"$<TARGET_FILE:korvo>\")
set(PKG_STRIP \"${CMAKE_STRIP}\")
set(PKG_README \"${readme}\")
set(PKG_HTML \"${html}\")
set(PKG_LICENCES \"${KORVO_PACKAGE_LICENCES}\")
")
    add_custom_command(
      OUTPUT "${zip}"
      COMMAND "${CMAKE_COMMAND}" "-DMANIFEST=${manifest}" -P "${CMAKE_SOURCE_DIR}/cmake/package.cmake"
      DEPENDS korvo "${manifest}" "${readme}" ${html} ${licence_files}
              "${CMAKE_SOURCE_DIR}/cmake/package.cmake"
      COMMENT "Packaging ${name}.zip"
      VERBATIM)
    add_custom_target(korvo_package ALL DEPENDS "${zip}")
    if(html AND TARGET korvo_docs)
      add_dependencies(korvo_package korvo_docs)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL korvo_define_package)
  return()
endif()

# ---- script mode: stage the files and write the zip -------------------------------
if(NOT MANIFEST)
  message(FATAL_ERROR "package: run with -DMANIFEST=<manifest file>")
endif()
include("${MANIFEST}")

# Whatever happens below, no zip from an earlier run is left to be taken as
# this one's.
file(REMOVE "${PKG_ZIP}" "${PKG_ZIP}.tmp")

# Every input is checked before anything is written, so a failure leaves no
# package at all.
set(missing "")
foreach(path "${PKG_EXE}" "${PKG_README}" ${PKG_HTML})
  if(NOT EXISTS "${path}")
    string(APPEND missing "\n  ${path}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "package: files missing, no package written:${missing}")
endif()
set(missing "")
foreach(entry ${PKG_LICENCES})
  string(REGEX MATCH "^[^=]*" licence "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  if(NOT EXISTS "${path}")
    get_filename_component(owner "${path}" DIRECTORY)
    get_filename_component(owner "${owner}" NAME)
    string(APPEND missing "\n  ${licence}: ${path} (from the Debian package ${owner})")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "package: licence texts missing, no package written "
                      "(install the packages named):${missing}")
endif()

set(root "${PKG_STAGE}/${PKG_NAME}")
file(REMOVE_RECURSE "${PKG_STAGE}")
file(MAKE_DIRECTORY "${root}/licences")
file(COPY "${PKG_EXE}" DESTINATION "${root}")
# The debugging information is most of the program's size and of no use to
# someone running it.
if(PKG_STRIP)
  get_filename_component(exe_name "${PKG_EXE}" NAME)
  execute_process(COMMAND "${PKG_STRIP}" --strip-debug "${root}/${exe_name}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "package: ${PKG_STRIP} failed on ${exe_name} (${rc})")
  endif()
endif()
# Windows line ends, for the editors that still want them.
file(READ "${PKG_README}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${root}/README.txt" "${text}")
if(PKG_HTML)
  file(MAKE_DIRECTORY "${root}/doc")
  file(COPY ${PKG_HTML} DESTINATION "${root}/doc")
endif()
foreach(entry ${PKG_LICENCES})
  string(REGEX MATCH "^[^=]*" licence "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  file(COPY_FILE "${path}" "${root}/licences/${licence}")
endforeach()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${PKG_ZIP}.tmp" --format=zip "${PKG_NAME}"
  WORKING_DIRECTORY "${PKG_STAGE}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${PKG_ZIP}.tmp")
  message(FATAL_ERROR "package: writing ${PKG_ZIP} failed (${rc})")
endif()
file(RENAME "${PKG_ZIP}.tmp" "${PKG_ZIP}")
