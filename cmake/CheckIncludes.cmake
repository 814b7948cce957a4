# Run at build time (cmake -P) over one library's files: every include of a
# project header must name a folder the library may use. LIST names a file
# that sets NAME (the library's folder), FILES, ALLOWED (folder prefixes such as
# "platform/" or "Ostrelline/ModelHub/"), TOPS (the project's top folders),
# ROOT and STAMP.
cmake_minimum_required(VERSION 3.25)
include("${LIST}")

set(offences "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" header "${line}")
    if(header MATCHES "(^|/)\\.\\.(/|$)")
      set(permitted FALSE)
    elseif(NOT header MATCHES "/")
      # No folder: a file next to the includer, or a system header.
      set(permitted TRUE)
    else()
      string(REGEX MATCH "^[^/]+" top "${header}")
      if(NOT top IN_LIST TOPS)
        set(permitted TRUE)
      else()
        set(permitted FALSE)
        foreach(prefix IN LISTS ALLOWED)
          string(FIND "${header}" "${prefix}" at)
          if(at EQUAL 0)
            set(permitted TRUE)
            break()
          endif()
        endforeach()
      endif()
    endif()
    if(NOT permitted)
      file(RELATIVE_PATH shown "${ROOT}" "${file}")
      string(APPEND offences "\n  ${shown}: #include \"${header}\"")
    endif()
  endforeach()
endforeach()

if(offences)
  string(REPLACE ";" ", " shownAllowed "${ALLOWED}")
  message(FATAL_ERROR
    "${NAME} includes a header it does not link (it may include only ${shownAllowed}):${offences}\n"
    "A lower layer never includes a higher one; move the shared part down instead (see ARCHITECTURE.md).")
endif()
file(TOUCH "${STAMP}")
