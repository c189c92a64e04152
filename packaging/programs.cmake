# tvm_install_program(<target> "<what it is>" [H2M <file.h2m>])
#
# Installs the executable <target> into bin and its manual page, <target>.1, made at build time
# by help2man from `<target> --help` (the program's NAME line says "<what it is>"; sections in
# the optional help2man include file are added or replace the generated ones). A program whose
# --help does not make a good page installs itself with install(TARGETS) and ships a written
# page instead (see packaging/CMakeLists.txt).
find_program(TVM_HELP2MAN help2man REQUIRED)

function(tvm_install_program target what)
  cmake_parse_arguments(P "" "H2M" "" ${ARGN})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  set(include_args)
  if(P_H2M)
    set(include_args --include=${P_H2M})
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${TVM_HELP2MAN} --no-info --version-string=${TVM_VERSION} --name=${what}
            ${include_args} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${P_H2M}
    COMMENT "Manual page ${target}.1 from ${target} --help"
    VERBATIM)
  add_custom_target(${target}_manual ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
