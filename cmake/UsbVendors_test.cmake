# Checks nx_usb_vendors (UsbVendors.cmake) on made-up usb.ids files: a
# missing file and a file without vendors fail the configure with a reason;
# a vendor file gives exactly its vendors, escaped for C++. CTest runs it:
#   cmake -DWORK=<scratch dir> -P cmake/UsbVendors_test.cmake
# Each case runs the function in a cmake of its own, as a configure would
# (a failure ends that cmake).
if(DEFINED CASE_IDS)
  include(${CMAKE_CURRENT_LIST_DIR}/UsbVendors.cmake)
  set(NX_USB_IDS "${CASE_IDS}")
  nx_usb_vendors("${CASE_OUT}")
  return()
endif()

if(NOT WORK)
  message(FATAL_ERROR "usage: cmake -DWORK=<scratch dir> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(self ${CMAKE_CURRENT_LIST_FILE})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures 0)

# run_case(NAME IDS_FILE RESULT PATTERN [EXPECTED_OUTPUT_FILE]): RESULT is
# "fails" or "passes"; PATTERN must occur in what cmake printed.
function(run_case name ids result pattern)
  set(out ${WORK}/${name}.inc)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCASE_IDS=${ids} -DCASE_OUT=${out} -P ${self}
                  RESULT_VARIABLE code OUTPUT_VARIABLE printed ERROR_VARIABLE printed)
  string(REGEX REPLACE "[ \n]+" " " flat "${printed}")  # cmake wraps its messages
  set(problem "")
  if(result STREQUAL "fails" AND code EQUAL 0)
    set(problem "the configure went on (an empty vendor table)")
  elseif(result STREQUAL "passes" AND NOT code EQUAL 0)
    set(problem "the configure failed")
  elseif(NOT flat MATCHES "${pattern}")
    set(problem "no \"${pattern}\" in what cmake printed")
  elseif(ARGC GREATER 4)
    file(READ ${out} made)
    if(NOT made STREQUAL ARGV4)
      string(LENGTH "${made}" length)
      set(problem "${out} (${length} bytes) is not the expected table:\n${ARGV4}")
    endif()
  endif()
  if(problem)
    message(SEND_ERROR "${name}: ${problem}\n${printed}")
  else()
    message(STATUS "${name}: ok")
  endif()
endfunction()

run_case(MissingFileFailsTheConfigure ${WORK}/absent/usb.ids fails "usb.ids not found.*hwdata")

file(WRITE ${WORK}/devices-only.ids "# comments, classes and a device, no vendor\n\t0001  Device\nC 03  Human Interface Device\n")
run_case(FileWithoutVendorsFailsTheConfigure ${WORK}/devices-only.ids fails "lists no USB vendor")

file(WRITE ${WORK}/vendors.ids
     "#\n# vendors\n0001  Plain Vendor\n\t0002  a device of 0001\n"
     "0abc  Quote \"q\", back\\slash, what??= [hex]\n\t\t00  an interface\nC 03  class\n")
string(CONCAT expected "// Generated from usb.ids at configure time.\n"
             "{0x0001, \"Plain Vendor\"},\n"
             "{0x0abc, \"Quote \\\"q\\\", back\\\\slash, what\\?\\?= [hex]\"},\n")
run_case(VendorsAreWrittenEscaped ${WORK}/vendors.ids passes "" "${expected}")
