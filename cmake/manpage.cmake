# One manual page from a program's document: cmake -DIN= -DOUT= -DPROG= -DMD2MAN= -P.
# A document whose title is "# prog — what it is" gets the "prog(1)" title and
# NAME section of a manual page; one already titled "# prog(1)" is used as is.
file(READ ${IN} text)
if(NOT text MATCHES "^# ${PROG}\\(1\\)")
  string(REGEX REPLACE "^# ([^\n]*)\n" "# ${PROG}(1)\n\n## NAME\n\n\\1\n" text "${text}")
endif()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUT}.md "${text}")
execute_process(COMMAND ${MD2MAN} -in ${OUT}.md -out ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "go-md2man failed on ${IN}")
endif()
