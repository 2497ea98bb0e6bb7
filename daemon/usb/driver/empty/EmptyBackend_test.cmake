# Checks at link level that the kernel-extension build makes no IOUSBHost
# object: the empty backend library refers to no framework object's opener
# and to no user-space controller interface, and the `tarvelond` program
# holds neither those openers nor the IOUSBHost host controller's
# implementation. CTest runs it:
#   cmake -DNM=<nm> -DLIBRARY=<libnx_usb_empty.a> -DPROGRAM=<tarvelond> -P EmptyBackend_test.cmake
if(NOT NM OR NOT LIBRARY OR NOT PROGRAM)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<library> -DPROGRAM=<program> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

set(creators "usbdev::HostDevice::Open|usbdev::HostInterface::Open|usbdev::HostPipe::|usbhost::ControllerInterface::Create")

execute_process(COMMAND ${NM} -C --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]*(${creators})[^\n]*" found "${undefined}")
if(found)
  message(FATAL_ERROR "the empty backend refers to IOUSBHost object makers:\n${found}")
endif()

execute_process(COMMAND ${NM} -C --defined-only ${LIBRARY} OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT defined MATCHES "IOUSBHostController::Startup")
  message(FATAL_ERROR "${LIBRARY} lacks the empty host controller: is the check looking at the right library?")
endif()

execute_process(COMMAND ${NM} -C --defined-only ${PROGRAM} OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "[^\n]*(${creators}|IOUSBHostController::Impl::)[^\n]*" found "${defined}")
if(found)
  message(FATAL_ERROR "${PROGRAM} holds IOUSBHost object makers:\n${found}")
endif()
