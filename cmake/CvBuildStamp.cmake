# Writes the build stamp source: run by the build (cmake -P) whenever the executable is relinked, so
# the time is the build's, not the configure's. SOURCE_DATE_EPOCH, when set, fixes the time for
# reproducible builds. Inputs: OUT, TEMPLATE, SOURCE_DIR, VERSION, PLUGIN_ID.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(seconds "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP seconds "%s" UTC)
endif()
math(EXPR millis "${seconds} * 1000")

set(commit "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "")
  endif()
endif()

set(CV_BUILD_INFO_JSON "{\"time\":${millis},\"pluginID\":\"${PLUGIN_ID}\",\"version\":\"${VERSION}\"")
if(commit)
  string(APPEND CV_BUILD_INFO_JSON ",\"commit\":\"${commit}\"")
endif()
string(APPEND CV_BUILD_INFO_JSON "}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
