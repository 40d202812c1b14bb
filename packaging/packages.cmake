# Two Debian packages from `cpack -G DEB`: quillstave-convert, the command-line tool alone (the
# install rules that name no component), and quillstave, the dialog with its desktop data.
# Each package's documents: the copyright file and the changelog, compressed as Debian ships it.
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/changelog ${changelog}
  COMMAND ${QS_GZIP} -9nf ${changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog}.gz DESTINATION share/doc/quillstave-convert)
if(TARGET quillstave)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog}.gz DESTINATION share/doc/quillstave COMPONENT quillstave)
endif()

# The stripped programs lose the compiler's notes as well, as the distribution strips its own.
find_program(QS_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy REQUIRED)
function(qs_strip_notes program)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${QS_OBJCOPY}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" ${ARGN})
endfunction()
qs_strip_notes(quillstave-convert)
if(TARGET quillstave)
  qs_strip_notes(quillstave COMPONENT quillstave)
endif()

set(CPACK_PACKAGE_NAME quillstave)
set(CPACK_PACKAGE_VENDOR "The Quillstave developers")
set(CPACK_PACKAGE_CONTACT "The Quillstave developers <developers@quillstave.invalid>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quillstave.github.io/")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME quillstave-convert)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_UNSPECIFIED_DESCRIPTION "MIDI file converter to format 0, command-line tool
quillstave-convert converts Standard MIDI Files of format 0 or 1 into format 0
at a chosen resolution, merging their tracks by absolute time, from a terminal
or a script. Timing is exact, and a failed conversion leaves every file as it
was.")

set(CPACK_DEBIAN_QUILLSTAVE_PACKAGE_NAME quillstave)
set(CPACK_DEBIAN_QUILLSTAVE_PACKAGE_RECOMMENDS quillstave-convert)
set(CPACK_COMPONENT_QUILLSTAVE_DESCRIPTION "MIDI file converter to format 0, desktop program
Quillstave converts Standard MIDI Files in batches to format 0 at a chosen
resolution, for keyboards, sequencers and players that only take format 0.
Files and folders are added by typing, browsing, dropping or opening them
with the program from the desktop.")

include(CPack)
