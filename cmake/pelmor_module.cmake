# pelmor_coroutine_warnings(TARGET): g++ 12 misreads the frame allocator of
# Boost.Asio's coroutines as a new/delete mismatch; every target that
# compiles coroutines turns that warning off, and only that one.
function(pelmor_coroutine_warnings target)
  target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
endfunction()

# pelmor_module(NAME
#               [SOURCES file.cpp ...]        none: a header-only module
#               [DEPENDS module ...]          modules its headers include
#               [PRIVATE_DEPENDS module ...]  modules only its sources include
#               [LIBS target ...] [PRIVATE_LIBS target ...]   outside libraries
#               [COROUTINES])
# One module, the folder src/NAME, as the static library pelmor_NAME (an
# interface library without sources). A module is a name in DEPENDS: the
# folder's name, or "settings" for the generated build settings.
# scripts/check-includes.py holds every module to what it declares here.
function(pelmor_module name)
  cmake_parse_arguments(arg "COROUTINES" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS;LIBS;PRIVATE_LIBS" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelmor_module(${name}): unknown words ${arg_UNPARSED_ARGUMENTS}")
  endif()
  list(TRANSFORM arg_DEPENDS PREPEND pelmor_ OUTPUT_VARIABLE public_modules)
  list(TRANSFORM arg_PRIVATE_DEPENDS PREPEND pelmor_ OUTPUT_VARIABLE private_modules)
  set(target pelmor_${name})
  if(arg_SOURCES)
    add_library(${target} STATIC ${arg_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${public_modules} ${arg_LIBS} PRIVATE ${private_modules} ${arg_PRIVATE_LIBS})
    if(arg_COROUTINES)
      pelmor_coroutine_warnings(${target})
    endif()
  else()
    if(arg_PRIVATE_DEPENDS OR arg_PRIVATE_LIBS OR arg_COROUTINES)
      message(FATAL_ERROR "pelmor_module(${name}): a header-only module has nothing private")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${public_modules} ${arg_LIBS})
  endif()
endfunction()
