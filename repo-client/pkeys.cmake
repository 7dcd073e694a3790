# Writes the built-in key list from PEM public keys, at build time.
#
#   cmake -DKEYS=a.pem|b.pem -DOUT=file.cpp -P pkeys.cmake
#
# Each key is built in as its PEM text without the final line end, in the
# order given.  Only RSA public keys in SubjectPublicKeyInfo form are taken.
if(NOT KEYS OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DKEYS=a.pem|b.pem -DOUT=file.cpp -P pkeys.cmake")
endif()
string(REPLACE "|" ";" keys "${KEYS}")
find_program(OPENSSL_PROGRAM openssl)

set(body "")
foreach(key IN LISTS keys)
  if(NOT EXISTS "${key}")
    message(FATAL_ERROR "DROSK_PUBLIC_KEYS: ${key} does not exist")
  endif()
  file(READ "${key}" pem)
  string(REPLACE "\r\n" "\n" pem "${pem}")
  string(STRIP "${pem}" pem)
  # Base64 lines between the two markers: nothing here needs escaping in C.
  if(NOT pem MATCHES "^-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/=]+\n)+-----END PUBLIC KEY-----$")
    message(FATAL_ERROR "DROSK_PUBLIC_KEYS: ${key} is not a PEM public key (BEGIN PUBLIC KEY)")
  endif()
  if(OPENSSL_PROGRAM)
    execute_process(COMMAND ${OPENSSL_PROGRAM} pkey -pubin -in "${key}" -noout -text
      OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT text MATCHES "^Public-Key: \\([0-9]+ bit\\)\nModulus:")
      message(FATAL_ERROR "DROSK_PUBLIC_KEYS: ${key} is not an RSA public key")
    endif()
  endif()
  string(REPLACE "\n" "\\n\"\n\t    \"" lines "${pem}")
  string(APPEND body "\t\"${lines}\",\n")
endforeach()

set(source "/* Made by the build from DROSK_PUBLIC_KEYS; do not edit. */
#include \"repo-client/sign.h\"

const char *const halvorn_pkeys[] = {
${body}\tnullptr,
};
")
# Rewritten only when it changes, so an unchanged key list rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL source)
  file(WRITE "${OUT}" "${source}")
endif()
