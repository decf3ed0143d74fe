# The man pages and the bash completion, made from the programs' own help once they are linked
# (packaging/help-pages, help2man), so they follow every command and option:
#
#   TOLVAR_MAN_PAGES    tolvar.1.gz, tolvar-package.5.gz, rhhub-sim.1.gz and rhhub-mkfw.1.gz
#                       (target tolvar_man_pages); tolvar-package(5), the package format, is
#                       written by hand
#   TOLVAR_COMPLETION   the bash completion of tolvar (target tolvar_completion)
#
# They run the built programs, so a cross build (Windows) makes neither.

if(CMAKE_CROSSCOMPILING OR WIN32)
  return()
endif()

set(TOLVAR_HELP_DIR ${CMAKE_BINARY_DIR}/packaging)
set(TOLVAR_COMPLETION ${TOLVAR_HELP_DIR}/tolvar.bash-completion)
add_custom_command(OUTPUT ${TOLVAR_COMPLETION} ${TOLVAR_HELP_DIR}/commands.h2m
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/help-pages $<TARGET_FILE:tolvar_cli> ${TOLVAR_HELP_DIR}
  DEPENDS tolvar_cli ${CMAKE_CURRENT_LIST_DIR}/help-pages
  COMMENT "The bash completion and the man page's commands, from tolvar --help")
add_custom_target(tolvar_completion ALL DEPENDS ${TOLVAR_COMPLETION})

find_program(TOLVAR_HELP2MAN help2man)
if(NOT TOLVAR_HELP2MAN)
  message(STATUS "help2man not found: no man pages (scripts/install-deps installs it)")
  return()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvar.h2m.in ${TOLVAR_HELP_DIR}/tolvar.h2m @ONLY)
set(TOLVAR_MAN_PAGES ${TOLVAR_HELP_DIR}/tolvar.1.gz ${TOLVAR_HELP_DIR}/tolvar-package.5.gz
    ${TOLVAR_HELP_DIR}/rhhub-sim.1.gz ${TOLVAR_HELP_DIR}/rhhub-mkfw.1.gz)
# gzip -n: no name or time stamp inside, so the same page gives the same file.
add_custom_command(OUTPUT ${TOLVAR_HELP_DIR}/tolvar.1 ${TOLVAR_HELP_DIR}/tolvar.1.gz
  COMMAND ${TOLVAR_HELP2MAN} --no-info --section 1
          --name "flash and verify the firmware of chips behind a USB hub"
          --include ${TOLVAR_HELP_DIR}/tolvar.h2m --include ${TOLVAR_HELP_DIR}/commands.h2m
          --output ${TOLVAR_HELP_DIR}/tolvar.1 $<TARGET_FILE:tolvar_cli>
  COMMAND gzip -n -9 -c ${TOLVAR_HELP_DIR}/tolvar.1 > ${TOLVAR_HELP_DIR}/tolvar.1.gz
  DEPENDS tolvar_cli ${TOLVAR_HELP_DIR}/tolvar.h2m ${TOLVAR_HELP_DIR}/commands.h2m
  COMMENT "Man page tolvar(1) from tolvar --help")
add_custom_command(OUTPUT ${TOLVAR_HELP_DIR}/tolvar-package.5.gz
  COMMAND gzip -n -9 -c ${CMAKE_CURRENT_LIST_DIR}/tolvar-package.5 > ${TOLVAR_HELP_DIR}/tolvar-package.5.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tolvar-package.5
  COMMENT "Man page tolvar-package(5)")
# The simulator's tools have no --version of their own (rhhub-mkfw's is an option of the file it
# writes), so the version is given here; they run by their bare names so that their usage lines
# show no build folder.
add_custom_command(OUTPUT ${TOLVAR_HELP_DIR}/rhhub-sim.1 ${TOLVAR_HELP_DIR}/rhhub-sim.1.gz
  COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:rhhub-sim>:$ENV{PATH}"
          ${TOLVAR_HELP2MAN} --no-info --section 1 --version-string ${PROJECT_VERSION}
          --name "plug the hubs of the hub simulator in and out, and list them"
          --include ${CMAKE_CURRENT_LIST_DIR}/rhhub-sim.h2m
          --output ${TOLVAR_HELP_DIR}/rhhub-sim.1 rhhub-sim
  COMMAND gzip -n -9 -c ${TOLVAR_HELP_DIR}/rhhub-sim.1 > ${TOLVAR_HELP_DIR}/rhhub-sim.1.gz
  DEPENDS rhhub-sim ${CMAKE_CURRENT_LIST_DIR}/rhhub-sim.h2m
  COMMENT "Man page rhhub-sim(1) from rhhub-sim --help")
add_custom_command(OUTPUT ${TOLVAR_HELP_DIR}/rhhub-mkfw.1 ${TOLVAR_HELP_DIR}/rhhub-mkfw.1.gz
  COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:rhhub-mkfw>:$ENV{PATH}"
          ${TOLVAR_HELP2MAN} --no-info --section 1 --version-string ${PROJECT_VERSION}
          --name "write a PD firmware file for the hub simulator"
          --output ${TOLVAR_HELP_DIR}/rhhub-mkfw.1 rhhub-mkfw
  COMMAND gzip -n -9 -c ${TOLVAR_HELP_DIR}/rhhub-mkfw.1 > ${TOLVAR_HELP_DIR}/rhhub-mkfw.1.gz
  DEPENDS rhhub-mkfw
  COMMENT "Man page rhhub-mkfw(1) from rhhub-mkfw --help")
add_custom_target(tolvar_man_pages ALL DEPENDS ${TOLVAR_MAN_PAGES})
# commands.h2m comes from the completion's rule, which must not run twice at once.
add_dependencies(tolvar_man_pages tolvar_completion)
