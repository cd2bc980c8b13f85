# Writes the version header: cmake -DSOURCE_DIR= -DIN= -DOUT= -DVEXA_VERSION= -P.
# Run at configure time and again at every build (the target vexa_version),
# so the commit follows HEAD without configuring again; configure_file leaves
# the header untouched when its content is the same, so nothing that includes
# it is rebuilt unless the commit changed.
set(VEXA_COMMIT unknown)
find_program(VEXA_GIT git)
if(VEXA_GIT)
  # Only the project's own repository: a source tree unpacked inside some
  # other checkout is "unknown", not that checkout's commit.
  execute_process(COMMAND ${VEXA_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(status EQUAL 0 AND top STREQUAL src)
    # --match on a pattern no tag has: always the hash, never a tag name.
    execute_process(COMMAND ${VEXA_GIT} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12 --match=-
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND commit MATCHES "^[0-9a-f]+(-dirty)?$")
      set(VEXA_COMMIT ${commit})
    endif()
  endif()
endif()
configure_file(${IN} ${OUT} @ONLY)
