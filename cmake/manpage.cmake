# One manual page from a program document:
#   cmake -DIN= -DOUT= -DPROG= -DSECTION= -DSUMMARY= -DVERSION= -DSOURCE_DIR=
#         -DMD2MAN= -DAWK= -DGZIP= -P manpage.cmake
# OUT is the gzipped page (OUT without .gz the plain one, for man -l). The
# document becomes go-md2man's source through manpage.awk (NAME section,
# tables, references); the page then gets its header,
#   .TH "PROG" "SECTION" "DATE" "vexa-fieldbus VERSION" "VEXA Fieldbus Manual"
# with DATE the day the document last changed in git (the file's own time
# outside git), so the same source makes the same page, and a NAME line in
# the form whatis and mandb read: "prog \- what it is".
string(REGEX REPLACE "\\.gz$" "" page ${OUT})
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${AWK} -v "prog=${PROG}" "-v" "self=${PROG}(${SECTION})" -v "summary=${SUMMARY}"
                        -f ${CMAKE_CURRENT_LIST_DIR}/manpage.awk ${IN}
  OUTPUT_FILE ${page}.md RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "manpage.awk failed on ${IN}")
endif()
execute_process(COMMAND ${MD2MAN} -in ${page}.md -out ${page}.roff RESULT_VARIABLE status ERROR_VARIABLE err)
# It says so for the HTML comment manpage.awk ends a list with; anything else
# it says is shown.
string(REGEX REPLACE "WARNING: go-md2man does not handle node type HTMLBlock\n" "" err "${err}")
if(err)
  message(WARNING "go-md2man on ${IN}: ${err}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "go-md2man failed on ${IN}")
endif()

set(date "")
execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%cs -- ${IN}
  OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT date MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  file(TIMESTAMP ${IN} date "%Y-%m-%d" UTC)
endif()
string(TOUPPER ${PROG} name)

file(READ ${page}.roff roff)
string(REGEX REPLACE "^\\.nh\n(\\.TH[^\n]*\n)?" "" roff "${roff}")
# Code blocks at the page's margin, not indented again: the awk step folded
# them for that width.
string(REPLACE ".RS\n\n.nf\n" "\n.nf\n" roff "${roff}")
string(REPLACE ".fi\n.RE\n" ".fi\n" roff "${roff}")
# A text line that starts with a dot or quote not followed by a letter ("...")
# is not a request: go-md2man leaves such lines of code blocks as they are.
string(REGEX REPLACE "\n([.'][^A-Za-z\n])" "\n\\\\&\\1" roff "${roff}")
# NAME: "prog — what it is" (or "prog - ...") -> "prog \- what it is"
string(REGEX REPLACE "(\\.SH NAME\n(\\.PP\n)?[^\n]*) (—|-|\\\\-) " "\\1 \\\\- " roff "${roff}")
file(WRITE ${page}
  ".TH \"${name}\" \"${SECTION}\" \"${date}\" \"vexa-fieldbus ${VERSION}\" \"VEXA Fieldbus Manual\"\n.nh\n${roff}")
execute_process(COMMAND ${GZIP} -n9 -c ${page} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
