# nx_usb_vendors(OUT): writes the built-in table of USB vendor names (id and
# name of every vendor of the system's usb.ids, package hwdata) to OUT as C++
# initialisers. NX_USB_IDS names the file (found under /usr/share/hwdata or
# /usr/share/misc when not set). hwdata is a build dependency: without the
# file, or with a file that lists no vendor, the configure fails rather than
# build an empty table. Nothing reads usb.ids at run time.
function(nx_usb_vendors out)
  if(NOT NX_USB_IDS)
    find_file(NX_USB_IDS usb.ids PATHS /usr/share/hwdata /usr/share/misc NO_DEFAULT_PATH
              DOC "usb.ids (package hwdata): source of the built-in USB vendor names")
  endif()
  if(NOT EXISTS "${NX_USB_IDS}" OR IS_DIRECTORY "${NX_USB_IDS}")
    message(FATAL_ERROR "usb.ids not found (NX_USB_IDS: ${NX_USB_IDS}): the built-in USB vendor names are made "
                        "from it. Install the package hwdata (scripts/setup does) or set NX_USB_IDS to the file.")
  endif()
  # A vendor line: four lower-case hex digits, two blanks, the name.
  file(STRINGS "${NX_USB_IDS}" lines REGEX "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]  ")
  list(LENGTH lines count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${NX_USB_IDS} lists no USB vendor: the built-in vendor names would be empty.")
  endif()
  set(text "// Generated from usb.ids at configure time.\n")
  foreach(line ${lines})
    string(SUBSTRING "${line}" 0 4 id)
    string(SUBSTRING "${line}" 6 -1 name)
    string(REPLACE "\\" "\\\\" name "${name}")
    string(REPLACE "\"" "\\\"" name "${name}")
    string(REPLACE "?" "\\?" name "${name}")
    string(APPEND text "{0x${id}, \"${name}\"},\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NX_USB_IDS}")
  file(WRITE ${out}.tmp "${text}")
  configure_file(${out}.tmp ${out} COPYONLY)
endfunction()
