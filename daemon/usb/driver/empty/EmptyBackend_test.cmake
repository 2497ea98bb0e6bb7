# Checks at link level that the kernel-extension build makes no IOUSBHost
# object: the empty backend library refers to no framework object's opener
# and to no user-space controller interface, and the `tarvelond` program
# holds neither those openers nor the IOUSBHost host controller's
# implementation. CTest runs it:
#   cmake -DNM=<nm> -DLIBRARY=<libnx_usb_empty.a> -DPROGRAM=<tarvelond> -P EmptyBackend_test.cmake
# The symbol lists are filtered by grep in a pipe: a program built with the
# sanitizers lists megabytes of symbols, too many for CMake's own regexes.
if(NOT NM OR NOT LIBRARY OR NOT PROGRAM)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<library> -DPROGRAM=<program> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

set(creators "usbdev::HostDevice::Open|usbdev::HostInterface::Open|usbdev::HostPipe::|usbhost::ControllerInterface::Create")

# symbols(OUT FLAGS FILE PATTERN): the lines of `nm -C FLAGS FILE` that match
# PATTERN (an extended regular expression); fails when nm fails.
function(symbols out flags file pattern)
  execute_process(COMMAND ${NM} -C ${flags} ${file}
                  COMMAND grep -E "${pattern}"
                  OUTPUT_VARIABLE found RESULTS_VARIABLE statuses)
  list(GET statuses 0 status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

symbols(found --undefined-only ${LIBRARY} "${creators}")
if(found)
  message(FATAL_ERROR "the empty backend refers to IOUSBHost object makers:\n${found}")
endif()

symbols(found --defined-only ${LIBRARY} "IOUSBHostController::Startup")
if(NOT found)
  message(FATAL_ERROR "${LIBRARY} lacks the empty host controller: is the check looking at the right library?")
endif()

symbols(found --defined-only ${PROGRAM} "${creators}|IOUSBHostController::Impl::")
if(found)
  message(FATAL_ERROR "${PROGRAM} holds IOUSBHost object makers:\n${found}")
endif()
