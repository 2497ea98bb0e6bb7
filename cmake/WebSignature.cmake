# The salt of the account web service's request signature: a build input,
# never part of the source tree. Deployments set NX_WEB_SIGNATURE_SALT to
# the value their service checks; without one, a value of 8 random letters
# and digits is made once per build directory and kept in the cache, which
# the library and the testbed's web service double of the same build share.
# The value is never printed. Both include "control/web/SignatureSalt.h"
# through the interface target nx_web_signature.
include_guard(GLOBAL)

set(nx_salt_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
if(NOT DEFINED CACHE{NX_WEB_SIGNATURE_SALT} OR "$CACHE{NX_WEB_SIGNATURE_SALT}" STREQUAL "")
  string(RANDOM LENGTH 8 ALPHABET ${nx_salt_alphabet} nx_salt_made)
  set(NX_WEB_SIGNATURE_SALT "${nx_salt_made}" CACHE STRING
      "Salt of the account web service's request signature (8 ASCII letters or digits)" FORCE)
  mark_as_advanced(NX_WEB_SIGNATURE_SALT)
endif()
if(NOT NX_WEB_SIGNATURE_SALT MATCHES "^[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]$")
  message(FATAL_ERROR "NX_WEB_SIGNATURE_SALT must be exactly 8 ASCII letters or digits")
endif()

set(nx_salt_dir ${PROJECT_BINARY_DIR}/generated-web)
configure_file(${PROJECT_SOURCE_DIR}/control/web/SignatureSalt.h.in ${nx_salt_dir}/control/web/SignatureSalt.h @ONLY)
add_library(nx_web_signature INTERFACE)
target_include_directories(nx_web_signature INTERFACE ${nx_salt_dir})
