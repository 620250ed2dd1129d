# cmake -DKEY=<key> -DPAGE_FILE=<dist/update-public-key.txt> -DSTAMP=<file> -P check_update_key.cmake
# The page's copy of the release key must be the build's key and a line feed, byte for byte.
string(LENGTH "${KEY}" key_length)
if(NOT key_length EQUAL 44 OR NOT KEY MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "QUILL_UPDATE_PUBLIC_KEY is not 32 bytes of standard Base64: ${KEY}")
endif()
file(READ "${PAGE_FILE}" page_key)
if(NOT page_key STREQUAL "${KEY}\n")
    message(FATAL_ERROR "${PAGE_FILE} differs from QUILL_UPDATE_PUBLIC_KEY (${KEY}); "
                        "the page's copy must be the release key followed by a line feed")
endif()
file(WRITE "${STAMP}" "${KEY}\n")
