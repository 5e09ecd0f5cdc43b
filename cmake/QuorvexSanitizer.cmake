# QUORVEX_SANITIZE picks one sanitizer set for the whole build (library, tests, tools).
set(QUORVEX_SANITIZE "none" CACHE STRING
  "Sanitizers to build with: none, address (ASan+UBSan), thread (TSan), fuzz (ASan+UBSan+libFuzzer coverage, clang)")
set_property(CACHE QUORVEX_SANITIZE PROPERTY STRINGS none address thread fuzz)

if(QUORVEX_SANITIZE STREQUAL "address")
  set(_quorvex_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(QUORVEX_SANITIZE STREQUAL "thread")
  set(_quorvex_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(QUORVEX_SANITIZE STREQUAL "fuzz")
  set(_quorvex_sanitize_flags -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(NOT QUORVEX_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "QUORVEX_SANITIZE must be one of none, address, thread, fuzz (got '${QUORVEX_SANITIZE}')")
endif()

if(_quorvex_sanitize_flags)
  # Everything linked into one process must agree on the sanitizer runtime, so this is global.
  add_compile_options(${_quorvex_sanitize_flags})
  add_link_options(${_quorvex_sanitize_flags})
endif()
