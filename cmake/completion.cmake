# Bash completion: a small program linked with the option tables writes
# korvo.bash at build time, so the script always matches the parser.
#
# The generator has to run on the build machine, so the script is made only
# in a native build; a cross build has nothing to install here.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

add_executable(korvo_completion_gen tools/completion.cpp)
target_link_libraries(korvo_completion_gen PRIVATE korvo_roles)

set(KORVO_COMPLETION_SCRIPT "${CMAKE_BINARY_DIR}/korvo.bash")
add_custom_command(
  OUTPUT "${KORVO_COMPLETION_SCRIPT}"
  COMMAND korvo_completion_gen "${KORVO_COMPLETION_SCRIPT}"
  DEPENDS korvo_completion_gen
  COMMENT "Generating bash completion korvo.bash"
  VERBATIM)
add_custom_target(korvo_completion ALL DEPENDS "${KORVO_COMPLETION_SCRIPT}")

# bash-completion loads a command's script on first use from this folder,
# under the command's own name.
install(FILES "${KORVO_COMPLETION_SCRIPT}"
        DESTINATION share/bash-completion/completions
        RENAME korvo)
