# Checks the install rules and the daemon's Debian package:
#   cmake -DBUILD=<build> -DWORK=<scratch> -DCPACK=<cpack> -DDAEMON_VERSION=<v> -P Packaging_test.cmake
# The application component is installed into a scratch prefix and its
# layout checked; the daemon package is made without compression and its
# fields, files and scripts checked with dpkg-deb. Nothing is installed on
# the machine.
foreach(required BUILD WORK CPACK DAEMON_VERSION)
  if(NOT ${required})
    message(FATAL_ERROR "usage: cmake -DBUILD=... -DWORK=... -DCPACK=... -DDAEMON_VERSION=... -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures 0)

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

# The application's files where the helper, the polkit action and the
# program's resource lookup expect them.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component application --prefix ${WORK}/app/usr
                RESULT_VARIABLE code OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT code EQUAL 0)
  fail("installing the application component failed: ${error}")
endif()
set(app ${WORK}/app/usr)
foreach(file lib/tarvelon/Tarvelon lib/tarvelon/libnx.so lib/tarvelon/tarvelon-admin
             lib/tarvelon/resources/Nexalis.defaults.json lib/tarvelon/texts/en/Localizable.json
             share/polkit-1/actions/us.velmaric.tarvelon.admin.policy share/applications/tarvelon.desktop)
  if(NOT EXISTS ${app}/${file})
    fail("the application component lacks ${file}")
  endif()
endforeach()
file(READ ${app}/share/polkit-1/actions/us.velmaric.tarvelon.admin.policy policy)
if(NOT policy MATCHES "<annotate key=\"org.freedesktop.policykit.exec.path\">/usr/lib/tarvelon/tarvelon-admin</annotate>")
  fail("the polkit action does not name /usr/lib/tarvelon/tarvelon-admin")
endif()
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${app}/lib/tarvelon/Tarvelon
     RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved
     POST_INCLUDE_REGEXES "libnx\\.so" POST_EXCLUDE_REGEXES ".*")
if(NOT resolved MATCHES "${app}/lib/tarvelon/libnx.so")
  fail("the installed program does not find libnx.so beside it: ${resolved} ${unresolved}")
endif()

# The daemon package.
execute_process(COMMAND ${CPACK} --config ${BUILD}/CPackConfig.cmake -G DEB
                        -D CPACK_COMPONENTS_ALL=daemon -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF
                        -D CPACK_DEBIAN_COMPRESSION_TYPE=none -B ${WORK}/packages
                RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(deb ${WORK}/packages/Tarvelon-Daemon.deb)
if(NOT code EQUAL 0 OR NOT EXISTS ${deb})
  message(FATAL_ERROR "cpack made no daemon package: ${output}")
endif()
foreach(field "Package=us.velmaric.pkg.tarvelond" "Version=${DAEMON_VERSION}")
  string(REPLACE "=" ";" pair ${field})
  list(GET pair 0 name)
  list(GET pair 1 expected)
  execute_process(COMMAND dpkg-deb --field ${deb} ${name} OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT value STREQUAL expected)
    fail("the daemon package's ${name} is '${value}', not '${expected}'")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb --contents ${deb} OUTPUT_VARIABLE contents)
foreach(file ./usr/sbin/tarvelond ./usr/bin/nxcli ./usr/lib/systemd/system/tarvelond.service)
  string(FIND "${contents}" " ${file}\n" at)
  if(at EQUAL -1)
    fail("the daemon package lacks ${file}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb --info ${deb} OUTPUT_VARIABLE info)
foreach(script postinst prerm postrm)
  if(NOT info MATCHES "\\* +${script} ")
    fail("the daemon package lacks an executable ${script}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
