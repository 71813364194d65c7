# Builds the README's first search in the consumer's build folder (configured
# by the ctest "consumer") and runs it as the README shows, on the sample hub:
# its output must be the line the README quotes.
#   cmake -DMR_SOURCE_DIR=... -DWORK_DIR=... -P readme.cmake
file(READ ${MR_SOURCE_DIR}/README.md readme_text)
string(REGEX MATCH "prints `(found at [^`]*)`" quoted "${readme_text}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "README.md: no quoted output of the first search (prints `found at ...`)")
endif()
set(expected "${CMAKE_MATCH_1}")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target first_search -j 3 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readme_first_search: the README's example does not build (${rc})")
endif()
execute_process(COMMAND ${WORK_DIR}/first_search ${MR_SOURCE_DIR}/samples/moto/hub.centerRoi.png
                        ${MR_SOURCE_DIR}/samples/moto/hub.png
                RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readme_first_search: exit status ${rc}, output: ${out}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "readme_first_search: printed\n  ${out}\nwhere the README says\n  ${expected}")
endif()
message(STATUS "readme_first_search: ${out}")
